// HT cleanup encoder: codes one code-block of sign-magnitude sample words into
// an HT cleanup segment (a single coding pass, no refinement segment), with
// the kernels of the active instruction-set level (common/isa.hpp); every
// level gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"

namespace quarvel {

// samples: row-major words (bit 31 sign, bits 30..0 magnitude) with row pitch
// `stride`; the least significant coded bit is bit 30 - missing_msbs.
// Returns the cleanup segment (its last two bytes hold Scup).
Result<Bytes> ht_encode_block(std::span<const std::uint32_t> samples, std::size_t width,
                              std::size_t height, std::size_t stride,
                              std::uint32_t missing_msbs);

// The same for a block of 32-bit two's complement coefficients (a region of
// a wavelet plane, row pitch `stride`): codes exactly what ht_encode_block
// codes for the words sign | |c| << (30 - missing_msbs). The magnitudes must
// be below 2^(missing_msbs + 1), the bit-planes those words can hold.
Result<Bytes> ht_encode_coefficients(std::span<const std::int32_t> coefficients, std::size_t width,
                                     std::size_t height, std::size_t stride,
                                     std::uint32_t missing_msbs);

// Working storage of the block coder for code-blocks of up to 4096 samples:
// the three streams and the joined segment. A caller coding many blocks keeps
// one and spares an allocation per block.
struct HtEncodeScratch {
    Bytes storage;  // grown to what a block needs, never shrunk
};

// ht_encode_coefficients coding into `scratch`: the segment it returns stays
// valid until the scratch is used again.
Result<std::span<const std::uint8_t>> ht_encode_coefficients(std::span<const std::int32_t> coefficients,
                                                             std::size_t width, std::size_t height,
                                                             std::size_t stride, std::uint32_t missing_msbs,
                                                             HtEncodeScratch& scratch);

}  // namespace quarvel

// HT code-block decoder: the cleanup pass and the optional SigProp and MagRef
// refinement passes of one code-block, with the kernels of the active
// instruction-set level (common/isa.hpp); every level decodes identically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/codec_error.hpp"

namespace quarvel {

// Segment lengths of one code-block as the packet header gives them.
struct HtBlockLengths {
    std::uint64_t cleanup_length = 0;     // Lcup
    std::uint64_t refinement_length = 0;  // Lref
    std::uint32_t passes = 0;             // 1 cleanup, 2 + SigProp, 3 + MagRef
};

// Decodes `data` (cleanup segment, then refinement segment) into a
// width x height block of sign-magnitude words (bit 31 the sign) at
// out[row * stride + column]; the least significant decoded bit-plane is bit
// 30 - missing_msbs and the bit below it holds the bin centre. Words beyond
// `width` in each row are left alone. `vertically_causal` is the code-block
// style flag that keeps SigProp from looking below the current stripe.
Result<void> ht_decode_block(std::span<const std::uint8_t> data, std::span<std::uint32_t> out,
                             std::uint64_t width, std::uint64_t height, std::uint64_t stride,
                             std::uint32_t missing_msbs, const HtBlockLengths& lengths, bool vertically_causal);

// ht_decode_block writing coefficients instead: out[row * stride + column]
// becomes the sample's sign times its magnitude word shifted down by
// 31 - kmax (the bits of the band's K_max bit-planes, without the bin
// centre), as a two's-complement word. kmax <= 31.
Result<void> ht_decode_block_coefficients(std::span<const std::uint8_t> data, std::span<std::int32_t> out,
                                          std::uint64_t width, std::uint64_t height, std::uint64_t stride,
                                          std::uint32_t missing_msbs, const HtBlockLengths& lengths,
                                          bool vertically_causal, unsigned kmax);

}  // namespace quarvel

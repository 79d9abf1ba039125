// The block data of a zfp stream, coded one block at a time with the zfp
// library, in the order and with the partial blocks the format has: blocks of
// 4^d values in raster order, x fastest, the blocks at the high ends of
// uneven extents partial. The values are the chunk's own elements: narrow
// integers go through a small int32 block, never a copy of the whole field.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"
#include "zfp/zfp_config.hpp"

namespace quarvel {

struct BlockField {
    ZfpElementType type = ZfpElementType::I32;
    unsigned rank = 1;                      // 1 to 4
    std::array<std::uint64_t, 4> extents{}; // (nx, ny, nz, nw), 0 beyond the rank
};

// The scalar type zfp codes an element type as.
ZfpScalarType scalar_type_for(ZfpElementType type);

// Writes every block of `values` (contiguous, x fastest) after the first
// `header_bits` bits of `words`, which hold the header, and pads with zeros to
// a whole 64-bit word. Returns the stream length in bytes. `words` holds at
// least `maximum_size` bytes for the field.
Result<std::uint64_t> encode_blocks(std::span<std::uint64_t> words, std::uint64_t header_bits,
                                    const ZfpStreamParams& params, const BlockField& field,
                                    const std::uint8_t* values);

// Reads every block of `stream` from bit `header_bits` on into `output`
// (contiguous, x fastest). The stream is read through a small window, so only
// its own bytes are touched however corrupt it is. Fails at the first block
// that needs bits past the end of the stream. Returns the bit position after
// the last block.
Result<std::uint64_t> decode_blocks(std::span<const std::uint8_t> stream,
                                    std::uint64_t header_bits, const ZfpStreamParams& params,
                                    const BlockField& field, std::uint8_t* output);

// The error of a stream that ends inside block `block` (counted from 1) of `blocks`.
CodecError truncated_stream_error(std::uint64_t stream_bytes, std::uint64_t block,
                                  std::uint64_t blocks);

}  // namespace quarvel

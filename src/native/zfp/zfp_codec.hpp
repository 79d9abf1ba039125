// Field-level ZFP coding: one field of a chunk's elements to a stream with
// full header and back, with every check on the header.
#pragma once

#include <cstdint>
#include <span>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"
#include "common/output_buffer.hpp"
#include "zfp/zfp_config.hpp"
#include "zfp/zfp_field.hpp"

namespace quarvel {

// `count` elements of `type` at `values` (any alignment), contiguous with x
// fastest. The stream is compressed into a working buffer, then copied into
// `out` once its length is known.
Result<void> compress_field(ZfpElementType type, const std::uint8_t* values, std::uint64_t count,
                            std::span<const std::uint64_t> field, const ZfpMode& mode,
                            OutputBuffer& out);

// Decodes `stream` into `count` elements of `type` (contiguous, x fastest),
// straight into `out`. Every check up to the block data runs first, so a
// stream that does not fit the configuration never has storage sized by the
// shape asked for. `out` is asked once, for exactly the field's bytes.
Result<void> decompress_field(std::span<const std::uint8_t> stream, ZfpElementType type,
                              std::span<const std::uint64_t> field, const ZfpMode& mode,
                              std::uint64_t count, OutputBuffer& out);

}  // namespace quarvel

// The zfp chunk codec: a chunk of numbers <-> one ZFP stream with full header.
#pragma once

#include <cstdint>
#include <span>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"

namespace quarvel {

Result<Bytes> zfp_encode_chunk(std::span<const std::uint8_t> chunk,
                               std::span<const std::uint64_t> shape, ZfpElementType type,
                               const ZfpOptions& options);

Result<Bytes> zfp_decode_chunk(std::span<const std::uint8_t> chunk,
                               std::span<const std::uint64_t> shape, ZfpElementType type,
                               const ZfpOptions& options);

}  // namespace quarvel

// The zfp chunk codec: a chunk of numbers <-> one ZFP stream with full header.
#pragma once

#include <cstdint>
#include <span>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"
#include "common/output_buffer.hpp"

namespace quarvel {

Result<void> zfp_encode_chunk(std::span<const std::uint8_t> chunk,
                              std::span<const std::uint64_t> shape, ZfpElementType type,
                              const ZfpOptions& options, OutputBuffer& out);

Result<void> zfp_decode_chunk(std::span<const std::uint8_t> chunk,
                              std::span<const std::uint64_t> shape, ZfpElementType type,
                              const ZfpOptions& options, OutputBuffer& out);

// The same, returning the result in a vector (for callers inside C++).
inline Result<Bytes> zfp_encode_chunk(std::span<const std::uint8_t> chunk,
                                      std::span<const std::uint64_t> shape, ZfpElementType type,
                                      const ZfpOptions& options) {
    return collect_output([&](OutputBuffer& out) { return zfp_encode_chunk(chunk, shape, type, options, out); });
}

inline Result<Bytes> zfp_decode_chunk(std::span<const std::uint8_t> chunk,
                                      std::span<const std::uint64_t> shape, ZfpElementType type,
                                      const ZfpOptions& options) {
    return collect_output([&](OutputBuffer& out) { return zfp_decode_chunk(chunk, shape, type, options, out); });
}

}  // namespace quarvel

// The htj2k chunk codec: a chunk of integer planes <-> the htj2k container.
#pragma once

#include <cstdint>
#include <span>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"
#include "common/output_buffer.hpp"

namespace quarvel {

Result<void> htj2k_encode_chunk(std::span<const std::uint8_t> chunk,
                                std::span<const std::uint64_t> shape, Htj2kElementType type,
                                const Htj2kOptions& options, OutputBuffer& out);

Result<void> htj2k_decode_chunk(std::span<const std::uint8_t> chunk,
                                std::span<const std::uint64_t> shape, Htj2kElementType type,
                                OutputBuffer& out);

// The same, returning the result in a vector (for callers inside C++).
inline Result<Bytes> htj2k_encode_chunk(std::span<const std::uint8_t> chunk,
                                        std::span<const std::uint64_t> shape, Htj2kElementType type,
                                        const Htj2kOptions& options) {
    return collect_output([&](OutputBuffer& out) { return htj2k_encode_chunk(chunk, shape, type, options, out); });
}

inline Result<Bytes> htj2k_decode_chunk(std::span<const std::uint8_t> chunk,
                                        std::span<const std::uint64_t> shape, Htj2kElementType type) {
    return collect_output([&](OutputBuffer& out) { return htj2k_decode_chunk(chunk, shape, type, out); });
}

}  // namespace quarvel

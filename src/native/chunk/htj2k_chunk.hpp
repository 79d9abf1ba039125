// The htj2k chunk codec: a chunk of integer planes <-> the htj2k container.
#pragma once

#include <cstdint>
#include <span>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"

namespace quarvel {

Result<Bytes> htj2k_encode_chunk(std::span<const std::uint8_t> chunk,
                                 std::span<const std::uint64_t> shape, Htj2kElementType type,
                                 const Htj2kOptions& options);

Result<Bytes> htj2k_decode_chunk(std::span<const std::uint8_t> chunk,
                                 std::span<const std::uint64_t> shape, Htj2kElementType type);

}  // namespace quarvel

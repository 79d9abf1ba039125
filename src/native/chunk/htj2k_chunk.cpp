#include "chunk/htj2k_chunk.hpp"

namespace quarvel {

// Scaffolding until the codestream layer is in place.
Result<Bytes> htj2k_encode_chunk(std::span<const std::uint8_t>, std::span<const std::uint64_t>,
                                 Htj2kElementType, const Htj2kOptions&) {
    return fail(CodecError::unsupported("htj2k codec is not built yet"));
}

Result<Bytes> htj2k_decode_chunk(std::span<const std::uint8_t>, std::span<const std::uint64_t>,
                                 Htj2kElementType) {
    return fail(CodecError::unsupported("htj2k codec is not built yet"));
}

}  // namespace quarvel

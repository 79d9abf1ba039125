#include "zfp/zfp_chunk.hpp"

namespace quarvel {

// Scaffolding until the zfp codec is in place.
Result<Bytes> zfp_encode_chunk(std::span<const std::uint8_t>, std::span<const std::uint64_t>,
                               ZfpElementType, const ZfpOptions&) {
    return fail(CodecError::unsupported("zfp codec is not built yet"));
}

Result<Bytes> zfp_decode_chunk(std::span<const std::uint8_t>, std::span<const std::uint64_t>,
                               ZfpElementType, const ZfpOptions&) {
    return fail(CodecError::unsupported("zfp codec is not built yet"));
}

}  // namespace quarvel

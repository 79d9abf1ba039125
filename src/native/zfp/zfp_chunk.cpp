#include "zfp/zfp_chunk.hpp"

#include <string>

#include "common/format.hpp"
#include "zfp/zfp_codec.hpp"
#include "zfp/zfp_config.hpp"
#include "zfp/zfp_field.hpp"

namespace quarvel {
namespace {

struct ZfpChunkPlan {
    ParsedZfpOptions parsed;
    FieldShape field;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};

// The steps shared by both directions: options, field shape, sizes.
Result<ZfpChunkPlan> plan_chunk(std::span<const std::uint64_t> shape, ZfpElementType type,
                                const ZfpOptions& options) {
    QV_ASSIGN_OR_RETURN(ParsedZfpOptions parsed, parse_zfp_options(options));
    QV_ASSIGN_OR_RETURN(FieldShape field, field_shape(shape, parsed.dims));

    ZfpChunkPlan plan{std::move(parsed), std::move(field), 1, 0};
    bool overflow = false;
    for (std::uint64_t extent : plan.field) {
        overflow = overflow || __builtin_mul_overflow(plan.count, extent, &plan.count);
    }
    overflow = overflow || __builtin_mul_overflow(plan.count, element_size(type), &plan.bytes);
    if (overflow) {
        return fail(CodecError::invalid_argument("zfp: chunk shape " + format_shape(shape) +
                                                 " overflows size_t"));
    }
    return plan;
}

}  // namespace

Result<void> zfp_encode_chunk(std::span<const std::uint8_t> chunk,
                              std::span<const std::uint64_t> shape, ZfpElementType type,
                              const ZfpOptions& options, OutputBuffer& out) {
    QV_ASSIGN_OR_RETURN(const ZfpChunkPlan plan, plan_chunk(shape, type, options));
    if (chunk.size() != plan.bytes) {
        return fail(CodecError::invalid_argument(
            "zfp: chunk shape " + format_shape(shape) + " (" + std::string(element_name(type)) +
            ") needs " + std::to_string(plan.bytes) + " bytes, got " +
            std::to_string(chunk.size())));
    }
    return compress_field(type, chunk.data(), plan.count, plan.field, plan.parsed.mode, out);
}

Result<void> zfp_decode_chunk(std::span<const std::uint8_t> chunk,
                              std::span<const std::uint64_t> shape, ZfpElementType type,
                              const ZfpOptions& options, OutputBuffer& out) {
    QV_ASSIGN_OR_RETURN(const ZfpChunkPlan plan, plan_chunk(shape, type, options));
    // The header is checked before the output, sized by the shape, is allocated.
    QV_ASSIGN_OR_RETURN(const FieldDecoder decoder,
                        FieldDecoder::open(chunk, type, plan.field, plan.parsed.mode, plan.count));
    QV_ASSIGN_OR_RETURN(const std::span<std::uint8_t> target, out.allocate(plan.bytes));
    return decoder.decompress(target);
}

}  // namespace quarvel

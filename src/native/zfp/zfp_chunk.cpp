/*
 * Encodes and decodes one chunk of a zfp-coded array. Both directions first build a plan from the
 * options and the chunk shape: the parsed mode, the field shape, and the element count and byte
 * size, with any multiplication overflow returned as an error. Encoding then requires the chunk to
 * be exactly that many bytes. For float types outside reversible mode it also refuses the first
 * NaN or infinity, reporting its C-order coordinates, before handing the elements to
 * compress_field. Decoding passes the coded bytes, field shape, mode and count to
 * decompress_field.
 */
#include "zfp/zfp_chunk.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

    // count starts at 1 so that the loop's product over the extents is the element count; a zero
    // extent gives 0 elements and 0 bytes.
    ZfpChunkPlan plan{std::move(parsed), std::move(field), 1, 0};
    bool overflow = false;
    for (std::uint64_t extent : plan.field) {
        // Each builtin reports whether its product wrapped. Once one has, the short-circuit skips
        // the remaining multiplications and the plan is refused below.
        overflow = overflow || __builtin_mul_overflow(plan.count, extent, &plan.count);
    }
    overflow = overflow || __builtin_mul_overflow(plan.count, element_size(type), &plan.bytes);
    if (overflow) {
        return fail(CodecError::invalid_argument("zfp: chunk shape " + format_shape(shape) +
                                                 " overflows size_t"));
    }
    return plan;
}

// Index of the first NaN or infinity among `count` IEEE values of `Bits`
// width (any alignment). The exponent lies in the top 32 bits, which are all
// that is tested; a run of values is tested with one branch, so the pass
// vectorises.
template <class Bits>
std::optional<std::uint64_t> first_non_finite(const std::uint8_t* values, std::uint64_t count) {
    // In IEEE 754, all exponent bits set marks a NaN or an infinity; for a double the mask is
    // applied to its top 32 bits.
    constexpr std::uint32_t exponent = sizeof(Bits) == 4 ? 0x7f800000u : 0x7ff00000u;
    constexpr std::uint64_t kRun = 256;
    const auto non_finite = [&](std::uint64_t i) {
        Bits bits;
        std::memcpy(&bits, values + i * sizeof(Bits), sizeof(Bits));
        // Shifting by the width minus 32 keeps the word holding the exponent: a shift of 0 for a
        // float, 32 for a double.
        const auto top = static_cast<std::uint32_t>(bits >> (8 * sizeof(Bits) - 32));
        return (top & exponent) == exponent;
    };
    for (std::uint64_t start = 0; start < count; start += kRun) {
        const std::uint64_t end = std::min(count, start + kRun);
        unsigned found = 0;
        // OR-ing the flags instead of returning keeps the run free of early exits, so only the
        // rare run with a hit is scanned twice.
        for (std::uint64_t i = start; i < end; ++i) found |= non_finite(i);
        if (found == 0) continue;
        // The run is known to hold a match, so this rescan needs no end bound.
        for (std::uint64_t i = start;; ++i) {
            if (non_finite(i)) return i;
        }
    }
    return std::nullopt;
}

// Reads a value back for the error message; every type other than F32 is read as a double.
double element_value(ZfpElementType type, const std::uint8_t* values, std::uint64_t index) {
    if (type == ZfpElementType::F32) {
        float value;
        std::memcpy(&value, values + index * sizeof value, sizeof value);
        return value;
    }
    double value;
    std::memcpy(&value, values + index * sizeof value, sizeof value);
    return value;
}

// The C-order coordinates of element `index` in `shape`.
std::vector<std::uint64_t> coordinates(std::span<const std::uint64_t> shape, std::uint64_t index) {
    std::vector<std::uint64_t> position(shape.size());
    // Walks from the last dimension, which varies fastest in C order; for example, index 5 in
    // shape (2, 3) gives (1, 2).
    for (std::size_t d = shape.size(); d-- > 0;) {
        position[d] = index % shape[d];
        index /= shape[d];
    }
    return position;
}

// zfp's lossy modes code a block through its largest finite exponent: a NaN or
// infinity comes back as an ordinary number, silently. Only reversible mode
// keeps them, so in the other modes they are refused.
Result<void> check_codable_values(std::span<const std::uint8_t> chunk,
                                  std::span<const std::uint64_t> shape, ZfpElementType type,
                                  const ZfpOptions& options, const ZfpChunkPlan& plan) {
    const bool floating = type == ZfpElementType::F32 || type == ZfpElementType::F64;
    // Integer types and reversible mode have nothing to check, so the scan over the whole chunk is
    // skipped.
    if (!floating || plan.parsed.mode.kind == ZfpModeKind::Reversible) return {};
    const auto index = type == ZfpElementType::F32
                           ? first_non_finite<std::uint32_t>(chunk.data(), plan.count)
                           : first_non_finite<std::uint64_t>(chunk.data(), plan.count);
    if (!index) return {};
    return fail(CodecError::invalid_argument(
        "qv_zfp: " + options.mode + " mode cannot code the non-finite value " +
        format_double(element_value(type, chunk.data(), *index)) + " at " +
        format_shape(coordinates(shape, *index)) +
        "; use mode=\"reversible\" or a finite fill value"));
}

}  // namespace

Result<void> zfp_encode_chunk(std::span<const std::uint8_t> chunk,
                              std::span<const std::uint64_t> shape, ZfpElementType type,
                              const ZfpOptions& options, OutputBuffer& out) {
    QV_ASSIGN_OR_RETURN(const ZfpChunkPlan plan, plan_chunk(shape, type, options));
    // A size mismatch is refused here so that compress_field never reads past the chunk or stops
    // short of it.
    if (chunk.size() != plan.bytes) {
        return fail(CodecError::invalid_argument(
            "zfp: chunk shape " + format_shape(shape) + " (" + std::string(element_name(type)) +
            ") needs " + std::to_string(plan.bytes) + " bytes, got " +
            std::to_string(chunk.size())));
    }
    QV_TRY(check_codable_values(chunk, shape, type, options, plan));
    return compress_field(type, chunk.data(), plan.count, plan.field, plan.parsed.mode, out);
}

Result<void> zfp_decode_chunk(std::span<const std::uint8_t> chunk,
                              std::span<const std::uint64_t> shape, ZfpElementType type,
                              const ZfpOptions& options, OutputBuffer& out) {
    QV_ASSIGN_OR_RETURN(const ZfpChunkPlan plan, plan_chunk(shape, type, options));
    // The coded chunk's length cannot be known from the plan, so only the count and shape are
    // passed on for decoding.
    return decompress_field(chunk, type, plan.field, plan.parsed.mode, plan.count, out);
}

}  // namespace quarvel

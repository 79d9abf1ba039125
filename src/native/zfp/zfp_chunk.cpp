#include "zfp/zfp_chunk.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "common/format.hpp"
#include "zfp/zfp_codec.hpp"
#include "zfp/zfp_config.hpp"
#include "zfp/zfp_field.hpp"

namespace quarvel {
namespace {

// Narrow integers are coded as int32 scaled towards the top bits, which is
// where zfp keeps its precision.
struct NarrowScale {
    int shift;       // 23 for 8-bit, 15 for 16-bit elements
    std::int32_t offset;  // subtracted from unsigned values to centre them
};

template <class N>
constexpr NarrowScale narrow_scale() {
    constexpr int bits = 8 * sizeof(N);
    return {31 - bits, std::is_signed_v<N> ? 0 : (1 << (bits - 1))};
}

template <class N>
void promote(std::span<const std::uint8_t> chunk, std::span<std::int32_t> out) {
    constexpr NarrowScale scale = narrow_scale<N>();
    const std::size_t count = out.size();
    for (std::size_t i = 0; i < count; ++i) {
        N v;
        std::memcpy(&v, chunk.data() + i * sizeof(N), sizeof(N));
        out[i] = (static_cast<std::int32_t>(v) - scale.offset) * (std::int32_t{1} << scale.shift);
    }
}

// Arithmetic shift, then clamp, so that values a lossy mode pushed out of
// range saturate instead of wrapping.
template <class N>
void demote(std::span<const std::int32_t> in, std::uint8_t* out) {
    constexpr NarrowScale scale = narrow_scale<N>();
    constexpr std::int32_t low = -(std::int32_t{1} << (8 * sizeof(N) - 1));
    constexpr std::int32_t high = -low - 1;
    const std::size_t count = in.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t w = std::clamp(in[i] >> scale.shift, low, high) + scale.offset;
        const N v = static_cast<N>(w);
        std::memcpy(out + i * sizeof(N), &v, sizeof(N));
    }
}

ZfpScalarType scalar_type_for(ZfpElementType type) {
    switch (type) {
        case ZfpElementType::I64: return ZfpScalarType::Int64;
        case ZfpElementType::F32: return ZfpScalarType::Float;
        case ZfpElementType::F64: return ZfpScalarType::Double;
        default: return ZfpScalarType::Int32;
    }
}

struct ChunkLayout {
    ParsedZfpOptions parsed;
    FieldShape field;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};

// The steps shared by both directions: options, field shape, sizes.
Result<ChunkLayout> plan_chunk(std::span<const std::uint64_t> shape, ZfpElementType type,
                               const ZfpOptions& options) {
    auto parsed = parse_zfp_options(options);
    if (!parsed) return fail(parsed.error());
    auto field = field_shape(shape, parsed->dims);
    if (!field) return fail(field.error());

    ChunkLayout layout{*parsed, std::move(*field), 1, 0};
    bool overflow = false;
    for (std::uint64_t extent : layout.field) {
        overflow = overflow || __builtin_mul_overflow(layout.count, extent, &layout.count);
    }
    overflow = overflow || __builtin_mul_overflow(layout.count, element_size(type), &layout.bytes);
    if (overflow) {
        return fail(CodecError::invalid_argument("zfp: chunk shape " + format_shape(shape) +
                                                 " overflows size_t"));
    }
    return layout;
}

template <class N>
Result<Bytes> encode_narrow(std::span<const std::uint8_t> chunk, const ChunkLayout& layout) {
    auto values = allocate_vector<std::int32_t>(layout.count);
    if (!values) return fail(values.error());
    promote<N>(chunk, *values);
    return compress_field<std::int32_t>(*values, layout.field, layout.parsed.mode);
}

// zfp reads the chunk in place when it is aligned for T (bytes objects are),
// else from an aligned copy.
template <class T>
Result<Bytes> encode_wide(std::span<const std::uint8_t> chunk, const ChunkLayout& layout) {
    if (reinterpret_cast<std::uintptr_t>(chunk.data()) % alignof(T) == 0) {
        return compress_field(scalar_type_of<T>(), chunk.data(), layout.count, layout.field,
                              layout.parsed.mode);
    }
    auto values = allocate_vector<T>(layout.count);
    if (!values) return fail(values.error());
    if (layout.bytes != 0) std::memcpy(values->data(), chunk.data(), layout.bytes);
    return compress_field<T>(*values, layout.field, layout.parsed.mode);
}

template <class N>
Result<Bytes> decode_narrow(FieldDecoder& decoder, const ChunkLayout& layout) {
    auto values = allocate_vector<std::int32_t>(layout.count);
    if (!values) return fail(values.error());
    if (auto decoded = decoder.decompress(values->data()); !decoded) return fail(decoded.error());
    auto result = allocate_vector<std::uint8_t>(layout.bytes);
    if (!result) return fail(result.error());
    demote<N>(*values, result->data());
    return std::move(*result);
}

Result<void> write_output(const Bytes& result, OutputBuffer& out) {
    QV_ASSIGN_OR_RETURN(const std::span<std::uint8_t> target, out.allocate(result.size()));
    std::copy(result.begin(), result.end(), target.begin());
    return {};
}

Result<Bytes> encode_chunk(std::span<const std::uint8_t> chunk, std::span<const std::uint64_t> shape,
                           ZfpElementType type, const ZfpOptions& options) {
    auto layout = plan_chunk(shape, type, options);
    if (!layout) return fail(layout.error());
    if (chunk.size() != layout->bytes) {
        return fail(CodecError::invalid_argument(
            "zfp: chunk shape " + format_shape(shape) + " (" + std::string(element_name(type)) +
            ") needs " + std::to_string(layout->bytes) + " bytes, got " +
            std::to_string(chunk.size())));
    }
    switch (type) {
        case ZfpElementType::U8: return encode_narrow<std::uint8_t>(chunk, *layout);
        case ZfpElementType::I8: return encode_narrow<std::int8_t>(chunk, *layout);
        case ZfpElementType::U16: return encode_narrow<std::uint16_t>(chunk, *layout);
        case ZfpElementType::I16: return encode_narrow<std::int16_t>(chunk, *layout);
        case ZfpElementType::I32: return encode_wide<std::int32_t>(chunk, *layout);
        case ZfpElementType::I64: return encode_wide<std::int64_t>(chunk, *layout);
        case ZfpElementType::F32: return encode_wide<float>(chunk, *layout);
        case ZfpElementType::F64: return encode_wide<double>(chunk, *layout);
    }
    return fail(CodecError::invalid_argument("zfp: unknown element type"));
}

Result<Bytes> decode_chunk(std::span<const std::uint8_t> chunk, std::span<const std::uint64_t> shape,
                           ZfpElementType type, const ZfpOptions& options) {
    auto layout = plan_chunk(shape, type, options);
    if (!layout) return fail(layout.error());
    // The header is checked before the output, sized by the shape, is allocated.
    auto decoder = FieldDecoder::open(chunk, scalar_type_for(type), layout->field,
                                      layout->parsed.mode, layout->count);
    if (!decoder) return fail(decoder.error());
    switch (type) {
        case ZfpElementType::U8: return decode_narrow<std::uint8_t>(*decoder, *layout);
        case ZfpElementType::I8: return decode_narrow<std::int8_t>(*decoder, *layout);
        case ZfpElementType::U16: return decode_narrow<std::uint16_t>(*decoder, *layout);
        case ZfpElementType::I16: return decode_narrow<std::int16_t>(*decoder, *layout);
        default: break;
    }
    auto result = allocate_vector<std::uint8_t>(layout->bytes);
    if (!result) return fail(result.error());
    if (auto decoded = decoder->decompress(result->data()); !decoded) return fail(decoded.error());
    return std::move(*result);
}

}  // namespace

Result<void> zfp_encode_chunk(std::span<const std::uint8_t> chunk,
                              std::span<const std::uint64_t> shape, ZfpElementType type,
                              const ZfpOptions& options, OutputBuffer& out) {
    QV_ASSIGN_OR_RETURN(const Bytes result, encode_chunk(chunk, shape, type, options));
    return write_output(result, out);
}

Result<void> zfp_decode_chunk(std::span<const std::uint8_t> chunk,
                              std::span<const std::uint64_t> shape, ZfpElementType type,
                              const ZfpOptions& options, OutputBuffer& out) {
    QV_ASSIGN_OR_RETURN(const Bytes result, decode_chunk(chunk, shape, type, options));
    return write_output(result, out);
}

}  // namespace quarvel

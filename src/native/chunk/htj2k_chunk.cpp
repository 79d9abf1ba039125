#include "chunk/htj2k_chunk.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chunk/htj2k_reader.hpp"
#include "chunk/plane_grid.hpp"
#include "codestream/container.hpp"
#include "codestream/main_header.hpp"
#include "codestream/quant.hpp"
#include "codestream/writer.hpp"
#include "common/allocation.hpp"
#include "common/format.hpp"
#include "htj2k/dwt/dwt53_lines.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kMaxDims = 32;
constexpr std::uint8_t kMaxLevels = 32;

// Option and chunk checks, in the order the messages promise; the byte
// length check also guarantees the planes lie inside the chunk.
Result<ProgressionOrder> check_encode_request(std::span<const std::uint8_t> chunk,
                                              std::span<const std::uint64_t> shape,
                                              Htj2kElementType type,
                                              const Htj2kOptions& options) {
    if (options.xy_levels > kMaxLevels) {
        return fail(CodecError::invalid_argument(
            "htj2k: xy_levels exceeds the 32-level J2K bound (T.800 SPcod)"));
    }
    const std::optional<ProgressionOrder> order = progression_from_name(options.progression);
    if (!order) {
        return fail(
            CodecError::unsupported("htj2k: unknown progression order " + options.progression));
    }
    if (!options.reversible) {
        return fail(CodecError::unsupported(
            "htj2k: lossy (reversible: false) coding lands with a later phase"));
    }
    if (shape.size() < 2) {
        return fail(CodecError::invalid_argument(
            "htj2k needs a chunk with trailing 2D (y, x) planes; got " +
            std::to_string(shape.size()) + " dimension(s)"));
    }
    if (shape.size() > kMaxDims) {
        return fail(CodecError::invalid_argument("htj2k chunks carry at most " +
                                                 std::to_string(kMaxDims) + " dimensions; got " +
                                                 std::to_string(shape.size())));
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 0) {
            return fail(CodecError::invalid_argument(
                "htj2k needs non-zero chunk extents; dimension " + std::to_string(i) + " of " +
                format_shape(shape) + " is 0"));
        }
    }
    std::uint64_t count = 1;
    for (const std::uint64_t extent : shape) {
        if (__builtin_mul_overflow(count, extent, &count)) {
            return fail(CodecError::invalid_argument("chunk element count overflows"));
        }
    }
    std::uint64_t needed = 0;
    if (__builtin_mul_overflow(count, std::uint64_t{element_size(type)}, &needed)) {
        return fail(CodecError::invalid_argument("chunk byte length overflows"));
    }
    if (chunk.size() != needed) {
        return fail(CodecError::invalid_argument(
            "chunk of shape " + format_shape(shape) + " and dtype " +
            std::string(element_name(type)) + " needs " + std::to_string(needed) +
            " bytes, got " + std::to_string(chunk.size())));
    }
    // The container reader takes at most 2^24 planes; a chunk with more
    // would be written but could never be read back.
    const std::uint64_t planes = plane_grid(shape).planes;
    if (planes > kMaxContainerPlanes) {
        return fail(CodecError::invalid_argument("htj2k chunks carry at most " +
                                                 std::to_string(kMaxContainerPlanes) +
                                                 " planes; got " + std::to_string(planes)));
    }
    return *order;
}

struct SampleRange {
    std::int32_t min = 0;
    std::int32_t max = 0;
};

// Extremes of a plane's elements, both ends starting at 0, read from the
// narrow elements themselves (a quarter of the bytes of the widened plane for
// 8-bit data). memcpy keeps the loads free of alignment and aliasing
// assumptions, and the loop vectorises.
template <class T>
std::pair<T, T> element_extremes(const std::uint8_t* source, std::size_t count) {
    T low = 0;
    T high = 0;
    for (std::size_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, source + i * sizeof(T), sizeof(T));
        low = std::min(low, value);
        high = std::max(high, value);
    }
    return {low, high};
}

template <class T>
SampleRange typed_range(const std::uint8_t* source, std::size_t count) {
    const auto [low, high] = element_extremes<T>(source, count);
    return {static_cast<std::int32_t>(low), static_cast<std::int32_t>(high)};
}

// The plane's sample range; uint32 elements of 2^31 and above do not fit the
// signed samples and fail, naming the first one.
Result<SampleRange> plane_range(Htj2kElementType type, const std::uint8_t* source,
                                std::size_t count) {
    switch (type) {
        case Htj2kElementType::U8: return typed_range<std::uint8_t>(source, count);
        case Htj2kElementType::I8: return typed_range<std::int8_t>(source, count);
        case Htj2kElementType::U16: return typed_range<std::uint16_t>(source, count);
        case Htj2kElementType::I16: return typed_range<std::int16_t>(source, count);
        case Htj2kElementType::I32: return typed_range<std::int32_t>(source, count);
        case Htj2kElementType::U32: break;
    }
    constexpr std::uint32_t kLargest = std::numeric_limits<std::int32_t>::max();
    const std::uint32_t high = element_extremes<std::uint32_t>(source, count).second;
    if (high <= kLargest) return SampleRange{0, static_cast<std::int32_t>(high)};
    for (std::size_t i = 0;; ++i) {
        std::uint32_t value;
        std::memcpy(&value, source + i * sizeof(value), sizeof(value));
        if (value > kLargest) {
            return fail(CodecError::invalid_argument(
                "uint32 sample " + std::to_string(value) +
                " exceeds the 32-bit HT datapath; decorrelate or reduce the dynamic range"));
        }
    }
}

// Widening and the writer's DC level shift in one pass.
template <class T>
void widen_shifted(const std::uint8_t* source, std::size_t count, std::int32_t offset,
                   std::int32_t* samples) {
    for (std::size_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, source + i * sizeof(T), sizeof(T));
        samples[i] = static_cast<std::int32_t>(value) - offset;
    }
}

// The rows of one plane of the chunk, read in place, widened and level
// shifted as the wavelet asks for them.
class ElementRows final : public DwtRowSource {
public:
    ElementRows(Htj2kElementType type, const std::uint8_t* plane, std::uint64_t width, std::int32_t offset)
        : type_(type), plane_(plane), row_bytes_(static_cast<std::size_t>(width) * element_size(type)),
          offset_(offset) {}

    void read_row(std::uint64_t row, std::uint64_t column, std::size_t count, std::int32_t* out) override {
        const std::uint8_t* source = plane_ + row * row_bytes_ + column * element_size(type_);
        switch (type_) {
            case Htj2kElementType::U8: widen_shifted<std::uint8_t>(source, count, offset_, out); break;
            case Htj2kElementType::I8: widen_shifted<std::int8_t>(source, count, offset_, out); break;
            case Htj2kElementType::U16: widen_shifted<std::uint16_t>(source, count, offset_, out); break;
            case Htj2kElementType::I16: widen_shifted<std::int16_t>(source, count, offset_, out); break;
            // plane_range has refused values of 2^31 and above.
            case Htj2kElementType::U32: widen_shifted<std::uint32_t>(source, count, offset_, out); break;
            case Htj2kElementType::I32: widen_shifted<std::int32_t>(source, count, offset_, out); break;
        }
    }

private:
    Htj2kElementType type_;
    const std::uint8_t* plane_;
    std::size_t row_bytes_;
    std::int32_t offset_;
};

// Smallest depth in 1..32 that holds the range: unsigned needs max < 2^B,
// signed needs -2^(B-1) <= min and max < 2^(B-1).
std::uint8_t declared_bit_depth(SampleRange range, bool is_signed_type) {
    const auto high_bits = static_cast<unsigned>(std::bit_width(static_cast<std::uint32_t>(range.max)));
    if (!is_signed_type) return static_cast<std::uint8_t>(std::max(1u, high_bits));
    // A negative minimum needs -(min + 1) < 2^(B-1).
    const auto low_bits =
        range.min < 0 ? static_cast<unsigned>(std::bit_width(
                            static_cast<std::uint32_t>(-(static_cast<std::int64_t>(range.min) + 1))))
                      : 0u;
    return static_cast<std::uint8_t>(std::max({1u, high_bits + 1, low_bits + 1}));
}

// The deepest declared depth whose subbands all stay within the 30
// magnitude bit-planes of the 32-bit HT datapath at `levels` levels: 30 at
// none, 29 at one, 28 up to five, 27 beyond.
std::uint8_t datapath_depth(std::uint8_t levels) {
    std::uint8_t depth = 1;
    for (;;) {
        const Result<QuantInfo> deeper = make_quantization(levels, static_cast<std::uint8_t>(depth + 1));
        if (!deeper || max_kmax(*deeper, levels) > 30) return depth;
        ++depth;
    }
}

// The writer's refusal of a plane, numbered. When the plane's values need more
// bits than the datapath holds at this level count, the refusal also names the
// values that fit, so that users learn the bound rather than meet it.
CodecError plane_refusal(const CodecError& error, std::uint64_t plane, Htj2kElementType type,
                         SampleRange range, std::uint8_t levels) {
    std::string message = "htj2k plane " + std::to_string(plane) + ": " + error.message;
    const bool is_signed_type = is_signed(type);
    const std::uint8_t depth = datapath_depth(levels);
    if (declared_bit_depth(range, is_signed_type) > depth) {
        const std::int64_t low = is_signed_type ? -(std::int64_t{1} << (depth - 1)) : 0;
        const std::int64_t high = (std::int64_t{1} << (is_signed_type ? depth - 1 : depth)) - 1;
        message += "; at xy_levels " + std::to_string(levels) + ", " + std::string(element_name(type)) +
                   " samples must lie in [" + std::to_string(low) + ", " + std::to_string(high) + "]";
    }
    return CodecError::unsupported(std::move(message));
}

CodingParams chunk_coding_params(const Htj2kOptions& options, ProgressionOrder order) {
    CodingParams params;
    params.precincts.clear();
    params.cblk_width = 64;
    params.cblk_height = 64;
    params.vertically_causal = false;
    params.layers = 1;
    params.irreversible = false;
    params.write_index = options.index;
    params.progression = order;
    params.levels = options.xy_levels;
    return params;
}

// Encodes plane `plane` of the chunk, whose elements start at `source`.
Result<CodedCodestream> encode_plane(Htj2kElementType type, const std::uint8_t* source, const PlaneGrid& grid,
                                     const CodingParams& params, std::uint64_t plane) {
    QV_ASSIGN_OR_RETURN(const SampleRange range,
                        plane_range(type, source, static_cast<std::size_t>(grid.height * grid.width)));
    const bool is_signed_type = is_signed(type);
    auto encode_at = [&](std::uint8_t depth) {
        // The depth holds the range, so every sample passes the writer's range
        // check, and the level shift can be done here while widening.
        const std::int32_t offset =
            is_signed_type ? 0 : static_cast<std::int32_t>(std::uint32_t{1} << (depth - 1));
        ElementRows rows(type, source, grid.width, offset);
        DwtRowSource* const components[] = {&rows};
        return encode_codestream(components, grid.width, grid.height, depth, is_signed_type, params);
    };
    // The wavelet's rounding can push coefficients of planes with very few
    // bits (noisy binary masks) past their subbands' bit-plane bounds; such a
    // plane is declared one bit deeper, which widens every bound, until it
    // fits or the datapath refuses.
    std::uint8_t depth = declared_bit_depth(range, is_signed_type);
    Result<CodedCodestream> codestream = encode_at(depth);
    while (!codestream && codestream.error().reason == ErrorReason::KmaxOverflow && depth < 30) {
        codestream = encode_at(++depth);
    }
    if (!codestream && codestream.error().kind == ErrorKind::Unsupported) {
        return fail(plane_refusal(codestream.error(), plane, type, range, params.levels));
    }
    return codestream;
}

// The plane index, from the codestreams as they stand in the result.
Result<std::vector<PlaneIndexEntry>> build_plane_index(std::span<const std::uint8_t> codestreams,
                                                       std::uint64_t planes, std::uint64_t first_offset) {
    std::vector<PlaneIndexEntry> index;
    index.reserve(static_cast<std::size_t>(planes));
    std::uint64_t offset = first_offset;
    for (std::uint64_t p = 0; p < planes; ++p) {
        QV_ASSIGN_OR_RETURN(const CodestreamHeader header, parse_main_header(codestreams.subspan(offset - first_offset)));
        QV_ASSIGN_OR_RETURN(PlaneIndexEntry entry, plane_index_entry(header, offset));
        offset += entry.length;
        index.push_back(std::move(entry));
    }
    return index;
}

}  // namespace

Result<void> htj2k_encode_chunk(std::span<const std::uint8_t> chunk,
                                std::span<const std::uint64_t> shape, Htj2kElementType type,
                                const Htj2kOptions& options, OutputBuffer& out) {
    QV_ASSIGN_OR_RETURN(const ProgressionOrder order, check_encode_request(chunk, shape, type, options));
    const PlaneGrid grid = plane_grid(shape);
    const CodingParams params = chunk_coding_params(options, order);
    // The byte length check above bounds every size below by the chunk.
    const std::size_t plane_bytes = static_cast<std::size_t>(grid.height * grid.width) * element_size(type);

    // Each plane is kept as its coded pieces until the result's size is known.
    std::vector<CodedCodestream> codestreams;
    codestreams.reserve(static_cast<std::size_t>(grid.planes));
    for (std::uint64_t p = 0; p < grid.planes; ++p) {
        QV_ASSIGN_OR_RETURN(CodedCodestream codestream,
                            encode_plane(type, chunk.data() + p * plane_bytes, grid, params, p));
        codestreams.push_back(std::move(codestream));
    }

    std::vector<std::uint32_t> extents;
    extents.reserve(shape.size());
    for (const std::uint64_t extent : shape) {
        if (extent > std::numeric_limits<std::uint32_t>::max()) {
            return fail(CodecError::invalid_argument("chunk extent " + std::to_string(extent) +
                                                     " exceeds u32"));
        }
        extents.push_back(static_cast<std::uint32_t>(extent));
    }

    // The codestreams are joined straight into the caller's buffer, each
    // plane's pieces freed as they are copied, so the result and the pieces
    // together stay near one output's size. The header and the index go in
    // front once the codestreams are in place.
    const std::uint64_t first = first_codestream_offset(shape.size(), grid.planes, options.index, options.xy_levels);
    std::uint64_t total = first;
    bool position_first_precincts = false;
    for (const CodedCodestream& codestream : codestreams) {
        total += codestream.size();
        position_first_precincts = position_first_precincts || codestream.position_first_precincts();
    }
    QV_ASSIGN_OR_RETURN(const std::span<std::uint8_t> target, out.allocate(static_cast<std::size_t>(total)));
    std::uint8_t* cursor = target.data() + first;
    for (CodedCodestream& codestream : codestreams) {
        const std::uint64_t size = codestream.size();
        codestream.write_to(cursor);
        cursor += size;
    }
    codestreams.clear();

    std::optional<std::vector<PlaneIndexEntry>> index;
    if (options.index) {
        QV_ASSIGN_OR_RETURN(index, build_plane_index(target.subspan(static_cast<std::size_t>(first)), grid.planes, first));
    }
    const Bytes header = write_chunk_header(extents, index, options.xy_levels, position_first_precincts);
    std::copy(header.begin(), header.end(), target.data());
    return {};
}

Result<void> htj2k_decode_chunk(std::span<const std::uint8_t> chunk,
                                std::span<const std::uint64_t> shape, Htj2kElementType type,
                                OutputBuffer& out) {
    return decode_chunk_read(chunk, PlaneRead{shape, std::nullopt, 0}, type, out);
}

}  // namespace quarvel

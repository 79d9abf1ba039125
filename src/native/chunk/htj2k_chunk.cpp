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

#include "chunk/sample_narrowing.hpp"
#include "chunk/sample_widening.hpp"
#include "codestream/container.hpp"
#include "codestream/main_header.hpp"
#include "codestream/tile_decoder.hpp"
#include "codestream/writer.hpp"
#include "common/allocation.hpp"
#include "common/format.hpp"
#include "htj2k/dwt/dwt53_lines.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kMaxDims = 32;
constexpr std::uint8_t kMaxLevels = 32;

// (planes, height, width) of a chunk whose shape has at least two extents.
struct PlaneGrid {
    std::uint64_t planes = 1;
    std::uint64_t height = 0;
    std::uint64_t width = 0;
};

PlaneGrid plane_grid(std::span<const std::uint64_t> shape) {
    PlaneGrid grid;
    for (std::size_t i = 0; i + 2 < shape.size(); ++i) grid.planes *= shape[i];
    grid.height = shape[shape.size() - 2];
    grid.width = shape[shape.size() - 1];
    return grid;
}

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

// The plane's sample range, both ends starting at 0; uint32 elements of
// 2^31 and above do not fit the signed samples and fail, naming the first one.
Result<SampleRange> plane_range(Htj2kElementType type, const std::uint8_t* source, std::size_t count) {
    const ElementExtremes extremes = element_extremes(type, source, count);
    constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();
    if (extremes.max <= kLargest) {
        return SampleRange{static_cast<std::int32_t>(extremes.min), static_cast<std::int32_t>(extremes.max)};
    }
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

// The rows of one plane of the chunk, read in place, widened and level
// shifted as the wavelet asks for them.
class ElementRows final : public DwtRowSource {
public:
    ElementRows(Htj2kElementType type, const std::uint8_t* plane, std::uint64_t width, std::uint64_t height,
                std::int32_t offset)
        : type_(type), plane_(plane), row_bytes_(static_cast<std::size_t>(width) * element_size(type)),
          plane_end_(plane + height * row_bytes_), offset_(offset) {}

    void read_row(std::uint64_t row, std::uint64_t column, std::size_t count, std::int32_t* out) override {
        const std::uint8_t* const elements = plane_ + row * row_bytes_ + column * element_size(type_);
        // plane_range has refused uint32 values of 2^31 and above.
        widen_elements(type_, elements, count, offset_, out);
        // The wavelet and the block coder run between two rows, long enough
        // for the next row to arrive from memory if it is asked for now.
        const std::size_t bytes = count * element_size(type_);
        const std::uint8_t* const next = elements + row_bytes_;
        if (next + bytes <= plane_end_) {
            for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(next + at);
        }
    }

    void read_column(std::uint64_t column, std::uint64_t row, std::size_t count, std::int32_t* out) override {
        if (row_bytes_ != element_size(type_)) {
            DwtRowSource::read_column(column, row, count, out);
            return;
        }
        widen_elements(type_, plane_ + (row + column) * row_bytes_, count, offset_, out);
    }

private:
    Htj2kElementType type_;
    const std::uint8_t* plane_;
    std::size_t row_bytes_;
    const std::uint8_t* plane_end_;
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
    Result<CodedCodestream> codestream = fail(CodecError::unsupported(""));
    // The wavelet's rounding can push coefficients of planes with very few
    // bits (noisy binary masks) past their subbands' bit-plane bounds; such a
    // plane is declared one bit deeper, which widens every bound, until it
    // fits or the datapath refuses.
    for (std::uint8_t depth = declared_bit_depth(range, is_signed_type);; ++depth) {
        // The depth holds the range, so every sample passes the writer's range
        // check, and the level shift can be done here while widening.
        const std::int32_t offset =
            is_signed_type ? 0 : static_cast<std::int32_t>(std::uint32_t{1} << (depth - 1));
        ElementRows rows(type, source, grid.width, grid.height, offset);
        DwtRowSource* const components[] = {&rows};
        codestream = encode_codestream(components, grid.width, grid.height, depth, is_signed_type, params);
        if (codestream || codestream.error().reason != ErrorReason::KmaxOverflow || depth >= 30) break;
    }
    if (!codestream && codestream.error().kind == ErrorKind::Unsupported) {
        return fail(CodecError::unsupported("htj2k plane " + std::to_string(plane) + ": " +
                                            codestream.error().message));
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

// --- decoding -------------------------------------------------------------

// One plane's codestream in the chunk, parsed.
struct LocatedPlane {
    std::span<const std::uint8_t> codestream;
    std::optional<CodestreamHeader> header;  // parsed while locating it, or later
};

Result<std::vector<LocatedPlane>> locate_planes(std::span<const std::uint8_t> chunk,
                                                const ChunkLayout& layout, std::uint64_t planes) {
    std::vector<LocatedPlane> located;
    if (layout.plane_index) {
        located.reserve(layout.plane_index->size());
        for (const PlaneIndexEntry& entry : *layout.plane_index) {
            std::uint64_t end = 0;
            if (__builtin_add_overflow(entry.offset, std::uint64_t{entry.length}, &end) ||
                end > chunk.size()) {
                return fail(CodecError::malformed(entry.offset, "plane byte range exceeds the chunk"));
            }
            located.push_back({chunk.subspan(entry.offset, entry.length), std::nullopt});
        }
        return located;
    }
    // Without an index each codestream's own EOC tells where the next begins.
    // The plane count is bounded by the container parser, but every plane
    // costs at least one byte, so the reservation is kept within the chunk.
    located.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(planes, chunk.size())));
    std::uint64_t position = layout.first_codestream;
    for (std::uint64_t p = 0; p < planes; ++p) {
        if (position > chunk.size()) {
            return fail(CodecError::malformed(position, "chunk ends before all planes"));
        }
        QV_ASSIGN_OR_RETURN(CodestreamHeader header, parse_main_header(chunk.subspan(position)));
        const std::uint64_t end = header.end;
        header.data = header.data.first(end);
        header.length = end;
        located.push_back({chunk.subspan(position, end), std::move(header)});
        position += end;
    }
    return located;
}

bool same_shape(std::span<const std::uint32_t> declared, std::span<const std::uint64_t> expected) {
    return std::equal(declared.begin(), declared.end(), expected.begin(), expected.end(),
                      [](std::uint32_t a, std::uint64_t b) { return std::uint64_t{a} == b; });
}

std::string plane_mismatch_message(std::uint64_t components, std::uint64_t height,
                                   std::uint64_t width, const PlaneGrid& grid) {
    return "plane decodes to " + std::to_string(components) + "x" + std::to_string(height) + "x" +
           std::to_string(width) + ", chunk header declares " + std::to_string(grid.height) + "x" +
           std::to_string(grid.width) + "x1";
}

struct TypeRange {
    std::int64_t min;
    std::int64_t max;
};

TypeRange element_range(Htj2kElementType type) {
    switch (type) {
        case Htj2kElementType::U8: return {0, 255};
        case Htj2kElementType::I8: return {-128, 127};
        case Htj2kElementType::U16: return {0, 65535};
        case Htj2kElementType::I16: return {-32768, 32767};
        case Htj2kElementType::U32: return {0, std::numeric_limits<std::int32_t>::max()};
        case Htj2kElementType::I32: break;
    }
    return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
}

// Level shift and store of the rows of one plane as the inverse wavelet
// hands them over; the raw extremes are gathered on the way.
struct RowNarrowing {
    Htj2kElementType type;
    LevelShift shift;
    std::uint8_t* target;
    std::size_t width;
    std::int32_t min;
    std::int32_t max;
};

// Only a row with samples beyond the declared depth needs a second,
// clamping store.
void narrow_row(void* context, std::size_t index, const std::int32_t* samples, std::size_t count) {
    auto& n = *static_cast<RowNarrowing*>(context);
    std::uint8_t* const target = n.target + index * n.width * element_size(n.type);
    const SampleExtremes raw = store_shifted_samples(n.type, samples, count, n.shift, false, target);
    if (raw.min < n.shift.low || raw.max > n.shift.high) {
        store_shifted_samples(n.type, samples, count, n.shift, true, target);
    }
    n.min = std::min(n.min, raw.min);
    n.max = std::max(n.max, raw.max);
}

// The shifted plane's extremes; the caller discards the stores when those do
// not fit the type. The clamp is monotonic, so the shifted extremes follow
// from the raw ones.
SampleRange shifted_extremes(const RowNarrowing& n) {
    auto shifted = [&](std::int32_t sample) {
        return std::min(std::max(sample, n.shift.low), n.shift.high) + n.shift.offset;
    };
    return {shifted(n.min), shifted(n.max)};
}

LevelShift level_shift_of(const InverseDcShift& shift) { return {shift.offset, shift.low, shift.high}; }

// Checks a located plane's header as the decoder would, with the chunk's own
// check of the declared plane where its refusal ranks.
Result<DecodableCodestream> check_plane(LocatedPlane& plane, const PlaneGrid& grid) {
    if (!plane.header) {
        QV_ASSIGN_OR_RETURN(plane.header, parse_main_header(plane.codestream));
    }
    // The declared plane is compared before the size checks, so a hostile SIZ
    // never sizes a buffer larger than the output the caller asked for.
    return DecodableCodestream::check(std::move(*plane.header), [&](const CodestreamHeader& header) -> Result<void> {
        const SizInfo& siz = header.siz;
        if (siz.components.size() != 1 || siz.xsiz != grid.width || siz.ysiz != grid.height) {
            return fail(CodecError::malformed(
                0, plane_mismatch_message(siz.components.size(), siz.ysiz, siz.xsiz, grid)));
        }
        return {};
    });
}

// Decodes one checked plane into `target`, its slice of the output.
Result<void> decode_plane(const DecodableCodestream& codestream, const PlaneGrid& grid, Htj2kElementType type,
                          std::span<std::uint8_t> target) {
    // check_plane has refused components without a shift.
    const LevelShift shift = level_shift_of(*inverse_dc_shift_of(codestream.header().siz.components[0]));
    // The level shift and the store as `type` happen row by row as the
    // inverse wavelet finishes each row, while it is still in cache.
    RowNarrowing narrowing{type, shift, target.data(), static_cast<std::size_t>(grid.width), INT32_MAX, INT32_MIN};
    QV_TRY(decode_single_component(codestream, DwtRowSink{narrow_row, &narrowing}));
    const SampleRange range = shifted_extremes(narrowing);
    const TypeRange allowed = element_range(type);
    if (range.min < allowed.min || range.max > allowed.max) {
        return fail(CodecError::malformed(
            0, "decoded sample range [" + std::to_string(range.min) + ", " +
                   std::to_string(range.max) + "] does not fit dtype " +
                   std::string(element_name(type)) + " (corrupt or mismatched chunk)"));
    }
    return {};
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
    for (const CodedCodestream& codestream : codestreams) total += codestream.size();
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
    const Bytes header = write_chunk_header(extents, index, options.xy_levels);
    std::copy(header.begin(), header.end(), target.data());
    return {};
}

Result<void> htj2k_decode_chunk(std::span<const std::uint8_t> chunk,
                                std::span<const std::uint64_t> shape, Htj2kElementType type,
                                OutputBuffer& out) {
    QV_ASSIGN_OR_RETURN(const ChunkLayout layout, parse_chunk_header(chunk));
    std::vector<std::uint64_t> declared(layout.extents.begin(), layout.extents.end());
    const PlaneGrid grid = plane_grid(declared);  // the parser guarantees ndim >= 2

    QV_ASSIGN_OR_RETURN(std::vector<LocatedPlane> planes, locate_planes(chunk, layout, grid.planes));
    if (!same_shape(layout.extents, shape)) {
        return fail(CodecError::malformed(0, "chunk header declares shape " +
                                                 format_shape(layout.extents) +
                                                 ", decode expects " + format_shape(shape)));
    }

    // The output is exactly what the caller's shape asks for; refuse sizes
    // no buffer can hold instead of reserving a wrapped length.
    std::uint64_t plane_bytes = 0;
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(grid.height, grid.width, &plane_bytes) ||
        __builtin_mul_overflow(plane_bytes, std::uint64_t{element_size(type)}, &plane_bytes) ||
        __builtin_mul_overflow(plane_bytes, grid.planes, &total) ||
        total > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
        return fail(CodecError::invalid_argument("decoded chunk of shape " + format_shape(shape) +
                                                 " and dtype " + std::string(element_name(type)) +
                                                 " exceeds the addressable size"));
    }
    // Every plane's header is checked before the output exists, so a refusal
    // never costs an allocation sized by a hostile header.
    std::vector<DecodableCodestream> codestreams;
    codestreams.reserve(planes.size());
    for (LocatedPlane& plane : planes) {
        QV_ASSIGN_OR_RETURN(DecodableCodestream codestream, check_plane(plane, grid));
        codestreams.push_back(std::move(codestream));
    }
    QV_ASSIGN_OR_RETURN(const std::span<std::uint8_t> target, out.allocate(static_cast<std::size_t>(total)));
    for (std::size_t p = 0; p < codestreams.size(); ++p) {
        QV_TRY(decode_plane(codestreams[p], grid, type, target.subspan(p * plane_bytes, plane_bytes)));
    }
    return {};
}

}  // namespace quarvel

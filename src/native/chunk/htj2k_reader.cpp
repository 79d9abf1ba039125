#include "chunk/htj2k_reader.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "chunk/plane_grid.hpp"
#include "chunk/sample_narrowing.hpp"
#include "codestream/container.hpp"
#include "codestream/geometry.hpp"
#include "codestream/main_header.hpp"
#include "codestream/tile_decoder.hpp"
#include "common/format.hpp"

namespace quarvel {
namespace {

// --- planning ---------------------------------------------------------------

constexpr std::uint8_t kMaxLevels = 32;

// A read checked against the chunk's header and index: which planes it
// decodes and, for an indexed chunk, which bytes of each it needs.
struct PreparedRead {
    std::uint64_t head_needed = 0;
    ChunkLayout layout;
    PlaneGrid grid;
    std::uint64_t chunk_size = 0;
    std::vector<ByteRange> plane_ranges;  // one per plane read, indexed chunks only
    std::vector<ByteRange> ranges;        // merged, non-empty
};

bool indexed(const ChunkLayout& layout) { return layout.plane_index.has_value(); }

std::uint64_t planes_read(const PlaneRead& read, const PlaneGrid& grid) {
    return read.planes ? read.planes->size() : grid.planes;
}

std::uint64_t plane_number(const PlaneRead& read, std::uint64_t i) { return read.planes ? (*read.planes)[i] : i; }

bool same_shape(std::span<const std::uint32_t> declared, std::span<const std::uint64_t> expected) {
    return std::equal(declared.begin(), declared.end(), expected.begin(), expected.end(),
                      [](std::uint32_t a, std::uint64_t b) { return std::uint64_t{a} == b; });
}

// Every index entry's bytes must lie inside the chunk, whichever planes are read.
Result<void> check_index_ranges(const ChunkLayout& layout, std::uint64_t chunk_size) {
    for (const PlaneIndexEntry& entry : *layout.plane_index) {
        std::uint64_t end = 0;
        if (__builtin_add_overflow(entry.offset, std::uint64_t{entry.length}, &end) || end > chunk_size) {
            return fail(CodecError::malformed(entry.offset, "plane byte range exceeds the chunk"));
        }
    }
    return {};
}

// The caller's shape against the declared one, then the planes it names.
Result<void> check_request(const ChunkLayout& layout, const PlaneGrid& grid, const PlaneRead& read) {
    if (!same_shape(layout.extents, read.shape)) {
        return fail(CodecError::malformed(0, "chunk header declares shape " + format_shape(layout.extents) +
                                                 ", decode expects " + format_shape(read.shape)));
    }
    if (!read.planes) return {};
    for (std::size_t i = 0; i < read.planes->size(); ++i) {
        const std::uint64_t plane = (*read.planes)[i];
        if (plane >= grid.planes) {
            return fail(CodecError::invalid_argument("plane " + std::to_string(plane) + " is not below the chunk's " +
                                                     std::to_string(grid.planes) + " planes"));
        }
        if (i != 0 && plane <= (*read.planes)[i - 1]) {
            return fail(CodecError::invalid_argument("the planes to read must be ascending and distinct"));
        }
    }
    return {};
}

// The levels a chunk offers: its index records the prefixes of xy_levels
// levels; without one, each codestream's own count is checked when decoded.
Result<void> check_level(const ChunkLayout& layout, std::uint8_t level) {
    if (indexed(layout) && level > layout.xy_levels) {
        return fail(CodecError::invalid_argument("level " + std::to_string(level) + " exceeds the chunk's " +
                                                 std::to_string(layout.xy_levels) + " xy_levels"));
    }
    return {};
}

// The bytes of plane `entry` a read at `level` needs: the codestream, or the
// prefix holding resolutions 0 to xy_levels - level.
ByteRange plane_range(const PlaneIndexEntry& entry, std::uint8_t xy_levels, std::uint8_t level) {
    const std::uint64_t length = level == 0 ? entry.length : entry.prefix_lengths[xy_levels - level];
    return {entry.offset, entry.offset + length};
}

void append_merged(std::vector<ByteRange>& ranges, ByteRange range) {
    if (range.size() == 0) return;
    if (!ranges.empty() && ranges.back().end == range.start) {
        ranges.back().end = range.end;
    } else {
        ranges.push_back(range);
    }
}

Result<PreparedRead> prepare_read(std::span<const std::uint8_t> head, std::uint64_t chunk_size,
                                  const PlaneRead& read) {
    if (read.level > kMaxLevels) {
        return fail(CodecError::invalid_argument("level " + std::to_string(read.level) +
                                                 " exceeds the 32-level J2K bound (T.800 SPcod)"));
    }
    if (head.size() > chunk_size) {
        return fail(CodecError::invalid_argument("the chunk's head holds " + std::to_string(head.size()) +
                                                 " bytes, more than the chunk's " + std::to_string(chunk_size)));
    }
    PreparedRead prepared;
    prepared.chunk_size = chunk_size;
    const std::uint64_t needed = std::min(chunk_header_extent(head), chunk_size);
    if (head.size() < needed) {
        prepared.head_needed = needed;
        return prepared;
    }
    // The head holds all the parser reads; it ends short of that only when
    // it is the whole chunk, so the parser's truncation offsets stay right.
    QV_ASSIGN_OR_RETURN(prepared.layout, parse_chunk_header(head));
    const std::vector<std::uint64_t> declared(prepared.layout.extents.begin(), prepared.layout.extents.end());
    prepared.grid = plane_grid(declared);  // the parser guarantees ndim >= 2
    if (!indexed(prepared.layout)) {
        // Each codestream's end is found by parsing it: the chunk is read whole.
        prepared.ranges.push_back({0, chunk_size});
        return prepared;
    }
    QV_TRY(check_index_ranges(prepared.layout, chunk_size));
    QV_TRY(check_request(prepared.layout, prepared.grid, read));
    QV_TRY(check_level(prepared.layout, read.level));
    const std::uint64_t count = planes_read(read, prepared.grid);
    prepared.plane_ranges.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const PlaneIndexEntry& entry = (*prepared.layout.plane_index)[plane_number(read, i)];
        prepared.plane_ranges.push_back(plane_range(entry, prepared.layout.xy_levels, read.level));
        append_merged(prepared.ranges, prepared.plane_ranges.back());
    }
    return prepared;
}

// --- the bytes at hand ------------------------------------------------------

// The bytes of a chunk a read holds: the parts fetched for a plan's ranges,
// or the whole chunk as one part.
class HeldBytes {
public:
    explicit HeldBytes(std::span<const std::uint8_t> chunk) : ranges_{{0, chunk.size()}}, parts_{chunk} {}

    static Result<HeldBytes> of_parts(std::span<const ByteRange> ranges,
                                      std::span<const std::span<const std::uint8_t>> parts) {
        if (parts.size() != ranges.size()) {
            return fail(CodecError::invalid_argument("the read's plan has " + std::to_string(ranges.size()) +
                                                     " byte ranges, " + std::to_string(parts.size()) +
                                                     " parts were given"));
        }
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i].size() != ranges[i].size()) {
                return fail(CodecError::invalid_argument(
                    "part " + std::to_string(i) + " holds " + std::to_string(parts[i].size()) + " bytes, its range " +
                    std::to_string(ranges[i].start) + ".." + std::to_string(ranges[i].end) + " holds " +
                    std::to_string(ranges[i].size())));
            }
        }
        return HeldBytes(std::vector<ByteRange>(ranges.begin(), ranges.end()),
                         std::vector<std::span<const std::uint8_t>>(parts.begin(), parts.end()));
    }

    // The bytes of `range`, which lies inside one part (the plan made the
    // parts from the ranges asked for here).
    std::span<const std::uint8_t> bytes(ByteRange range) const {
        if (range.size() == 0) return {};
        const auto after = std::upper_bound(ranges_.begin(), ranges_.end(), range.start,
                                            [](std::uint64_t at, const ByteRange& r) { return at < r.start; });
        const auto i = static_cast<std::size_t>(after - ranges_.begin()) - 1;
        return parts_[i].subspan(range.start - ranges_[i].start, range.size());
    }

private:
    HeldBytes(std::vector<ByteRange> ranges, std::vector<std::span<const std::uint8_t>> parts)
        : ranges_(std::move(ranges)), parts_(std::move(parts)) {}

    std::vector<ByteRange> ranges_;
    std::vector<std::span<const std::uint8_t>> parts_;
};

// --- decoding ---------------------------------------------------------------

// One plane's codestream (or its prefix) in the bytes held.
struct LocatedPlane {
    std::uint64_t number = 0;
    std::span<const std::uint8_t> codestream;
    std::optional<CodestreamHeader> header;  // parsed while locating it, or later
};

// Without an index each codestream's own EOC tells where the next begins.
Result<std::vector<LocatedPlane>> walk_planes(std::span<const std::uint8_t> chunk, const ChunkLayout& layout,
                                              std::uint64_t planes) {
    std::vector<LocatedPlane> located;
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
        located.push_back({p, chunk.subspan(position, end), std::move(header)});
        position += end;
    }
    return located;
}

// The planes a read decodes, located in the bytes held, with the checks of
// the request where they rank for each form of chunk.
Result<std::vector<LocatedPlane>> locate_planes(const PreparedRead& prepared, const HeldBytes& held,
                                                const PlaneRead& read) {
    std::vector<LocatedPlane> planes;
    if (indexed(prepared.layout)) {
        planes.reserve(prepared.plane_ranges.size());
        for (std::size_t i = 0; i < prepared.plane_ranges.size(); ++i) {
            planes.push_back({plane_number(read, i), held.bytes(prepared.plane_ranges[i]), std::nullopt});
        }
        return planes;
    }
    QV_ASSIGN_OR_RETURN(std::vector<LocatedPlane> all,
                        walk_planes(held.bytes({0, prepared.chunk_size}), prepared.layout, prepared.grid.planes));
    QV_TRY(check_request(prepared.layout, prepared.grid, read));
    if (!read.planes) return all;
    planes.reserve(read.planes->size());
    for (const std::uint64_t p : *read.planes) planes.push_back(std::move(all[p]));
    return planes;
}

std::string plane_mismatch_message(std::uint64_t components, std::uint64_t height, std::uint64_t width,
                                   const PlaneGrid& grid) {
    return "plane decodes to " + std::to_string(components) + "x" + std::to_string(height) + "x" +
           std::to_string(width) + ", chunk header declares " + std::to_string(grid.height) + "x" +
           std::to_string(grid.width) + "x1";
}

// What the prefix lengths of an index entry promise holds only for a
// codestream of the chunk's own level count; a chunk without index offers
// each codestream's own levels.
Result<void> check_plane_levels(const CodestreamHeader& header, const ChunkLayout& layout, const LocatedPlane& plane,
                                std::uint8_t level) {
    const std::uint8_t levels = header.cod.levels;
    if (indexed(layout)) {
        if (level != 0 && levels != layout.xy_levels) {
            return fail(CodecError::malformed(0, "plane " + std::to_string(plane.number) + " is coded with " +
                                                     std::to_string(levels) + " levels, the chunk header declares " +
                                                     std::to_string(layout.xy_levels)));
        }
    } else if (level > levels) {
        return fail(CodecError::invalid_argument("level " + std::to_string(level) + " exceeds the " +
                                                 std::to_string(levels) + " levels plane " +
                                                 std::to_string(plane.number) + " is coded with"));
    }
    return {};
}

// Checks a located plane's header as the decoder would, with the chunk's own
// checks where their refusals rank.
Result<DecodableCodestream> check_plane(LocatedPlane& plane, const PreparedRead& prepared, std::uint8_t level) {
    if (!plane.header) {
        // Below full resolution an indexed plane is held as its prefix only.
        const bool prefix = level != 0 && indexed(prepared.layout);
        QV_ASSIGN_OR_RETURN(plane.header, prefix ? parse_codestream_prefix(plane.codestream)
                                                 : parse_main_header(plane.codestream));
    }
    const PlaneGrid& grid = prepared.grid;
    // The declared plane is compared before the size checks, so a hostile SIZ
    // never sizes a buffer larger than the output the caller asked for.
    return DecodableCodestream::check(std::move(*plane.header), [&](const CodestreamHeader& header) -> Result<void> {
        const SizInfo& siz = header.siz;
        if (siz.components.size() != 1 || siz.xsiz != grid.width || siz.ysiz != grid.height) {
            return fail(CodecError::malformed(
                0, plane_mismatch_message(siz.components.size(), siz.ysiz, siz.xsiz, grid)));
        }
        return check_plane_levels(header, prepared.layout, plane, level);
    });
}

struct SampleRange {
    std::int64_t min = 0;
    std::int64_t max = 0;
};

SampleRange element_range(Htj2kElementType type) {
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

// Level shift and store of the pieces of rows of one plane as the inverse
// wavelet hands them over; the raw extremes are gathered on the way.
struct RowNarrowing {
    NarrowingKernels::Stores stores;  // of the active level and the type, looked up once per plane
    std::size_t element_bytes;
    LevelShift shift;
    std::uint8_t* target;
    std::size_t width;
    std::int32_t min;
    std::int32_t max;
};

// Only a piece with samples beyond the declared depth needs a second,
// clamping store.
void narrow_row(void* context, std::size_t index, std::size_t column, const std::int32_t* samples,
                std::size_t count) {
    auto& n = *static_cast<RowNarrowing*>(context);
    std::uint8_t* const target = n.target + (index * n.width + column) * n.element_bytes;
    const SampleExtremes raw = n.stores.plain(samples, count, n.shift, target);
    if (raw.min < n.shift.low || raw.max > n.shift.high) n.stores.clamped(samples, count, n.shift, target);
    n.min = std::min(n.min, raw.min);
    n.max = std::max(n.max, raw.max);
}

// The shifted plane's extremes; the caller discards the stores when those do
// not fit the type. The clamp is monotonic, so the shifted extremes follow
// from the raw ones.
SampleRange shifted_extremes(const RowNarrowing& n) {
    auto shifted = [&](std::int32_t sample) {
        return std::int64_t{std::min(std::max(sample, n.shift.low), n.shift.high)} + n.shift.offset;
    };
    return {shifted(n.min), shifted(n.max)};
}

// Decodes one checked plane at `level` into `target`, its slice of the output.
Result<void> decode_plane(const DecodableCodestream& codestream, std::uint8_t level, std::uint64_t width,
                          Htj2kElementType type, std::span<std::uint8_t> target) {
    const ComponentInfo& component = codestream.header().siz.components[0];
    // check_plane has refused components without a shift.
    const InverseDcShift dc = *(level == 0 ? inverse_dc_shift_of(component) : reduced_dc_shift_of(component));
    // The level shift and the store as `type` happen row by row as the
    // inverse wavelet finishes each row, while it is still in cache.
    RowNarrowing narrowing{narrowing_kernels().of(type), element_size(type), {dc.offset, dc.low, dc.high},
                           target.data(), static_cast<std::size_t>(width), INT32_MAX, INT32_MIN};
    const auto resolution = static_cast<std::uint8_t>(codestream.header().cod.levels - level);
    QV_TRY(decode_single_component(codestream, resolution, DwtRowSink{narrow_row, &narrowing}));
    const SampleRange range = shifted_extremes(narrowing);
    const SampleRange allowed = element_range(type);
    if (range.min < allowed.min || range.max > allowed.max) {
        return fail(CodecError::malformed(0, "decoded sample range [" + std::to_string(range.min) + ", " +
                                                 std::to_string(range.max) + "] does not fit dtype " +
                                                 std::string(element_name(type)) +
                                                 " (corrupt or mismatched chunk)"));
    }
    return {};
}

Result<void> decode_prepared(const PreparedRead& prepared, const HeldBytes& held, const PlaneRead& read,
                             Htj2kElementType type, OutputBuffer& out) {
    QV_ASSIGN_OR_RETURN(std::vector<LocatedPlane> planes, locate_planes(prepared, held, read));
    const PlaneGrid& grid = prepared.grid;
    const Extent2 reduced = resolution_size(grid.width, grid.height, read.level, 0);

    // The output is exactly what the caller's read asks for; refuse sizes
    // no buffer can hold instead of reserving a wrapped length.
    std::uint64_t plane_bytes = 0;
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(reduced.height, reduced.width, &plane_bytes) ||
        __builtin_mul_overflow(plane_bytes, std::uint64_t{element_size(type)}, &plane_bytes) ||
        __builtin_mul_overflow(plane_bytes, std::uint64_t{planes.size()}, &total) ||
        total > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
        return fail(CodecError::invalid_argument("decoded chunk of shape " + format_shape(read.shape) +
                                                 " and dtype " + std::string(element_name(type)) +
                                                 " exceeds the addressable size"));
    }
    // Every plane's header is checked before the output exists, so a refusal
    // never costs an allocation sized by a hostile header.
    std::vector<DecodableCodestream> codestreams;
    codestreams.reserve(planes.size());
    for (LocatedPlane& plane : planes) {
        QV_ASSIGN_OR_RETURN(DecodableCodestream codestream, check_plane(plane, prepared, read.level));
        codestreams.push_back(std::move(codestream));
    }
    QV_ASSIGN_OR_RETURN(const std::span<std::uint8_t> target, out.allocate(static_cast<std::size_t>(total)));
    for (std::size_t p = 0; p < codestreams.size(); ++p) {
        QV_TRY(decode_plane(codestreams[p], read.level, reduced.width, type,
                            target.subspan(p * plane_bytes, plane_bytes)));
    }
    return {};
}

Result<void> refuse_short_head(const PreparedRead& prepared, std::uint64_t held) {
    return fail(CodecError::invalid_argument("planning the read needs the chunk's first " +
                                             std::to_string(prepared.head_needed) + " bytes, the head holds " +
                                             std::to_string(held)));
}

}  // namespace

Result<ReadPlan> plan_plane_read(std::span<const std::uint8_t> head, std::uint64_t chunk_size,
                                 const PlaneRead& read) {
    QV_ASSIGN_OR_RETURN(PreparedRead prepared, prepare_read(head, chunk_size, read));
    return ReadPlan{prepared.head_needed, std::move(prepared.ranges)};
}

Result<void> decode_plane_read(std::span<const std::uint8_t> head, std::uint64_t chunk_size,
                               std::span<const std::span<const std::uint8_t>> parts, const PlaneRead& read,
                               Htj2kElementType type, OutputBuffer& out) {
    QV_ASSIGN_OR_RETURN(const PreparedRead prepared, prepare_read(head, chunk_size, read));
    if (prepared.head_needed != 0) return refuse_short_head(prepared, head.size());
    QV_ASSIGN_OR_RETURN(const HeldBytes held, HeldBytes::of_parts(prepared.ranges, parts));
    return decode_prepared(prepared, held, read, type, out);
}

Result<void> decode_chunk_read(std::span<const std::uint8_t> chunk, const PlaneRead& read, Htj2kElementType type,
                               OutputBuffer& out) {
    QV_ASSIGN_OR_RETURN(const PreparedRead prepared, prepare_read(chunk, chunk.size(), read));
    return decode_prepared(prepared, HeldBytes(chunk), read, type, out);
}

}  // namespace quarvel

// The reader of htj2k chunks: what it plans to fetch, what it decodes from
// those bytes alone, and what it refuses before anything is fetched.
#include "chunk/htj2k_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "chunk/htj2k_chunk.hpp"
#include "codestream/container.hpp"
#include "codestream/main_header.hpp"
#include "codestream/tile_decoder.hpp"
#include "isa_levels.hpp"

namespace quarvel {

// Tests the planner and the decoder of htj2k chunk reads, and lets gtest print a CodecError
// through its display text. Chunks are encoded with and without a plane index. The head is grown
// until plan_plane_read asks for no more, the planned ranges are copied into separate buffers, and
// decode_plane_read is given those buffers. Results are compared with decode_chunk_read on an
// index-free chunk and with a per-plane reference decode of the whole codestream. Further cases
// damage index entries, shapes, plane lists, levels or sizes and check the exact error returned
// before any plane bytes are needed.
inline void PrintTo(const CodecError& error, std::ostream* out) { *out << error.display(); }

namespace {

using Shape = std::vector<std::uint64_t>;

// Samples over the whole range of T with sharp edges, so that the low-pass
// of the reduced levels overshoots the declared depth at both ends.
template <class T>
Bytes sharp_planes(const Shape& shape, std::int64_t low, std::int64_t high) {
    // The element count is the product of all extents, and the last extent is the row width, so
    // rows run on across planes: y keeps counting past the end of one plane into the next.
    std::uint64_t count = 1;
    for (const std::uint64_t extent : shape) count *= extent;
    const std::uint64_t width = shape.back();
    // Each element is copied in native byte order, so the buffer has the layout widen() later
    // reads back.
    Bytes bytes(count * sizeof(T));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t x = i % width;
        const std::uint64_t y = i / width;
        // Bands 3 columns wide and 2 rows high alternate between high and the rest. For example,
        // at y = 0: x = 0 gives (0 + 0) % 2 == 0, so high. x = 5 gives x / 3 = 1, which is odd,
        // and 35 % 5 == 0, so low. x = 3 gives 21 % 5 = 1, so the midpoint plus i % 37.
        const std::int64_t value = ((x / 3 + y / 2) % 2 == 0) ? high : (x * 7 + y * 13) % 5 == 0 ? low : (low + high) / 2 + static_cast<std::int64_t>(i % 37);
        // Clamping before the cast keeps the midpoint-plus-offset value inside T's range given by
        // low and high, so the narrowing never wraps.
        const T narrow = static_cast<T>(std::clamp(value, low, high));
        std::memcpy(bytes.data() + i * sizeof(T), &narrow, sizeof(T));
    }
    return bytes;
}

// On failure the expectation records the encoder's error and an empty buffer is returned, so the
// calling test goes on and fails at its own comparisons.
Bytes encode(const Bytes& chunk, const Shape& shape, Htj2kElementType type, const char* progression,
             std::uint8_t levels, bool index = true) {
    Htj2kOptions options;
    options.progression = progression;
    options.xy_levels = levels;
    options.index = index;
    Result<Bytes> coded = htj2k_encode_chunk(chunk, shape, type, options);
    EXPECT_TRUE(coded.has_value()) << coded.error().display();
    return coded.value_or(Bytes{});
}

// What a decoder of resolution NL - level gives for one plane's codestream,
// decoded whole by the plane decoder: the low-pass samples level-shifted and
// clamped to the declared depth, signed or not. Counts the clamped samples.
std::vector<std::int64_t> reference_plane(std::span<const std::uint8_t> codestream, std::uint8_t level,
                                          int& clamped) {
    // The codestream must parse, and only its first component is used; each plane's codestream is
    // decoded on its own.
    const Result<CodestreamHeader> header = parse_main_header(codestream);
    EXPECT_TRUE(header.has_value());
    const ComponentInfo component = header->siz.components[0];
    // The decoder is asked for cod.levels - level; for example, a 3-level codestream read at level
    // 1 gives 2.
    const Result<DecodedImage> image =
        decode_codestream(*header, static_cast<std::uint8_t>(header->cod.levels - level), false);
    EXPECT_TRUE(image.has_value()) << image.error().display();
    // For depth 8, half is 128: unsigned samples range over 0..255 and signed ones over -128..127.
    const std::int64_t half = std::int64_t{1} << (component.depth - 1);
    const std::int64_t low = component.is_signed ? -half : 0;
    const std::int64_t high = component.is_signed ? half - 1 : 2 * half - 1;
    std::vector<std::int64_t> samples;
    for (const std::int32_t raw : image->components[0]) {
        // Only unsigned components get the DC shift of half; signed samples keep their decoded
        // value.
        const std::int64_t shifted = raw + (component.is_signed ? 0 : half);
        // Each sample outside the declared range adds one to the caller's running count, which
        // accumulates over planes and levels.
        clamped += shifted < low || shifted > high;
        samples.push_back(std::clamp(shifted, low, high));
    }
    return samples;
}

// Each element is read by memcpy, so the buffer needs no alignment; trailing bytes short of a
// whole element are dropped.
template <class T>
std::vector<std::int64_t> widen(const Bytes& bytes) {
    std::vector<std::int64_t> values(bytes.size() / sizeof(T));
    for (std::size_t i = 0; i < values.size(); ++i) {
        T value;
        std::memcpy(&value, bytes.data() + i * sizeof(T), sizeof(T));
        values[i] = value;
    }
    return values;
}

// I32 breaks out of the switch to the shared return, so every enumerator yields a result and no
// path ends without one.
std::vector<std::int64_t> widen(const Bytes& bytes, Htj2kElementType type) {
    switch (type) {
        case Htj2kElementType::U8: return widen<std::uint8_t>(bytes);
        case Htj2kElementType::I8: return widen<std::int8_t>(bytes);
        case Htj2kElementType::U16: return widen<std::uint16_t>(bytes);
        case Htj2kElementType::I16: return widen<std::int16_t>(bytes);
        case Htj2kElementType::U32: return widen<std::uint32_t>(bytes);
        case Htj2kElementType::I32: break;
    }
    return widen<std::int32_t>(bytes);
}

// Fetches a plan's ranges into buffers of their own, as a store would hand
// them over: a decoder reading past them trips the address sanitizer.
std::vector<Bytes> fetch(const Bytes& chunk, const std::vector<ByteRange>& ranges) {
    // Each range becomes a separately allocated copy of chunk[start, end); the ranges must lie
    // inside the chunk.
    std::vector<Bytes> parts;
    for (const ByteRange& range : ranges) {
        parts.emplace_back(chunk.begin() + static_cast<std::ptrdiff_t>(range.start),
                           chunk.begin() + static_cast<std::ptrdiff_t>(range.end));
    }
    return parts;
}

// The spans point into parts, so parts must outlive every use of the result.
std::vector<std::span<const std::uint8_t>> views(const std::vector<Bytes>& parts) {
    return {parts.begin(), parts.end()};
}

// Plans from the chunk's head alone, fetches the ranges and decodes them.
Result<Bytes> read_through_plan(const Bytes& chunk, const PlaneRead& read, Htj2kElementType type,
                                std::uint64_t* fetched = nullptr) {
    // Each pass takes as many leading bytes as the previous plan asked for and plans again, until
    // a plan asks for no more head. The header test below shows the steps 0, 8, 20, then the end
    // of the index. A planning error returns from this function at once.
    Bytes head;
    ReadPlan plan;
    do {
        head.assign(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(plan.head_needed));
        QV_ASSIGN_OR_RETURN(plan, plan_plane_read(head, chunk.size(), read));
    } while (plan.head_needed != 0);
    // Only the planned ranges are fetched; the head is not counted in fetched.
    const std::vector<Bytes> parts = fetch(chunk, plan.ranges);
    if (fetched != nullptr) {
        *fetched = 0;
        for (const Bytes& part : parts) *fetched += part.size();
    }
    // The same head and the fetched parts go to decode_plane_read, and the result of
    // collect_output around it is returned.
    return collect_output([&](OutputBuffer& out) {
        return decode_plane_read(head, chunk.size(), views(parts), read, type, out);
    });
}

// Requires an indexed chunk: each plane's codestream is cut out at its index entry's offset and
// length.
std::vector<Bytes> plane_codestreams(const Bytes& chunk) {
    const Result<ChunkLayout> layout = parse_chunk_header(chunk);
    EXPECT_TRUE(layout.has_value() && layout->plane_index.has_value());
    std::vector<Bytes> codestreams;
    for (const PlaneIndexEntry& entry : *layout->plane_index) {
        codestreams.emplace_back(chunk.begin() + static_cast<std::ptrdiff_t>(entry.offset),
                                 chunk.begin() + static_cast<std::ptrdiff_t>(entry.offset + entry.length));
    }
    return codestreams;
}

// The wavelet and the narrowing run the kernels of each level.
class Htj2kReducedLevels : public IsaLevelTest {};
QUARVEL_INSTANTIATE_ISA_LEVELS(Htj2kReducedLevels);

// Three planes of 45 x 70 at 3 levels, one case per element type, each with its own progression
// order.
TEST_P(Htj2kReducedLevels, FromThePrefixesAloneMatchTheWholeCodestream) {
    const Shape shape = {3, 45, 70};
    const struct {
        Htj2kElementType type;
        Bytes samples;
        const char* progression;
        bool clamps;  // whether the low-pass overshoots the depth somewhere
    } cases[] = {
        {Htj2kElementType::U8, sharp_planes<std::uint8_t>(shape, 0, 255), "RPCL", true},
        {Htj2kElementType::I8, sharp_planes<std::int8_t>(shape, -128, 127), "LRCP", true},
        {Htj2kElementType::U16, sharp_planes<std::uint16_t>(shape, 0, 4095), "PCRL", true},
        {Htj2kElementType::I16, sharp_planes<std::int16_t>(shape, -32768, 32767), "RPCL", true},
        {Htj2kElementType::I32, sharp_planes<std::int32_t>(shape, -5000, 70000), "CPRL", false},
    };
    const std::uint8_t levels = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(element_name(c.type)) + " " + c.progression);
        const Bytes indexed = encode(c.samples, shape, c.type, c.progression, levels);
        const Bytes bare = encode(c.samples, shape, c.type, c.progression, levels, false);
        const std::vector<Bytes> codestreams = plane_codestreams(indexed);
        int clamped = 0;
        // Starting from the whole chunk's size means even level 0 must fetch less than the chunk,
        // since the head is not among the fetched bytes.
        std::uint64_t previous = indexed.size();
        // Level runs through levels inclusive, so the last pass reads only the lowest resolution.
        for (std::uint8_t level = 0; level <= levels; ++level) {
            SCOPED_TRACE("level " + std::to_string(level));
            std::vector<std::int64_t> expected;
            for (const Bytes& codestream : codestreams) {
                const auto plane = reference_plane(codestream, level, clamped);
                expected.insert(expected.end(), plane.begin(), plane.end());
            }
            // No plane list means every plane, in order.
            const PlaneRead read{shape, std::nullopt, level};
            std::uint64_t fetched = 0;
            const Result<Bytes> planned = read_through_plan(indexed, read, c.type, &fetched);
            ASSERT_TRUE(planned.has_value()) << planned.error().display();
            // Both sides are widened to int64 so that signed and unsigned types compare by value.
            EXPECT_EQ(widen(*planned, c.type), expected);
            // Each level down leaves out the bytes of a resolution.
            EXPECT_LT(fetched, previous);
            previous = fetched;
            // A chunk without index is read whole and decodes the same.
            const Result<Bytes> whole = decode_chunk_read(bare, read, c.type);
            ASSERT_TRUE(whole.has_value()) << whole.error().display();
            // The index-free chunk read whole must give the very same bytes as the planned read.
            EXPECT_EQ(*whole, *planned);
            if (level == 0) {
                // At full resolution the coding is exact, so the original samples come back.
                EXPECT_EQ(*planned, c.samples);
            }
        }
        // Clamping is counted over all levels and planes: the I32 case must never clamp, and every
        // other case must clamp somewhere.
        EXPECT_EQ(clamped > 0, c.clamps);
    }
}

// Two by three leading extents give 6 planes, numbered in row-major order over the leading
// dimensions; planes 1, 2 and 4 are read at level 2.
TEST(Htj2kReader, SomePlanesOfAChunkAtSomeLevel) {
    const Shape shape = {2, 3, 20, 33};
    const Bytes samples = sharp_planes<std::uint16_t>(shape, 0, 60000);
    const Bytes chunk = encode(samples, shape, Htj2kElementType::U16, "RPCL", 2);
    const std::vector<std::uint64_t> wanted = {1, 2, 4};
    const Result<Bytes> all = decode_chunk_read(chunk, PlaneRead{shape, std::nullopt, 2}, Htj2kElementType::U16);
    ASSERT_TRUE(all.has_value()) << all.error().display();
    const std::size_t plane_bytes = 5 * 9 * 2;  // ceil(20 / 4) x ceil(33 / 4) elements
    ASSERT_EQ(all->size(), 6 * plane_bytes);
    Bytes expected;
    // The expected bytes are the wanted planes' slices of the full read, in ascending plane order.
    for (const std::uint64_t p : wanted) {
        expected.insert(expected.end(), all->begin() + static_cast<std::ptrdiff_t>(p * plane_bytes),
                        all->begin() + static_cast<std::ptrdiff_t>((p + 1) * plane_bytes));
    }
    const Result<Bytes> some = read_through_plan(chunk, PlaneRead{shape, wanted, 2}, Htj2kElementType::U16);
    ASSERT_TRUE(some.has_value()) << some.error().display();
    EXPECT_EQ(*some, expected);
}

TEST(Htj2kReader, PlansTheHeadStepByStepThenTheRangesMergedWhereTheyTouch) {
    const Shape shape = {4, 16, 16};
    const Bytes chunk = encode(sharp_planes<std::uint8_t>(shape, 0, 255), shape, Htj2kElementType::U8, "RPCL", 2);
    const Result<ChunkLayout> layout = parse_chunk_header(chunk);
    ASSERT_TRUE(layout.has_value());
    const auto& index = *layout->plane_index;
    // The head holds an 8-byte start, 4 bytes per dimension, then 16 + 4 * 2 bytes for each of the
    // 4 planes: 8 + 12 + 96 = 116.
    const std::uint64_t index_end = 8 + 4 * 3 + 4 * (16 + 4 * 2);
    const std::vector<std::uint64_t> planes = {0, 1, 3};
    const PlaneRead level0{shape, planes, 0};
    // The head grows in steps: 0 bytes ask for 8, and 5 still ask for 8. Then 8 ask for 20 (8 plus
    // 12 for the three extents), and 20 ask for the whole index. No range is planned until the
    // index is held.
    for (const auto& [held, needed] : {std::pair<std::uint64_t, std::uint64_t>{0, 8}, {5, 8}, {8, 20}, {20, index_end}}) {
        const Result<ReadPlan> plan = plan_plane_read(std::span(chunk).first(held), chunk.size(), level0);
        ASSERT_TRUE(plan.has_value()) << plan.error().display();
        EXPECT_EQ(plan->head_needed, needed);
        EXPECT_TRUE(plan->ranges.empty());
    }
    auto plan_of = [&](const PlaneRead& read) {
        return plan_plane_read(std::span(chunk).first(index_end), chunk.size(), read).value().ranges;
    };
    const auto end_of = [&](std::size_t p) { return index[p].offset + index[p].length; };
    // Planes 0 and 1 are adjacent, so their ranges merge into one; plane 3 stands apart because
    // plane 2 lies between.
    EXPECT_EQ(plan_of(level0), (std::vector<ByteRange>{{index[0].offset, end_of(1)}, {index[3].offset, end_of(3)}}));
    // At level 1 each plane needs only its first prefix_lengths[1] bytes; these prefixes stop
    // before the next plane, so the three ranges stay separate.
    const auto prefix = [&](std::size_t p) { return index[p].offset + index[p].prefix_lengths[1]; };
    EXPECT_EQ(plan_of(PlaneRead{shape, planes, 1}), (std::vector<ByteRange>{{index[0].offset, prefix(0)},
                                                                             {index[1].offset, prefix(1)},
                                                                             {index[3].offset, prefix(3)}}));
    // Without an index the chunk is needed whole, planned from its prefix
    // and extents alone.
    const Bytes bare = encode(sharp_planes<std::uint8_t>(shape, 0, 255), shape, Htj2kElementType::U8, "RPCL", 2, false);
    // With no index, the 8-byte start and 12 bytes of extents are enough, and the plan is the
    // whole chunk in one range.
    const Result<ReadPlan> whole = plan_plane_read(std::span(bare).first(20), bare.size(), level0);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->head_needed, 0u);
    EXPECT_EQ(whole->ranges, (std::vector<ByteRange>{{0, bare.size()}}));
}

void put_u32(Bytes& bytes, std::uint64_t at, std::uint32_t value) {
    // Writes value little-endian, least significant byte first, into bytes[at..at+4).
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(Htj2kReader, RefusesBeforeAnyPlaneIsFetched) {
    const Shape shape = {3, 16, 16};
    const Bytes chunk = encode(sharp_planes<std::uint8_t>(shape, 0, 255), shape, Htj2kElementType::U8, "RPCL", 2);
    // 8 + 12 = 20 bytes precede plane 0's entry, so plane 1's entry starts at 44 and plane 2's at
    // 68.
    const std::uint64_t entry1 = 8 + 12 + 24;  // plane 1's index entry, 24 bytes each
    const std::uint64_t entry2 = entry1 + 24;
    const Result<ChunkLayout> layout = parse_chunk_header(chunk);
    ASSERT_TRUE(layout.has_value());
    const std::uint64_t offset2 = (*layout->plane_index)[2].offset;
    // Each case gets its own damaged copy; the original chunk stays intact for the other cases.
    const auto patched = [&](std::uint64_t at, std::uint32_t value) {
        Bytes damaged = chunk;
        put_u32(damaged, at, value);
        return damaged;
    };
    const Shape other_shape = {3, 16, 17};
    const std::vector<std::uint64_t> one = {1};
    const std::vector<std::uint64_t> beyond = {3};
    const std::vector<std::uint64_t> unordered = {2, 1};
    const struct {
        const char* name;
        Bytes chunk;
        std::uint64_t chunk_size;
        PlaneRead read;
        CodecError error;
    } cases[] = {
        // Plane 1 is read, plane 2's length points 4 GiB past the chunk.
        {"a length past the chunk", patched(entry2 + 8, 0xFFFFFFFF), chunk.size(), {shape, one, 0},
         CodecError::malformed(offset2, "plane byte range exceeds the chunk")},
        {"a store object shorter than the index says", chunk, chunk.size() - 1, {shape, one, 1},
         CodecError::malformed(offset2, "plane byte range exceeds the chunk")},
        {"decreasing prefix lengths", patched(entry1 + 12, 0xFFFF), chunk.size(), {shape, one, 1},
         CodecError::malformed(entry1, "plane prefix lengths are inconsistent")},
        {"another shape", chunk, chunk.size(), {other_shape, one, 1},
         CodecError::malformed(0, "chunk header declares shape [3, 16, 16], decode expects [3, 16, 17]")},
        {"a plane beyond the chunk", chunk, chunk.size(), {shape, beyond, 1},
         CodecError::invalid_argument("plane 3 is not below the chunk's 3 planes")},
        {"planes out of order", chunk, chunk.size(), {shape, unordered, 1},
         CodecError::invalid_argument("the planes to read must be ascending and distinct")},
        {"a level beyond the stored ones", chunk, chunk.size(), {shape, one, 3},
         CodecError::invalid_argument("level 3 exceeds the chunk's 2 xy_levels")},
        {"a level no codestream has", chunk, chunk.size(), {shape, one, 33},
         CodecError::invalid_argument("level 33 exceeds the 32-level J2K bound (T.800 SPcod)")},
        {"a head longer than the chunk", chunk, 50, {shape, one, 1},
         CodecError::invalid_argument("the chunk's head holds 92 bytes, more than the chunk's 50")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Header and index: 8 + 4 * 3 + 3 * (16 + 4 * 2) bytes.
        const Result<ReadPlan> plan = plan_plane_read(std::span(c.chunk).first(92), c.chunk_size, c.read);
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error().display(), c.error.display());
    }
    // A chunk shorter than its index is refused as the decoder refuses it.
    const Bytes cut(chunk.begin(), chunk.begin() + 50);
    EXPECT_EQ(plan_plane_read(cut, cut.size(), {shape, one, 1}).error(),
              CodecError::malformed(50, "truncated coefficient-plane index"));
    EXPECT_EQ(decode_chunk_read(cut, {shape, one, 1}, Htj2kElementType::U8).error(),
              CodecError::malformed(50, "truncated coefficient-plane index"));
}

TEST(Htj2kReader, DecoderRefusesBytesThatAreNotThePlansOwn) {
    const Shape shape = {2, 16, 16};
    const Bytes chunk = encode(sharp_planes<std::uint8_t>(shape, 0, 255), shape, Htj2kElementType::U8, "RPCL", 2);
    // Two planes with 24-byte entries: the head ends at 8 + 12 + 48 = 68.
    const std::uint64_t index_end = 8 + 12 + 2 * 24;
    const PlaneRead read{shape, std::nullopt, 1};
    const Bytes head(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(index_end));
    // At level 1 both plane prefixes stay apart, so the plan must hold exactly 2 ranges.
    const std::vector<ByteRange> ranges = plan_plane_read(head, chunk.size(), read).value().ranges;
    ASSERT_EQ(ranges.size(), 2u);
    std::vector<Bytes> parts = fetch(chunk, ranges);
    const auto decode = [&](std::span<const std::uint8_t> with_head, const std::vector<Bytes>& with_parts) {
        return collect_output([&](OutputBuffer& out) {
            return decode_plane_read(with_head, chunk.size(), views(with_parts), read, Htj2kElementType::U8, out);
        });
    };
    // The decoder checks head, part count and part sizes against its own plan; the unaltered
    // inputs must decode.
    EXPECT_TRUE(decode(head, parts).has_value());
    EXPECT_EQ(decode(std::span(head).first(20), parts).error(),
              CodecError::invalid_argument("planning the read needs the chunk's first " + std::to_string(index_end) +
                                           " bytes, the head holds 20"));
    EXPECT_EQ(decode(head, {parts[0]}).error(),
              CodecError::invalid_argument("the read's plan has 2 byte ranges, 1 parts were given"));
    // Dropping the last byte makes part 1 one byte shorter than its range.
    parts[1].pop_back();
    EXPECT_EQ(decode(head, parts).error(),
              CodecError::invalid_argument("part 1 holds " + std::to_string(ranges[1].size() - 1) +
                                           " bytes, its range " + std::to_string(ranges[1].start) + ".." +
                                           std::to_string(ranges[1].end) + " holds " +
                                           std::to_string(ranges[1].size())));
}

// An index whose prefix length stops short of the packets it promises, or
// that belongs to a codestream of another level count, must not decode to
// a wrong image.
TEST(Htj2kReader, RefusesPrefixesThatDoNotHoldTheirResolutions) {
    const Shape shape = {1, 40, 40};
    const Bytes samples = sharp_planes<std::uint16_t>(shape, 0, 65535);
    const Bytes chunk = encode(samples, shape, Htj2kElementType::U16, "RPCL", 3);
    // The only entry starts 20 bytes in, after the 8-byte start and three 4-byte extents.
    const std::uint64_t entry = 8 + 12;
    const Result<ChunkLayout> layout = parse_chunk_header(chunk);
    ASSERT_TRUE(layout.has_value());
    const PlaneIndexEntry& plane = (*layout->plane_index)[0];
    for (std::uint8_t level = 1; level <= 3; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        // Reading at level l needs prefix r = 3 - l: level 1 uses prefix_lengths[2], level 3 uses
        // prefix_lengths[0].
        const std::size_t r = 3 - level;
        const std::uint32_t floor = r == 0 ? 0 : plane.prefix_lengths[r - 1];
        for (const std::uint32_t cut : {1u, 7u}) {
            // A cut that would drop below the previous prefix is skipped, because that would be
            // refused as inconsistent lengths rather than as a short prefix.
            if (plane.prefix_lengths[r] - cut < floor) continue;
            Bytes short_prefix = chunk;
            // prefix_lengths[r] sits 12 + 4 * r bytes into the entry; shortening it by 1 or 7
            // bytes must not yield a decoded image.
            put_u32(short_prefix, entry + 12 + 4 * r, plane.prefix_lengths[r] - cut);
            const Result<Bytes> decoded = read_through_plan(short_prefix, {shape, std::nullopt, level},
                                                            Htj2kElementType::U16);
            EXPECT_FALSE(decoded.has_value());
        }
    }

    // The codestream of a 3-level chunk behind the index of a 2-level one.
    const std::vector<Bytes> codestreams = plane_codestreams(chunk);
    // In a one-plane, 2-level header the codestream starts after 8 + 12 + 24 = 44 bytes.
    const std::uint64_t first = 8 + 12 + 24;
    // The entry takes the 3-level chunk's offset, length and prefix lengths, while the header is
    // written declaring 2 levels.
    PlaneIndexEntry two{first, plane.length, {plane.prefix_lengths[0], plane.prefix_lengths[1], plane.prefix_lengths[2]}};
    Bytes mismatched = write_chunk_header(std::vector<std::uint32_t>{1, 40, 40},
                                          std::vector<PlaneIndexEntry>{two}, 2);
    mismatched.insert(mismatched.end(), codestreams[0].begin(), codestreams[0].end());
    // A reduced read checks the codestream's level count against the header and refuses the
    // mismatch.
    EXPECT_EQ(decode_chunk_read(mismatched, {shape, std::nullopt, 1}, Htj2kElementType::U16).error().display(),
              CodecError::malformed(0, "plane 0 is coded with 3 levels, the chunk header declares 2").display());
    // A full-resolution read of the same mismatched chunk still decodes to the original samples.
    EXPECT_EQ(decode_chunk_read(mismatched, {shape, std::nullopt, 0}, Htj2kElementType::U16).value(), samples);

    // Without an index each codestream offers its own levels.
    const Bytes bare = encode(samples, shape, Htj2kElementType::U16, "RPCL", 3, false);
    // With no index, the limit is each codestream's own level count, so level 4 is refused against
    // plane 0's 3 levels.
    EXPECT_EQ(decode_chunk_read(bare, {shape, std::nullopt, 4}, Htj2kElementType::U16).error(),
              CodecError::invalid_argument("level 4 exceeds the 3 levels plane 0 is coded with"));
}

}  // namespace
}  // namespace quarvel

/*
 * Tests the chunk container header. write_chunk_header lays out a 16- or more-byte prefix of
 * magic, version, flags, xy_levels, ndim and little-endian uint32 extents, optionally followed by
 * one coefficient-plane index entry per plane. parse_chunk_header must return the matching layout,
 * or a malformed error naming the offset of the first bad field. Helpers make broken headers by
 * overwriting one byte of a good header or truncating it. Further tests cover the flag bits, how
 * entry size follows the level count, and how plane_index_entry derives an entry from a parsed
 * codestream's PLT lengths.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codestream/codestream_builder.hpp"
#include "codestream/container.hpp"
#include "codestream/main_header.hpp"
#include "common/codec_error.hpp"

namespace quarvel {
namespace {

using Index = std::optional<std::vector<PlaneIndexEntry>>;

// Wrapper so cases stay short; the defaults give no index and one level.
Bytes header(std::vector<std::uint32_t> extents, Index index = std::nullopt, std::uint8_t levels = 1) {
    return write_chunk_header(extents, index, levels);
}

// One-plane index of a (4, 4) chunk with one level: the index ends at 36.
Bytes one_entry(std::uint64_t offset, std::uint32_t length, std::uint32_t p0, std::uint32_t p1) {
    // The 8-byte fixed part plus two 4-byte extents make 16 bytes. One entry takes 20: an 8-byte
    // offset, a 4-byte length and two 4-byte prefixes. That is where 36 comes from.
    return header({4, 4}, std::vector<PlaneIndexEntry>{{offset, length, {p0, p1}}});
}

Bytes with_byte(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

Bytes truncated(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// Each case breaks one field, and the expected offset is where that field starts. For example,
// ndim is at byte 7, the first extent at 8, and an index entry at 16 or 40. Truncations report the
// size of the data given.
TEST(ParseChunkHeader, RefusesEachMalformedField) {
    // All extents but the last two multiply into the plane count, so {2, 4, 4} has 2 planes. The
    // chunk is then 20 header bytes plus two 20-byte entries, 60 in all, and cutting it to 59
    // leaves the index one byte short.
    const Bytes two_planes = header({2, 4, 4}, std::vector<PlaneIndexEntry>{{60, 5, {1, 2}}, {65, 5, {1, 2}}});
    const struct {
        const char* name;
        Bytes chunk;
        std::string message;
        std::uint64_t offset;
    } cases[] = {
        {"seven bytes of a good prefix", truncated(header({4, 4}), 7), "chunk header prefix too short", 0},
        {"empty", {}, "chunk header prefix too short", 0},
        {"bad magic", with_byte(header({4, 4}), 3, 'u'), "not an htj2k chunk (bad magic)", 0},
        {"version 2", with_byte(header({4, 4}), 4, 2), "unsupported htj2k chunk container version", 4},
        {"version 0", with_byte(header({4, 4}), 4, 0), "unsupported htj2k chunk container version", 4},
        {"flags bit 2", with_byte(header({4, 4}), 5, 4), "unknown htj2k chunk container flags", 5},
        {"flags bit 7 beside the known ones", with_byte(header({4, 4}), 5, 0x83), "unknown htj2k chunk container flags",
         5},
        {"xy_levels 33", with_byte(header({4, 4}), 6, 33), "xy_levels exceeds the 32-level J2K bound (T.800 SPcod)", 6},
        {"ndim 1", with_byte(header({4, 4}), 7, 1), "chunk ndim outside 2..=32", 7},
        {"ndim 33", with_byte(header({4, 4}), 7, 33), "chunk ndim outside 2..=32", 7},
        {"extents missing", truncated(with_byte(header({4, 4}), 6, 5), 8), "truncated chunk header", 8},
        {"last extent cut", truncated(header({4, 4}), 15), "truncated chunk header", 15},
        {"zero extent", header({4, 0, 8}), "zero chunk dimension", 12},
        {"first zero extent wins", header({0, 0, 8}), "zero chunk dimension", 8},
        {"2^24 + 1 planes", header({4097, 4097, 1, 1}), "chunk declares more planes than supported", 8},
        {"2^24 + 1 planes, index flag", with_byte(header({4097, 4097, 1, 1}), 5, 1),
         "chunk declares more planes than supported", 8},
        {"index flag without index", with_byte(header({2, 4, 4}), 5, 1), "truncated coefficient-plane index", 20},
        {"index one byte short", truncated(two_planes, 59), "truncated coefficient-plane index", 59},
        {"offset inside the index", one_entry(35, 4, 1, 2), "plane offsets overlap or precede the index", 16},
        {"decreasing prefixes", one_entry(36, 4, 3, 2), "plane prefix lengths are inconsistent", 16},
        {"last prefix above length", one_entry(36, 4, 1, 5), "plane prefix lengths are inconsistent", 16},
        {"range overflows", one_entry(UINT64_MAX - 3, 4, 1, 2), "plane byte range overflows", 16},
        {"second plane overlaps first",
         header({2, 4, 4}, std::vector<PlaneIndexEntry>{{60, 5, {1, 2}}, {64, 5, {1, 2}}}),
         "plane offsets overlap or precede the index", 40},
        {"same offset twice", header({2, 4, 4}, std::vector<PlaneIndexEntry>{{60, 5, {1, 2}}, {60, 5, {1, 2}}}),
         "plane offsets overlap or precede the index", 40},
    };
    // A failure must match the malformed kind, the exact offset and the exact message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = parse_chunk_header(c.chunk);
        ASSERT_FALSE(layout.has_value());
        EXPECT_EQ(layout.error(), CodecError::malformed(c.offset, c.message));
    }
}

// Each case sits right at a limit the refusal test crosses. These are 32 levels, 32 dimensions,
// 2^24 planes, an offset equal to the index end of 36, a last prefix equal to the length, a
// repeated offset after a zero-length plane, and a range ending at exactly 2^64 - 1 (UINT64_MAX -
// 4 plus 4).
TEST(ParseChunkHeader, AcceptsTheBoundaryCases) {
    const struct {
        const char* name;
        Bytes chunk;
    } cases[] = {
        {"xy_levels 32", with_byte(header({4, 4}), 6, 32)},
        {"ndim 32", header(std::vector<std::uint32_t>(32, 1))},
        {"exactly 2^24 planes", header({4096, 4096, 1, 1})},
        {"offset at the index end, equal prefixes, last prefix = length", one_entry(36, 4, 4, 4)},
        {"same offset after an empty plane",
         header({2, 4, 4}, std::vector<PlaneIndexEntry>{{60, 0, {0, 0}}, {60, 5, {1, 2}}})},
        {"gap between planes", header({2, 4, 4}, std::vector<PlaneIndexEntry>{{61, 5, {1, 2}}, {70, 5, {1, 2}}})},
        {"range ending at 2^64 - 1", one_entry(UINT64_MAX - 4, 4, 1, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = parse_chunk_header(c.chunk);
        ASSERT_TRUE(layout.has_value()) << layout.error().display();
    }
}

TEST(ChunkHeader, WrittenBytesMatchTheLayoutAndParseBack) {
    const std::vector<PlaneIndexEntry> index = {{60, 7, {3, 7}}, {67, 9, {2, 5}}};
    Bytes chunk = header({2, 4, 4}, index, 1);
    // Four magic bytes, then version 1, flags 1 (index present), xy_levels 1 and ndim 3. The
    // extents 2, 4, 4 follow as little-endian uint32.
    const Bytes prefix = {0x71, 0x76, 0x68, 0x74, 1, 1, 1, 3, 2, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0};
    ASSERT_EQ(chunk.size(), 60u);
    EXPECT_EQ(Bytes(chunk.begin(), chunk.begin() + 20), prefix);
    // Entry layout: an 8-byte little-endian offset, a 4-byte length, then one 4-byte prefix length
    // per resolution, which is levels + 1.
    const Bytes first_entry = {60, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0};
    EXPECT_EQ(Bytes(chunk.begin() + 20, chunk.begin() + 40), first_entry);

    chunk.resize(chunk.size() + 5, 0xEE);  // bytes after the planes are not looked at
    const auto layout = parse_chunk_header(chunk);
    ASSERT_TRUE(layout.has_value()) << layout.error().display();
    EXPECT_EQ(layout->extents, (std::vector<std::uint32_t>{2, 4, 4}));
    EXPECT_EQ(layout->xy_levels, 1);
    ASSERT_TRUE(layout->plane_index.has_value());
    EXPECT_EQ(*layout->plane_index, index);
}

TEST(ChunkHeader, FlagsRecordTheIndexAndPositionFirstPrecincts) {
    const std::vector<PlaneIndexEntry> index = {{36, 9, {6, 9}}};
    const struct {
        Index index;
        bool position_first;
        std::uint8_t flags;
    } cases[] = {{std::nullopt, false, 0}, {index, false, 1}, {std::nullopt, true, 2}, {index, true, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flags));
        const Bytes chunk = write_chunk_header(std::vector<std::uint32_t>{4, 4}, c.index, 1, c.position_first);
        EXPECT_EQ(chunk[5], c.flags);
        const auto layout = parse_chunk_header(chunk);
        ASSERT_TRUE(layout.has_value()) << layout.error().display();
        // Bit 0 alone decides whether an index is read.
        EXPECT_EQ(layout->plane_index, c.index);
        // With or without an index, the first codestream starts right after the header, which here
        // is the whole written chunk.
        EXPECT_EQ(layout->first_codestream, chunk.size());
        EXPECT_EQ(chunk_header_extent(chunk), chunk.size());
    }
}

TEST(ChunkHeader, EntrySizeFollowsTheLevelCount) {
    // Two dimensions: one plane. No levels: 16-byte entries with one prefix.
    const std::vector<PlaneIndexEntry> index = {{40, 9, {6}}};
    // The 16-byte prefix plus one 16-byte entry, an 8-byte offset, a 4-byte length and one prefix,
    // make 32 bytes.
    const Bytes chunk = header({3, 5}, index, 0);
    EXPECT_EQ(chunk.size(), 16u + 16u);
    const auto layout = parse_chunk_header(chunk);
    ASSERT_TRUE(layout.has_value()) << layout.error().display();
    EXPECT_EQ(*layout->plane_index, index);
    // Cutting to 31 leaves the entry one byte short, and the error offset is the size of the data
    // given.
    EXPECT_EQ(parse_chunk_header(truncated(chunk, 31)).error(),
              CodecError::malformed(31, "truncated coefficient-plane index"));

    // Without an index the level count does not change the size, yet it is still recorded and read
    // back.
    const Bytes bare = header({3, 5}, std::nullopt, 7);
    EXPECT_EQ(bare.size(), 16u);
    const auto plain = parse_chunk_header(bare);
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->plane_index.has_value());
    EXPECT_EQ(plain->xy_levels, 7);
}

TEST(PlaneIndexEntry, PrefixesReachTheFurthestPacketOfEachResolution) {
    using namespace quarvel::testing;
    // CPRL with two components: c0 r0, c0 r1, c1 r0, c1 r1, so resolution 0
    // ends after a resolution-1 packet.
    const Bytes codestream =
        concat({main_header(make_siz(4, 4, 2), make_cod(1, ProgressionOrder::CPRL)),
                tile_part(plt_segment({1, 2, 3, 4}), Bytes(10, 0)), eoc()});
    const auto header = parse_main_header(codestream);
    ASSERT_TRUE(header.has_value()) << header.error();
    const std::uint64_t start = header->tile_parts[0].data_start;
    // The offset argument, 777, is stored in the entry unchanged.
    const auto entry = plane_index_entry(*header, 777);
    ASSERT_TRUE(entry.has_value()) << entry.error();
    // The PLT lengths 1, 2, 3, 4 come in the order c0 r0, c0 r1, c1 r0, c1 r1. The last
    // resolution-0 packet ends 1 + 2 + 3 = 6 bytes into the tile data and the last resolution-1
    // packet at 10. The prefixes are therefore start + 6 and start + 10, and the length is the
    // whole codestream size.
    const PlaneIndexEntry expected{777, static_cast<std::uint32_t>(codestream.size()),
                                   {static_cast<std::uint32_t>(start + 6), static_cast<std::uint32_t>(start + 10)}};
    EXPECT_EQ(*entry, expected);

    const Bytes unindexed =
        concat({main_header(make_siz(4, 4), make_cod(1)), tile_part({}, Bytes(2, 0)), eoc()});
    const auto plain = parse_main_header(unindexed);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    // A codestream without PLT gives no packet lengths to build prefixes from, so it is refused as
    // unsupported.
    EXPECT_EQ(plane_index_entry(*plain, 0).error(), CodecError::unsupported("codestream has no PLT index"));
}

TEST(PlaneIndexEntry, CodestreamsOf4GiBAreRefused) {
    using namespace quarvel::testing;
    // Only the recorded positions matter to the index, not the bytes.
    const auto header_ending_at = [](std::uint64_t end) {
        CodestreamHeader header;
        header.siz = make_siz(4, 4);
        header.cod = make_cod(0);
        header.qcd = *make_quantization(0, 8);
        TilePart part;
        part.data_start = 100;
        // data_end lies two bytes before end, and the single PLT length spans the whole tile data.
        // The one prefix is therefore data_end: 0xFFFFFFFD for an end of 0xFFFFFFFF.
        part.data_end = end - 2;
        part.plt_lengths = {static_cast<std::uint32_t>(part.data_end - part.data_start)};
        header.tile_parts = {part};
        header.first_sot = 86;
        header.end = header.length = end;
        return header;
    };
    // An end of 2^32 - 1 still fits the uint32 length field; one byte more, 2^32, is refused.
    const auto largest = plane_index_entry(header_ending_at(0xFFFFFFFF), 5);
    ASSERT_TRUE(largest.has_value()) << largest.error();
    EXPECT_EQ(largest->length, 0xFFFFFFFFu);
    EXPECT_EQ(largest->prefix_lengths, (std::vector<std::uint32_t>{0xFFFFFFFD}));
    EXPECT_EQ(plane_index_entry(header_ending_at(0x100000000), 5).error(),
              CodecError::unsupported("codestream exceeds the 4 GiB plane index bound"));
}

}  // namespace
}  // namespace quarvel

/*
 * Tests the HTJ2K chunk codec end to end: the encoder's argument checks and the order it applies
 * them, lossless round trips over element types, value extremes, progressions, level counts, index
 * choices and shapes, the container's byte layout and flag byte, and the decoder's refusals of
 * mismatched, damaged or oversized containers. Containers are inspected byte by byte: an 8-byte
 * head with the flag byte at offset 5, one little-endian 32-bit extent per dimension, an optional
 * plane index, then one codestream per plane. Parameterized suites run once per instruction-set
 * level. Some decoder checks count output allocations to show that every plane header is read
 * before storage is requested.
 */
#include "chunk/htj2k_chunk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "codestream/container.hpp"
#include "codestream/header_packing.hpp"
#include "isa_levels.hpp"

namespace quarvel {

// Failures show the error as the host would.
inline void PrintTo(const CodecError& error, std::ostream* out) { *out << error.display(); }

namespace {

// Every instruction-set level's kernels decode these alike.
class Htj2kChunkRoundTrip : public IsaLevelTest {};
// Runs every TEST_P of this suite once for each instruction-set level the macro lists.
QUARVEL_INSTANTIATE_ISA_LEVELS(Htj2kChunkRoundTrip);

using Shape = std::vector<std::uint64_t>;

// Copies the values' in-memory bytes. An empty vector skips memcpy and gives an empty buffer.
template <class T>
Bytes to_bytes(const std::vector<T>& values) {
    Bytes bytes(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Product of the extents, used for sample and byte counts; an empty shape gives 1.
std::uint64_t element_count(const Shape& shape) {
    std::uint64_t count = 1;
    for (const std::uint64_t extent : shape) count *= extent;
    return count;
}

// Values spread over [low, high], with both ends present and neighbours far
// apart, so the wavelet sees its largest swings.
template <class T>
std::vector<T> extreme_pattern(std::size_t count, std::int64_t low, std::int64_t high) {
    std::vector<T> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Period-7 cycle: high at 0 and 3, low at 1 and 4, a third of the way up at 2, high minus
        // i % 97 at 5 and low plus i % 89 at 6. With bounds 0 and 255, i = 2 gives 85, i = 5 gives
        // 250 and i = 6 gives 6.
        switch (i % 7) {
            case 0: case 3: values[i] = static_cast<T>(high); break;
            case 1: case 4: values[i] = static_cast<T>(low); break;
            case 2: values[i] = static_cast<T>(low + (high - low) / 3); break;
            case 5: values[i] = static_cast<T>(high - static_cast<std::int64_t>(i % 97)); break;
            default: values[i] = static_cast<T>(low + static_cast<std::int64_t>(i % 89)); break;
        }
    }
    return values;
}

Htj2kOptions options_with(const char* progression, std::uint8_t levels, bool index) {
    // Starts from default options, so reversible and every field not set here keep their defaults.
    Htj2kOptions options;
    options.progression = progression;
    options.xy_levels = levels;
    options.index = index;
    return options;
}

void expect_round_trip(const Bytes& chunk, const Shape& shape, Htj2kElementType type,
                       const Htj2kOptions& options) {
    // In gtest, a failed ASSERT inside a void helper returns only from the helper, so the calling
    // test goes on to its next case.
    const Result<Bytes> coded = htj2k_encode_chunk(chunk, shape, type, options);
    ASSERT_TRUE(coded.has_value()) << coded.error().display();
    // None of these planes is wide enough for position-first precincts.
    EXPECT_EQ((*coded)[5], options.index ? kFlagPlaneIndex : 0);
    const Result<Bytes> decoded = htj2k_decode_chunk(*coded, shape, type);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    // Lossless coding: the decoded bytes must equal the input exactly.
    EXPECT_EQ(*decoded, chunk);
}

// --- encoder checks ----------------------------------------------------

TEST(Htj2kEncodeChunk, ChecksOptionsAndChunkInOrder) {
    // Large enough for the biggest case; each case passes only its first c.length bytes.
    const Bytes zeros(4097 * 4096, 0);
    const Htj2kOptions good = options_with("RPCL", 5, true);
    // Each case copies the valid options and changes one or two fields, so only the targeted check
    // can fail.
    const auto with = [&](auto change) {
        Htj2kOptions options = good;
        change(options);
        return options;
    };
    // With big = 2^32, the shape {big, big, 2} has 2^65 elements and overflows the count. The
    // shape {big / 4, big, 2} has 2^63 elements, which fit, but as U16 they need 2^64 bytes, so
    // only the byte length overflows.
    const std::uint64_t big = std::uint64_t{1} << 32;
    struct Case {
        const char* name;
        Shape shape;
        Htj2kElementType type;
        Htj2kOptions options;
        std::size_t length;
        CodecError error;
    };
    // The option cases all use a valid shape {2, 3} and the 12 bytes it needs as U16. The "planes"
    // case has 4097 × 4096 = 16781312 planes of 1 × 1, past 2^24 = 16777216, with an exact byte
    // length, so only the plane limit can fail.
    const Case cases[] = {
        {"xy_levels 33", {2, 3}, Htj2kElementType::U16, with([](auto& o) { o.xy_levels = 33; }), 12,
         CodecError::invalid_argument("htj2k: xy_levels exceeds the 32-level J2K bound (T.800 SPcod)")},
        {"lower-case progression", {2, 3}, Htj2kElementType::U16,
         with([](auto& o) { o.progression = "rpcl"; }), 12,
         CodecError::unsupported("htj2k: unknown progression order rpcl")},
        {"progression before reversible", {2, 3}, Htj2kElementType::U16, with([](auto& o) {
             // Both an unknown progression and reversible false: the progression error comes back,
             // so that check runs first.
             o.progression = "RPCLX";
             o.reversible = false;
         }),
         12, CodecError::unsupported("htj2k: unknown progression order RPCLX")},
        {"lossy", {2, 3}, Htj2kElementType::U16, with([](auto& o) { o.reversible = false; }), 12,
         CodecError::unsupported("htj2k: lossy (reversible: false) coding lands with a later phase")},
        {"no dimension", {}, Htj2kElementType::U8, good, 0,
         CodecError::invalid_argument(
             "htj2k needs a chunk with trailing 2D (y, x) planes; got 0 dimension(s)")},
        {"one dimension", {5}, Htj2kElementType::U8, good, 5,
         CodecError::invalid_argument(
             "htj2k needs a chunk with trailing 2D (y, x) planes; got 1 dimension(s)")},
        {"33 dimensions", Shape(33, 1), Htj2kElementType::U8, good, 1,
         CodecError::invalid_argument("htj2k chunks carry at most 32 dimensions; got 33")},
        {"zero extent", {2, 0, 4}, Htj2kElementType::U8, good, 0,
         CodecError::invalid_argument(
             "htj2k needs non-zero chunk extents; dimension 1 of [2, 0, 4] is 0")},
        {"element count", {big, big, 2}, Htj2kElementType::U8, good, 0,
         CodecError::invalid_argument("chunk element count overflows")},
        {"byte length", {big / 4, big, 2}, Htj2kElementType::U16, good, 0,
         CodecError::invalid_argument("chunk byte length overflows")},
        {"short chunk", {2, 3}, Htj2kElementType::U16, good, 11,
         CodecError::invalid_argument("chunk of shape [2, 3] and dtype U16 needs 12 bytes, got 11")},
        {"long chunk", {2, 3}, Htj2kElementType::I32, good, 12,
         CodecError::invalid_argument("chunk of shape [2, 3] and dtype I32 needs 24 bytes, got 12")},
        // More planes than a container can be read back with.
        {"planes", {4097, 4096, 1, 1}, Htj2kElementType::U8, good, 4097 * 4096,
         CodecError::invalid_argument("htj2k chunks carry at most 16777216 planes; got 16781312")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<Bytes> coded = htj2k_encode_chunk(
            std::span(zeros).first(c.length), c.shape, c.type, c.options);
        ASSERT_FALSE(coded.has_value());
        EXPECT_EQ(coded.error(), c.error);
    }
}

TEST(Htj2kEncodeChunk, Uint32SamplesMustFitTheSignedDatapath) {
    // The first offending element in plane and row order is reported.
    const std::vector<std::uint32_t> values = {7, 0x80000000u, 0x7FFFFFFF, 0xFFFFFFFFu};
    const Result<Bytes> coded = htj2k_encode_chunk(to_bytes(values), Shape{2, 1, 2},
                                                   Htj2kElementType::U32, options_with("RPCL", 0, true));
    ASSERT_FALSE(coded.has_value());
    EXPECT_EQ(coded.error(),
              CodecError::invalid_argument("uint32 sample 2147483648 exceeds the 32-bit HT datapath; "
                                           "decorrelate or reduce the dynamic range"));
    // 2^31 - 1 passes the widening, but no level count leaves it room in
    // the 32-bit HT datapath: the writer refuses it, named by plane.
    const Result<Bytes> widest = htj2k_encode_chunk(
        to_bytes(std::vector<std::uint32_t>{0x7FFFFFFF}), Shape{1, 1}, Htj2kElementType::U32,
        options_with("RPCL", 0, true));
    ASSERT_FALSE(widest.has_value());
    EXPECT_EQ(widest.error(), CodecError::unsupported(
                                  "htj2k plane 0: bit depth exceeds the 32-bit HT datapath (K_max > 30); "
                                  "at xy_levels 0, U32 samples must lie in [0, 1073741823]"));
}

// --- round trips -------------------------------------------------------

// The widest sample depth the datapath takes at a level count: the deepest
// subband adds 1 bit without levels, 2 with one, 3 up to five, 4 beyond.
int widest_depth(std::uint8_t levels) {
    // For example, 5 levels gives growth 3 and depth 28, so U32 samples may reach 2^28 - 1 =
    // 268435455. Levels 0 gives depth 30, matching the bound 1073741823 in the refusal above.
    const int growth = levels == 0 ? 1 : levels == 1 ? 2 : levels <= 5 ? 3 : 4;
    return 31 - growth;
}

TEST_P(Htj2kChunkRoundTrip, EveryElementTypeAtItsExtremes) {
    const Shape shape{2, 19, 23};
    const std::size_t count = element_count(shape);
    const auto options = options_with("RPCL", 5, true);
    expect_round_trip(to_bytes(extreme_pattern<std::uint8_t>(count, 0, 255)), shape,
                      Htj2kElementType::U8, options);
    expect_round_trip(to_bytes(extreme_pattern<std::int8_t>(count, -128, 127)), shape,
                      Htj2kElementType::I8, options);
    expect_round_trip(to_bytes(extreme_pattern<std::uint16_t>(count, 0, 65535)), shape,
                      Htj2kElementType::U16, options);
    expect_round_trip(to_bytes(extreme_pattern<std::int16_t>(count, -32768, 32767)), shape,
                      Htj2kElementType::I16, options);
}

TEST_P(Htj2kChunkRoundTrip, WidestThirtyTwoBitValuesPerLevelCount) {
    const Shape shape{1, 17, 21};
    const std::size_t count = element_count(shape);
    const std::string refused =
        "htj2k plane 0: bit depth exceeds the 32-bit HT datapath (K_max > 30)";
    // Covers both edges of each growth step and the 32-level maximum.
    for (const std::uint8_t levels : {0, 1, 2, 5, 6, 32}) {
        SCOPED_TRACE("levels " + std::to_string(levels));
        const int depth = widest_depth(levels);
        const auto options = options_with("LRCP", levels, true);
        const std::int64_t top_unsigned = (std::int64_t{1} << depth) - 1;
        // Signed range at the same depth; at 5 levels it is [-134217728, 134217727].
        const std::int64_t top_signed = (std::int64_t{1} << (depth - 1)) - 1;
        const std::int64_t bottom_signed = -(std::int64_t{1} << (depth - 1));

        expect_round_trip(to_bytes(extreme_pattern<std::uint32_t>(count, 0, top_unsigned)), shape,
                          Htj2kElementType::U32, options);
        expect_round_trip(to_bytes(extreme_pattern<std::int32_t>(count, bottom_signed, top_signed)),
                          shape, Htj2kElementType::I32, options);

        // The refusal names the values that fit at this level count.
        const std::string at_levels = "; at xy_levels " + std::to_string(levels) + ", ";
        const std::string unsigned_fit = at_levels + "U32 samples must lie in [0, " + std::to_string(top_unsigned) + "]";
        const std::string signed_fit = at_levels + "I32 samples must lie in [" + std::to_string(bottom_signed) +
                                       ", " + std::to_string(top_signed) + "]";
        struct Over {
            Bytes chunk;
            Htj2kElementType type;
            std::string fit;
        };
        // One value past each end: unsigned top + 1, signed top + 1 and signed bottom - 1.
        // extreme_pattern puts both bounds into every chunk of this size, so each chunk holds the
        // offending value.
        const Over over[] = {
            {to_bytes(extreme_pattern<std::uint32_t>(count, 0, top_unsigned + 1)), Htj2kElementType::U32,
             unsigned_fit},
            {to_bytes(extreme_pattern<std::int32_t>(count, bottom_signed, top_signed + 1)),
             Htj2kElementType::I32, signed_fit},
            {to_bytes(extreme_pattern<std::int32_t>(count, bottom_signed - 1, top_signed)),
             Htj2kElementType::I32, signed_fit},
        };
        for (const Over& o : over) {
            const Result<Bytes> coded = htj2k_encode_chunk(o.chunk, shape, o.type, options);
            ASSERT_FALSE(coded.has_value());
            // The prefix of the refusal is the same for all three cases; only the stated range
            // follows the element type.
            EXPECT_EQ(coded.error(), CodecError::unsupported(refused + o.fit));
        }
    }
}

TEST_P(Htj2kChunkRoundTrip, EveryProgressionLevelCountAndIndexChoice) {
    const Shape shape{2, 9, 13};
    // Values up to 4000 need 12 bits, well inside the datapath at every level count.
    const std::vector<std::uint16_t> values = extreme_pattern<std::uint16_t>(element_count(shape), 0, 4000);
    const Bytes chunk = to_bytes(values);
    // 5 progressions × 33 level counts × 2 index choices give 330 round trips.
    for (const char* progression : {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"}) {
        for (int levels = 0; levels <= 32; ++levels) {
            for (const bool index : {true, false}) {
                SCOPED_TRACE(std::string(progression) + " levels " + std::to_string(levels) +
                             (index ? " indexed" : ""));
                expect_round_trip(chunk, shape, Htj2kElementType::U16,
                                  options_with(progression, static_cast<std::uint8_t>(levels), index));
            }
        }
    }
}

TEST_P(Htj2kChunkRoundTrip, SmallAndDegenerateShapes) {
    struct Case {
        const char* name;
        Shape shape;
        Htj2kElementType type;
        bool zero;
    };
    const Case cases[] = {
        {"one sample", {1, 1}, Htj2kElementType::I16, false},
        {"three 1x1 planes", {3, 1, 1}, Htj2kElementType::U8, false},
        {"four dimensions", {2, 2, 3, 5}, Htj2kElementType::I8, false},
        {"single row", {1, 70}, Htj2kElementType::U16, false},
        {"single column", {70, 1}, Htj2kElementType::I32, false},
        {"all-zero unsigned", {2, 8, 8}, Htj2kElementType::U32, true},
        {"all-zero signed", {3, 5, 4}, Htj2kElementType::I16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Chunk byte length from the sample count and the element size.
        const std::size_t bytes = element_count(c.shape) * element_size(c.type);
        Bytes chunk(bytes, 0);
        if (!c.zero) {
            // Byte pattern i * 53 + 7, wrapping mod 256, so neighbouring samples differ.
            for (std::size_t i = 0; i < bytes; ++i) chunk[i] = static_cast<std::uint8_t>(i * 53 + 7);
            if (c.type == Htj2kElementType::I32) {
                for (std::size_t i = 3; i < bytes; i += 4) chunk[i] &= 0x07;  // keep within 28 bits
            }
        }
        // Each shape round-trips both with and without the plane index.
        for (const bool index : {true, false}) expect_round_trip(chunk, c.shape, c.type, options_with("RPCL", 5, index));
    }
}

TEST_P(Htj2kChunkRoundTrip, PlanesBeyondOnePrecinct) {
    // 40000 samples along one side need two precincts at full resolution.
    struct Case {
        Shape shape;
        const char* progression;
        std::uint8_t levels;
    };
    const Case cases[] = {
        {{1, 40000}, "RPCL", 2}, {{40000, 2}, "PCRL", 1}, {{2, 1, 40000}, "LRCP", 0},
        {{40000, 1}, "CPRL", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.progression) + " " + std::to_string(c.shape[0]));
        const std::vector<std::uint8_t> values = extreme_pattern<std::uint8_t>(element_count(c.shape), 0, 255);
        for (const bool index : {true, false}) {
            const Htj2kOptions options = options_with(c.progression, c.levels, index);
            expect_round_trip(to_bytes(values), c.shape, Htj2kElementType::U8, options);
        }
        // The index's prefixes grow with the resolution and end inside the plane.
        const Result<Bytes> coded = htj2k_encode_chunk(to_bytes(values), c.shape, Htj2kElementType::U8,
                                                       options_with(c.progression, c.levels, true));
        ASSERT_TRUE(coded.has_value());
        const Result<ChunkLayout> layout = parse_chunk_header(*coded);
        ASSERT_TRUE(layout.has_value());
        for (const PlaneIndexEntry& entry : *layout->plane_index) {
            // One prefix length per resolution, levels + 1 in all. A level-0 plane has a single
            // prefix, so the first and last are compared only when there are levels.
            ASSERT_EQ(entry.prefix_lengths.size(), std::size_t{c.levels} + 1);
            if (c.levels > 0) {
                EXPECT_LT(entry.prefix_lengths.front(), entry.prefix_lengths.back());
            }
            EXPECT_LE(entry.prefix_lengths.back(), entry.length);
        }
    }
}

TEST(Htj2kEncodeChunk, FlagsChunksWhosePacketsEarlierReleasesWouldWalkOtherwise) {
    // Exactly the PCRL and CPRL planes with several precincts below the
    // finest resolution (a side past 65536 with a level or more).
    const struct {
        Shape shape;
        const char* progression;
        std::uint8_t levels;
        bool position_first;
    } cases[] = {
        {{2, 3, 70000}, "PCRL", 5, true},
        {{1, 70000, 2}, "CPRL", 1, true},
        {{2, 3, 70000}, "RPCL", 5, false},
        {{1, 2, 70000}, "LRCP", 3, false},
        {{1, 70000, 2}, "CPRL", 0, false},
        {{1, 3, 65536}, "PCRL", 2, false},
        {{3, 20, 30}, "PCRL", 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.progression) + " " + std::to_string(c.shape[1]) + " x " +
                     std::to_string(c.shape[2]) + ", " + std::to_string(c.levels) + " levels");
        const Bytes chunk = to_bytes(extreme_pattern<std::uint8_t>(element_count(c.shape), 0, 255));
        for (const bool index : {true, false}) {
            const Result<Bytes> coded =
                htj2k_encode_chunk(chunk, c.shape, Htj2kElementType::U8, options_with(c.progression, c.levels, index));
            ASSERT_TRUE(coded.has_value()) << coded.error().display();
            // The index bit follows the option. The position-first bit is set only for the PCRL
            // and CPRL cases with a side past 65536 and at least one level; the exact-65536 case
            // and the level-0 CPRL case stay unflagged.
            EXPECT_EQ((*coded)[5], (index ? kFlagPlaneIndex : 0) | (c.position_first ? kFlagPositionFirstPrecincts : 0));
            EXPECT_EQ(htj2k_decode_chunk(*coded, c.shape, Htj2kElementType::U8), chunk);
            // Each codestream's comment tells its walk, whatever the flag says.
            Bytes unflagged = *coded;
            // Clears only the position-first bit and keeps the index bit.
            unflagged[5] &= ~kFlagPositionFirstPrecincts;
            EXPECT_EQ(htj2k_decode_chunk(unflagged, c.shape, Htj2kElementType::U8), chunk);
        }
    }
}

TEST(Htj2kEncodeChunk, IsDeterministicAndLaysOutTheContainer) {
    const Shape shape{2, 4, 4};
    const std::vector<std::int16_t> values = extreme_pattern<std::int16_t>(32, -300, 300);
    const Bytes chunk = to_bytes(values);
    const Result<Bytes> first = htj2k_encode_chunk(chunk, shape, Htj2kElementType::I16,
                                                   options_with("RPCL", 1, true));
    const Result<Bytes> second = htj2k_encode_chunk(chunk, shape, Htj2kElementType::I16,
                                                    options_with("RPCL", 1, true));
    ASSERT_TRUE(first.has_value() && second.has_value());
    // Same input and options must give identical bytes.
    EXPECT_EQ(*first, *second);

    // Bytes 0 to 7 form the fixed head, and byte 5 is the flag byte holding the index bit. Bytes 8
    // to 19 are the extents 2, 4 and 4 as little-endian 32-bit words.
    const Bytes head = {0x71, 0x76, 0x68, 0x74, 0x01, 0x01, 0x01, 0x03, 0x02, 0x00, 0x00, 0x00,
                        0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};
    ASSERT_GT(first->size(), 62u);
    EXPECT_EQ(Bytes(first->begin(), first->begin() + 20), head);
    const Result<ChunkLayout> layout = parse_chunk_header(*first);
    ASSERT_TRUE(layout.has_value());
    const std::vector<PlaneIndexEntry>& index = *layout->plane_index;
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].offset, 60u);  // 8 + 12 + 2 entries of 20 bytes
    // Plane codestreams follow one another with no gap, and the last one ends exactly at the end
    // of the container.
    EXPECT_EQ(index[1].offset, 60u + index[0].length);
    EXPECT_EQ(index[1].offset + index[1].length, first->size());
    // 0xFF 0x4F is the JPEG 2000 start-of-codestream marker, so plane 0's codestream begins
    // exactly at its index offset.
    EXPECT_EQ((*first)[60], 0xFF);
    EXPECT_EQ((*first)[61], 0x4F);

    // Without the index: flags 0, codestreams straight after the extents.
    const Result<Bytes> bare = htj2k_encode_chunk(chunk, shape, Htj2kElementType::I16,
                                                  options_with("RPCL", 1, false));
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ((*bare)[5], 0x00);
    // Without an index, the first codestream begins right after the extents, at 8 + 12 = 20.
    EXPECT_EQ((*bare)[20], 0xFF);
    EXPECT_EQ((*bare)[21], 0x4F);
    EXPECT_LT(bare->size(), first->size());
}

// --- decoder -----------------------------------------------------------

Bytes encode_u16(const Shape& shape, std::uint16_t top, bool index) {
    // Encodes a U16 chunk at RPCL with 3 levels and dereferences the result without checking it,
    // so callers must pass shapes the encoder accepts.
    const std::vector<std::uint16_t> values = extreme_pattern<std::uint16_t>(element_count(shape), 0, top);
    return *htj2k_encode_chunk(to_bytes(values), shape, Htj2kElementType::U16,
                               options_with("RPCL", 3, index));
}

TEST(Htj2kDecodeChunk, ContainersWithoutIndexEndAnywhereAfterTheLastPlane) {
    const Shape shape{3, 10, 12};
    const Bytes coded = encode_u16(shape, 1000, false);
    const Result<Bytes> exact = htj2k_decode_chunk(coded, shape, Htj2kElementType::U16);
    ASSERT_TRUE(exact.has_value());
    Bytes padded = coded;
    // Four extra bytes after the last plane; with no index, the decode still succeeds and matches
    // the exact-length one.
    padded.insert(padded.end(), {0xFF, 0xD9, 0x00, 0x17});
    const Result<Bytes> extra = htj2k_decode_chunk(padded, shape, Htj2kElementType::U16);
    ASSERT_TRUE(extra.has_value());
    EXPECT_EQ(*extra, *exact);

    // Cutting into the last codestream or leaving a plane out fails in its parse.
    const Bytes cut(coded.begin(), coded.end() - 1);
    // Dropping the final byte truncates the last plane's codestream.
    EXPECT_EQ(htj2k_decode_chunk(cut, shape, Htj2kElementType::U16).error().kind, ErrorKind::Malformed);
    const Bytes two_planes = encode_u16({2, 10, 12}, 1000, false);
    Bytes missing = coded;
    // Keeps the three-plane head and extents (bytes 0 to 19) and overwrites from byte 20 with the
    // two-plane container's codestreams, then trims to that length. The header still declares
    // three planes, but only two codestreams follow.
    std::copy(two_planes.begin() + 8 + 12, two_planes.end(), missing.begin() + 8 + 12);
    missing.resize(two_planes.size());
    EXPECT_EQ(htj2k_decode_chunk(missing, shape, Htj2kElementType::U16).error(),
              CodecError::malformed(0, "unexpected end of codestream"));
}

TEST(Htj2kDecodeChunk, PlanesWithPackedPacketHeaders) {
    // Each plane's codestream rewritten with its packet headers in PPT or
    // PPM segments over two tile-parts, in a container without index.
    const Shape shape{2, 21, 30};
    const Bytes coded = encode_u16(shape, 4000, true);
    const Result<ChunkLayout> layout = parse_chunk_header(coded);
    ASSERT_TRUE(layout.has_value()) << layout.error().display();
    // New container header with the same extents and levels but no index, so the decoder must find
    // each plane by parsing the codestreams in turn.
    Bytes repacked = write_chunk_header(layout->extents, std::nullopt, layout->xy_levels);
    const testing::HeaderSite sites[] = {testing::HeaderSite::ppt, testing::HeaderSite::ppm};
    for (std::size_t p = 0; p < 2; ++p) {
        const PlaneIndexEntry& entry = (*layout->plane_index)[p];
        const Bytes codestream(coded.begin() + entry.offset, coded.begin() + entry.offset + entry.length);
        // Plane 0 goes to PPT and plane 1 to PPM, each over 2 tile-parts, with the two boolean
        // choices set opposite for the two planes, so one container mixes both forms.
        const auto plan = testing::plan_packing(codestream, sites[p], 2, p == 1, p == 0);
        ASSERT_TRUE(plan.has_value());
        const Bytes packed = testing::write_packing(*plan).bytes;
        repacked.insert(repacked.end(), packed.begin(), packed.end());
    }
    const Result<Bytes> decoded = htj2k_decode_chunk(repacked, shape, Htj2kElementType::U16);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    // Repacking moves only the packet headers, so the samples must equal those decoded from the
    // original container.
    EXPECT_EQ(*decoded, *htj2k_decode_chunk(coded, shape, Htj2kElementType::U16));
}

TEST(Htj2kDecodeChunk, ElementTypeDecidesTheRangeAndWidth) {
    const Shape shape{2, 6, 7};
    // 2 × 6 × 7 = 84 samples, 42 per plane, so indices 50 and 51 both fall in plane 1 and set the
    // chunk's extremes to 300 and 3.
    std::vector<std::uint16_t> values(element_count(shape), 17);
    values[50] = 300;  // plane 1 only
    values[51] = 3;
    const Bytes chunk = to_bytes(values);
    const Bytes coded = *htj2k_encode_chunk(chunk, shape, Htj2kElementType::U16, options_with("RPCL", 2, true));

    // The decoded range is checked against the requested type, not the type used to encode, and
    // [3, 300] does not fit U8.
    const Result<Bytes> narrow = htj2k_decode_chunk(coded, shape, Htj2kElementType::U8);
    ASSERT_FALSE(narrow.has_value());
    EXPECT_EQ(narrow.error(), CodecError::malformed(0, "decoded sample range [3, 300] does not fit dtype U8 "
                                                       "(corrupt or mismatched chunk)"));
    const Result<Bytes> wide = htj2k_decode_chunk(coded, shape, Htj2kElementType::U32);
    // U32 holds every U16 value, so the output is the same numbers widened to 4 bytes each.
    ASSERT_TRUE(wide.has_value());
    std::vector<std::uint32_t> widened(values.begin(), values.end());
    EXPECT_EQ(*wide, to_bytes(widened));

    // U16 data below 256 decodes as U8 without complaint; negatives never fit U32.
    std::vector<std::uint16_t> small(element_count(shape), 255);
    const Bytes small_coded = *htj2k_encode_chunk(to_bytes(small), shape, Htj2kElementType::U16,
                                                  options_with("RPCL", 2, true));
    EXPECT_EQ(*htj2k_decode_chunk(small_coded, shape, Htj2kElementType::U8), Bytes(small.size(), 255));
    // An I8 encoding of -2 decodes to negative samples, which no unsigned type accepts.
    const std::vector<std::int8_t> negative(element_count(shape), -2);
    const Bytes negative_coded = *htj2k_encode_chunk(to_bytes(negative), shape, Htj2kElementType::I8,
                                                     options_with("RPCL", 2, true));
    EXPECT_EQ(htj2k_decode_chunk(negative_coded, shape, Htj2kElementType::U32).error(),
              CodecError::malformed(0, "decoded sample range [-2, -2] does not fit dtype U32 "
                                       "(corrupt or mismatched chunk)"));
}

TEST(Htj2kDecodeChunk, LevelShiftFollowsTheDeclaredDepthAndClamps) {
    // 10-bit samples whose SIZ is edited to declare 8 bits: the decoder
    // offsets by 128 instead of 512 and clamps to [0, 255].
    const Shape shape{9, 11};
    std::vector<std::uint16_t> values(element_count(shape));
    // i * 97 % 1024 spans [0, 1023], so the encoder declares 10 bits and Ssiz reads 9.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(i * 97 % 1024);
    Bytes coded = *htj2k_encode_chunk(to_bytes(values), shape, Htj2kElementType::U16, options_with("RPCL", 2, false));
    std::size_t siz = 0;
    while (!(coded[siz] == 0xFF && coded[siz + 1] == 0x51)) ++siz;
    ASSERT_EQ(coded[siz + 40], 9);  // Ssiz: depth - 1, unsigned
    // Ssiz 7 declares 8-bit unsigned samples.
    coded[siz + 40] = 7;

    std::vector<std::uint16_t> expected(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The samples come back shifted down by 512 - 128 = 384 and then clamped: 600 becomes 216,
        // 100 becomes 0 and 1000 becomes 255.
        expected[i] = static_cast<std::uint16_t>(std::clamp(values[i] - 384, 0, 255));
    }
    const Result<Bytes> decoded = htj2k_decode_chunk(coded, shape, Htj2kElementType::U16);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, to_bytes(expected));
}

TEST(Htj2kDecodeChunk, RefusesContainersThatDisagreeWithTheirPlanes) {
    const Shape shape{2, 8, 8};
    const Bytes coded = encode_u16(shape, 900, true);
    // An entry is an 8-byte offset, a 4-byte length and one 4-byte prefix per resolution (levels +
    // 1 = 4), so 28 bytes.
    const std::size_t entry_size = 16 + 4 * 3;  // three levels
    // 8-byte head, three 4-byte extents and two entries: the first codestream starts at byte 76.
    const std::size_t first_codestream = 8 + 12 + 2 * entry_size;

    // Copy of the coded chunk with the given bytes written at one position.
    const auto patched = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        Bytes copy = coded;
        std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<std::ptrdiff_t>(at));
        return copy;
    };
    // Entry 1's length reaches one byte past the end.
    const std::size_t entry1 = 8 + 12 + entry_size;
    Bytes long_entry = coded;
    std::uint32_t length1 = 0;
    // The length sits 8 bytes into the entry, after its offset; offset1 is read because the error
    // reports that position.
    std::memcpy(&length1, long_entry.data() + entry1 + 8, 4);
    const std::uint32_t longer = length1 + 1;
    std::memcpy(long_entry.data() + entry1 + 8, &longer, 4);
    std::uint64_t offset1 = 0;
    std::memcpy(&offset1, long_entry.data() + entry1, 8);

    // Plane 0's SIZ marker starts 2 bytes into its codestream, after SOC, so +8 is Xsiz and +24 is
    // XTsiz. Both become 0xFFFFFFF0 (4294967280), one tile as wide as the plane.
    Bytes huge_plane = patched(first_codestream + 8, {0xFF, 0xFF, 0xFF, 0xF0});
    std::copy_n(huge_plane.begin() + static_cast<std::ptrdiff_t>(first_codestream + 8), 4,
                huge_plane.begin() + static_cast<std::ptrdiff_t>(first_codestream + 24));

    struct Case {
        const char* name;
        Bytes chunk;
        Shape shape;
        CodecError error;
    };
    // The first two cases keep the container intact and change only the expected shape. Byte 16 is
    // the low byte of the third extent, so patching it turns 8 into 9. Ssiz 0x24 is 36 with the
    // sign bit clear, an unsigned depth of 37.
    const Case cases[] = {
        {"more planes expected", coded, {4, 8, 8},
         CodecError::malformed(0, "chunk header declares shape [2, 8, 8], decode expects [4, 8, 8]")},
        {"one dimension more", coded, {1, 2, 8, 8},
         CodecError::malformed(0, "chunk header declares shape [2, 8, 8], decode expects [1, 2, 8, 8]")},
        {"index past the end", long_entry, shape,
         CodecError::malformed(offset1, "plane byte range exceeds the chunk")},
        // Declared 8 x 9 planes against codestreams of 8 x 8.
        {"declared width", patched(16, {9}), {2, 8, 9},
         CodecError::malformed(0, "plane decodes to 1x8x8, chunk header declares 8x9x1")},
        // A codestream claiming a huge one-tile plane (Xsiz and XTsiz) is
        // refused before it sizes anything.
        {"hostile SIZ", huge_plane, shape,
         CodecError::malformed(0, "plane decodes to 1x8x4294967280, chunk header declares 8x8x1")},
        // Ssiz of plane 0 edited to an unsigned depth of 37 bits, whose level
        // shift no 32-bit sample holds: refused before anything uses it.
        {"unsigned depth 37", patched(first_codestream + 42, {0x24}), shape,
         CodecError::unsupported("unsigned components deeper than 31 bits")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case asks for U16 output.
        const Result<Bytes> decoded = htj2k_decode_chunk(c.chunk, c.shape, Htj2kElementType::U16);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.error);
    }
}

TEST(Htj2kDecodeChunk, RefusesOutputsNoBufferCanHold) {
    // Sixteen empty index entries make a well-formed container whose
    // declared planes multiply past any addressable size.
    const std::vector<std::uint32_t> extents = {16, 0xFFFFFFFF, 0xFFFFFFFF};
    // 8-byte head, three extents and 16 entries of 16 bytes each (offset, length and the single
    // prefix of a level-0 plane). Each entry points at the end of the index with length 0.
    const std::uint64_t index_end = 8 + 12 + 16 * 16;
    const std::vector<PlaneIndexEntry> index(16, PlaneIndexEntry{index_end, 0, {0}});
    const Bytes chunk = write_chunk_header(extents, index, 0);
    const Result<Bytes> decoded =
        htj2k_decode_chunk(chunk, Shape{16, 0xFFFFFFFF, 0xFFFFFFFF}, Htj2kElementType::U32);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(),
              CodecError::invalid_argument("decoded chunk of shape [16, 4294967295, 4294967295] and "
                                           "dtype U32 exceeds the addressable size"));
    // Within the address space, an empty plane fails in its own parse
    // without the whole output being filled first.
    const std::vector<PlaneIndexEntry> one(1, PlaneIndexEntry{8 + 8 + 16, 0, {0}});
    // Two extents make a 16-byte header, and one level-0 entry of 16 bytes ends the index at
    // offset 32. 20000 × 20000 U8 is 400000000 bytes, which is addressable, yet the empty
    // codestream is refused.
    const Bytes big = write_chunk_header(std::vector<std::uint32_t>{20000, 20000}, one, 0);
    EXPECT_EQ(htj2k_decode_chunk(big, Shape{20000, 20000}, Htj2kElementType::U8).error(),
              CodecError::malformed(0, "unexpected end of codestream"));
}

// Counts the storage a decode asks for.
class CountingOutput final : public OutputBuffer {
public:
    // Counts each request and forwards it to a VectorOutput, so a test can see whether a decode
    // asked for storage.
    Result<std::span<std::uint8_t>> allocate(std::size_t size) override {
        ++calls;
        return inner.allocate(size);
    }

    VectorOutput inner;
    int calls = 0;
};

TEST(Htj2kDecodeChunk, EveryPlaneHeaderIsCheckedBeforeTheOutputIsAllocated) {
    // One 8 x 8 u8 plane whose container and SIZ (Xsiz, Ysiz, XTsiz, YTsiz)
    // are edited to 65535 x 65535: 4 GiB of output beyond the sample bound.
    const Bytes small = *htj2k_encode_chunk(Bytes(64, 7), Shape{8, 8}, Htj2kElementType::U8,
                                            options_with("RPCL", 1, true));
    // 16-byte header for two extents, one 20-byte entry at one level, then the 2-byte SOC marker:
    // the SIZ marker is at byte 38.
    const std::size_t siz = 8 + 8 + (16 + 4 * 1) + 2;
    ASSERT_EQ(small[siz], 0xFF);
    ASSERT_EQ(small[siz + 1], 0x51);
    Bytes huge = small;
    // Bytes 8 and 12 start the two little-endian extents; setting their two low bytes to 0xFF
    // turns each 8 into 65535.
    for (const std::size_t at : {std::size_t{8}, std::size_t{12}}) {
        huge[at] = 0xFF;
        huge[at + 1] = 0xFF;
    }
    // Xsiz, Ysiz, XTsiz and YTsiz sit 6, 10, 22 and 26 bytes past the marker, each written
    // big-endian as 65535.
    for (const std::size_t at : {siz + 6, siz + 10, siz + 22, siz + 26}) {
        std::copy_n(std::initializer_list<std::uint8_t>{0x00, 0x00, 0xFF, 0xFF}.begin(), 4, huge.begin() + at);
    }
    // Three planes declared, the codestreams of two present.
    const Bytes three = encode_u16({3, 10, 12}, 1000, false);
    const Bytes two = encode_u16({2, 10, 12}, 1000, false);
    Bytes last_missing = three;
    std::copy(two.begin() + 8 + 12, two.end(), last_missing.begin() + 8 + 12);
    last_missing.resize(two.size());

    struct Case {
        const char* name;
        Bytes chunk;
        Shape shape;
        Htj2kElementType type;
        CodecError error;
    };
    // 65535 × 65535 = 4294836225 samples, above the limit of 2^30 = 1073741824.
    const Case cases[] = {
        {"plane beyond the sample bound", huge, {65535, 65535}, Htj2kElementType::U8,
         CodecError::unsupported("image of 1x65535x65535 samples exceeds the decoder's limit of 1073741824")},
        {"last plane missing", last_missing, {3, 10, 12}, Htj2kElementType::U16,
         CodecError::malformed(0, "unexpected end of codestream")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingOutput out;
        const Result<void> decoded = htj2k_decode_chunk(c.chunk, c.shape, c.type, out);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.error);
        // No allocate call at all: both refusals come from parsing plane headers before any output
        // is requested, even when the failing plane is the last one.
        EXPECT_EQ(out.calls, 0);
    }
}

}  // namespace
}  // namespace quarvel

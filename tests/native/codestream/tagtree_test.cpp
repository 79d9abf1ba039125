#include "codestream/tagtree.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codestream/bit_strings.hpp"

namespace quarvel {
namespace {

using testing::bits;

TEST(TagTree, LevelGeometry) {
    const struct {
        std::size_t w, h;
        std::vector<std::pair<std::size_t, std::size_t>> levels;  // (width, height) of levels 0..L
    } cases[] = {
        {1, 1, {{1, 1}, {1, 1}}},
        {2, 1, {{2, 1}, {1, 1}, {1, 1}}},
        {3, 2, {{3, 2}, {2, 1}, {1, 1}, {1, 1}}},
        {4, 4, {{4, 4}, {2, 2}, {1, 1}, {1, 1}}},
        {5, 1, {{5, 1}, {3, 1}, {2, 1}, {1, 1}, {1, 1}}},
        {1, 9, {{1, 9}, {1, 5}, {1, 3}, {1, 2}, {1, 1}, {1, 1}}},
    };
    for (const auto& c : cases) {
        const TagTree tree(c.w, c.h, 0);
        ASSERT_EQ(tree.levels() + 1, c.levels.size()) << c.w << "x" << c.h;
        for (unsigned k = 0; k <= tree.levels(); ++k) {
            EXPECT_EQ(tree.level_width(k), c.levels[k].first) << c.w << "x" << c.h << " level " << k;
            EXPECT_EQ(tree.level_height(k), c.levels[k].second) << c.w << "x" << c.h << " level " << k;
        }
    }
}

TEST(TagTree, ParentsAreChildMinima) {
    // 3 x 3 leaves; level 1 is 2 x 2 with partial children on the right and
    // bottom edges.
    TagTree tree(3, 3, 255);
    const std::uint8_t leaves[3][3] = {{7, 4, 9}, {5, 6, 3}, {8, 2, 200}};
    for (std::size_t y = 0; y < 3; ++y) {
        for (std::size_t x = 0; x < 3; ++x) {
            tree.set_leaf(x, y, leaves[y][x]);
        }
    }
    tree.build_parents();
    EXPECT_EQ(tree.value_at(1, 0, 0), 4);
    EXPECT_EQ(tree.value_at(1, 2, 0), 3);
    EXPECT_EQ(tree.value_at(1, 0, 2), 2);
    EXPECT_EQ(tree.value_at(1, 2, 2), 200);
    EXPECT_EQ(tree.value_at(2, 2, 2), 2);
    EXPECT_EQ(tree.value_at(3, 0, 0), 0);
}

enum class Kind { Inclusion, Value };

// Codes every leaf in raster order (inclusion: leaf 0 = included), then a
// sentinel 1 bit so that the exact bit count shows despite the padding.
Bytes encode_all(Kind kind, std::size_t w, std::size_t h, const std::vector<std::uint8_t>& leaves) {
    TagTree tree(w, h, 255);
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        tree.set_leaf(i % w, i / w, leaves[i]);
    }
    tree.build_parents();
    PacketBitWriter writer;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        if (kind == Kind::Inclusion) {
            tree.encode_inclusion(writer, i % w, i / w);
        } else {
            tree.encode_value(writer, i % w, i / w);
        }
    }
    writer.write_bit(1);
    return writer.finish();
}

TEST(TagTree, CodesKnownTreesBitExactlyAndBack) {
    const struct {
        Kind kind;
        std::size_t w, h;
        std::vector<std::uint8_t> leaves;
        std::string expected;  // per code-block, in raster order
    } cases[] = {
        // 2 x 1, first included, second not: 1 1 | 0 (its parent is known).
        {Kind::Inclusion, 2, 1, {0, 1}, "11 0"},
        {Kind::Inclusion, 1, 1, {0}, "1"},
        {Kind::Inclusion, 1, 1, {1}, "0"},
        // Nothing included: the root's 0 is the only bit.
        {Kind::Inclusion, 3, 2, {1, 1, 1, 1, 1, 1}, "0"},
        {Kind::Inclusion, 2, 2, {1, 0, 1, 1}, "10 1 0 0"},
        {Kind::Inclusion, 3, 1, {1, 1, 0}, "10 | | 11"},  // the second block costs nothing
        {Kind::Value, 1, 1, {0}, "1"},
        {Kind::Value, 1, 1, {3}, "0001"},
        // Root 1 in one zero; leaves as their excess over it.
        {Kind::Value, 2, 2, {3, 1, 2, 5}, "01 001 | 1 | 01 | 00001"},
        {Kind::Value, 1, 1, {255}, std::string(255, '0') + "1"},
    };
    // The 2 x 1 example as bytes: 110, sentinel 1, padding.
    EXPECT_EQ(encode_all(Kind::Inclusion, 2, 1, {0, 1}), Bytes{0xD0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const Bytes encoded = encode_all(c.kind, c.w, c.h, c.leaves);
        EXPECT_EQ(encoded, bits(c.expected + "1"));

        TagTree tree(c.w, c.h, 0);
        PacketBitReader reader(encoded, 0);
        for (std::size_t i = 0; i < c.leaves.size(); ++i) {
            if (c.kind == Kind::Inclusion) {
                EXPECT_EQ(tree.decode_inclusion(reader, i % c.w, i / c.w), c.leaves[i] == 0) << "leaf " << i;
            } else {
                EXPECT_EQ(tree.decode_value(reader, i % c.w, i / c.w), c.leaves[i]) << "leaf " << i;
            }
        }
        EXPECT_EQ(reader.read_bit(), 1u);
        EXPECT_FALSE(reader.truncated());
    }
}

TEST(TagTree, DecodedValuesAboveByteRangeAreExact) {
    // 2 x 1: the root alone takes 300 zeros, the leaf 2 more.
    const Bytes encoded = bits(std::string(300, '0') + "1" + "001");
    TagTree tree(2, 1, 0);
    PacketBitReader reader(encoded, 0);
    EXPECT_EQ(tree.decode_value(reader, 0, 0), 302u);
    EXPECT_FALSE(reader.truncated());
}

TEST(TagTree, DecodersStopAtTruncation) {
    TagTree tree(2, 2, 0);
    PacketBitReader empty({}, 40);
    EXPECT_FALSE(tree.decode_inclusion(empty, 1, 1));
    ASSERT_TRUE(empty.truncated());
    EXPECT_EQ(empty.truncation_error(), CodecError::malformed(40, "packet header truncated"));

    // A run of 0s that the data never ends stops at the end of the data.
    const Bytes zeros = {0x00};
    PacketBitReader reader(zeros, 40);
    TagTree values(2, 2, 0);
    values.decode_value(reader, 0, 1);
    ASSERT_TRUE(reader.truncated());
    EXPECT_EQ(reader.truncation_error(), CodecError::malformed(41, "packet header truncated"));
}

TEST(TagTree, RandomGridsRoundTripAsInPackets) {
    // Inclusion and zero bit-planes interleaved, as a packet header codes them.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 400; ++round) {
        // Every fifth grid is one long row or column: deep trees of a line.
        const std::size_t longest = round % 5 == 4 ? 700 : 11;
        std::size_t w = std::uniform_int_distribution<std::size_t>(1, longest)(rng);
        std::size_t h = std::uniform_int_distribution<std::size_t>(1, 11)(rng);
        if (longest > 11) h = 1;
        if (longest > 11 && round % 2 == 0) std::swap(w, h);
        std::bernoulli_distribution include(std::uniform_real_distribution<double>(0, 1)(rng));
        const int top = round % 3 == 0 ? 255 : 12;
        std::uniform_int_distribution<int> value(0, top);
        std::vector<bool> included(w * h);
        std::vector<std::uint8_t> planes(w * h);
        TagTree inclusion_in(w, h, 255);
        TagTree planes_in(w, h, 255);
        for (std::size_t i = 0; i < w * h; ++i) {
            included[i] = include(rng);
            planes[i] = included[i] ? static_cast<std::uint8_t>(value(rng)) : 0;
            inclusion_in.set_leaf(i % w, i / w, included[i] ? 0 : 1);
            planes_in.set_leaf(i % w, i / w, planes[i]);
        }
        inclusion_in.build_parents();
        planes_in.build_parents();
        PacketBitWriter writer;
        for (std::size_t i = 0; i < w * h; ++i) {
            inclusion_in.encode_inclusion(writer, i % w, i / w);
            if (included[i]) {
                planes_in.encode_value(writer, i % w, i / w);
            }
        }
        const Bytes encoded = writer.finish();

        TagTree inclusion_out(w, h, 0);
        TagTree planes_out(w, h, 0);
        PacketBitReader reader(encoded, 0);
        for (std::size_t i = 0; i < w * h; ++i) {
            const bool in = inclusion_out.decode_inclusion(reader, i % w, i / w);
            ASSERT_EQ(in, included[i]) << "round " << round << " leaf " << i;
            if (in) {
                ASSERT_EQ(planes_out.decode_value(reader, i % w, i / w), planes[i]) << "round " << round << " leaf " << i;
            }
        }
        EXPECT_FALSE(reader.truncated()) << "round " << round;
        EXPECT_EQ(reader.header_end(), encoded.size()) << "round " << round;
    }
}

}  // namespace
}  // namespace quarvel

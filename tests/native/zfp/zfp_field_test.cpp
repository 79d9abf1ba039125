/*
 * Tests the mapping from a chunk shape to a ZFP field shape and its extents, the checks a field
 * shape must pass against an element count, and the worst-case compressed size. Without dims the
 * chunk shape is used as given. With dims, singleton dimensions are dropped and the rest are
 * left-padded with 1s up to dims. Extents list the field fastest dimension first, zero-filled to
 * four. maximum_size adds the worst case of every block to the largest header and rounds up to
 * whole 64-bit words. The decoder's per-block read bound is checked against the encoder's
 * per-block maximum.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "zfp/zfp_field.hpp"

namespace quarvel {
namespace {

using Shape = std::vector<std::uint64_t>;

// Trace: chunk {3, 1, 5} with dims 3 keeps {3, 5} and pads it to {1, 3, 5}, which gives extents
// {5, 3, 1, 0}. All-singleton {1, 1, 1} with dims 2 becomes {1, 1}.
TEST(FieldShape, DirectAndLegacyMappings) {
    struct Case {
        Shape chunk;
        std::optional<std::uint8_t> dims;
        Shape field;
        std::array<std::uint64_t, 4> extents;
    };
    const Case cases[] = {
        {{1, 1, 5}, std::nullopt, {1, 1, 5}, {5, 1, 1, 0}},
        {{1, 1, 5}, 1, {5}, {5, 0, 0, 0}},
        {{1, 1, 5}, 2, {1, 5}, {5, 1, 0, 0}},
        {{3, 1, 5}, 3, {1, 3, 5}, {5, 3, 1, 0}},
        {{3, 1, 5}, 2, {3, 5}, {5, 3, 0, 0}},
        {{1, 1, 1}, 2, {1, 1}, {1, 1, 0, 0}},
        {{1, 2, 3, 4, 5}, 4, {2, 3, 4, 5}, {5, 4, 3, 2}},
        {{1, 1, 1, 1, 1, 7}, 1, {7}, {7, 0, 0, 0}},
        {{2, 3, 4, 5}, std::nullopt, {2, 3, 4, 5}, {5, 4, 3, 2}},
        {{9}, std::nullopt, {9}, {9, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const auto field = field_shape(c.chunk, c.dims);
        ASSERT_TRUE(field.has_value()) << field.error().message;
        EXPECT_EQ(*field, c.field);
        EXPECT_EQ(zfp_extents(*field), c.extents);
    }
}

// An empty shape is refused before a zero extent, and a zero extent before any rank check. With
// dims, only non-singleton dimensions are counted against it. Without dims, five dimensions are
// refused even when all are 1.
TEST(FieldShape, Refusals) {
    struct Case {
        Shape chunk;
        std::optional<std::uint8_t> dims;
        std::string message;
    };
    const Case cases[] = {
        {{}, std::nullopt, "zfp: chunk shape has no dimensions"},
        {{}, 2, "zfp: chunk shape has no dimensions"},
        {{4, 0}, std::nullopt, "zfp: chunk shape [4, 0] has a zero extent"},
        {{4, 0}, 3, "zfp: chunk shape [4, 0] has a zero extent"},
        {{3, 1, 5}, 1,
         "zfp: chunk shape [3, 1, 5] has 2 non-singleton dimensions but the configuration "
         "declares dims=1; reduce chunking or raise dims"},
        {{2, 3, 4, 5, 6}, 4,
         "zfp: chunk shape [2, 3, 4, 5, 6] has 5 non-singleton dimensions but the configuration "
         "declares dims=4; reduce chunking or raise dims"},
        {{2, 3, 4, 5, 6}, std::nullopt,
         "zfp: chunk shape [2, 3, 4, 5, 6] has 5 dimensions but ZFP fields are 1-4 dimensional; "
         "collapse singleton dimensions with a reshape codec upstream"},
        {{1, 1, 1, 1, 1}, std::nullopt,
         "zfp: chunk shape [1, 1, 1, 1, 1] has 5 dimensions but ZFP fields are 1-4 dimensional; "
         "collapse singleton dimensions with a reshape codec upstream"},
    };
    for (const Case& c : cases) {
        const auto field = field_shape(c.chunk, c.dims);
        ASSERT_FALSE(field.has_value()) << c.message;
        EXPECT_EQ(field.error().kind, ErrorKind::InvalidArgument);
        EXPECT_EQ(field.error().message, c.message);
    }
}

// Checks, in order: rank 1..=4, no zero extent, a product that fits size_t (2^32 * 2^32 = 2^64
// does not), and an element count equal to count. The last argument only names the buffer in the
// message.
TEST(CheckFieldShape, Refusals) {
    struct Case {
        Shape field;
        std::uint64_t count;
        std::string message;
    };
    const Case cases[] = {
        {{}, 1, "qv_zfp: shape must have 1..=4 dimensions, got 0"},
        {{1, 1, 1, 1, 1}, 1, "qv_zfp: shape must have 1..=4 dimensions, got 5"},
        {{3, 0}, 0, "qv_zfp: shape [3, 0] has a zero extent"},
        {{1ull << 32, 1ull << 32}, 0,
         "qv_zfp: shape [4294967296, 4294967296] overflows size_t"},
        {{3, 5}, 16, "qv_zfp: shape [3, 5] has 15 elements but the output holds 16"},
    };
    for (const Case& c : cases) {
        const auto checked = check_field_shape(c.field, c.count, "output");
        ASSERT_FALSE(checked.has_value()) << c.message;
        EXPECT_EQ(checked.error().message, c.message);
    }
    EXPECT_TRUE(check_field_shape(Shape{3, 5}, 15, "input").has_value());
}

// Size = blocks * worst-case bits per block + 148 header bits, rounded up to 64-bit words, in
// bytes. Fixed rate on {5, 9}: 2 * 3 blocks * 100 = 600 + 148 = 748 -> 768 bits = 96 bytes.
// Precision 10: 55 + 148 = 203 -> 256 bits = 32 bytes.
TEST(MaximumSize, WorstCaseBlocksPlusLargestHeaderInWholeWords) {
    struct Case {
        ZfpStreamParams params;
        ZfpScalarType type;
        Shape field;
        std::uint64_t bytes;
    };
    // The same tuple stream_params gives for reversible mode.
    const ZfpStreamParams reversible{1, 16658, 64, -1075};
    const Case cases[] = {
        // 15 + 15 + 16 * 32 = 542 bits per block, + 148 = 690 -> 704 bits.
        {reversible, ZfpScalarType::Float, {4, 4}, 88},
        // Four blocks of 0 + 3 + 4 * 32 = 131 bits, + 148 = 672 -> 704 bits.
        {{1, 16658, 64, -1074}, ZfpScalarType::Int32, {13}, 88},
        // Fixed rate: exactly maxbits per block, 2 * 3 blocks of 100 bits.
        {{100, 100, 64, -1074}, ZfpScalarType::Double, {5, 9}, 96},
        // Precision limits the planes: 12 + 3 + 4 * 10 = 55 bits.
        {{1, 16658, 10, -1074}, ZfpScalarType::Double, {4}, 32},
    };
    for (const Case& c : cases) {
        const auto size = maximum_size(c.params, c.type, c.field);
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(*size, c.bytes);
        // The decoder's read bound covers every block the encoder can write.
        const auto rank = static_cast<unsigned>(c.field.size());
        // The rank is the field's own dimension count, which here is also the ZFP rank.
        EXPECT_GE(block_read_bits(c.params, c.type, rank), block_maximum_bits(c.params, c.type, rank));
    }
    // A five-dimensional field has no size.
    EXPECT_FALSE(maximum_size(reversible, ZfpScalarType::Float, Shape{1, 1, 1, 1, 1}).has_value());
    const ZfpStreamParams huge_rate{4294967295u, 4294967295u, 64, -1074};
    // 2^38 one-dimensional blocks of 4294967295 bits each do not fit, so no size comes back.
    EXPECT_FALSE(maximum_size(huge_rate, ZfpScalarType::Int32, Shape{1ull << 40}).has_value());
}

}  // namespace
}  // namespace quarvel

/*
 * Checks the text helpers and error messages: format_double must give the shortest plain decimal
 * that reads back to the same double, never exponent notation; format_shape prints integer vectors
 * of either width as bracketed comma lists; each CodecError factory puts a fixed prefix before its
 * message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/codec_error.hpp"
#include "common/format.hpp"

namespace quarvel {
namespace {

// Even the extremes, 1e300 and the smallest subnormal 5e-324, must come out as full digit strings,
// and negative zero keeps its sign.
TEST(FormatDouble, ShortestPlainDecimal) {
    const struct {
        double value;
        std::string text;
    } cases[] = {
        {2.0, "2"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1e20, "100000000000000000000"},
        {1e-7, "0.0000001"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {1.0 / 3.0, "0.3333333333333333"},
        {65536.0, "65536"},
        {1e300, "1" + std::string(300, '0')},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_double(c.value), c.text) << c.text;
    }
}

TEST(FormatDouble, ReadsBackToSameValue) {
    // The largest finite double and the smallest normal double need hundreds of plain digits,
    // which tests both the round trip and the length.
    const double values[] = {0.3, 1.7976931348623157e308, 2.2250738585072014e-308, 1234567.891, 9.5e-5};
    for (double value : values) {
        EXPECT_EQ(std::stod(format_double(value)), value) << format_double(value);
        EXPECT_EQ(format_double(value).find('e'), std::string::npos);
    }
}

TEST(FormatShape, BracketedCommaList) {
    EXPECT_EQ(format_shape(std::vector<std::uint64_t>{4, 1, 5}), "[4, 1, 5]");
    EXPECT_EQ(format_shape(std::vector<std::uint64_t>{}), "[]");
    // The mask keeps the low 32 bits, all set, so the uint32 maximum must print in full.
    EXPECT_EQ(format_shape(std::vector<std::uint32_t>{18446744073709551615ULL & 0xFFFFFFFFu}),
              "[4294967295]");
    EXPECT_EQ(format_shape(std::vector<std::uint64_t>{18446744073709551615ULL}),
              "[18446744073709551615]");
}

TEST(CodecError, DisplayForms) {
    EXPECT_EQ(CodecError::invalid_argument("x").display(), "invalid argument: x");
    // Only the malformed form carries a byte offset, placed before the colon.
    EXPECT_EQ(CodecError::malformed(12, "bad SIZ").display(), "malformed codestream at byte 12: bad SIZ");
    EXPECT_EQ(CodecError::unsupported("y").display(), "unsupported: y");
    EXPECT_EQ(CodecError::io("z").display(), "io: z");
}

}  // namespace
}  // namespace quarvel

/*
 * Checks the quantization helpers. make_quantization derives an exponent list and a guard-bit
 * count from bit depth and decomposition levels. write_qcd and parse_qcd carry a QuantInfo to and
 * from QCD payload bytes, and kmax_of, max_kmax and magb_code read K_max figures back out of a
 * QuantInfo. Most tests are tables run in a loop, so a new expectation is one more row. Hex
 * payloads go through test::hex, and parse_qcd's second argument is the offset that comes back in
 * its malformed errors.
 */
#include "codestream/quant.hpp"

#include <gtest/gtest.h>

#include "codestream/hex_fixture.hpp"

namespace quarvel {
namespace {

using test::hex;

std::vector<std::uint16_t> repeat(std::uint16_t value, std::size_t count) {
    return std::vector<std::uint16_t>(count, value);
}

// Concatenates the parts in argument order, so an expected list can be spelled band group by band
// group: join({{9}, repeat(10, 12), {9, 9, 9}}) has 16 entries.
std::vector<std::uint16_t> join(std::initializer_list<std::vector<std::uint16_t>> parts) {
    std::vector<std::uint16_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// B = 8 bands of levels d >= 6: HH grows by one bit more.
std::vector<std::uint16_t> coarse_levels(std::size_t count) {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), {10, 10, 11});
    return out;
}

// Each row gives B, NL, the expected exponents, guard bits, the largest K_max over all subbands
// and the MAGB code. Lists hold 3 * NL + 1 entries: NL = 5 gives 1 + 12 + 3 = 16, and NL = 33
// gives 1 + 3 * 28 + 12 + 3 = 100. The deep rows expect exponents to stop at 31, with the excess
// moved into guard bits. B = 29, NL = 6 keeps 31 as its top entry but takes G = 2, so max K_max is
// 31 + 2 - 1 = 32. B = 37, NL = 0 stores 31 with G = 7 for a K_max of 37.
TEST(Quant, ExponentsFromDepthAndLevels) {
    struct Case {
        std::uint8_t depth, levels;
        std::vector<std::uint16_t> entries;
        std::uint8_t guard_bits, max_kmax, magb;
    };
    const std::vector<Case> cases{
        {8, 0, {8}, 1, 8, 0},
        {1, 0, {1}, 1, 1, 0},
        {8, 2, {9, 10, 10, 10, 9, 9, 9}, 1, 10, 2},
        {8, 5, join({{9}, repeat(10, 12), {9, 9, 9}}), 1, 10, 2},
        {8, 6, join({{9, 10, 10, 11}, repeat(10, 12), {9, 9, 9}}), 1, 11, 3},
        {30, 0, {30}, 1, 30, 20},
        {31, 0, {31}, 1, 31, 20},
        {27, 6, join({{28, 29, 29, 30}, repeat(29, 12), {28, 28, 28}}), 1, 30, 20},
        {28, 6, join({{29, 30, 30, 31}, repeat(30, 12), {29, 29, 29}}), 1, 31, 20},
        {28, 5, join({{29}, repeat(30, 12), {29, 29, 29}}), 1, 30, 20},
        {29, 6, join({{29, 30, 30, 31}, repeat(30, 12), {29, 29, 29}}), 2, 32, 21},
        {37, 0, {31}, 7, 37, 22},
        {36, 1, {31, 31, 31, 31}, 7, 37, 22},
        {8, 33, join({{9}, coarse_levels(28), repeat(10, 12), {9, 9, 9}}), 1, 11, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("B = " + std::to_string(c.depth) + ", NL = " + std::to_string(c.levels));
        const auto quant = make_quantization(c.levels, c.depth);
        ASSERT_TRUE(quant.has_value());
        EXPECT_EQ(quant->style, kQcdStyleNone);
        EXPECT_EQ(quant->guard_bits, c.guard_bits);
        EXPECT_EQ(quant->entries, c.entries);
        EXPECT_EQ(max_kmax(*quant, c.levels), c.max_kmax);
        EXPECT_EQ(magb_code(*quant), c.magb);
        // Every subband's K_max is its dynamic range less one.
        EXPECT_EQ(kmax_of(*quant, 0, kBandLl), c.entries[0] + c.guard_bits - 1);
    }
}

// The 255/255 row gets the level message, not the depth one, so the level count is judged first.
// The bound is inclusive: B = 37 passes at NL = 0 but fails at NL = 1, and B = 34 at NL = 6 passes
// while B = 35 at NL = 6 fails.
TEST(Quant, RefusesBeyondBounds) {
    struct Case {
        std::uint8_t depth, levels;
        const char* message;
    };
    const std::vector<Case> cases{
        {38, 0, "bit depth + wavelet gain exceeds the 38-bit J2K bound"},
        {37, 1, "bit depth + wavelet gain exceeds the 38-bit J2K bound"},
        {35, 6, "bit depth + wavelet gain exceeds the 38-bit J2K bound"},
        {255, 0, "bit depth + wavelet gain exceeds the 38-bit J2K bound"},
        {8, 34, "more than 33 decomposition levels"},
        {255, 255, "more than 33 decomposition levels"},
    };
    for (const Case& c : cases) {
        const auto quant = make_quantization(c.levels, c.depth);
        ASSERT_FALSE(quant.has_value());
        EXPECT_EQ(quant.error(), CodecError::invalid_argument(c.message));
    }
    EXPECT_TRUE(make_quantization(6, 34).has_value());  // 34 + 4 = 38 exactly
}

// Each row round-trips a computed QuantInfo. The written payload must equal the hex, and parsing
// that hex must give the same QuantInfo back whenever the row says it parses. For the unexpounded
// style the payload is one style byte plus one byte per entry: the 7 entries at NL = 2 give 8
// bytes.
TEST(Quant, QcdPayloadBytes) {
    struct Case {
        std::uint8_t depth, levels;
        const char* payload;
        bool parses;  // K_max above 31 is written by the computation but refused on reading
    };
    const std::vector<Case> cases{
        {8, 2, "20 48 50 50 50 48 48 48", true},
        {8, 5, "20 48 50 50 50 50 50 50 50 50 50 50 50 50 48 48 48", true},
        {8, 6, "20 48 50 50 58 50 50 50 50 50 50 50 50 50 50 50 50 48 48 48", true},
        {1, 0, "20 08", true},
        {31, 0, "20 F8", true},
        {37, 0, "E0 F8", false},
    };
    for (const Case& c : cases) {
        const auto quant = make_quantization(c.levels, c.depth);
        ASSERT_TRUE(quant.has_value());
        EXPECT_EQ(write_qcd(*quant), hex(c.payload)) << c.payload;
        const auto back = parse_qcd(hex(c.payload), 0);
        ASSERT_EQ(back.has_value(), c.parses) << c.payload;
        if (c.parses) {
            EXPECT_EQ(*back, *quant);
        }
    }
    // Expounded entries travel as big-endian words and keep their mantissa.
    const QuantInfo expounded{{9u << 11 | 0x7FF, 10u << 11, 0x0001}, 2, kQcdStyleExpounded};
    // The expounded payload is one style byte then two bytes per entry, 1 + 3 * 2 = 7 bytes. The
    // low eleven bits, 0x7FF in the first entry, must survive the round trip unchanged.
    EXPECT_EQ(write_qcd(expounded), hex("42 4F FF 50 00 00 01"));
    EXPECT_EQ(parse_qcd(hex("42 4F FF 50 00 00 01"), 0), expounded);
}

// The refused rows show which check wins when several apply. "21" alone reports the style, not a
// missing list. "22" alone reports no step sizes rather than odd length. In "40 48 48 F8 48" only
// the third entry is too large, so every entry is checked, not just the first. The offset 77
// passed in must come back in each error.
TEST(Quant, ParseQcdChecks) {
    struct Case {
        const char* payload;
        const char* message;
    };
    const std::vector<Case> refused{
        {"", "empty QCD payload"},
        {"21", "unsupported quantization style (derived)"},
        {"21 48", "unsupported quantization style (derived)"},
        {"23 48", "unsupported quantization style (derived)"},
        {"3F 48", "unsupported quantization style (derived)"},
        {"22 00", "odd-length expounded QCD payload"},
        {"20", "QCD with no subband step sizes"},
        {"22", "QCD with no subband step sizes"},
        {"40 F8", "QCD K_max exceeds the 31-bit magnitude datapath"},
        {"40 48 48 F8 48", "QCD K_max exceeds the 31-bit magnitude datapath"},
        {"42 F8 00", "QCD K_max exceeds the 31-bit magnitude datapath"},
        {"E0 D0", "QCD K_max exceeds the 31-bit magnitude datapath"},  // G = 7, e = 26
    };
    for (const Case& c : refused) {
        const auto quant = parse_qcd(hex(c.payload), 77);
        ASSERT_FALSE(quant.has_value()) << c.payload;
        EXPECT_EQ(quant.error(), CodecError::malformed(77, c.message)) << c.payload;
    }
    struct Accepted {
        const char* payload;
        std::uint8_t kmax;
    };
    // Rows at or below the 31-bit limit. "E0 00" and "E0 08" both land on K_max 7 because, with G
    // = 7, an exponent of 0 keeps K_max at G, as SubbandAddressing also checks.
    const std::vector<Accepted> accepted{
        {"20 F8", 31}, {"22 F8 00", 31}, {"E0 C8", 31}, {"E0 00", 7},
        {"E0 08", 7},  {"E0 30", 12},    {"20 4F", 9},
    };
    for (const Accepted& c : accepted) {
        const auto quant = parse_qcd(hex(c.payload), 0);
        ASSERT_TRUE(quant.has_value()) << c.payload;
        EXPECT_EQ(kmax_of(*quant, 0, kBandLl), c.kmax) << c.payload;
    }
}

// The entry index is 0 for r = 0 and 3 * (r - 1) + band otherwise. So r = 1, band 3 reads entry 3
// (12). r = 2, band 1 would read entry 4, past the list, and gets 12 as well. max_kmax with NL = 0
// looks only at the LL entry (9); with NL = 1 it covers all four entries (12).
TEST(Quant, SubbandAddressing) {
    // A short list lends its last entry to every later subband.
    const QuantInfo short_list{{9, 10, 11, 12}, 1, kQcdStyleNone};
    struct Case {
        std::uint8_t r, band, kmax;
    };
    const std::vector<Case> cases{{0, 0, 9}, {1, 1, 10}, {1, 2, 11}, {1, 3, 12}, {2, 1, 12}, {7, 3, 12}};
    for (const Case& c : cases) {
        EXPECT_EQ(kmax_of(short_list, c.r, c.band), c.kmax) << int(c.r) << "/" << int(c.band);
    }
    EXPECT_EQ(max_kmax(short_list, 0), 9);
    EXPECT_EQ(max_kmax(short_list, 1), 12);

    // With B = 12 and NL = 3, resolution 1 is level 3 and resolution 3 is level 1. G = 1 makes
    // each K_max equal its exponent, 14 and 13.
    const auto full = make_quantization(3, 12);
    ASSERT_TRUE(full.has_value());
    // Level d = NL + 1 - r: resolution 1 holds the coarsest high-pass bands.
    EXPECT_EQ(kmax_of(*full, 1, kBandHh), 12 + 3 - 1);
    EXPECT_EQ(kmax_of(*full, 3, kBandHh), 12 + 2 - 1);

    // Exponent 0 leaves K_max at the guard bits, with either style.
    EXPECT_EQ(kmax_of(QuantInfo{{0}, 3, kQcdStyleNone}, 0, 0), 3);
    // Under the expounded style only the bits above the low eleven hold the exponent. So 0x07FF is
    // exponent 0, and K_max stays at G = 3.
    EXPECT_EQ(kmax_of(QuantInfo{{0x07FF}, 3, kQcdStyleExpounded}, 0, 0), 3);
    // An empty list also falls back to the guard bits, here 2, for any resolution and band.
    EXPECT_EQ(kmax_of(QuantInfo{{}, 2, kQcdStyleNone}, 4, 1), 2);
}

// Pins the MAGB mapping. K_max of 8 or less gives 0; from 9 to 27 the code is K_max - 8 (9 to 1,
// 20 to 12, 27 to 19); it stays at 20 from 28 through 31 and is 22 for K_max 37. An empty list
// gives 0.
TEST(Quant, MagbCodes) {
    const std::vector<std::pair<std::uint16_t, std::uint8_t>> cases{
        {1, 0}, {8, 0}, {9, 1}, {20, 12}, {27, 19}, {28, 20}, {30, 20}, {31, 20},
    };
    for (const auto& [kmax, code] : cases) {
        // With G = 1 the exponent is the K_max; the largest entry decides.
        EXPECT_EQ(magb_code(QuantInfo{{1, kmax, 2}, 1, kQcdStyleNone}), code) << kmax;
    }
    EXPECT_EQ(magb_code(QuantInfo{{31}, 7, kQcdStyleNone}), 22);  // K_max 37
    EXPECT_EQ(magb_code(QuantInfo{{}, 1, kQcdStyleNone}), 0);
}

}  // namespace
}  // namespace quarvel

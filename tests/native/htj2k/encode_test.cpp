/*
 * Checks ht_encode_block and ht_encode_coefficients against exact single-sample segments, against
 * their argument checks and the order of those checks, and against each other. Blocks that differ
 * only in bits below the coded plane, in row padding, or in sign-magnitude versus two's-complement
 * form must give equal segments. Tests that compare two encodings run them under each runnable ISA
 * level through ScopedIsaCap. The last two tests check the CxtVLC encode tables for known entries
 * and for an entry at every reachable index.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "htj2k/block/encode.hpp"
#include "htj2k/block/encode_tables.hpp"
#include "isa_levels.hpp"

namespace quarvel {
namespace {

using Words = std::vector<std::uint32_t>;

// Each 1x1 case pins the whole cleanup segment. A zero word codes the same bytes at missing_msbs 0
// and 29, since no plane holds a set bit. For word 2 at missing_msbs 29, p = 30 - 29 = 1, so the
// magnitude is 2 >> 1 = 1 and the sample is significant and positive.
TEST(HtEncodeBlock, CodesSingleSampleBlocks) {
    struct Case {
        std::uint32_t word;
        std::uint32_t missing_msbs;
        Bytes expected;
    };
    const Case cases[] = {
        {0, 0, {0x80, 0x03, 0x00}},
        {0, 29, {0x80, 0x03, 0x00}},
        {2, 29, {0xFE, 0x00, 0x63, 0x00}},
    };
    for (const Case& c : cases) {
        const Words block = {c.word};
        auto segment = ht_encode_block(block, 1, 1, 1, c.missing_msbs);
        ASSERT_TRUE(segment.has_value()) << segment.error().display();
        EXPECT_EQ(*segment, c.expected) << c.word << " " << c.missing_msbs;
    }
}

TEST(HtEncodeBlock, RejectsBadArguments) {
    constexpr std::size_t huge = std::numeric_limits<std::size_t>::max();
    // The messages must match the encoder's text exactly, because errors are compared whole with
    // CodecError::invalid_argument.
    const std::string dims = "code-block dimensions must be 1..=1024 with area <= 4096";
    const std::string buffer = "sample buffer too small for code-block geometry";
    const std::string msbs = "missing_msbs must be < 30 for the 32-bit datapath";
    struct Case {
        std::size_t width, height, stride, len;
        std::uint32_t missing_msbs;
        std::string message;  // empty: accepted
    };
    // Cases with two faults show the check order: dimensions, then buffer, then missing_msbs. The
    // buffer needs stride >= width and len >= stride * (height - 1) + width. For 4x4 at stride 6
    // that is 6 * 3 + 4 = 22, so 21 is rejected. At 4x4 with stride 3, len 16 would cover 3 * 3 +
    // 4 = 13, yet it is still rejected because the stride is narrower than a row.
    const Case cases[] = {
        {0, 1, 1, 1, 0, dims},
        {1, 0, 1, 1, 0, dims},
        {1025, 1, 1025, 1025, 0, dims},
        {1, 1025, 1, 1025, 0, dims},
        {1024, 5, 1024, 5120, 0, dims},
        {0, 1, 0, 0, 30, dims},  // dimensions are checked first
        {1024, 4, 1024, 4096, 0, ""},
        {4, 1024, 4, 4096, 0, ""},
        {4, 4, 3, 16, 0, buffer},
        {4, 4, 4, 15, 0, buffer},
        {4, 4, 6, 22, 0, ""},
        {4, 4, 6, 21, 0, buffer},
        {2, 3, huge / 2 + 1, 64, 0, buffer},  // stride * (height - 1) wraps
        {4, 1, huge, 4, 0, ""},              // stride unused for one row
        {4, 4, 3, 16, 30, buffer},           // buffer before missing_msbs
        {4, 4, 4, 16, 30, msbs},
        {4, 4, 4, 16, 29, ""},
    };
    for (const Case& c : cases) {
        // The sign bit is set and the magnitude is nonzero, so accepted cases at a high
        // missing_msbs code a significant sample rather than an empty block.
        const Words samples(c.len, 0x80000005u);
        auto segment = ht_encode_block(samples, c.width, c.height, c.stride, c.missing_msbs);
        const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height) +
                                  " stride " + std::to_string(c.stride) + " len " +
                                  std::to_string(c.len) + " mm " + std::to_string(c.missing_msbs);
        if (c.message.empty()) {
            // gtest builds the streamed message only when the expectation fails, so error() is
            // read only when there is no value.
            EXPECT_TRUE(segment.has_value()) << where << ": " << segment.error().display();
        } else {
            ASSERT_FALSE(segment.has_value()) << where;
            EXPECT_EQ(segment.error(), CodecError::invalid_argument(c.message)) << where;
        }
    }
}

// Only the sign bit and the bits in magnitude_mask survive, and a fixed seed makes each block
// repeatable.
Words random_block(std::size_t count, std::uint32_t magnitude_mask, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Words words(count);
    for (auto& w : words) w = (rng() & (magnitude_mask | 0x80000000u));
    return words;
}

// Bits below the coded bit-plane, and signs of zero magnitudes, carry nothing.
TEST(HtEncodeBlock, IgnoresBitsBelowTheCodedPlane) {
    for (std::uint32_t missing_msbs : {0u, 12u, 29u}) {
        // Here p = 30 - missing_msbs, and this mask covers bits 0..p-1. At 29 it is just bit 0; at
        // 0 it is bits 0..29. The noise therefore has zero coded magnitudes and random signs.
        const std::uint32_t below_p = (1u << (30 - missing_msbs)) - 1;
        const Words noise = random_block(13 * 9, below_p, missing_msbs);
        const Words zeros(13 * 9, 0);
        for (const IsaLevel level : runnable_isa_levels()) {
            const ScopedIsaCap cap(level);
            auto coded_noise = ht_encode_block(noise, 13, 9, 13, missing_msbs);
            auto coded_zeros = ht_encode_block(zeros, 13, 9, 13, missing_msbs);
            ASSERT_TRUE(coded_noise && coded_zeros);
            EXPECT_EQ(*coded_noise, *coded_zeros) << missing_msbs << " " << isa_level_name(level);
        }
    }
}

// A block read with a row pitch codes exactly like the same block packed.
TEST(HtEncodeBlock, StrideSkipsPadding) {
    const std::size_t width = 11, height = 7, stride = 16;
    // The length 16 * 6 + 11 = 107 is the least the buffer check accepts, so the last row ends
    // exactly at the buffer's end.
    const Words padded = random_block(stride * (height - 1) + width, 0x3FF, 5);
    Words packed;
    for (std::size_t y = 0; y < height; ++y) {
        packed.insert(packed.end(), padded.begin() + y * stride, padded.begin() + y * stride + width);
    }
    for (const IsaLevel level : runnable_isa_levels()) {
        const ScopedIsaCap cap(level);
        auto a = ht_encode_block(padded, width, height, stride, 20);
        auto b = ht_encode_block(packed, width, height, width, 20);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b) << isa_level_name(level);
    }
}

// Coefficients read in place code as their sign-magnitude words do.
TEST(HtEncodeCoefficients, CodeLikeTheirWords) {
    struct Case {
        std::size_t width, height, stride;
        std::uint32_t missing_msbs;
    };
    const Case cases[] = {{64, 64, 64, 9},  {17, 5, 40, 0},   {1, 1, 1, 29},       {1024, 4, 1030, 15},
                          {33, 64, 33, 29}, {1, 1023, 3, 29}, {1023, 1, 1023, 29}};
    std::mt19937 rng(12);
    for (const Case& c : cases) {
        // This is the shortest buffer the geometry allows, matching the buffer rule tested above.
        const std::size_t count = c.stride * (c.height - 1) + c.width;
        // Magnitudes over the whole depth, most of them small, a few zero rows.
        const std::uint32_t largest = (std::uint32_t{1} << (c.missing_msbs + 1)) - 1;
        std::vector<std::int32_t> coefficients(count);
        Words words(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Rows with y % 5 == 3 are all zero. Elsewhere a third of the samples take a full
            // masked random magnitude, and the rest take 0..8.
            const std::uint32_t mu = (i / c.stride) % 5 == 3 ? 0 : (rng() % 3 == 0 ? rng() : rng() % 9) & largest;
            const bool negative = (rng() & 1) != 0;
            coefficients[i] = negative ? -static_cast<std::int32_t>(mu) : static_cast<std::int32_t>(mu);
            words[i] = (negative ? 0x80000000u : 0u) | mu << (30 - c.missing_msbs);
        }
        for (const IsaLevel level : runnable_isa_levels()) {
            const ScopedIsaCap cap(level);
            const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + " " + isa_level_name(level);
            auto expected = ht_encode_block(words, c.width, c.height, c.stride, c.missing_msbs);
            auto coded = ht_encode_coefficients(coefficients, c.width, c.height, c.stride, c.missing_msbs);
            ASSERT_TRUE(expected && coded) << name;
            EXPECT_EQ(*coded, *expected) << name;
        }
    }
    // The argument checks are those of ht_encode_block.
    const std::vector<std::int32_t> six(6);
    // Six coefficients cannot hold a 4x2 block, which needs 8. A 3x2 block fits exactly, so only
    // its missing_msbs of 30 fails.
    EXPECT_EQ(ht_encode_coefficients(six, 4, 2, 4, 0).error(),
              CodecError::invalid_argument("sample buffer too small for code-block geometry"));
    EXPECT_EQ(ht_encode_coefficients(six, 3, 2, 3, 30).error(),
              CodecError::invalid_argument("missing_msbs must be < 30 for the 32-bit datapath"));
}

TEST(CxtVlcEncodeTables, HoldTheKnownEntries) {
    const auto& initial = cxtvlc_encode_table_initial();
    const auto& noninitial = cxtvlc_encode_table_noninitial();
    struct Case {
        bool initial;
        std::uint16_t index, entry;
    };
    // Index 0 (context 0, rho 0) holds 0 in both tables.
    const Case cases[] = {
        {true, 0x010, 0x0640}, {true, 0x011, 0x3F71}, {true, 0x0FF, 0x1B79},
        {true, 0x100, 0x0020}, {true, 0x7FF, 0x065F}, {true, 0x000, 0},
        {false, 0x100, 0x0010}, {false, 0x7FF, 0x6B7F}, {false, 0x000, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((c.initial ? initial : noninitial)[c.index], c.entry)
            << (c.initial ? "initial " : "non-initial ") << c.index;
    }
}

// Every pattern the encoder can meet has a codeword, and the codeword only
// implies top bits of significant samples.
TEST(CxtVlcEncodeTables, CoverEveryReachableIndex) {
    for (const auto* table : {&cxtvlc_encode_table_initial(), &cxtvlc_encode_table_noninitial()}) {
        for (unsigned index = 0; index < 2048; ++index) {
            // An index packs the context in bits 8..10, rho in bits 4..7 and the emb pattern in
            // bits 0..3, giving 8 * 256 = 2048 entries.
            const unsigned context = index >> 8, rho = (index >> 4) & 0xF, emb = index & 0xF;
            const std::uint16_t entry = (*table)[index];
            // An index is reachable when emb is a subset of rho and the index is not context 0
            // with rho 0. Its entry's low nibble (e_k) may mark only significant samples.
            const bool reachable = (emb & ~rho) == 0 && (context != 0 || rho != 0);
            EXPECT_EQ(entry != 0, reachable) << index;
            EXPECT_EQ((entry & 0xF) & ~rho, 0u) << index;
        }
    }
}

}  // namespace
}  // namespace quarvel

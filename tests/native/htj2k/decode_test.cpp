#include "htj2k/block/decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "htj2k/block/cxtvlc_codes.hpp"
#include "htj2k/block/decode_tables.hpp"

namespace quarvel {
namespace {

using Bytes8 = std::vector<std::uint8_t>;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kSentinel = 0xDEADBEEFu;

HtBlockLengths lengths(std::uint64_t lcup, std::uint64_t lref, std::uint32_t passes) {
    return {lcup, lref, passes};
}

// Decodes into a packed width x height block.
Result<Words> decode(const Bytes8& data, std::uint64_t width, std::uint64_t height, std::uint32_t missing_msbs,
                     const HtBlockLengths& segment_lengths, bool causal = false) {
    Words out(width * height, kSentinel);
    auto result = ht_decode_block(data.data(), data.size(), out.data(), out.size(), width, height, width,
                                  missing_msbs, segment_lengths, causal);
    if (!result) return fail(result.error());
    return out;
}

// ---------------------------------------------------------------------------
// Tables

TEST(HtDecodeTables, CxtVlcSampleEntries) {
    const auto& t = ht_decode_tables();
    struct Case {
        bool initial;
        unsigned index;
        std::uint16_t entry;
    };
    const Case cases[] = {
        {true, 0x006, 0x0014},  {true, 0x03F, 0x111F},  {true, 0x000, 0x0023},  {true, 0x01F, 0x313F},
        {true, 0x380, 0xF1FC},  {false, 0x000, 0x0013}, {false, 0x005, 0x888D}, {false, 0x080, 0x0001},
    };
    for (const Case& c : cases) {
        const auto& table = c.initial ? t.cxtvlc_initial : t.cxtvlc_noninitial;
        EXPECT_EQ(table[c.index], c.entry) << (c.initial ? "initial " : "non-initial ") << c.index;
    }
}

template <std::size_t N>
void expect_every_index_is_its_codeword(const std::array<std::uint16_t, 1024>& table,
                                        const std::array<CxtVlcCode, N>& codes, const char* name) {
    for (unsigned index = 0; index < 1024; ++index) {
        const unsigned entry = table[index];
        const unsigned length = entry & 7;
        ASSERT_GE(length, 1u) << name << " " << index;
        const unsigned context = index >> 7;
        const unsigned bits = index & ((1u << length) - 1);
        int matches = 0;
        for (const CxtVlcCode& code : codes) {
            if (code.context == context && code.length == length && code.codeword == bits) {
                ++matches;
                EXPECT_EQ(entry, code.length | (code.u_off << 3u) | (code.rho << 4u) | (code.e_1 << 8u) |
                                     (code.e_k << 12u))
                    << name << " " << index;
            }
        }
        EXPECT_EQ(matches, 1) << name << " " << index;
    }
}

TEST(HtDecodeTables, EveryCxtVlcIndexHoldsTheCodewordItStartsWith) {
    expect_every_index_is_its_codeword(ht_decode_tables().cxtvlc_initial, cxtvlc_initial_codes, "initial");
    expect_every_index_is_its_codeword(ht_decode_tables().cxtvlc_noninitial, cxtvlc_noninitial_codes,
                                       "non-initial");
}

TEST(HtDecodeTables, UvlcEntries) {
    struct Case {
        const char* name;
        bool initial;
        unsigned mode, bits;  // bits: first VLC bit in bit 0
        unsigned prefix_length, suffix_length, first_suffix, u1, u2;
    };
    const Case cases[] = {
        {"no u_off", true, 0, 0x2A, 0, 0, 0, 0, 0},
        {"first only, 1", true, 1, 0b1, 1, 0, 0, 1, 0},
        {"first only, 000", false, 1, 0b000, 3, 5, 5, 5, 0},
        {"second only, 01", true, 2, 0b10, 2, 0, 0, 0, 2},
        {"both, 001 then bit 1", true, 3, 0b1100, 4, 1, 1, 3, 2},
        {"both, 000 then bit 0", true, 3, 0b0000, 4, 5, 5, 5, 1},
        {"both, 01 then 001", true, 3, 0b10010, 5, 1, 0, 2, 3},
        {"both plus 2, 1 and 1", true, 4, 0b11, 2, 0, 0, 3, 3},
        {"both plus 2, 000 and 000", true, 4, 0, 6, 10, 5, 7, 7},
        {"non-initial, 001 then 01", false, 3, 0b10100, 5, 1, 1, 3, 2},
        {"non-initial, 000 then 1", false, 3, 0b1000, 4, 5, 5, 5, 1},
    };
    for (const Case& c : cases) {
        const unsigned index = (c.mode << 6) | c.bits;
        const unsigned e = c.initial ? ht_decode_tables().uvlc_initial[index]
                                     : ht_decode_tables().uvlc_noninitial[index];
        EXPECT_EQ(e & 7, c.prefix_length) << c.name;
        EXPECT_EQ((e >> 3) & 15, c.suffix_length) << c.name;
        EXPECT_EQ((e >> 7) & 7, c.first_suffix) << c.name;
        EXPECT_EQ((e >> 10) & 7, c.u1) << c.name;
        EXPECT_EQ((e >> 13) & 7, c.u2) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Hand-made code-blocks

TEST(HtDecodeBlock, DecodesHandMadeBlocks) {
    struct Case {
        const char* name;
        Bytes8 data;
        std::uint64_t width, height;
        std::uint32_t missing_msbs;
        HtBlockLengths lengths;
        bool causal;
        Words expected;  // row-major
    };
    const Bytes8 two_by_two = {0xFE, 0x00, 0x63, 0x00, 0x09, 0x01};
    const Bytes8 column4 = {0xFE, 0x40, 0x63, 0x00, 0x13};
    const Bytes8 column5 = {0xC0, 0x03, 0x00, 0x03};
    const std::uint32_t neg = 0x80000000u;
    const Case cases[] = {
        {"1x1 zero", {0x80, 0x03, 0x00}, 1, 1, 0, lengths(3, 0, 1), false, {0}},
        {"1x1 mu 1 at bit 1", {0xFE, 0x00, 0x63, 0x00}, 1, 1, 29, lengths(4, 0, 1), false, {3}},
        // Scup 2; the quad's only significant sample lies in the missing row 1.
        {"Scup 2, odd height", {0x80, 0x02, 0x00}, 1, 1, 29, lengths(3, 0, 1), false, {0}},
        // U-VLC u = 2 with e_1: mu 4 at p = 28, negative.
        {"u_off with implied top bit", {0x27, 0x73, 0x00}, 1, 1, 2, lengths(3, 0, 1), false, {neg | 0x48000000u}},
        {"all zero 3x3", {0xF0, 0x03, 0x00}, 3, 3, 10, lengths(3, 0, 1), false, Words(9, 0)},
        // Cleanup 6 at (0,0); SigProp makes (0,1) significant, negative; MagRef
        // refines (0,0) with bit 1.
        {"2x2 three passes", two_by_two, 2, 2, 28, lengths(4, 2, 3), false, {7, 0, neg | 3, 0}},
        {"2x2 two passes", two_by_two, 2, 2, 28, lengths(4, 2, 2), false, {6, 0, neg | 3, 0}},
        {"2x2 no refinement bytes", two_by_two, 2, 2, 28, lengths(4, 0, 3), false, {6, 0, 0, 0}},
        {"2x2 five passes, no refinement bytes", two_by_two, 2, 2, 28, lengths(4, 0, 5), false, {6, 0, 0, 0}},
        {"2x2 p = 1 skips refinement", two_by_two, 2, 2, 29, lengths(4, 2, 3), false, {3, 0, 0, 0}},
        // Significance passes down the column within a group: rows 1 and 2
        // become significant, row 3 is coded insignificant.
        {"column propagation", column4, 1, 4, 28, lengths(4, 1, 2), false, {6, 3, neg | 3, 0}},
        {"column propagation, MagRef", column4, 1, 4, 28, lengths(4, 1, 3), false, {7, 3, neg | 3, 0}},
        // Row 4 is significant after the cleanup: row 3 sees it below the
        // stripe unless the context is vertically causal.
        {"stripe below", column5, 1, 5, 28, lengths(3, 1, 2), false, {0, 0, 0, neg | 3, neg | 6}},
        {"stripe below, causal", column5, 1, 5, 28, lengths(3, 1, 2), true, {0, 0, 0, 0, neg | 6}},
    };
    for (const Case& c : cases) {
        const auto words = decode(c.data, c.width, c.height, c.missing_msbs, c.lengths, c.causal);
        ASSERT_TRUE(words.has_value()) << c.name << ": " << words.error().display();
        EXPECT_EQ(*words, c.expected) << c.name;
    }
}

TEST(HtDecodeBlock, LeavesWordsOutsideTheBlockAlone) {
    // 3 x 3 all-zero block in a 5-wide buffer with a spare fourth row.
    const Bytes8 data = {0xF0, 0x03, 0x00};
    Words out(5 * 4, kSentinel);
    ASSERT_TRUE(ht_decode_block(data.data(), data.size(), out.data(), out.size(), 3, 3, 5, 10, lengths(3, 0, 1),
                                false));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool inside = i / 5 < 3 && i % 5 < 3;
        EXPECT_EQ(out[i], inside ? 0u : kSentinel) << i;
    }
}

TEST(HtDecodeBlock, RejectsBadArgumentsInOrder) {
    struct Case {
        const char* name;
        Bytes8 data;
        std::uint64_t width, height, stride;
        std::size_t out_len;
        std::uint32_t missing_msbs;
        HtBlockLengths lengths;
        CodecError expected;
    };
    const Bytes8 ok = {0xFE, 0x00, 0x63, 0x00, 0x09, 0x01};
    const auto invalid = CodecError::invalid_argument;
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    const CodecError dims = invalid("code-block dimensions must be 1..=1024");
    const CodecError area = invalid("code-block area must be <= 4096 samples (T.800 §B.7)");
    const CodecError small = invalid("output buffer too small for code-block geometry");
    const CodecError passes = CodecError::malformed(0, "more than 3 coding passes");
    const CodecError msbs = CodecError::malformed(0, "missing MSBs >= 30: not decodable in 32 bits");
    const CodecError pass_lengths = CodecError::malformed(0, "invalid code-block pass lengths");
    const Case cases[] = {
        {"width 0", ok, 0, 2, 2, 4, 0, lengths(4, 0, 1), dims},
        {"height 1025", ok, 2, 1025, 2, 4096, 0, lengths(4, 0, 1), dims},
        {"area", ok, 128, 64, 128, 128 * 64, 0, lengths(4, 0, 1), area},
        {"stride below width", ok, 2, 2, 1, 100, 0, lengths(4, 0, 1), small},
        {"buffer one short", ok, 2, 3, 3, 7, 0, lengths(4, 0, 1), small},
        {"stride overflows", ok, 2, 3, huge / 2 + 1, 100, 0, lengths(4, 0, 1), small},
        {"buffer before passes", ok, 2, 2, 2, 3, 30, lengths(4, 2, 4), small},
        {"4 passes", ok, 2, 2, 2, 4, 0, lengths(4, 2, 4), passes},
        {"passes before missing MSBs", ok, 2, 2, 2, 4, 30, lengths(4, 2, 4), passes},
        {"missing MSBs 30", ok, 2, 2, 2, 4, 30, lengths(4, 0, 1), msbs},
        {"missing MSBs before lengths", ok, 2, 2, 2, 4, 31, lengths(1, 0, 1), msbs},
        {"Lcup 1", ok, 2, 2, 2, 4, 0, lengths(1, 0, 1), pass_lengths},
        {"Lcup beyond data", ok, 2, 2, 2, 4, 0, lengths(7, 0, 1), pass_lengths},
        {"Lcup + Lref beyond data", ok, 2, 2, 2, 4, 0, lengths(4, 3, 2), pass_lengths},
        {"Lref wraps", ok, 2, 2, 2, 4, 0, lengths(4, huge, 2), pass_lengths},
        {"last byte 0xFF", {0x00, 0xFF, 0x23, 0xFF}, 1, 1, 1, 1, 0, lengths(4, 0, 1),
         CodecError::malformed(2, "invalid Scup interface word")},
        {"Scup 1", {0x80, 0x01, 0x00}, 1, 1, 1, 1, 0, lengths(3, 0, 1),
         CodecError::malformed(1, "invalid Scup interface word")},
        {"Scup above Lcup", {0x77, 0x80, 0x04, 0x00}, 1, 1, 1, 1, 0, lengths(3, 0, 1),
         CodecError::malformed(1, "invalid Scup interface word")},
        // U-VLC gives U_q = 3, above missing_msbs + 2 = 2.
        {"U_q bound", {0x27, 0x73, 0x00}, 1, 1, 1, 1, 0, lengths(3, 0, 1),
         CodecError::malformed(0, "U_q exceeds the magnitude bound")},
    };
    for (const Case& c : cases) {
        Words out(c.out_len + 1, kSentinel);
        const auto result = ht_decode_block(c.data.data(), c.data.size(), out.data(), c.out_len, c.width,
                                            c.height, c.stride, c.missing_msbs, c.lengths, false);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name << ": " << result.error().display();
    }
}

TEST(HtDecodeBlock, RandomBytesStayInsideTheBuffers) {
    // Exactly sized buffers let the sanitizer build catch any stray access;
    // the sentinel shows every block word is written and no other.
    std::mt19937 rng(20261215);
    auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
    };
    int decoded = 0;
    for (int iteration = 0; iteration < 400; ++iteration) {
        const std::uint32_t width = pick(0, 3) == 0 ? pick(1, 1024) : pick(1, 64);
        const std::uint32_t height = pick(1, std::min<std::uint32_t>(1024, 4096 / width));
        const std::uint32_t stride = width + pick(0, 2);
        const std::size_t len = pick(2, 600);
        Bytes8 data(len);
        for (auto& byte : data) byte = static_cast<std::uint8_t>(pick(0, 3) == 0 ? 0xFF : pick(0, 255));
        const std::uint64_t lcup = pick(2, static_cast<std::uint32_t>(len));
        const std::uint64_t lref = pick(0, static_cast<std::uint32_t>(len - lcup));
        // Mostly a plausible Scup, so that the passes themselves run.
        const std::uint32_t scup = pick(2, static_cast<std::uint32_t>(std::min<std::uint64_t>(lcup, 4079)));
        data[lcup - 1] = static_cast<std::uint8_t>(scup >> 4);
        data[lcup - 2] = static_cast<std::uint8_t>((data[lcup - 2] & 0xF0) | (scup & 0xF));
        const std::uint32_t missing_msbs = pick(0, 29);
        const HtBlockLengths segment_lengths{lcup, lref, pick(0, 3)};

        Words out(width + std::size_t{stride} * (height - 1), kSentinel);
        const auto result = ht_decode_block(data.data(), data.size(), out.data(), out.size(), width, height,
                                            stride, missing_msbs, segment_lengths, pick(0, 1) == 1);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const bool inside = i % stride < width;
            if (!inside) {
                ASSERT_EQ(out[i], kSentinel) << "iteration " << iteration << " word " << i;
            } else if (result) {
                ASSERT_NE(out[i], kSentinel) << "iteration " << iteration << " word " << i;
            }
        }
        if (result) ++decoded;
    }
    EXPECT_GT(decoded, 50);  // the passes really ran
}

}  // namespace
}  // namespace quarvel

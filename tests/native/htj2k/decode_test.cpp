/*
 * Tests the HT code-block decoder. Its CxtVLC, one-column and U-VLC lookup tables are checked
 * against the code lists and hand-derived entries, and hand-made blocks and bad arguments pin
 * exact words and error order. Output of the cleanup encoder, refinement bytes checked against a
 * bit-by-bit model, and code-blocks from an external encoder must all decode exactly, and random
 * bytes must stay inside the buffers. Block tests run once per instruction-set level through
 * IsaLevelTest. Decoded words are sign-magnitude: sign in bit 31, magnitude from bit p = 30 -
 * missing_msbs upward, and a half bit at p - 1 for nonzero samples.
 */
#include "htj2k/block/decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "htj2k/block/cxtvlc_codes.hpp"
#include "htj2k/block/decode_tables.hpp"
#include "htj2k/block/encode.hpp"
#include "isa_levels.hpp"

namespace quarvel {
namespace {

using Bytes8 = std::vector<std::uint8_t>;
using Words = std::vector<std::uint32_t>;

// Prefill for output buffers, so a word still holding it after decoding was not written by the
// decoder.
constexpr std::uint32_t kSentinel = 0xDEADBEEFu;

// Fields go in the order Lcup (cleanup bytes), Lref (refinement bytes), then pass count, as
// HtBlockLengths is aggregate-initialised here.
HtBlockLengths lengths(std::uint64_t lcup, std::uint64_t lref, std::uint32_t passes) {
    return {lcup, lref, passes};
}

// Decodes into a packed width x height block.
Result<Words> decode(const Bytes8& data, std::uint64_t width, std::uint64_t height,
                     std::uint32_t missing_msbs, const HtBlockLengths& segment_lengths, bool causal = false) {
    // Stride equals width here, so the buffer has no padding; QV_TRY returns the decoder's error
    // in place of the words.
    Words out(width * height, kSentinel);
    QV_TRY(ht_decode_block(data, out, width, height, width, missing_msbs, segment_lengths, causal));
    return out;
}

// ---------------------------------------------------------------------------
// Tables

TEST(HtDecodeTables, CxtVlcSampleEntries) {
    // Spot checks that compare only the upper 16 bits of each listed entry; the lower half is
    // covered by the next test.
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
        EXPECT_EQ(table[c.index] >> 16, c.entry) << (c.initial ? "initial " : "non-initial ") << c.index;
    }
}

// For each of the 1024 indices, the top three bits are the quad context and the low seven the next
// stream bits. The entry's upper half must equal the unique code whose context and length match
// and whose codeword equals the low `length` bits. It is packed as length in bits 0-2, u_off in
// bit 3, rho in 4-7, e_1 in 8-11 and e_k in 12-15.
template <std::size_t N>
void expect_every_index_is_its_codeword(const std::array<std::uint32_t, 1024>& table,
                                        const std::array<CxtVlcCode, N>& codes, bool initial, const char* name) {
    for (unsigned index = 0; index < 1024; ++index) {
        const unsigned entry = table[index] >> 16;
        // The low half: the length again, u_off at bit 8 and the next quad's
        // context field (in the first line pair its whole context, later
        // bit 1, the left neighbour's share, from this rho) shifted by 9.
        const unsigned rho = (entry >> 4) & 0xF;
        // Worked case: rho = 0b1010 gives initial 1 | 4 = 5 (bit 0 from rho bit 0 or 1, rho bits 2
        // and 3 moved to bits 1 and 2) and non-initial 1 << 1 = 2 (set when rho bit 2 or 3 is
        // set).
        const unsigned next_context = initial ? (((rho | (rho >> 1)) & 1) | ((rho >> 1) & 6))
                                              : (((rho >> 2) | (rho >> 3)) & 1) << 1;
        EXPECT_EQ(table[index] & 0xFFFF, (entry & 7) | (((entry >> 3) & 1) << 8) | (next_context << 9))
            << name << " " << index;
        const unsigned length = entry & 7;
        // A zero length would mean an unfilled entry and an empty mask below, so the check of this
        // table ends there.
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
        // Exactly one match: zero means no code fits the index, two would make the list ambiguous
        // for that prefix.
        EXPECT_EQ(matches, 1) << name << " " << index;
    }
}

TEST(HtDecodeTables, EveryCxtVlcIndexHoldsTheCodewordItStartsWith) {
    expect_every_index_is_its_codeword(ht_decode_tables().cxtvlc_initial, kCxtVlcInitialCodes, true, "initial");
    expect_every_index_is_its_codeword(ht_decode_tables().cxtvlc_noninitial, kCxtVlcNoninitialCodes, false,
                                       "non-initial");
}

// Every one-column entry against the code lists: the codeword its 10 bits
// start with in its row's context, then a lone quad's U-VLC prefix (1, 01,
// 001 + 1 suffix bit, 000 + 5) when the codeword has u_off.
TEST(HtDecodeTables, EveryOneColumnEntryHoldsItsCodewordAndPrefix) {
    // Rows 0-3 are the non-initial contexts 0, 1, 4 and 5, with row bit 0 going to context bit 0
    // and row bit 1 to context bit 2, so context bit 1 stays clear. Row 4 is the initial-line
    // context 0. Each row has 1024 entries, one per 10-bit stream window.
    for (unsigned row = 0; row < 5; ++row) {
        const bool initial = row == 4;
        const unsigned context = initial ? 0 : (row & 1) | ((row & 2) << 1);
        for (unsigned bits = 0; bits < 1024; ++bits) {
            const CxtVlcCode* found = nullptr;
            const auto search = [&](const auto& codes) {
                for (const CxtVlcCode& code : codes) {
                    // `found` keeps the last code whose codeword matches the window's low bits in
                    // this context; the assertion below requires at least one.
                    if (code.context == context && code.codeword == (bits & ((1u << code.length) - 1))) found = &code;
                }
            };
            initial ? search(kCxtVlcInitialCodes) : search(kCxtVlcNoninitialCodes);
            ASSERT_NE(found, nullptr) << row << " " << bits;
            const CxtVlcCode& code = *found;
            unsigned prefix_length = 0, suffix_length = 0, u = 0;
            // Without u_off no U-VLC bits follow, so prefix, suffix and u stay zero.
            if (code.u_off != 0) {
                const unsigned prefix = bits >> code.length;
                // Bits read first sit lowest: window bits 0b100 after the codeword read as 0, 0,
                // 1, giving prefix length 3, suffix length 1 and u = 3, while 0b000 gives 3, 5 and
                // 5. The suffix value itself is not added to u.
                prefix_length = (prefix & 1) ? 1 : (prefix & 2) ? 2 : 3;
                suffix_length = (prefix & 7) == 4 ? 1 : (prefix & 7) == 0 ? 5 : 0;
                u = (prefix & 1) ? 1 : (prefix & 2) ? 2 : (prefix & 4) ? 3 : 5;
            }
            unsigned states = 0;
            for (unsigned n = 0; n < 2; ++n) {
                const unsigned bit = 1u << n;
                // Two bits per sample for rho bits 0 and 1: 0 insignificant, 1 significant without
                // its e_k bit, 2 with e_k but not e_1, 3 with both.
                const unsigned state = (code.rho & bit) == 0 ? 0 : (code.e_k & bit) == 0 ? 1 : (code.e_1 & bit) == 0 ? 2 : 3;
                states |= state << (2 * n);
            }
            // rho bit 1 lands in bit 0 and rho bit 3 in bit 1.
            const unsigned below = ((code.rho >> 1) & 1) | ((code.rho >> 2) & 2);
            // Layout: total bits (codeword, prefix, suffix) in bits 0-7, rho from bit 8, the two
            // below bits from 12, u from 16, the sample states from 19, codeword plus prefix
            // length from 24, and bit 31 set when rho has two or more significant samples.
            const std::uint32_t expected =
                (code.length + prefix_length + suffix_length) | (unsigned{code.rho} << 8) | (below << 12) | (u << 16) |
                (states << 19) | ((code.length + prefix_length) << 24) |
                (std::popcount(unsigned{code.rho}) >= 2 ? 0x80000000u : 0u);
            EXPECT_EQ(ht_decode_tables().column_codes[row * 1024 + bits], expected) << "row " << row << ", bits " << bits;
        }
    }
}

// Each index is the mode shifted by 6 over six stream bits. As the cases show, mode 2 gives u_off
// to the first quad only, 1 to the second only, 3 to both, and 4 to both with 2 added to each u.
// Entries pack total bits, prefix bits, and first and second suffix lengths in bytes 0-3, with u1
// and u2 in the two upper 16-bit fields.
TEST(HtDecodeTables, UvlcEntries) {
    struct Case {
        const char* name;
        bool initial;
        unsigned mode, bits;  // bits: first VLC bit in bit 0
        unsigned prefix_length, suffix_length, first_suffix, u1, u2;
    };
    // Trace of "both, 01 then 001": bits 0b10010 read 0, 1 as the first prefix (u1 = 2), then 0,
    // 0, 1 as the second (u2 = 3, one suffix bit), for 5 prefix bits. In the initial table a first
    // prefix of 001 or 000 leaves the second u as one bit (u2 = 1 + bit), while the non-initial
    // table reads a full second prefix.
    const Case cases[] = {
        {"no u_off", true, 0, 0x2A, 0, 0, 0, 0, 0},
        {"first only, 1", true, 2, 0b1, 1, 0, 0, 1, 0},
        {"first only, 000", false, 2, 0b000, 3, 5, 5, 5, 0},
        {"second only, 01", true, 1, 0b10, 2, 0, 0, 0, 2},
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
        const std::uint64_t e = c.initial ? ht_decode_tables().uvlc_initial[index]
                                          : ht_decode_tables().uvlc_noninitial[index];
        EXPECT_EQ(e & 0xFF, c.prefix_length + c.suffix_length) << c.name;
        EXPECT_EQ((e >> 8) & 0xFF, c.prefix_length) << c.name;
        EXPECT_EQ((e >> 16) & 0xFF, c.first_suffix) << c.name;
        EXPECT_EQ((e >> 24) & 0xFF, c.suffix_length - c.first_suffix) << c.name;
        EXPECT_EQ((e >> 32) & 0xFFFF, c.u1) << c.name;
        EXPECT_EQ(e >> 48, c.u2) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Block decoding, run once per instruction-set level of the decoder.

class HtDecodeBlock : public IsaLevelTest {};
QUARVEL_INSTANTIATE_ISA_LEVELS(HtDecodeBlock);

// Hand-made code-blocks

TEST_P(HtDecodeBlock, DecodesHandMadeBlocks) {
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
    // Expected words follow from p = 30 - missing_msbs. For "1x1 mu 1 at bit 1", p = 1, so 1 << 1
    // plus half bit 1 << 0 gives 3. For the u_off case, p = 28 and 4 << 28 | 1 << 27 = 0x48000000.
    // With p = 2, a cleanup magnitude 1 is 6, a SigProp sample is 3, and MagRef bit 1 turns 6 into
    // 7. With Lref 0, even five passes leave the cleanup result.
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
        // Each case goes through the packed-buffer helper, so only the block's own words are
        // compared.
        const auto words = decode(c.data, c.width, c.height, c.missing_msbs, c.lengths, c.causal);
        ASSERT_TRUE(words.has_value()) << c.name << ": " << words.error().display();
        EXPECT_EQ(*words, c.expected) << c.name;
    }
}

TEST_P(HtDecodeBlock, LeavesWordsOutsideTheBlockAlone) {
    // 3 x 3 all-zero block in a 5-wide buffer with a spare fourth row.
    const Bytes8 data = {0xF0, 0x03, 0x00};
    // Stride 5 leaves two spare columns per row, and the fourth row lies beyond the 3 x 3 block.
    Words out(5 * 4, kSentinel);
    ASSERT_TRUE(ht_decode_block(data, out, 3, 3, 5, 10, lengths(3, 0, 1), false));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool inside = i / 5 < 3 && i % 5 < 3;
        EXPECT_EQ(out[i], inside ? 0u : kSentinel) << i;
    }
}

// Checks run in a fixed order: dimensions, area, buffer size (including 64-bit overflow of the
// stride arithmetic), pass count, missing MSBs, segment lengths, then the stream itself. Each "X
// before Y" case breaks both and expects the earlier error.
TEST_P(HtDecodeBlock, RejectsBadArgumentsInOrder) {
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
    // The buffer must hold width + stride * (height - 1) words: for 2 x 3 with stride 3 that is 2
    // + 3 * 2 = 8, so 7 fails. Both huge / 2 + 1 times 2 rows and huge - 1 plus width 2 wrap. Four
    // passes are rejected here with Lref 2, while five passes with Lref 0 decode in the hand-made
    // cases.
    const Case cases[] = {
        {"width 0", ok, 0, 2, 2, 4, 0, lengths(4, 0, 1), dims},
        {"height 1025", ok, 2, 1025, 2, 4096, 0, lengths(4, 0, 1), dims},
        {"area", ok, 128, 64, 128, 128 * 64, 0, lengths(4, 0, 1), area},
        {"stride below width", ok, 2, 2, 1, 100, 0, lengths(4, 0, 1), small},
        {"buffer one short", ok, 2, 3, 3, 7, 0, lengths(4, 0, 1), small},
        {"stride overflows", ok, 2, 3, huge / 2 + 1, 100, 0, lengths(4, 0, 1), small},
        {"stride plus width overflows", ok, 2, 2, huge - 1, 100, 0, lengths(4, 0, 1), small},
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
        // Only the first out_len words are handed over, so each case sets the exact buffer size
        // the decoder sees.
        Words out(c.out_len + 1, kSentinel);
        const auto result = ht_decode_block(c.data, std::span(out).first(c.out_len), c.width, c.height, c.stride, c.missing_msbs, c.lengths, false);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name << ": " << result.error().display();
    }
}

// ---------------------------------------------------------------------------
// Round trip through the cleanup encoder

TEST_P(HtDecodeBlock, RoundTripsEncodedBlocks) {
    struct Shape {
        std::uint32_t width, height;
    };
    // Shapes include 1-wide and 1-high blocks, odd sizes that leave partial quads and stripes, and
    // both 1024 x 4 and 4 x 1024 at exactly 4096 samples.
    const Shape shapes[] = {{1, 1},  {2, 1},   {1, 2},    {3, 3},   {5, 7},    {17, 33},   {64, 64},
                            {63, 65}, {1024, 4}, {4, 1024}, {1, 1024}, {1024, 1}, {13, 301}};
    // Rare: long MEL runs of insignificant quads, broken by lone samples,
    // which decoding skips a run at a time.
    enum Profile { Sparse, Dense, LogUniform, Rare };
    std::mt19937 rng(4242);
    int case_index = 0;
    for (const Shape& shape : shapes) {
        for (const Profile profile : {Sparse, Dense, LogUniform, Rare}) {
            // Steps of 7 modulo 30 walk missing_msbs over all of 0..29 across the 52 cases, so p
            // ranges over 1..30.
            const std::uint32_t missing_msbs = static_cast<std::uint32_t>(case_index++ * 7 % 30);
            const unsigned p = 30 - missing_msbs;
            // Largest magnitude whose bits from p still fit below the sign bit: p = 30 gives 1, p
            // = 1 gives 2^30 - 1.
            const std::uint64_t mu_max = (std::uint64_t{1} << (31 - p)) - 1;
            const std::uint32_t stride = shape.width + rng() % 3;
            // The buffer ends at the last sample of the last row, so padding words sit only
            // between rows; they stay 0 in samples and kSentinel in both expected and decoded.
            const std::size_t count = shape.width + std::size_t{stride} * (shape.height - 1);
            Words samples(count, 0);
            Words expected(count, kSentinel);
            for (std::uint32_t y = 0; y < shape.height; ++y) {
                for (std::uint32_t x = 0; x < shape.width; ++x) {
                    std::uint64_t mu = 0;
                    const double unit = std::uniform_real_distribution<double>(0, 1)(rng);
                    if (profile == Sparse) {
                        // Sparse makes one sample in 8 nonzero, with magnitude 1 plus an
                        // exponential draw of mean 3. Dense makes every sample nonzero with scale
                        // mu_max / 16. The last branch is log-uniform from 1 to 2^(32 - p), and
                        // all are clamped below.
                        mu = rng() % 8 == 0 ? 1 + static_cast<std::uint64_t>(-3 * std::log(unit + 1e-12)) : 0;
                    } else if (profile == Rare) {
                        mu = rng() % 300 == 0 ? 1 + rng() % 5 : 0;
                    } else if (profile == Dense) {
                        mu = 1 + static_cast<std::uint64_t>(-double(mu_max) / 16 * std::log(unit + 1e-12));
                    } else {
                        mu = static_cast<std::uint64_t>(std::exp2(unit * double(32 - p)));
                    }
                    mu = std::min(mu, mu_max);
                    const std::uint32_t sign = (rng() & 1) << 31;
                    // The decoder cannot restore these, so nonzero samples come back with only the
                    // half bit 1 << (p - 1) beneath the magnitude, and zero samples as 0.
                    const std::uint32_t below_p = rng() & ((1u << p) - 1);  // dropped by the encoder
                    const std::size_t at = y * std::size_t{stride} + x;
                    samples[at] = sign | static_cast<std::uint32_t>(mu << p) | below_p;
                    expected[at] = mu == 0 ? 0 : sign | static_cast<std::uint32_t>(mu << p) | (1u << (p - 1));
                }
            }
            const std::string name = std::to_string(shape.width) + "x" + std::to_string(shape.height) +
                                     " profile " + std::to_string(profile) + " missing_msbs " +
                                     std::to_string(missing_msbs);
            // Cleanup-only round trip: the whole encoded segment is Lcup, with no refinement bytes
            // and one pass.
            const auto segment = ht_encode_block(samples, shape.width, shape.height, stride, missing_msbs);
            ASSERT_TRUE(segment.has_value()) << name << ": " << segment.error().display();
            Words decoded(count, kSentinel);
            const auto result = ht_decode_block(*segment, decoded, shape.width, shape.height, stride, missing_msbs,
                                                lengths(segment->size(), 0, 1), false);
            ASSERT_TRUE(result.has_value()) << name << ": " << result.error().display();
            ASSERT_EQ(decoded, expected) << name;
        }
    }
}

// ---------------------------------------------------------------------------
// Refinement passes against a plain sample-by-sample model: every sample of a
// stripe column is visited in scan order and becomes a SigProp candidate when
// any neighbour is significant at that moment (visited samples with their new
// state, the rest with their cleanup state, nothing below the stripe when the
// context is vertically causal).

class ModelForwardBits {
public:
    // Reads bytes from the start, least significant bit first; a byte following 0xFF gives only
    // its low 7 bits, and past the end it reads zeros.
    explicit ModelForwardBits(const Bytes8& bytes) : bytes_(bytes) {}
    unsigned bit() {
        if (left_ == 0) {
            // current_ still holds the previous byte here; it starts at 0, so the first byte gives
            // all 8 bits.
            const bool after_ff = current_ == 0xFF;
            current_ = next_ < bytes_.size() ? bytes_[next_] : 0;
            ++next_;
            left_ = after_ff ? 7 : 8;
            shifted_ = current_;
        }
        --left_;
        const unsigned value = shifted_ & 1;
        shifted_ >>= 1;
        return value;
    }

private:
    const Bytes8& bytes_;
    std::size_t next_ = 0;
    unsigned current_ = 0, shifted_ = 0, left_ = 0;
};

// Reads bytes from the end towards the start, least significant bit first. A byte whose low 7 bits
// are all ones gives only those 7 bits when the byte read before it exceeded 0x8F, which is taken
// as true for the first byte read. Past the start it reads zeros.
class ModelBackwardBits {
public:
    explicit ModelBackwardBits(const Bytes8& bytes) : bytes_(bytes), next_(bytes.size()) {}
    unsigned bit() {
        if (left_ == 0) {
            const unsigned byte = next_ > 0 ? bytes_[--next_] : 0;
            left_ = after_big_ && (byte & 0x7F) == 0x7F ? 7 : 8;
            after_big_ = byte > 0x8F;
            shifted_ = byte;
        }
        --left_;
        const unsigned value = shifted_ & 1;
        shifted_ >>= 1;
        return value;
    }

private:
    const Bytes8& bytes_;
    std::size_t next_;
    unsigned shifted_ = 0, left_ = 0;
    bool after_big_ = true;
};

// SigProp scans stripes of four rows in groups of four columns, each column top to bottom. A
// sample not significant after cleanup becomes a candidate when a neighbour in `now` is
// significant, so samples made significant earlier in the pass count at once. The group's
// significance bits come first, then one sign bit per new sample. Each new sample gets magnitude 1
// at bit p - 1, with the half bit at p - 2.
Words model_refinement(Words words, std::size_t width, std::size_t height, unsigned p, const Bytes8& refinement,
                       unsigned passes, bool causal) {
    const auto at = [&](std::size_t x, std::size_t y) { return y * width + x; };
    std::vector<bool> cleanup(words.size()), now(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) cleanup[i] = now[i] = words[i] != 0;
    ModelForwardBits sigprop(refinement);
    for (std::size_t y0 = 0; y0 < height; y0 += 4) {
        for (std::size_t x0 = 0; x0 < width; x0 += 4) {
            std::vector<std::size_t> found;
            for (std::size_t x = x0; x < std::min(x0 + 4, width); ++x) {
                for (std::size_t y = y0; y < std::min(y0 + 4, height); ++y) {
                    if (cleanup[at(x, y)]) continue;
                    bool near = false;
                    for (int dy = -1; dy <= 1; ++dy) {
                        for (int dx = -1; dx <= 1; ++dx) {
                            const auto nx = static_cast<std::ptrdiff_t>(x) + dx;
                            const auto ny = static_cast<std::ptrdiff_t>(y) + dy;
                            if (nx < 0 || ny < 0 || nx >= std::ptrdiff_t(width) || ny >= std::ptrdiff_t(height)) continue;
                            // Vertically causal contexts ignore every neighbour in rows y0 + 4 and
                            // beyond.
                            if (causal && std::size_t(ny) >= y0 + 4) continue;
                            near = near || now[at(std::size_t(nx), std::size_t(ny))];
                        }
                    }
                    if (near && sigprop.bit()) {
                        now[at(x, y)] = true;
                        found.push_back(at(x, y));
                    }
                }
            }
            for (const std::size_t i : found) words[i] = (sigprop.bit() << 31) | (3u << (p - 2));
        }
    }
    // MagRef runs only with a third pass and reads the same bytes from the back.
    if (passes < 3) return words;
    ModelBackwardBits magref(refinement);
    for (std::size_t y0 = 0; y0 < height; y0 += 4) {
        for (std::size_t x = 0; x < width; ++x) {
            for (std::size_t y = y0; y < std::min(y0 + 4, height); ++y) {
                // Only cleanup-significant samples are refined; those found by SigProp above are
                // not.
                if (!cleanup[at(x, y)]) continue;
                // The cleanup word has its half bit at p - 1. Bit 1 keeps it and sets the new half
                // bit at p - 2, while bit 0 clears it, so with p = 2 a word of 6 becomes 7 or 5.
                words[at(x, y)] ^= (1u << (p - 2)) | (magref.bit() ? 0 : 1u << (p - 1));
            }
        }
    }
    return words;
}

TEST_P(HtDecodeBlock, RefinementPassesMatchSampleModel) {
    struct Shape {
        std::uint32_t width, height;
    };
    const Shape shapes[] = {{1, 1}, {1, 5},  {2, 2},  {3, 7},    {4, 4},    {5, 9},
                            {8, 8}, {13, 17}, {33, 3}, {64, 64}, {1024, 4}, {4, 1024}};
    std::mt19937 rng(99);
    int checked_changes = 0;
    for (const Shape& shape : shapes) {
        for (int round = 0; round < 6; ++round) {
            const bool causal = round % 2 == 1;
            // At most 28 keeps p at least 2, so the shifts by p - 2 in the model stay defined.
            const std::uint32_t missing_msbs = rng() % 29;  // p >= 2
            const unsigned p = 30 - missing_msbs;
            // Sparse, so that each neighbour on its own decides candidates.
            const double density = 0.01 + 0.2 * std::uniform_real_distribution<double>(0, 1)(rng);
            Words samples(std::size_t{shape.width} * shape.height);
            for (auto& word : samples) {
                if (std::uniform_real_distribution<double>(0, 1)(rng) < density) {
                    // Magnitudes 1 to 3 at bit p with a random sign.
                    word = ((rng() & 1) << 31) | ((1u + rng() % 3) << p);
                }
            }
            const auto cleanup = ht_encode_block(samples, shape.width, shape.height, shape.width, missing_msbs);
            ASSERT_TRUE(cleanup.has_value()) << cleanup.error().display();
            // Mostly enough bits for every candidate of the block.
            Bytes8 refinement(1 + rng() % (samples.size() / 3 + 8));
            for (auto& byte : refinement) {
                const unsigned pick = rng() % 8;
                byte = pick == 0 ? 0xFF : pick == 1 ? 0x7F : static_cast<std::uint8_t>(rng());
            }
            Bytes8 data(cleanup->begin(), cleanup->end());
            data.insert(data.end(), refinement.begin(), refinement.end());
            // The cleanup-only decode of the same bytes is the model's starting point, since both
            // refinement passes start from the cleanup result.
            const auto base = decode(data, shape.width, shape.height, missing_msbs, lengths(cleanup->size(), 0, 1));
            ASSERT_TRUE(base.has_value());
            for (const unsigned passes : {2u, 3u}) {
                const std::string name = std::to_string(shape.width) + "x" + std::to_string(shape.height) +
                                         (causal ? " causal" : "") + " passes " + std::to_string(passes);
                const auto refined = decode(data, shape.width, shape.height, missing_msbs,
                                            lengths(cleanup->size(), refinement.size(), passes), causal);
                ASSERT_TRUE(refined.has_value()) << name << ": " << refined.error().display();
                const Words expected =
                    model_refinement(*base, shape.width, shape.height, p, refinement, passes, causal);
                ASSERT_EQ(*refined, expected) << name;
                // Counts comparisons where refinement changed any word, out of 12 shapes times 6
                // rounds times 2 pass counts, which is 144.
                checked_changes += *refined != *base;
            }
        }
    }
    EXPECT_GT(checked_changes, 100);  // the passes changed words in most cases
}

// ---------------------------------------------------------------------------
// Oracle: code-blocks written by OpenJPH's ojph_compress. An image of at most
// 64 x 64 with no wavelet levels is one code-block in one packet, so the
// cleanup segment can be cut out of the codestream with a minimal parse.

struct OracleBlock {
    Bytes8 segment;
    std::uint32_t missing_msbs = 0;
};

// Reads packet-header bits most significant first; after a 0xFF byte the next byte gives only its
// low 7 bits, and past the end it reads zeros.
class PacketHeaderBits {
public:
    PacketHeaderBits(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    unsigned bit() {
        if (left_ == 0) {
            // The previous byte decides stuffing, so the first byte always gives 8 bits.
            const bool after_ff = pos_ > 0 && data_[pos_ - 1] == 0xFF;
            byte_ = pos_ < size_ ? data_[pos_] : 0;
            ++pos_;
            left_ = after_ff ? 7 : 8;
        }
        return (byte_ >> --left_) & 1;
    }
    // Reads `count` bits into an unsigned value, first bit highest.
    unsigned bits(unsigned count) {
        unsigned value = 0;
        while (count-- > 0) value = (value << 1) | bit();
        return value;
    }
    // Header length in bytes, with the stuffing byte after a final 0xFF.
    std::size_t length() const { return pos_ + (pos_ > 0 && data_[pos_ - 1] == 0xFF ? 1 : 0); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    unsigned byte_ = 0;
    unsigned left_ = 0;
};

// Big-endian 16-bit value at `at`; it does not check bounds, so callers test the size first.
unsigned be16(const Bytes8& b, std::size_t at) { return (unsigned{b[at]} << 8) | b[at + 1]; }

// Finds the single code-block's cleanup segment; empty on any surprise.
OracleBlock cut_code_block(const Bytes8& cs) {
    std::size_t pos = 2;  // after SOC
    while (pos + 4 <= cs.size() && be16(cs, pos) != 0xFF90) pos += 2 + be16(cs, pos + 2);
    if (pos + 4 > cs.size()) return {};
    pos += 2 + be16(cs, pos + 2);  // SOT segment
    if (pos + 2 > cs.size() || be16(cs, pos) != 0xFF93) return {};
    pos += 2;
    PacketHeaderBits header(cs.data() + pos, cs.size() - pos);
    if (header.bit() != 1 || header.bit() != 1) return {};  // non-empty, block included
    unsigned zero_planes = 0;
    while (header.bit() == 0) ++zero_planes;
    if (header.bit() != 0) return {};  // one coding pass
    unsigned lblock = 3;
    while (header.bit() == 1) ++lblock;
    const std::size_t length = header.bits(lblock);
    const std::size_t start = pos + header.length();
    if (start + length + 2 != cs.size() || be16(cs, start + length) != 0xFFD9) return {};
    return {Bytes8(cs.begin() + static_cast<std::ptrdiff_t>(start),
                   cs.begin() + static_cast<std::ptrdiff_t>(start + length)),
            zero_planes};
}

TEST_P(HtDecodeBlock, MatchesOpenJphCodeBlocks) {
    // Fails rather than skips when ojph_compress is not on the PATH.
    ASSERT_EQ(std::system("command -v ojph_compress > /dev/null 2>&1"), 0) << "ojph_compress is not installed";
    // The process id in the name keeps concurrent test processes from sharing files.
    const auto dir = std::filesystem::temp_directory_path() / ("ht_decode_oracle_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        std::uint32_t width, height, bit_depth;
        double scale;        // of the Laplacian-like noise
        unsigned spikes = 0;  // instead: a flat block with one sample in `spikes` off it
    };
    // Each case gives width, height, bit depth and noise scale; the cases with a fifth value draw
    // a flat image with sparse spikes instead.
    const Case cases[] = {{64, 64, 8, 6},       {17, 9, 8, 40},          {1, 1, 8, 3},
                          {64, 1, 16, 900},     {3, 64, 16, 20000},      {64, 64, 16, 3000},
                          {33, 47, 8, 0.7},     {64, 64, 8, 1, 400},     {64, 64, 16, 1, 150},
                          {1, 63, 16, 3000},    {1, 64, 8, 1, 9}};
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                                 std::to_string(c.bit_depth) + (c.spikes != 0 ? "-spikes" : "");
        const std::int64_t top = (std::int64_t{1} << c.bit_depth) - 1;
        std::vector<std::int64_t> image(std::size_t{c.width} * c.height);
        std::exponential_distribution<double> laplace(1.0 / c.scale);
        for (std::uint32_t y = 0; y < c.height; ++y) {
            for (std::uint32_t x = 0; x < c.width; ++x) {
                // Mid-range plus a gentle gradient of up to top / 8 across 64 samples, with noise
                // of either sign drawn from the exponential distribution.
                double base = double(top) / 2 + double(top) / 8 * (double(x) / 64 - double(y) / 64);
                double noise = (rng() & 1) ? laplace(rng) : -laplace(rng);
                if (c.spikes != 0) {
                    base = double((top + 1) / 2);
                    // Spikes sit top / 3 above or below the flat value (top + 1) / 2, one sample
                    // in `spikes` on average.
                    noise = rng() % c.spikes == 0 ? double(top) / 3 * ((rng() & 1) ? 1 : -1) : 0;
                }
                image[y * c.width + x] = std::clamp<std::int64_t>(std::llround(base + noise), 0, top);
            }
        }
        const auto pgm = dir / (name + ".pgm");
        const auto j2c = dir / (name + ".j2c");
        {
            std::ofstream file(pgm, std::ios::binary);
            // Binary PGM with maxval top; samples above 8 bits are written as two bytes, high byte
            // first.
            file << "P5\n" << c.width << " " << c.height << "\n" << top << "\n";
            for (const std::int64_t v : image) {
                if (c.bit_depth > 8) file.put(static_cast<char>(v >> 8));
                file.put(static_cast<char>(v & 0xFF));
            }
        }
        const std::string command = "ojph_compress -i " + pgm.string() + " -o " + j2c.string() +
                                    " -num_decomps 0 -reversible true > /dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << name;
        std::ifstream file(j2c, std::ios::binary);
        const Bytes8 codestream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const OracleBlock block = cut_code_block(codestream);
        ASSERT_FALSE(block.segment.empty()) << name << ": unexpected codestream layout";

        const auto words = decode(block.segment, c.width, c.height, block.missing_msbs,
                                  lengths(block.segment.size(), 0, 1));
        ASSERT_TRUE(words.has_value()) << name << ": " << words.error().display();
        const unsigned p = 30 - block.missing_msbs;
        for (std::size_t i = 0; i < image.size(); ++i) {
            // Shifting by p drops the half bit at p - 1 and leaves the integer magnitude; for 8
            // bits a sample of 200 must decode to 200 - 128 = 72.
            const std::int64_t magnitude = ((*words)[i] & 0x7FFFFFFFu) >> p;
            const std::int64_t value = ((*words)[i] >> 31) ? -magnitude : magnitude;
            ASSERT_EQ(value, image[i] - (top + 1) / 2) << name << " sample " << i;
        }
    }
    std::filesystem::remove_all(dir);
}

// A random segment with mostly a plausible Scup, so that the passes run, and
// the block geometry it is decoded into; the caller draws the pass count.
struct HostileBlock {
    Bytes8 data;
    std::uint32_t width, height, stride;
    std::uint64_t lcup, lref;
    std::uint32_t missing_msbs;
};

template <class Pick>
HostileBlock hostile_block(Pick& pick) {
    // Width is drawn from 1..1024 a quarter of the time, otherwise from 1..64. Height is capped at
    // both 1024 and 4096 / width, so the area check passes. Lref fits in the bytes after Lcup.
    HostileBlock b{};
    b.width = pick(0, 3) == 0 ? pick(1, 1024) : pick(1, 64);
    b.height = pick(1, std::min<std::uint32_t>(1024, 4096 / b.width));
    b.stride = b.width + pick(0, 2);
    const std::size_t len = pick(2, 600);
    b.data.resize(len);
    for (auto& byte : b.data) byte = static_cast<std::uint8_t>(pick(0, 3) == 0 ? 0xFF : pick(0, 255));
    b.lcup = pick(2, static_cast<std::uint32_t>(len));
    b.lref = pick(0, static_cast<std::uint32_t>(len - b.lcup));
    // Scup is drawn from 2 up to Lcup, capped at 4079. Its high 8 bits fill the cleanup segment's
    // last byte and its low 4 bits the low nibble of the byte before; 4079 >> 4 is 254.
    const std::uint32_t scup = pick(2, static_cast<std::uint32_t>(std::min<std::uint64_t>(b.lcup, 4079)));
    b.data[b.lcup - 1] = static_cast<std::uint8_t>(scup >> 4);
    b.data[b.lcup - 2] = static_cast<std::uint8_t>((b.data[b.lcup - 2] & 0xF0) | (scup & 0xF));
    b.missing_msbs = pick(0, 29);
    return b;
}

TEST_P(HtDecodeBlock, RandomBytesStayInsideTheBuffers) {
    // Exactly sized buffers let the sanitizer build catch any stray access;
    // the sentinel shows every block word is written and no other.
    std::mt19937 rng(20261215);
    auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
    };
    int decoded = 0;
    for (int iteration = 0; iteration < 400; ++iteration) {
        // The binding follows HostileBlock's field order; the pass count, 0..3, is drawn
        // separately.
        const auto [data, width, height, stride, lcup, lref, missing_msbs] = hostile_block(pick);
        const HtBlockLengths segment_lengths{lcup, lref, pick(0, 3)};

        const bool causal = pick(0, 1) == 1;
        // Exactly width + stride * (height - 1) words, so nothing follows the last sample.
        Words out(width + std::size_t{stride} * (height - 1), kSentinel);
        const auto result = ht_decode_block(data, out, width, height, stride, missing_msbs, segment_lengths, causal);
        // The baseline level, capped through ScopedIsaCap for this scope, must give the same
        // result or error and the same words, including those a failing decode left behind.
        if (GetParam() != IsaLevel::Baseline) {
            // Hostile input too must decode exactly as the baseline level does.
            const ScopedIsaCap baseline_only(IsaLevel::Baseline);
            Words baseline(out.size(), kSentinel);
            const auto expected = ht_decode_block(data, baseline, width, height, stride, missing_msbs,
                                                  segment_lengths, causal);
            ASSERT_EQ(result, expected) << "iteration " << iteration;
            ASSERT_EQ(out, baseline) << "iteration " << iteration;
        }
        for (std::size_t i = 0; i < out.size(); ++i) {
            // i % stride < width marks block columns. Padding columns must keep the sentinel
            // whether or not decoding succeeded, and on success every block word must have been
            // overwritten.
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

TEST_P(HtDecodeBlock, CoefficientOutputMatchesConvertedWords) {
    // Cleanup-only blocks take the direct path, refined ones the converted
    // one; either way the coefficients, the errors and the untouched words
    // outside the block must match the sign-magnitude decode.
    std::mt19937 rng(20261216);
    auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
    };
    int decoded = 0;
    for (int iteration = 0; iteration < 300; ++iteration) {
        const auto [data, width, height, stride, lcup, lref, missing_msbs] = hostile_block(pick);
        // The coefficient magnitude is the word's bits 0-30 shifted right by 31 - kmax, so kmax 31
        // keeps them all and kmax 0 gives 0.
        const unsigned kmax = pick(0, 31);
        // At least one pass here, unlike the test above.
        const HtBlockLengths segment_lengths{lcup, lref, pick(1, 3)};
        const bool causal = pick(0, 1) == 1;
        const std::size_t size = width + std::size_t{stride} * (height - 1);

        Words words(size, kSentinel);
        const auto expected = ht_decode_block(data, words, width, height, stride, missing_msbs, segment_lengths,
                                              causal);
        std::vector<std::int32_t> coefficients(size, static_cast<std::int32_t>(kSentinel));
        const auto result = ht_decode_block_coefficients(data, coefficients, width, height, stride, missing_msbs,
                                                         segment_lengths, causal, kmax);
        // Results and errors must match the sign-magnitude decode exactly; after a failure the
        // coefficient buffer is not compared.
        ASSERT_EQ(result, expected) << "iteration " << iteration;
        if (!result) continue;
        ++decoded;
        for (std::size_t i = 0; i < size; ++i) {
            std::int32_t want = static_cast<std::int32_t>(kSentinel);
            // Padding words must keep the sentinel's bit pattern, while block words become signed
            // magnitudes.
            if (i % stride < width) {
                const std::int32_t magnitude = static_cast<std::int32_t>((words[i] & 0x7FFFFFFFu) >> (31 - kmax));
                want = (words[i] >> 31) != 0 ? -magnitude : magnitude;
            }
            ASSERT_EQ(coefficients[i], want) << "iteration " << iteration << " word " << i;
        }
    }
    EXPECT_GT(decoded, 50);

    std::vector<std::int32_t> out(4);
    const Bytes8 data{0x00, 0x20};
    // kmax 32, one above the range drawn above, must be refused as an invalid argument.
    const auto refused = ht_decode_block_coefficients(data, out, 2, 2, 2, 0, lengths(2, 0, 1), false, 32);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArgument);
}

}  // namespace
}  // namespace quarvel

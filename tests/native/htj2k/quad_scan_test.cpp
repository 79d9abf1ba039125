// The encoder kernels of every instruction-set level against the baseline
// ones, word for word, over widths that exercise the eight-column steps and
// the tail, and magnitudes whose exponent sits right at a power of two (where
// a float conversion could round up).
#include "htj2k/block/quad_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "htj2k/block/encode.hpp"
#include "htj2k/block/encode_tables.hpp"
#include "isa_levels.hpp"

namespace quarvel {
namespace {

using Words = std::vector<std::uint32_t>;

class QuadScan : public IsaLevelTest {};
QUARVEL_INSTANTIATE_ISA_LEVELS(QuadScan);

// Sign bit, a magnitude drawn from zeros, small values and the 2^k +- 1
// edges up to the largest, and noise below bit p.
std::uint32_t edge_word(unsigned p, std::mt19937& rng) {
    const unsigned top = 31 - p;  // mu < 2^top
    std::uint32_t mu = 0;
    switch (rng() % 4) {
        case 0: break;
        case 1: mu = rng() % 5; break;
        case 2: {
            const unsigned k = rng() % top;
            mu = (std::uint32_t{1} << k) + (rng() % 3) - 1;
            break;
        }
        default: mu = (std::uint32_t{1} << top) - 1 - (rng() % 3); break;
    }
    mu &= (std::uint32_t{1} << top) - 1;
    return (rng() & 0x80000000u) | (mu << p) | (rng() & ((1u << p) - 1));
}

TEST_P(QuadScan, ScanMatchesTheBaseline) {
    std::mt19937 rng(31);
    for (std::size_t width : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 64u, 1023u, 1024u}) {
        for (unsigned p : {1u, 2u, 7u, 17u, 30u}) {
            SCOPED_TRACE("width " + std::to_string(width) + " p " + std::to_string(p));
            Words top(width), bottom(width);
            for (std::uint32_t& word : top) word = edge_word(p, rng);
            for (std::uint32_t& word : bottom) word = edge_word(p, rng);
            const std::size_t quads = (width + 1) / 2;
            // One spare entry past the end must stay untouched.
            // Two's complement coefficients too: the coded magnitudes and signs
            // of the words (below 2^30).
            const auto as_coefficients = [&](const Words& words) {
                Words coefficients;
                for (std::uint32_t word : words) {
                    const std::uint32_t mu = (word & 0x7FFFFFFFu) >> p;
                    coefficients.push_back((word >> 31) != 0 ? 0u - mu : mu);
                }
                return coefficients;
            };
            const Words top_coefficients = as_coefficients(top), bottom_coefficients = as_coefficients(bottom);
            for (bool twos_complement : {false, true}) {
                const Words& upper = twos_complement ? top_coefficients : top;
                const Words& lower = twos_complement ? bottom_coefficients : bottom;
                Words info_baseline(quads + 1, 0xA5A5A5A5u), values_baseline(4 * quads + 1, 0xA5A5A5A5u);
                Words info = info_baseline, values = values_baseline;
                const bool significant_baseline = scan_quads_baseline(
                    upper.data(), lower.data(), width, p, twos_complement, info_baseline.data(), values_baseline.data());
                const bool significant = ht_encode_kernels().scan(upper.data(), lower.data(), width, p,
                                                                  twos_complement, info.data(), values.data());
                bool any_rho = false;
                for (std::size_t q = 0; q < quads; ++q) any_rho |= (info_baseline[q] & 0xF) != 0;
                EXPECT_EQ(significant_baseline, any_rho) << twos_complement;
                EXPECT_EQ(significant, significant_baseline) << twos_complement;
                EXPECT_EQ(info, info_baseline) << twos_complement;
                EXPECT_EQ(values, values_baseline) << twos_complement;
                EXPECT_EQ(info_baseline.back(), 0xA5A5A5A5u);
                EXPECT_EQ(values_baseline.back(), 0xA5A5A5A5u);
            }
        }
    }
}

// Info words of random quads (the fields consistent, exponents up to 31),
// MagSgn values, and line memory with exponents up to 31.
TEST_P(QuadScan, PrepareMatchesTheBaseline) {
    std::mt19937 rng(5);
    const auto exponent = [&] { return rng() % 3 == 0 ? 0u : 1 + rng() % (rng() % 4 == 0 ? 31 : 9); };
    for (std::size_t quads : {1u, 7u, 8u, 9u, 16u, 31u, 512u}) {
        for (bool initial : {true, false}) {
            SCOPED_TRACE(std::to_string(quads) + (initial ? " initial" : " following"));
            Words info(quads + 1, 0);  // info[0] is the zero guard
            Words values(4 * quads);
            for (std::size_t q = 0; q < quads; ++q) {
                std::uint32_t e[4], rho = 0, e_max = 0, at_max = 0;
                for (unsigned n = 0; n < 4; ++n) {
                    e[n] = exponent();
                    rho |= (e[n] != 0 ? 1u : 0u) << n;
                    e_max = std::max(e_max, e[n]);
                    // A value of bit length e[n] (2(mu - 1) + sign with 2mu - 1 of that length).
                    values[4 * q + n] = e[n] == 0 ? 0 : (rng() & ((1u << (e[n] - 1)) - 1)) | (e[n] > 1 ? 1u << (e[n] - 1) : 0u);
                }
                for (unsigned n = 0; n < 4; ++n) at_max |= (e[n] == e_max ? 1u : 0u) << n;
                info[q + 1] = rho | at_max << 4 | e_max << 8 | e[1] << 16 | e[3] << 24;
            }
            Words above(quads + 1);
            for (std::uint32_t& entry : above) entry = exponent() | (rng() & 1) << 8;
            const CxtVlcEncodeTable& table =
                initial ? cxtvlc_encode_table_initial() : cxtvlc_encode_table_noninitial();
            // Both start from the same filling, so a write past the quads
            // shows as a difference from it.
            auto baseline = std::make_unique<PreparedPair>();
            std::memset(baseline.get(), 0xA5, sizeof(PreparedPair));
            auto prepared = std::make_unique<PreparedPair>(*baseline);
            const PreparedPair untouched = *baseline;
            Words below_baseline(quads + 2, 0xA5A5A5A5u);
            Words below = below_baseline;
            prepare_quads_baseline(info.data() + 1, values.data(), quads, above.data(), initial, table.data(),
                                   *baseline, below_baseline.data());
            ht_encode_kernels().prepare(info.data() + 1, values.data(), quads, above.data(), initial, table.data(),
                                        *prepared, below.data());
            EXPECT_EQ(std::memcmp(prepared.get(), baseline.get(), sizeof(PreparedPair)), 0);
            EXPECT_EQ(below, below_baseline);
            EXPECT_EQ(below_baseline.back(), 0xA5A5A5A5u);
            const std::size_t pairs = initial ? 0 : (quads + 1) / 2;
            const std::size_t flag_bytes = (quads + 7) / 8;
            if (quads < kMaxQuadsPerPair) {
                EXPECT_EQ(baseline->ctl[quads], untouched.ctl[quads]);
                EXPECT_EQ(baseline->magsgn[quads], untouched.magsgn[quads]);
                EXPECT_EQ(baseline->magsgn_count[quads], untouched.magsgn_count[quads]);
            }
            if (pairs < kMaxQuadsPerPair / 2) {
                EXPECT_EQ(baseline->vlc[pairs], untouched.vlc[pairs]);
            }
            if (flag_bytes < kMaxQuadsPerPair / 8) {
                EXPECT_EQ(baseline->mel_due[flag_bytes], untouched.mel_due[flag_bytes]);
                EXPECT_EQ(baseline->significant[flag_bytes], untouched.significant[flag_bytes]);
            }
        }
    }
}

// The facts of one known quad, spelled out.
TEST_P(QuadScan, DescribesAQuad) {
    // p = 2: top row words give mu 3 (negative) and 0; bottom row mu 1 and 4.
    const Words top = {0x80000000u | (3u << 2), 0x3u};
    const Words bottom = {1u << 2, 4u << 2};
    Words info(1), values(4);
    ht_encode_kernels().scan(top.data(), bottom.data(), 2, 2, false, info.data(), values.data());
    // Samples: 0 = mu 3 sign 1 (v 5, E 3), 1 = mu 1 (v 0, E 1), 2 = mu 0, 3 = mu 4 (v 6, E 3).
    EXPECT_EQ(values, (Words{5, 0, 0, 6}));
    const std::uint32_t rho = 0b1011, at_max = 0b1001, e_max = 3, e1 = 1, e3 = 3;
    EXPECT_EQ(info[0], rho | at_max << 4 | e_max << 8 | e1 << 16 | e3 << 24);
}

// The scan tells whether the pair has a significant sample: not for bits
// below p alone, yes for one in the last column of a step or of the row.
TEST_P(QuadScan, TellsWhetherAnySampleIsSignificant) {
    for (std::size_t width : {1u, 15u, 16u, 33u}) {
        Words top(width, 0x80000003u), bottom(width, 0x1u);  // below p = 2
        Words info((width + 1) / 2), values(4 * info.size());
        EXPECT_FALSE(ht_encode_kernels().scan(top.data(), bottom.data(), width, 2, false, info.data(), values.data()))
            << width;
        bottom[width - 1] = 4u << 2;
        EXPECT_TRUE(ht_encode_kernels().scan(top.data(), bottom.data(), width, 2, false, info.data(), values.data()))
            << width;
    }
}

}  // namespace
}  // namespace quarvel

// The encoder kernels of every instruction-set level against a model of
// what they compute, written sample by sample from the definitions in
// quad_scan.hpp, over widths that exercise the eight-column steps and the
// tail, and magnitudes whose exponent sits right at a power of two (where a
// float conversion could round up).
#include "htj2k/block/quad_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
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

// ---------------------------------------------------------------------------
// The model

struct ModelSample {
    std::uint32_t value = 0;  // the MagSgn value 2(mu - 1) + sign
    unsigned exponent = 0;    // 0 when insignificant
};

// The smallest E with mu <= 2^(E - 1), for mu >= 1.
unsigned model_exponent(std::uint64_t mu) {
    unsigned e = 1;
    while ((std::uint64_t{1} << (e - 1)) < mu) ++e;
    return e;
}

ModelSample model_sample(std::uint32_t entry, unsigned p, bool twos_complement) {
    std::uint64_t mu = 0;
    std::uint32_t sign = 0;
    if (twos_complement) {
        const std::int64_t coefficient = static_cast<std::int32_t>(entry);
        sign = coefficient < 0 ? 1 : 0;
        mu = static_cast<std::uint64_t>(coefficient < 0 ? -coefficient : coefficient);
    } else {
        sign = entry >> 31;
        mu = (entry & 0x7FFFFFFFu) >> p;
    }
    if (mu == 0) return {};
    return {static_cast<std::uint32_t>(2 * (mu - 1) + sign), model_exponent(mu)};
}

using ModelQuad = std::array<ModelSample, 4>;

// Samples 0, 1 in column 2q (top, bottom), 2, 3 in column 2q + 1.
std::vector<ModelQuad> model_quads(const Words& top, const Words& bottom, unsigned p, bool twos_complement) {
    const std::size_t width = top.size();
    std::vector<ModelQuad> quads((width + 1) / 2);
    for (std::size_t column = 0; column < width; ++column) {
        ModelQuad& quad = quads[column / 2];
        quad[2 * (column % 2)] = model_sample(top[column], p, twos_complement);
        quad[2 * (column % 2) + 1] = model_sample(bottom[column], p, twos_complement);
    }
    return quads;
}

unsigned rho_of(const ModelQuad& quad) {
    unsigned rho = 0;
    for (unsigned n = 0; n < 4; ++n) rho |= (quad[n].exponent != 0 ? 1u : 0u) << n;
    return rho;
}

unsigned e_max_of(const ModelQuad& quad) {
    unsigned e_max = 0;
    for (const ModelSample& sample : quad) e_max = std::max(e_max, sample.exponent);
    return e_max;
}

// The samples whose exponent is the quad's largest (all four when none is significant).
unsigned at_max_of(const ModelQuad& quad) {
    unsigned at_max = 0;
    for (unsigned n = 0; n < 4; ++n) at_max |= (quad[n].exponent == e_max_of(quad) ? 1u : 0u) << n;
    return at_max;
}

std::uint32_t model_info(const ModelQuad& quad) {
    return rho_of(quad) | at_max_of(quad) << 4 | e_max_of(quad) << 8 | quad[1].exponent << 16 |
           quad[3].exponent << 24;
}

struct ModelPair {
    Words ctl, below;
    std::vector<std::uint64_t> magsgn;
    std::vector<bool> magsgn_defined;  // per quad: U_q <= 16
};

// The second step for quads with these samples; `above` is the line memory
// of the pair above: exponent in bits 0..7, significance in bit 8.
ModelPair model_prepare(const std::vector<ModelQuad>& quads, const Words& above, bool initial,
                        const CxtVlcEncodeTable& table) {
    ModelPair out;
    const auto significant = [](const ModelQuad* quad, unsigned n) { return quad != nullptr && (*quad)[n].exponent != 0; };
    for (std::size_t q = 0; q < quads.size(); ++q) {
        const ModelQuad& quad = quads[q];
        const ModelQuad* left = q > 0 ? &quads[q - 1] : nullptr;
        const unsigned rho = rho_of(quad), e_max = e_max_of(quad);
        unsigned context = 0, kappa = 1;
        if (initial) {
            context = (significant(left, 0) || significant(left, 1) ? 1u : 0u) | (significant(left, 2) ? 2u : 0u) |
                      (significant(left, 3) ? 4u : 0u);
        } else {
            context = ((above[q] >> 8) & 1) | (significant(left, 2) || significant(left, 3) ? 2u : 0u) |
                      ((above[q + 1] >> 8) & 1) << 2;
            if (std::popcount(rho) >= 2) {
                const unsigned largest_above = std::max(above[q] & 0xFF, above[q + 1] & 0xFF);
                kappa = largest_above > 2 ? largest_above - 1 : 1;
            }
        }
        const unsigned u_max = std::max(e_max, kappa);
        const unsigned emb = e_max > kappa ? at_max_of(quad) & rho : 0;
        const std::uint32_t entry = table[context << 8 | rho << 4 | emb];
        const unsigned codeword = entry >> 8, length = (entry >> 4) & 0xF, e_k = entry & 0xF;
        out.ctl.push_back(codeword | (context == 0 ? 1u : 0u) << 7 | length << 8 | e_k << 12 | rho << 16 |
                          (u_max - kappa) << 20 | u_max << 25);
        for (unsigned h = 0; h < 2; ++h) {
            std::uint64_t bits = 0;
            unsigned count = 0;
            for (unsigned n = 2 * h; n < 2 * h + 2; ++n) {
                if (quad[n].exponent == 0) continue;
                const unsigned own = u_max - ((e_k >> n) & 1);  // the codeword implies a top bit in e_k
                bits |= (quad[n].value & ((std::uint64_t{1} << own) - 1)) << count;
                count += own;
            }
            out.magsgn.push_back(bits | std::uint64_t{count} << 32);
        }
        out.magsgn_defined.push_back(u_max <= 16);
    }
    // Bottom row columns 2q - 1 (sample 3 of quad q - 1) and 2q (sample 1 of quad q).
    for (std::size_t q = 0; q <= quads.size(); ++q) {
        const unsigned left_e = q > 0 ? quads[q - 1][3].exponent : 0;
        const unsigned here_e = q < quads.size() ? quads[q][1].exponent : 0;
        out.below.push_back(std::max(left_e, here_e) | (left_e != 0 || here_e != 0 ? 1u : 0u) << 8);
    }
    return out;
}

constexpr std::uint32_t kSpare = 0xA5A5A5A5u;

TEST_P(QuadScan, ScanMatchesTheModel) {
    std::mt19937 rng(31);
    for (std::size_t width : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 64u, 1023u, 1024u}) {
        for (unsigned p : {1u, 2u, 7u, 17u, 30u}) {
            SCOPED_TRACE("width " + std::to_string(width) + " p " + std::to_string(p));
            Words top(width), bottom(width);
            for (std::uint32_t& word : top) word = edge_word(p, rng);
            for (std::uint32_t& word : bottom) word = edge_word(p, rng);
            const std::size_t quads = (width + 1) / 2;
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
                Words expected_info, expected_values;
                for (const ModelQuad& quad : model_quads(upper, lower, p, twos_complement)) {
                    expected_info.push_back(model_info(quad));
                    for (const ModelSample& sample : quad) expected_values.push_back(sample.value);
                }
                // One spare entry past the end must stay untouched.
                expected_info.push_back(kSpare);
                expected_values.push_back(kSpare);
                Words info(quads + 1, kSpare), values(4 * quads + 1, kSpare);
                ht_encode_kernels().scan(upper.data(), lower.data(), width, p, twos_complement, info.data(),
                                         values.data());
                EXPECT_EQ(info, expected_info) << twos_complement;
                EXPECT_EQ(values, expected_values) << twos_complement;
            }
        }
    }
}

// Quads of random exponents up to 31 (with MagSgn values of those bit
// lengths) and line memory with exponents up to 31.
TEST_P(QuadScan, PrepareMatchesTheModel) {
    std::mt19937 rng(5);
    const auto exponent = [&] { return rng() % 3 == 0 ? 0u : 1 + rng() % (rng() % 4 == 0 ? 31 : 9); };
    int defined_words = 0;
    for (std::size_t quads : {1u, 7u, 8u, 9u, 16u, 31u, 512u}) {
        for (bool initial : {true, false}) {
            SCOPED_TRACE(std::to_string(quads) + (initial ? " initial" : " following"));
            std::vector<ModelQuad> model(quads);
            Words info(quads + 1, 0);  // info[0] is the zero guard
            Words values(4 * quads);
            for (std::size_t q = 0; q < quads; ++q) {
                for (unsigned n = 0; n < 4; ++n) {
                    const unsigned e = exponent();
                    // A value of bit length e (2(mu - 1) + sign with 2mu - 1 of that length).
                    const std::uint32_t value =
                        e == 0 ? 0 : (rng() & ((1u << (e - 1)) - 1)) | (e > 1 ? 1u << (e - 1) : 0u);
                    model[q][n] = {value, e};
                    values[4 * q + n] = value;
                }
                info[q + 1] = model_info(model[q]);
            }
            Words above(quads + 1);
            for (std::uint32_t& entry : above) entry = exponent() | (rng() & 1) << 8;
            const CxtVlcEncodeTable& table =
                initial ? cxtvlc_encode_table_initial() : cxtvlc_encode_table_noninitial();
            ModelPair expected = model_prepare(model, above, initial, table);
            expected.ctl.push_back(kSpare);
            expected.below.push_back(kSpare);

            Words ctl(quads + 1, kSpare), below(quads + 2, kSpare);
            std::vector<std::uint64_t> magsgn(2 * quads + 1, kSpare);
            ht_encode_kernels().prepare(info.data() + 1, values.data(), quads, above.data(), initial, table.data(),
                                        ctl.data(), magsgn.data(), below.data());
            EXPECT_EQ(ctl, expected.ctl);
            EXPECT_EQ(below, expected.below);
            // The MagSgn words are only read where U_q <= 16.
            for (std::size_t q = 0; q < quads; ++q) {
                if (!expected.magsgn_defined[q]) continue;
                ++defined_words;
                EXPECT_EQ(magsgn[2 * q], expected.magsgn[2 * q]) << "quad " << q;
                EXPECT_EQ(magsgn[2 * q + 1], expected.magsgn[2 * q + 1]) << "quad " << q;
            }
            EXPECT_EQ(magsgn.back(), kSpare);
        }
    }
    EXPECT_GT(defined_words, 500);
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

}  // namespace
}  // namespace quarvel

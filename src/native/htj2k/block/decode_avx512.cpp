// The block decoder built for AVX-512: the AVX2 MagSgn step
// (decode_quads_avx2.hpp) with sixteen full quads side by side, their bits
// taken from a 128-byte window of the unstuffed stream by lane permutes
// instead of one load per sample. Picked by ht_decode_kernels() only once
// the processor-feature query said yes; all of it has internal linkage.
#include <immintrin.h>

#include "htj2k/block/decode_passes.hpp"
#include "htj2k/block/decode_quads_avx2.hpp"

namespace quarvel {
namespace {

// Inclusive prefix sum over the sixteen lanes.
inline __m512i prefix_sum16(__m512i x) {
    const __m512i zero = _mm512_setzero_si512();
    x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 15));
    x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 14));
    x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 12));
    return _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 8));
}

inline __m512i splat512(const Splats& k, SplatName name) { return _mm512_load_si512(k.row(name)); }

inline std::uint32_t last_lane(__m512i v) {
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm512_extracti32x4_epi32(v, 3), 3));
}

// VectorQuads with groups of sixteen quads as well as of eight.
struct WideQuads : VectorQuads {
    static constexpr std::uint32_t kWideGroup = 2 * kQuadGroup;

    // Bits of the window a group may span: each sample's 32 bits come from
    // two neighbouring words of the 32 the window holds.
    static constexpr std::size_t kWindowBits = 31 * 32;

    template <std::uint32_t Group>
    static bool insignificant_group(const std::uint16_t* entries) {
        if constexpr (Group == kWideGroup) {
            const __m512i group = _mm512_loadu_si512(entries);
            return _mm512_test_epi32_mask(group, splat512(Splats(), kSplatRhoField)) == 0;
        } else {
            return VectorQuads::insignificant_group<Group>(entries);
        }
    }

    // Lane i holds quad i of the group; as VectorQuads::decode_group does
    // for eight, but each sample's bits (up to 32) come from two window
    // words joined. A group whose bits do not fit the window goes as two
    // groups of eight; so does one with a U_q beyond the bound, which stops
    // where the plain decoder stops.
    template <std::uint32_t Group, bool Coefficients>
    static bool decode_group(const UnstuffedMagSgn& magsgn, std::size_t& position, const std::uint16_t* entries,
                             bool first_pair, unsigned bound, unsigned shift, unsigned coefficient_shift,
                             std::uint32_t* row0, std::uint32_t* row1, std::uint32_t* mags,
                             std::uint32_t& left_bits) {
        const auto as_halves = [&] {
            return VectorQuads::decode_group<kQuadGroup, Coefficients>(magsgn, position, entries, first_pair, bound,
                                                                       shift, coefficient_shift, row0, row1, mags,
                                                                       left_bits) &&
                   VectorQuads::decode_group<kQuadGroup, Coefficients>(
                       magsgn, position, entries + 2 * kQuadGroup, first_pair, bound, shift, coefficient_shift,
                       row0 + 2 * kQuadGroup, row1 + 2 * kQuadGroup, mags + kQuadGroup, left_bits);
        };
        if constexpr (Group != kWideGroup) {
            return VectorQuads::decode_group<Group, Coefficients>(magsgn, position, entries, first_pair, bound, shift,
                                                                  coefficient_shift, row0, row1, mags, left_bits);
        } else {
            const Splats k;
            const __m512i one = splat512(k, kSplatOne);
            const __m512i packed = _mm512_loadu_si512(entries);
            const __m512i entry = _mm512_and_si512(packed, splat512(k, kSplatLow16));
            const __m512i u = _mm512_srli_epi32(packed, 16);
            const __m512i rho = _mm512_and_si512(_mm512_srli_epi32(entry, 4), splat512(k, kSplatNibble));
            __m512i u_q = u;  // the first line pair stores U_q itself
            if (!first_pair) {
                // later_u_q: kappa from the exponent bits above when two or
                // more samples are significant.
                const __m512i above = _mm512_or_si512(
                    _mm512_or_si512(_mm512_loadu_si512(mags), _mm512_loadu_si512(mags + 1)), one);
                const __m512i bits = _mm512_sub_epi32(splat512(k, kSplatThirtyTwo), _mm512_lzcnt_epi32(above));
                const __m512i kappa_less_one = _mm512_max_epi32(_mm512_sub_epi32(bits, splat512(k, kSplatTwo)),
                                                                _mm512_setzero_si512());
                const __mmask16 several = _mm512_test_epi32_mask(rho, _mm512_sub_epi32(rho, one));
                u_q = _mm512_mask_add_epi32(_mm512_add_epi32(u, one), several, _mm512_add_epi32(u, one),
                                            kappa_less_one);
            }
            if (_mm512_cmpgt_epi32_mask(u_q, _mm512_set1_epi32(static_cast<int>(bound))) != 0) return as_halves();

            const __m512i e_k = _mm512_srli_epi32(entry, 12);
            const __m512i e_1 = _mm512_srli_epi32(entry, 8);
            // Per sample s of each quad: present, m bits.
            __mmask16 present[4];
            __m512i m[4];
            __m512i total = _mm512_setzero_si512();
            for (int s = 0; s < 4; ++s) {
                constexpr SplatName kBits[4] = {kSplatOne, kSplatTwo, kSplatFour, kSplatEight};
                present[s] = _mm512_test_epi32_mask(rho, splat512(k, kBits[s]));
                const __m512i implied = _mm512_and_si512(_mm512_srli_epi32(e_k, s), one);
                m[s] = _mm512_maskz_sub_epi32(present[s], u_q, implied);
                total = _mm512_add_epi32(total, m[s]);
            }
            const __m512i ends = prefix_sum16(total);
            const std::size_t group_bits = last_lane(ends);
            // The window: 32 words from the word holding the group's first bit.
            const std::size_t first_word = position >> 5;
            const std::size_t lead = position & 31;
            if (lead + group_bits > kWindowBits) return as_halves();
            position += group_bits;
            const std::uint8_t* words = magsgn.bytes() + 4 * first_word;
            const __m512i low_words = _mm512_loadu_si512(words);
            const __m512i high_words = _mm512_loadu_si512(words + 64);
            __m512i start = _mm512_add_epi32(_mm512_sub_epi32(ends, total), _mm512_set1_epi32(static_cast<int>(lead)));

            // Shift counts in every lane: on many processors a shift by a
            // vector of counts is one micro-op, by one count two (one on the
            // port the permutes use). Counts of 32 give 0 either way.
            const __m512i word_shift = _mm512_set1_epi32(static_cast<int>(shift));
            const __m512i up = _mm512_set1_epi32(static_cast<int>(shift + 1));
            const __m512i down = _mm512_set1_epi32(static_cast<int>(coefficient_shift + 1));
            __m512i out[4];
            __m512i exponents[4];
            for (int s = 0; s < 4; ++s) {
                // The 32 bits from `start`: the word holding it and the next, joined.
                const __m512i index = _mm512_srli_epi32(start, 5);
                const __m512i offset = _mm512_and_si512(start, splat512(k, kSplatLowFive));
                const __m512i here = _mm512_permutex2var_epi32(low_words, index, high_words);
                const __m512i next = _mm512_permutex2var_epi32(low_words, _mm512_add_epi32(index, one), high_words);
                const __m512i joined = _mm512_or_si512(_mm512_srlv_epi32(here, offset),
                                                       _mm512_sllv_epi32(next, _mm512_sub_epi32(splat512(k, kSplatThirtyTwo), offset)));
                const __m512i field = _mm512_sub_epi32(_mm512_sllv_epi32(one, m[s]), one);
                const __m512i t = _mm512_and_si512(joined, field);
                start = _mm512_add_epi32(start, m[s]);
                // v: the bits with the implied top bit e_1 above them.
                const __m512i implied = _mm512_and_si512(_mm512_srli_epi32(e_1, s), one);
                const __m512i v = _mm512_or_si512(t, _mm512_sllv_epi32(implied, m[s]));
                const __m512i centred = _mm512_add_epi32(_mm512_or_si512(v, one), splat512(k, kSplatTwo));
                if (Coefficients) {
                    const __m512i shifted = _mm512_srlv_epi32(_mm512_sllv_epi32(centred, up), down);
                    const __m512i negative = _mm512_srai_epi32(_mm512_slli_epi32(t, 31), 31);
                    out[s] = _mm512_maskz_sub_epi32(present[s], _mm512_xor_si512(shifted, negative), negative);
                } else {
                    const __m512i magnitude =
                        _mm512_and_si512(_mm512_sllv_epi32(centred, word_shift), splat512(k, kSplatLow31));
                    out[s] = _mm512_maskz_or_epi32(present[s], _mm512_slli_epi32(t, 31), magnitude);
                }
                exponents[s] = _mm512_maskz_or_epi32(present[s], v, one);
            }
            // Exponent words for the line below: quad i's sample 1 joined with
            // sample 3 of quad i - 1.
            const __m512i previous_right =
                _mm512_alignr_epi32(exponents[3], _mm512_set1_epi32(static_cast<int>(left_bits)), 15);
            _mm512_storeu_si512(mags, _mm512_or_si512(exponents[1], previous_right));
            left_bits = last_lane(exponents[3]);
            // Samples 0 and 2 are row 0, columns 2i and 2i + 1; samples 1 and 3 row 1.
            const auto store_row = [](std::uint32_t* row, __m512i left, __m512i right) {
                const __m512i first = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
                const __m512i second = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
                _mm512_storeu_si512(row, _mm512_permutex2var_epi32(left, first, right));
                _mm512_storeu_si512(row + 16, _mm512_permutex2var_epi32(left, second, right));
            };
            store_row(row0, out[0], out[2]);
            store_row(row1, out[1], out[3]);
            return true;
        }
    }
};

}  // namespace

constinit const HtDecodeKernels kAvx512HtDecodeKernels{decode_block_passes<WideQuads>};

}  // namespace quarvel

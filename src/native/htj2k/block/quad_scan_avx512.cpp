// The AVX-512 kernels of the encoder: the quad scan (eight quads, sixteen
// columns of a line pair, per step), the pair preparation (sixteen quads per
// step) and the block coder over them. Masked loads and stores take the
// last, shorter step, so no step falls back to the baseline. Built for
// AVX-512 F, BW, CD, DQ and VL and picked by ht_encode_kernels() only after
// the processor-feature query said yes; every helper is internal, so no
// AVX-512 code can stand in for a shared inline function elsewhere.
// GCC 12 takes the undefined pass-through operand inside its own AVX-512
// intrinsics for an uninitialised variable of ours.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "htj2k/block/encode_block.hpp"
#include "htj2k/block/quad_scan.hpp"

namespace quarvel {
namespace {

struct Coded {
    __m512i value;     // 2(mu - 1) + sign, 0 when insignificant
    __m512i exponent;  // bit length of 2mu - 1, 0 when insignificant
};

// From the magnitudes and the words whose top bit is the sign.
inline Coded code16(__m512i mu, __m512i signs) {
    const __m512i one = _mm512_set1_epi32(1);
    const __mmask16 significant = _mm512_test_epi32_mask(mu, mu);
    const __m512i value = _mm512_or_si512(_mm512_slli_epi32(_mm512_sub_epi32(mu, one), 1), _mm512_srli_epi32(signs, 31));
    const __m512i exponent = _mm512_sub_epi32(_mm512_set1_epi32(32), _mm512_lzcnt_epi32(_mm512_or_si512(value, one)));
    return {_mm512_maskz_mov_epi32(significant, value), _mm512_maskz_mov_epi32(significant, exponent)};
}

// Sixteen samples from `row`, those from `columns` on counting as zero:
// sign-magnitude words with the coded bit at p, or two's complement
// coefficients.
template <bool TwosComplement>
inline Coded load_coded(const std::uint32_t* row, __mmask16 columns, __m128i p) {
    const __m512i samples = _mm512_maskz_loadu_epi32(columns, row);
    if constexpr (TwosComplement) return code16(_mm512_abs_epi32(samples), samples);
    const __m512i mu = _mm512_srl_epi32(_mm512_and_si512(samples, _mm512_set1_epi32(0x7FFFFFFF)), p);
    return code16(mu, samples);
}

// Info words of four quads whose exponents fill one 128-bit lane each, in
// the low four lanes.
inline __m512i quad_info(__m512i exponents) {
    __m512i e_max = _mm512_max_epi32(exponents, _mm512_shuffle_epi32(exponents, _MM_PERM_CDAB));
    e_max = _mm512_max_epi32(e_max, _mm512_shuffle_epi32(e_max, _MM_PERM_BADC));
    const __m512i weights = _mm512_setr_epi32(1, 2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8);
    const __m512i flags = _mm512_or_si512(
        _mm512_maskz_mov_epi32(_mm512_test_epi32_mask(exponents, exponents), weights),
        _mm512_maskz_mov_epi32(_mm512_cmpeq_epi32_mask(exponents, e_max), _mm512_slli_epi32(weights, 4)));
    // Per lane e_max << 8, e1 << 16, nothing (a shift by 32 clears it), e3 << 24.
    const __m512i mixed = _mm512_mask_blend_epi32(0xAAAA, e_max, exponents);
    const __m512i fields = _mm512_sllv_epi32(
        mixed, _mm512_setr_epi32(8, 16, 32, 24, 8, 16, 32, 24, 8, 16, 32, 24, 8, 16, 32, 24));
    __m512i info = _mm512_or_si512(flags, fields);
    info = _mm512_or_si512(info, _mm512_shuffle_epi32(info, _MM_PERM_BADC));
    info = _mm512_or_si512(info, _mm512_shuffle_epi32(info, _MM_PERM_CDAB));
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), info);
}

inline __mmask16 first_lanes(std::size_t count) {
    return count >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << count) - 1);
}

template <bool TwosComplement>
bool scan_pair(const std::uint32_t* top, const std::uint32_t* bottom, std::size_t width, unsigned p,
               std::uint32_t* info, std::uint32_t* values) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(p));
    __m512i exponents = _mm512_setzero_si512();
    // Quads 0..3 of a step from the low unpacks, 4..7 from the high ones.
    const __m512i first_four = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    const __m512i last_four = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    for (std::size_t q = 0; 2 * q < width; q += 8) {
        const std::size_t columns = width - 2 * q;
        const __mmask16 loaded = first_lanes(columns);
        const std::size_t quads = (columns + 1) / 2 < 8 ? (columns + 1) / 2 : 8;
        const Coded t = load_coded<TwosComplement>(top + 2 * q, loaded, shift);
        const Coded b = load_coded<TwosComplement>(bottom + 2 * q, loaded, shift);
        exponents = _mm512_or_si512(exponents, _mm512_or_si512(t.exponent, b.exponent));
        // Interleaving the rows gives quad order (column 2q top, bottom, then
        // column 2q + 1): quads 0, 2, 4, 6 in the low unpack, 1, 3, 5, 7 in the high.
        const __m512i v_even = _mm512_unpacklo_epi32(t.value, b.value);
        const __m512i v_odd = _mm512_unpackhi_epi32(t.value, b.value);
        const __m512i e_even = _mm512_unpacklo_epi32(t.exponent, b.exponent);
        const __m512i e_odd = _mm512_unpackhi_epi32(t.exponent, b.exponent);
        _mm512_mask_storeu_epi32(values + 4 * q, first_lanes(4 * quads),
                                 _mm512_permutex2var_epi64(v_even, first_four, v_odd));
        const __m512i info_low = quad_info(_mm512_permutex2var_epi64(e_even, first_four, e_odd));
        _mm512_mask_storeu_epi32(info + q, first_lanes(quads < 4 ? quads : 4), info_low);
        if (quads > 4) {
            _mm512_mask_storeu_epi32(values + 4 * q + 16, first_lanes(4 * (quads - 4)),
                                     _mm512_permutex2var_epi64(v_even, last_four, v_odd));
            const __m512i info_high = quad_info(_mm512_permutex2var_epi64(e_even, last_four, e_odd));
            _mm512_mask_storeu_epi32(info + q + 4, first_lanes(quads - 4), info_high);
        }
    }
    // Significant samples are those with an exponent.
    return _mm512_test_epi32_mask(exponents, exponents) != 0;
}

bool scan_quads_avx512(const std::uint32_t* top, const std::uint32_t* bottom, std::size_t width,
                       unsigned p, bool twos_complement, std::uint32_t* info, std::uint32_t* values) {
    return twos_complement ? scan_pair<true>(top, bottom, width, 0, info, values)
                           : scan_pair<false>(top, bottom, width, p, info, values);
}

// U-VLC prefix, its length, the suffix length and the offset of the suffix
// (suffix = u - offset) for u = 0..4 and for every u from 5 (lane 5), as
// prefix | length << 4 | suffix length << 8 | offset << 12.
inline __m512i uvlc_fields(__m512i u) {
    const __m512i table = _mm512_setr_epi32(0x0000, 0x1011, 0x2022, 0x3134, 0x3134, 0x5530, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0);
    return _mm512_permutexvar_epi32(_mm512_min_epu32(u, _mm512_set1_epi32(5)), table);
}

// The VLC bits of the eight quad pairs among sixteen quads (lanes 2j, 2j + 1):
// codewords, prefixes and suffixes, as bits | count << 32 per 64-bit lane.
inline __m512i pair_vlc_bits(__m512i codeword, __m512i length, __m512i u) {
    const __m512i nibble = _mm512_set1_epi32(0xF);
    const __m512i fields = uvlc_fields(u);
    const __m512i prefix = _mm512_and_si512(fields, nibble);
    const __m512i prefix_length = _mm512_and_si512(_mm512_srli_epi32(fields, 4), nibble);
    const __m512i suffix_length = _mm512_and_si512(_mm512_srli_epi32(fields, 8), nibble);
    const __m512i suffix = _mm512_and_si512(_mm512_sub_epi32(u, _mm512_srli_epi32(fields, 12)),
                                            _mm512_sub_epi32(_mm512_sllv_epi32(_mm512_set1_epi32(1), suffix_length),
                                                             _mm512_set1_epi32(1)));
    // The second quad's fields moved down to the first's lane.
    const auto second = [](__m512i v) { return _mm512_srli_epi64(v, 32); };
    __m512i bits = codeword;
    __m512i at = length;
    const auto add = [&](__m512i field, __m512i field_length) {
        bits = _mm512_or_si512(bits, _mm512_sllv_epi32(field, at));
        at = _mm512_add_epi32(at, field_length);
    };
    add(second(codeword), second(length));
    add(prefix, prefix_length);
    add(second(prefix), second(prefix_length));
    add(suffix, suffix_length);
    add(second(suffix), second(suffix_length));
    return _mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi64(0xFFFFFFFF)), _mm512_slli_epi64(at, 32));
}

// The MagSgn words and counts of up to four quads (PreparedPair) from their
// values and their facts spread to the lanes of their samples (U_q in bits
// 0..7, e_k in bits 8..11, rho in bits 12..15).
inline void magsgn_words(__m512i spread, const std::uint32_t* values, std::uint64_t* words, std::uint32_t* counts,
                         std::size_t quads) {
    const auto stored = static_cast<__mmask8>((1u << quads) - 1);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i sample_bit = _mm512_setr_epi32(1, 2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8);
    const __mmask16 significant = _mm512_test_epi32_mask(spread, _mm512_slli_epi32(sample_bit, 12));
    // The top bit of a sample in e_k is implied by the codeword.
    const __mmask16 implied = _mm512_test_epi32_mask(spread, _mm512_slli_epi32(sample_bit, 8));
    __m512i count = _mm512_maskz_and_epi32(significant, spread, _mm512_set1_epi32(0xFF));
    count = _mm512_mask_sub_epi32(count, implied & significant, count, one);
    // The values of the group's quads alone: the last group may be short.
    const __m512i group_values = _mm512_maskz_loadu_epi32(first_lanes(4 * quads), values);
    const __m512i bits = _mm512_and_si512(group_values, _mm512_sub_epi32(_mm512_sllv_epi32(one, count), one));
    // Per 64-bit lane (samples 0, 1 or 2, 3 of a quad): b(even) | b(odd) <<
    // count(even), and the two counts summed.
    const __m512i low_half = _mm512_set1_epi64(0xFFFFFFFF);
    const __m512i even_count = _mm512_and_si512(count, low_half);
    const __m512i half_count = _mm512_add_epi64(even_count, _mm512_srli_epi64(count, 32));
    const __m512i half = _mm512_or_si512(_mm512_and_si512(bits, low_half),
                                         _mm512_sllv_epi64(_mm512_srli_epi64(bits, 32), even_count));
    // Per quad (even 64-bit lanes): the halves joined likewise.
    const __m512i quad = _mm512_or_si512(half, _mm512_sllv_epi64(_mm512_unpackhi_epi64(half, half), half_count));
    const __m512i total = _mm512_add_epi64(half_count, _mm512_unpackhi_epi64(half_count, half_count));
    const __m512i even_lanes = _mm512_setr_epi64(0, 2, 4, 6, 0, 0, 0, 0);
    _mm512_mask_storeu_epi64(words, stored, _mm512_permutexvar_epi64(even_lanes, quad));
    _mm512_mask_storeu_epi32(counts, stored,
                             _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                                                      total));
}

void prepare_quads_avx512(const std::uint32_t* info, const std::uint32_t* values, std::size_t quads,
                          const std::uint32_t* above, bool initial, const std::uint32_t* table, PreparedPair& out,
                          std::uint32_t* below) {
    const __m512i nibble = _mm512_set1_epi32(0xF);
    const __m512i byte = _mm512_set1_epi32(0xFF);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i two = _mm512_set1_epi32(2);
    for (std::size_t q = 0; q < quads; q += 16) {
        const std::size_t count = quads - q < 16 ? quads - q : 16;
        const __mmask16 lanes = first_lanes(count);
        const __m512i here = _mm512_maskz_loadu_epi32(lanes, info + q);
        const __m512i left = _mm512_maskz_loadu_epi32(lanes, info + q - 1);  // the guard for q = 0
        const __m512i rho = _mm512_and_si512(here, nibble);
        const __m512i left_rho = _mm512_and_si512(left, nibble);
        const __m512i e_max = _mm512_and_si512(_mm512_srli_epi32(here, 8), byte);
        __m512i context;
        __m512i kappa = one;
        if (initial) {
            context = _mm512_or_si512(
                _mm512_and_si512(_mm512_or_si512(left_rho, _mm512_srli_epi32(left_rho, 1)), one),
                _mm512_and_si512(_mm512_srli_epi32(left_rho, 1), _mm512_set1_epi32(6)));
        } else {
            const __m512i up = _mm512_maskz_loadu_epi32(lanes, above + q);
            const __m512i up_right = _mm512_maskz_loadu_epi32(lanes, above + q + 1);
            const __m512i from_left = _mm512_and_si512(
                _mm512_or_si512(_mm512_srli_epi32(left_rho, 1), _mm512_srli_epi32(left_rho, 2)), two);
            context = _mm512_or_si512(
                _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi32(up, 8), one), from_left),
                _mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(up_right, 8), one), 2));
            // max(1, largest exponent above - 1) once two samples are significant.
            const __m512i largest = _mm512_max_epi32(
                two, _mm512_max_epi32(_mm512_and_si512(up, byte), _mm512_and_si512(up_right, byte)));
            const __mmask16 several = _mm512_test_epi32_mask(rho, _mm512_sub_epi32(rho, one));
            kappa = _mm512_mask_sub_epi32(one, several, largest, one);
        }
        const __m512i u_max = _mm512_max_epi32(e_max, kappa);
        const __m512i emb = _mm512_maskz_and_epi32(_mm512_cmpgt_epi32_mask(e_max, kappa), _mm512_srli_epi32(here, 4),
                                                   nibble);
        const __m512i index = _mm512_or_si512(_mm512_or_si512(_mm512_slli_epi32(context, 8),
                                                              _mm512_slli_epi32(rho, 4)), emb);
        // Lanes past the last quad look up nothing: no codeword.
        const __m512i entry = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, index, table, 4);
        const __m512i e_k = _mm512_and_si512(entry, nibble);
        const __mmask16 context_zero = _mm512_testn_epi32_mask(context, context) & lanes;
        const __m512i u = _mm512_sub_epi32(u_max, kappa);
        const __m512i codeword = _mm512_srli_epi32(entry, 8);
        const __m512i length = _mm512_and_si512(_mm512_srli_epi32(entry, 4), nibble);
        __m512i word = _mm512_mask_or_epi32(codeword, context_zero, codeword, _mm512_set1_epi32(0x80));
        word = _mm512_or_si512(word, _mm512_slli_epi32(length, 8));
        word = _mm512_or_si512(word, _mm512_slli_epi32(e_k, 12));
        word = _mm512_or_si512(word, _mm512_slli_epi32(rho, 16));
        word = _mm512_or_si512(word, _mm512_slli_epi32(u, 20));
        _mm512_mask_storeu_epi32(out.ctl + q, lanes, _mm512_or_si512(word, _mm512_slli_epi32(u_max, 25)));
        const __mmask16 significant = _mm512_test_epi32_mask(rho, rho);
        out.mel_due[q / 8] = static_cast<std::uint8_t>(context_zero);
        out.significant[q / 8] = static_cast<std::uint8_t>(significant);
        if (count > 8) {
            out.mel_due[q / 8 + 1] = static_cast<std::uint8_t>(context_zero >> 8);
            out.significant[q / 8 + 1] = static_cast<std::uint8_t>(significant >> 8);
        }
        if (!initial) {
            const auto pairs = static_cast<__mmask8>((1u << ((count + 1) / 2)) - 1);
            _mm512_mask_storeu_epi64(out.vlc + q / 2, pairs, pair_vlc_bits(codeword, length, u));
        }

        // MagSgn words, four quads at a time: each sample's lane takes its
        // quad's U_q, e_k and rho.
        const __m512i facts = _mm512_or_si512(
            _mm512_or_si512(u_max, _mm512_slli_epi32(e_k, 8)), _mm512_slli_epi32(rho, 12));
        const __m512i quad_of_lane = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
        for (std::size_t j = 0; 4 * j < count; ++j) {
            const __m512i spread =
                _mm512_permutexvar_epi32(_mm512_add_epi32(quad_of_lane, _mm512_set1_epi32(static_cast<int>(4 * j))), facts);
            const std::size_t in_group = count - 4 * j < 4 ? count - 4 * j : 4;
            magsgn_words(spread, values + 4 * (q + 4 * j), out.magsgn + q + 4 * j, out.magsgn_count + q + 4 * j,
                         in_group);
        }

        // Columns 2q - 1 (sample 3 of the left quad) and 2q (sample 1).
        const __m512i exponent = _mm512_max_epi32(_mm512_srli_epi32(left, 24),
                                                  _mm512_and_si512(_mm512_srli_epi32(here, 16), byte));
        const __m512i either = _mm512_and_si512(
            _mm512_or_si512(_mm512_srli_epi32(left, 3), _mm512_srli_epi32(here, 1)), one);
        _mm512_mask_storeu_epi32(below + q, lanes, _mm512_or_si512(exponent, _mm512_slli_epi32(either, 8)));
    }
    // The entry after the last quad.
    const std::uint32_t last = info[static_cast<std::ptrdiff_t>(quads) - 1];
    below[quads] = (last >> 24) | ((last >> 3) & 1) << 8;
}

}  // namespace

constinit const HtEncodeKernels kAvx512HtEncodeKernels{scan_quads_avx512, prepare_quads_avx512,
                                                       code_block<scan_quads_avx512, prepare_quads_avx512>,
                                                       block_magnitudes};

}  // namespace quarvel

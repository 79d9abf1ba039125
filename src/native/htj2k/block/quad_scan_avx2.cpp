// The AVX2 kernels of the encoder: the quad scan (four quads, eight columns
// of a line pair, per step), the pair preparation (eight quads per step) and
// the block coder over them, built with BMI2 (variable shifts without a
// count register, bit extraction).
// Built with -mavx2 and picked by ht_encode_kernels() only after the
// processor-feature query said yes; every helper is internal, so no AVX2
// code can stand in for a shared inline function elsewhere.
#include <immintrin.h>

#include "htj2k/block/encode_block.hpp"
#include "htj2k/block/quad_scan.hpp"

namespace quarvel {
namespace {

struct Coded {
    __m256i value;     // 2(mu - 1) + sign, 0 when insignificant
    __m256i exponent;  // bit length of 2mu - 1, 0 when insignificant
};

inline Coded code8(__m256i words, __m128i p) {
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i mu = _mm256_srl_epi32(_mm256_and_si256(words, _mm256_set1_epi32(0x7FFFFFFF)), p);
    const __m256i significant = _mm256_cmpgt_epi32(mu, _mm256_setzero_si256());
    const __m256i value =
        _mm256_or_si256(_mm256_slli_epi32(_mm256_sub_epi32(mu, one), 1), _mm256_srli_epi32(words, 31));
    // The bit length from the exponent of a float conversion. 2mu - 1 is below
    // 2^31; clearing each bit under a set one keeps the top bit and leaves the
    // value below 1.5 times its top bit, so rounding never reaches the next
    // power of two.
    const __m256i odd = _mm256_or_si256(value, one);
    const __m256i exact = _mm256_andnot_si256(_mm256_srli_epi32(odd, 1), odd);
    const __m256i biased = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(exact)), 23);
    const __m256i exponent = _mm256_sub_epi32(biased, _mm256_set1_epi32(126));
    return {_mm256_and_si256(value, significant), _mm256_and_si256(exponent, significant)};
}

// Info words of two quads whose four exponents fill one 128-bit lane each;
// returns their significance patterns.
inline unsigned quad_pair_info(__m256i exponents, std::uint32_t* info) {
    __m256i e_max = _mm256_max_epi32(exponents, _mm256_shuffle_epi32(exponents, _MM_SHUFFLE(2, 3, 0, 1)));
    e_max = _mm256_max_epi32(e_max, _mm256_shuffle_epi32(e_max, _MM_SHUFFLE(1, 0, 3, 2)));
    const auto rho = static_cast<unsigned>(_mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_cmpgt_epi32(exponents, _mm256_setzero_si256()))));
    const auto at_max = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(exponents, e_max))));
    // Per lane [e_max, e1, e_max, e3]; the byte shuffle packs e_max, e1 and
    // e3 into bytes 1..3 of the lane's first word.
    const __m256i mixed = _mm256_blend_epi32(e_max, exponents, 0xAA);
    const __m256i order = _mm256_setr_epi8(-1, 0, 4, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                           -1, 0, 4, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i packed = _mm256_shuffle_epi8(mixed, order);
    info[0] = static_cast<std::uint32_t>(_mm256_extract_epi32(packed, 0)) | (rho & 0xF) |
              (at_max & 0xF) << 4;
    info[1] = static_cast<std::uint32_t>(_mm256_extract_epi32(packed, 4)) | (rho >> 4) |
              (at_max & 0xF0);
    return rho;
}

inline __m256i load8(const std::uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store8(std::uint32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Sign-magnitude words of eight samples: as they are, or made from two's
// complement coefficients (magnitude from bit 0).
template <bool TwosComplement>
inline __m256i load_words(const std::uint32_t* p) {
    const __m256i samples = load8(p);
    if constexpr (!TwosComplement) return samples;
    const __m256i sign = _mm256_and_si256(samples, _mm256_set1_epi32(static_cast<int>(0x80000000u)));
    return _mm256_or_si256(sign, _mm256_abs_epi32(samples));
}

template <bool TwosComplement>
bool scan_pair(const std::uint32_t* top, const std::uint32_t* bottom, std::size_t width, unsigned p,
               std::uint32_t* info, std::uint32_t* values) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(p));
    unsigned significant = 0;
    std::size_t q = 0;
    for (; 2 * q + 8 <= width; q += 4) {
        const Coded t = code8(load_words<TwosComplement>(top + 2 * q), shift);
        const Coded b = code8(load_words<TwosComplement>(bottom + 2 * q), shift);
        // Interleaving the rows gives quad order (column 2q top, bottom, then
        // column 2q + 1), quads 0 and 2 in the low unpack, 1 and 3 in the high.
        const __m256i v02 = _mm256_unpacklo_epi32(t.value, b.value);
        const __m256i v13 = _mm256_unpackhi_epi32(t.value, b.value);
        store8(values + 4 * q, _mm256_permute2x128_si256(v02, v13, 0x20));
        store8(values + 4 * q + 8, _mm256_permute2x128_si256(v02, v13, 0x31));
        const __m256i e02 = _mm256_unpacklo_epi32(t.exponent, b.exponent);
        const __m256i e13 = _mm256_unpackhi_epi32(t.exponent, b.exponent);
        significant |= quad_pair_info(_mm256_permute2x128_si256(e02, e13, 0x20), info + q);
        significant |= quad_pair_info(_mm256_permute2x128_si256(e02, e13, 0x31), info + q + 2);
    }
    if (2 * q < width) {
        significant |= scan_quads_baseline(top + 2 * q, bottom + 2 * q, width - 2 * q, p, TwosComplement, info + q,
                                           values + 4 * q);
    }
    return significant != 0;
}

bool scan_quads_avx2(const std::uint32_t* top, const std::uint32_t* bottom, std::size_t width,
                     unsigned p, bool twos_complement, std::uint32_t* info, std::uint32_t* values) {
    return twos_complement ? scan_pair<true>(top, bottom, width, 0, info, values)
                           : scan_pair<false>(top, bottom, width, p, info, values);
}

// U-VLC prefix, its length, the suffix length and the offset of the suffix
// (suffix = u - offset) for u = 0..4 and for every u from 5 (lane 5), as
// prefix | length << 4 | suffix length << 8 | offset << 12.
inline __m256i uvlc_fields(__m256i u) {
    const __m256i table = _mm256_setr_epi32(0x0000, 0x1011, 0x2022, 0x3134, 0x3134, 0x5530, 0, 0);
    return _mm256_permutevar8x32_epi32(table, _mm256_min_epu32(u, _mm256_set1_epi32(5)));
}

// The VLC bits of the four quad pairs among eight quads (lanes 2j, 2j + 1):
// codewords, prefixes and suffixes, as bits | count << 32 per 64-bit lane.
inline __m256i pair_vlc_bits(__m256i codeword, __m256i length, __m256i u) {
    const __m256i nibble = _mm256_set1_epi32(0xF);
    const __m256i fields = uvlc_fields(u);
    const __m256i prefix = _mm256_and_si256(fields, nibble);
    const __m256i prefix_length = _mm256_and_si256(_mm256_srli_epi32(fields, 4), nibble);
    const __m256i suffix_length = _mm256_and_si256(_mm256_srli_epi32(fields, 8), nibble);
    const __m256i suffix = _mm256_and_si256(_mm256_sub_epi32(u, _mm256_srli_epi32(fields, 12)),
                                            _mm256_sub_epi32(_mm256_sllv_epi32(_mm256_set1_epi32(1), suffix_length),
                                                             _mm256_set1_epi32(1)));
    // The second quad's fields moved down to the first's lane.
    const auto second = [](__m256i v) { return _mm256_srli_epi64(v, 32); };
    __m256i bits = codeword;
    __m256i at = length;
    const auto add = [&](__m256i field, __m256i field_length) {
        bits = _mm256_or_si256(bits, _mm256_sllv_epi32(field, at));
        at = _mm256_add_epi32(at, field_length);
    };
    add(second(codeword), second(length));
    add(prefix, prefix_length);
    add(second(prefix), second(prefix_length));
    add(suffix, suffix_length);
    add(second(suffix), second(suffix_length));
    return _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0xFFFFFFFF)), _mm256_slli_epi64(at, 32));
}

void prepare_quads_avx2(const std::uint32_t* info, const std::uint32_t* values, std::size_t quads,
                        const std::uint32_t* above, bool initial, const std::uint32_t* table, PreparedPair& out,
                        std::uint32_t* below) {
    const __m256i nibble = _mm256_set1_epi32(0xF);
    const __m256i byte = _mm256_set1_epi32(0xFF);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i two = _mm256_set1_epi32(2);
    const __m256i zero = _mm256_setzero_si256();
    std::size_t q = 0;
    for (; q + 8 <= quads; q += 8) {
        const __m256i here = load8(info + q);
        const __m256i left = load8(info + q - 1);  // the guard for q = 0
        const __m256i rho = _mm256_and_si256(here, nibble);
        const __m256i left_rho = _mm256_and_si256(left, nibble);
        const __m256i e_max = _mm256_and_si256(_mm256_srli_epi32(here, 8), byte);
        __m256i context;
        __m256i kappa = one;
        if (initial) {
            context = _mm256_or_si256(
                _mm256_and_si256(_mm256_or_si256(left_rho, _mm256_srli_epi32(left_rho, 1)), one),
                _mm256_and_si256(_mm256_srli_epi32(left_rho, 1), _mm256_set1_epi32(6)));
        } else {
            const __m256i up = load8(above + q);
            const __m256i up_right = load8(above + q + 1);
            const __m256i from_left = _mm256_and_si256(
                _mm256_or_si256(_mm256_srli_epi32(left_rho, 1), _mm256_srli_epi32(left_rho, 2)), two);
            context = _mm256_or_si256(
                _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(up, 8), one), from_left),
                _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(up_right, 8), one), 2));
            // max(1, largest exponent above - 1) once two samples are significant.
            const __m256i largest = _mm256_max_epi32(
                two, _mm256_max_epi32(_mm256_and_si256(up, byte), _mm256_and_si256(up_right, byte)));
            const __m256i several = _mm256_xor_si256(
                _mm256_cmpeq_epi32(_mm256_and_si256(rho, _mm256_sub_epi32(rho, one)), zero),
                _mm256_set1_epi32(-1));
            kappa = _mm256_blendv_epi8(one, _mm256_sub_epi32(largest, one), several);
        }
        const __m256i u_max = _mm256_max_epi32(e_max, kappa);
        const __m256i emb = _mm256_and_si256(_mm256_and_si256(_mm256_srli_epi32(here, 4), nibble),
                                             _mm256_cmpgt_epi32(e_max, kappa));
        const __m256i index = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(context, 8),
                                                              _mm256_slli_epi32(rho, 4)), emb);
        // Eight plain loads: a gather is slower on many processors.
        alignas(32) std::uint32_t at[8];
        store8(at, index);
        const __m256i entry = _mm256_setr_epi32(
            static_cast<int>(table[at[0]]), static_cast<int>(table[at[1]]), static_cast<int>(table[at[2]]),
            static_cast<int>(table[at[3]]), static_cast<int>(table[at[4]]), static_cast<int>(table[at[5]]),
            static_cast<int>(table[at[6]]), static_cast<int>(table[at[7]]));
        const __m256i e_k = _mm256_and_si256(entry, nibble);
        const __m256i context_zero = _mm256_cmpeq_epi32(context, zero);
        const __m256i u = _mm256_sub_epi32(u_max, kappa);
        const __m256i codeword = _mm256_srli_epi32(entry, 8);
        const __m256i length = _mm256_and_si256(_mm256_srli_epi32(entry, 4), nibble);
        __m256i word = _mm256_or_si256(codeword, _mm256_and_si256(context_zero, _mm256_set1_epi32(0x80)));
        word = _mm256_or_si256(word, _mm256_slli_epi32(length, 8));
        word = _mm256_or_si256(word, _mm256_slli_epi32(e_k, 12));
        word = _mm256_or_si256(word, _mm256_slli_epi32(rho, 16));
        word = _mm256_or_si256(word, _mm256_slli_epi32(u, 20));
        store8(out.ctl + q, _mm256_or_si256(word, _mm256_slli_epi32(u_max, 25)));
        out.mel_due[q / 8] = static_cast<std::uint8_t>(_mm256_movemask_ps(_mm256_castsi256_ps(context_zero)));
        out.significant[q / 8] = static_cast<std::uint8_t>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(rho, zero))));
        if (!initial) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.vlc + q / 2), pair_vlc_bits(codeword, length, u));
        }

        // MagSgn bits, two quads per register: each lane takes its quad's
        // U_q, e_k and rho (packed as U_q | e_k << 8 | rho << 12) and its
        // sample's bits of e_k and rho.
        const __m256i facts = _mm256_or_si256(
            _mm256_or_si256(u_max, _mm256_slli_epi32(e_k, 8)), _mm256_slli_epi32(rho, 12));
        const __m256i implied_shift = _mm256_setr_epi32(8, 9, 10, 11, 8, 9, 10, 11);
        const __m256i significance_shift = _mm256_setr_epi32(12, 13, 14, 15, 12, 13, 14, 15);
        const __m256i low_half = _mm256_set1_epi64x(0xFFFFFFFF);
        for (int j = 0; j < 4; ++j) {
            const __m256i spread = _mm256_permutevar8x32_epi32(
                facts, _mm256_setr_epi32(2 * j, 2 * j, 2 * j, 2 * j, 2 * j + 1, 2 * j + 1, 2 * j + 1, 2 * j + 1));
            const __m256i implied = _mm256_and_si256(_mm256_srlv_epi32(spread, implied_shift), one);
            const __m256i significant = _mm256_and_si256(_mm256_srlv_epi32(spread, significance_shift), one);
            const __m256i count = _mm256_and_si256(_mm256_sub_epi32(_mm256_and_si256(spread, byte), implied),
                                                   _mm256_sub_epi32(zero, significant));
            const __m256i mask = _mm256_sub_epi32(_mm256_sllv_epi32(one, count), one);
            const __m256i bits = _mm256_and_si256(load8(values + 4 * (q + 2 * j)), mask);
            // Per 64-bit lane (samples 0, 1 or 2, 3 of a quad): b(even) |
            // b(odd) << count(even), and the two counts summed.
            const __m256i even_count = _mm256_and_si256(count, low_half);
            const __m256i half_count = _mm256_add_epi64(even_count, _mm256_srli_epi64(count, 32));
            const __m256i half = _mm256_or_si256(_mm256_and_si256(bits, low_half),
                                                 _mm256_sllv_epi64(_mm256_srli_epi64(bits, 32), even_count));
            // Per quad (64-bit lanes 0 and 2): the halves joined likewise.
            const __m256i quad = _mm256_or_si256(half, _mm256_sllv_epi64(_mm256_unpackhi_epi64(half, half), half_count));
            const __m256i total = _mm256_add_epi64(half_count, _mm256_unpackhi_epi64(half_count, half_count));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out.magsgn + q + 2 * j),
                             _mm256_castsi256_si128(_mm256_permute4x64_epi64(quad, _MM_SHUFFLE(3, 1, 2, 0))));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out.magsgn_count + q + 2 * j),
                             _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(total, _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0))));
        }

        // Columns 2q - 1 (sample 3 of the left quad) and 2q (sample 1).
        const __m256i exponent = _mm256_max_epi32(_mm256_srli_epi32(left, 24),
                                                  _mm256_and_si256(_mm256_srli_epi32(here, 16), byte));
        const __m256i significant = _mm256_and_si256(
            _mm256_or_si256(_mm256_srli_epi32(left, 3), _mm256_srli_epi32(here, 1)), one);
        store8(below + q, _mm256_or_si256(exponent, _mm256_slli_epi32(significant, 8)));
    }
    // The rest, and the entry after the last quad.
    prepare_quads_from(q, info, values, quads, above, initial, table, out, below);
}

}  // namespace

constinit const HtEncodeKernels kAvx2HtEncodeKernels{scan_quads_avx2, prepare_quads_avx2,
                                                     code_block<scan_quads_avx2, prepare_quads_avx2>,
                                                     block_magnitudes};

}  // namespace quarvel

// The AVX2 quad scan: four quads (eight columns of a line pair) per step. The
// only unit of the block coder built with -mavx2, entered only after the
// processor-feature query said yes; every helper is internal, so no AVX2 code
// can stand in for a shared inline function elsewhere.
#include <immintrin.h>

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

// Info words of two quads whose four exponents fill one 128-bit lane each.
inline void quad_pair_info(__m256i exponents, std::uint32_t* info) {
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
}

inline __m256i load8(const std::uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store8(std::uint32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

}  // namespace

void scan_quads_avx2(const std::uint32_t* top, const std::uint32_t* bottom, std::size_t width,
                     unsigned p, std::uint32_t* info, std::uint32_t* values) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(p));
    std::size_t q = 0;
    for (; 2 * q + 8 <= width; q += 4) {
        const Coded t = code8(load8(top + 2 * q), shift);
        const Coded b = code8(load8(bottom + 2 * q), shift);
        // Interleaving the rows gives quad order (column 2q top, bottom, then
        // column 2q + 1), quads 0 and 2 in the low unpack, 1 and 3 in the high.
        const __m256i v02 = _mm256_unpacklo_epi32(t.value, b.value);
        const __m256i v13 = _mm256_unpackhi_epi32(t.value, b.value);
        store8(values + 4 * q, _mm256_permute2x128_si256(v02, v13, 0x20));
        store8(values + 4 * q + 8, _mm256_permute2x128_si256(v02, v13, 0x31));
        const __m256i e02 = _mm256_unpacklo_epi32(t.exponent, b.exponent);
        const __m256i e13 = _mm256_unpackhi_epi32(t.exponent, b.exponent);
        quad_pair_info(_mm256_permute2x128_si256(e02, e13, 0x20), info + q);
        quad_pair_info(_mm256_permute2x128_si256(e02, e13, 0x31), info + q + 2);
    }
    if (2 * q < width) {
        scan_quads_scalar(top + 2 * q, bottom + 2 * q, width - 2 * q, p, info + q, values + 4 * q);
    }
}

void prepare_quads_avx2(const std::uint32_t* info, std::size_t quads, const std::uint32_t* above,
                        bool initial, std::uint32_t* ctl, std::uint32_t* below) {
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
        const __m256i u = _mm256_sub_epi32(u_max, kappa);
        store8(ctl + q, _mm256_or_si256(_mm256_or_si256(index, _mm256_slli_epi32(u, 16)),
                                        _mm256_slli_epi32(u_max, 24)));
        // Columns 2q - 1 (sample 3 of the left quad) and 2q (sample 1).
        const __m256i exponent = _mm256_max_epi32(_mm256_srli_epi32(left, 24),
                                                  _mm256_and_si256(_mm256_srli_epi32(here, 16), byte));
        const __m256i significant = _mm256_and_si256(
            _mm256_or_si256(_mm256_srli_epi32(left, 3), _mm256_srli_epi32(here, 1)), one);
        store8(below + q, _mm256_or_si256(exponent, _mm256_slli_epi32(significant, 8)));
    }
    // The rest, and the entry after the last quad.
    prepare_quads_scalar(info + q, quads - q, above + q, initial, ctl + q, below + q);
}

}  // namespace quarvel

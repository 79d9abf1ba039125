// The AVX2 register adapter of the lifting kernels (dwt_lifting.hpp), for
// the units built for AVX2 and above. Internal linkage: each including unit
// keeps its own copy built for its own instruction set.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "htj2k/dwt/dwt_vector_sse2.hpp"

namespace quarvel {
namespace {

struct Avx2 {
    using Reg = __m256i;
    static constexpr std::size_t kLanes = 8;
    static constexpr bool kMaskedTail = false;
    // Rows too short for a step of eight pairs take steps of four.
    using Narrow = Sse2;

    static Reg zero() { return _mm256_setzero_si256(); }
    static Reg set1(int v) { return _mm256_set1_epi32(v); }
    static Reg load(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(std::int32_t* p, Reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static Reg add(Reg a, Reg b) { return _mm256_add_epi32(a, b); }
    static Reg sub(Reg a, Reg b) { return _mm256_sub_epi32(a, b); }
    template <int Shift>
    static Reg srai(Reg v) {
        return _mm256_srai_epi32(v, Shift);
    }
    // In-lane shuffles give [a's, b's] per 128-bit half; the 64-bit permute
    // puts the halves in order.
    static Reg evens(Reg a, Reg b) {
        const __m256 e = _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0));
        return _mm256_permute4x64_epi64(_mm256_castps_si256(e), _MM_SHUFFLE(3, 1, 2, 0));
    }
    static Reg odds(Reg a, Reg b) {
        const __m256 o = _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(3, 1, 3, 1));
        return _mm256_permute4x64_epi64(_mm256_castps_si256(o), _MM_SHUFFLE(3, 1, 2, 0));
    }
    static Reg shift_in(Reg prev, Reg cur) {
        return _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21), 12);
    }
    static Reg shift_out(Reg cur, int last) {
        const Reg down = _mm256_permutevar8x32_epi32(cur, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7));
        return _mm256_blend_epi32(down, _mm256_set1_epi32(last), 0x80);
    }
    static Reg broadcast_first(Reg v) { return _mm256_broadcastd_epi32(_mm256_castsi256_si128(v)); }
    static void interleave(Reg even, Reg odd, Reg& first, Reg& second) {
        const __m256i lo = _mm256_unpacklo_epi32(even, odd);  // pairs 0,1 | 4,5
        const __m256i hi = _mm256_unpackhi_epi32(even, odd);  // pairs 2,3 | 6,7
        first = _mm256_permute2x128_si256(lo, hi, 0x20);
        second = _mm256_permute2x128_si256(lo, hi, 0x31);
    }
};


}  // namespace
}  // namespace quarvel

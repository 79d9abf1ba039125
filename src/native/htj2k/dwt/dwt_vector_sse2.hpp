// The SSE2 register adapter of the lifting kernels (dwt_lifting.hpp): the
// baseline's, and the short rows' of the wider adapters. Internal linkage:
// each including unit keeps its own copy built for its own instruction set.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace quarvel {
namespace {

struct Sse2 {
    using Reg = __m128i;
    static constexpr std::size_t kLanes = 4;
    static constexpr bool kMaskedTail = false;

    static Reg zero() { return _mm_setzero_si128(); }
    static Reg set1(int v) { return _mm_set1_epi32(v); }
    static Reg load(const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store(std::int32_t* p, Reg v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static Reg add(Reg a, Reg b) { return _mm_add_epi32(a, b); }
    static Reg sub(Reg a, Reg b) { return _mm_sub_epi32(a, b); }
    template <int Shift>
    static Reg srai(Reg v) {
        return _mm_srai_epi32(v, Shift);
    }
    static Reg evens(Reg a, Reg b) {
        return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
    }
    static Reg odds(Reg a, Reg b) {
        return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
    }
    static Reg shift_in(Reg prev, Reg cur) { return _mm_or_si128(_mm_srli_si128(prev, 12), _mm_slli_si128(cur, 4)); }
    static Reg shift_out(Reg cur, int last) {
        return _mm_or_si128(_mm_srli_si128(cur, 4), _mm_slli_si128(_mm_cvtsi32_si128(last), 12));
    }
    static Reg broadcast_first(Reg v) { return _mm_shuffle_epi32(v, 0); }
    static void interleave(Reg even, Reg odd, Reg& first, Reg& second) {
        first = _mm_unpacklo_epi32(even, odd);
        second = _mm_unpackhi_epi32(even, odd);
    }
};

}  // namespace
}  // namespace quarvel

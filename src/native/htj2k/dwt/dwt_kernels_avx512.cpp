// The lifting kernels built for AVX-512 (16 lanes); picked by dwt_kernels()
// only after the processor-feature query said yes. Every helper is internal,
// so no AVX-512 code can stand in for a shared inline function elsewhere.
// GCC 12 takes the undefined pass-through operand inside its own AVX-512
// intrinsics for an uninitialised variable of ours.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "htj2k/dwt/dwt_lifting.hpp"
#include "htj2k/dwt/dwt_vector_avx2.hpp"

namespace quarvel {
namespace {

struct Avx512 {
    using Reg = __m512i;
    static constexpr std::size_t kLanes = 16;
    static constexpr bool kMaskedTail = true;

    static Reg zero() { return _mm512_setzero_si512(); }
    static Reg set1(int v) { return _mm512_set1_epi32(v); }
    static Reg load(const std::int32_t* p) { return _mm512_loadu_si512(p); }
    static void store(std::int32_t* p, Reg v) { _mm512_storeu_si512(p, v); }
    static __mmask16 first(std::size_t count) { return static_cast<__mmask16>((1u << count) - 1); }  // count <= 16
    static Reg load_first(const std::int32_t* p, std::size_t count) { return _mm512_maskz_loadu_epi32(first(count), p); }
    static void store_first(std::int32_t* p, std::size_t count, Reg v) { _mm512_mask_storeu_epi32(p, first(count), v); }
    static Reg add(Reg a, Reg b) { return _mm512_add_epi32(a, b); }
    static Reg sub(Reg a, Reg b) { return _mm512_sub_epi32(a, b); }
    template <int Shift>
    static Reg srai(Reg v) {
        return _mm512_srai_epi32(v, Shift);
    }
    // Lanes of a then b picked by index: 0..15 are a's, 16..31 b's.
    static Reg evens(Reg a, Reg b) {
        return _mm512_permutex2var_epi32(
            a, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30), b);
    }
    static Reg odds(Reg a, Reg b) {
        return _mm512_permutex2var_epi32(
            a, _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31), b);
    }
    static Reg shift_in(Reg prev, Reg cur) { return _mm512_alignr_epi32(cur, prev, 15); }
    static Reg broadcast_first(Reg v) { return _mm512_broadcastd_epi32(_mm512_castsi512_si128(v)); }
    static void interleave(Reg even, Reg odd, Reg& first, Reg& second) {
        first = _mm512_permutex2var_epi32(
            even, _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23), odd);
        second = _mm512_permutex2var_epi32(
            even, _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31), odd);
    }
};

}  // namespace

// Sixteen lanes pay on the vertical lifts over whole rows and, with masked
// tails, on the forward rows; the inverse rows of most bands are short, and
// their steps lose at sixteen lanes, so those keep AVX2's.
constinit const DwtKernels kAvx512DwtKernels{lift_rows<Avx512, 1, false>, lift_rows<Avx512, 2, true>,
                                             lift_rows<Avx512, 2, false>, lift_rows<Avx512, 1, true>,
                                             forward_row<Avx512>,         inverse_row<Avx2>,
                                             inverse_row_update<Avx2>};

}  // namespace quarvel

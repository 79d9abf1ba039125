#include "htj2k/dwt/dwt_simd.hpp"

#include <emmintrin.h>

#include "common/isa.hpp"

namespace quarvel {
namespace {

// ---- Scalar reference: the lifting formulas one sample at a time. ----
// Sums wrap in unsigned 32-bit arithmetic (no signed overflow); the shifts
// are arithmetic, so they floor negative values.

std::int32_t half_sum(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b)) >> 1;
}
std::int32_t rounded_quarter_sum(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b) + 2u) >> 2;
}
std::int32_t add(std::int32_t t, std::int32_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(t) + static_cast<std::uint32_t>(v));
}
std::int32_t sub(std::int32_t t, std::int32_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(t) - static_cast<std::uint32_t>(v));
}

std::int32_t forward_predict(std::int32_t t, std::int32_t a, std::int32_t b) { return sub(t, half_sum(a, b)); }
std::int32_t forward_update(std::int32_t t, std::int32_t a, std::int32_t b) {
    return add(t, rounded_quarter_sum(a, b));
}
std::int32_t inverse_update(std::int32_t t, std::int32_t a, std::int32_t b) {
    return sub(t, rounded_quarter_sum(a, b));
}
std::int32_t inverse_predict(std::int32_t t, std::int32_t a, std::int32_t b) { return add(t, half_sum(a, b)); }

template <std::int32_t (*Step)(std::int32_t, std::int32_t, std::int32_t)>
void scalar_lift(std::int32_t* out, const std::int32_t* t, const std::int32_t* a, const std::int32_t* b,
                 std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = Step(t[i], a[i], b[i]);
}

// Lifts a row from pair `from` on (the vector forms do the pairs before it).
// A missing right neighbour x[n] reads x[n-2]; a missing high-pass neighbour
// d[-1] or d[floor(n/2)] reads its mirror. Writing low[k] in place is safe:
// x[k] is never read again once the pairs up to k are done.
void forward_row_from(const std::int32_t* x, std::int32_t* low, std::int32_t* high, std::size_t n,
                      std::size_t from) {
    const std::size_t nl = (n + 1) / 2;
    const std::size_t nh = n / 2;
    for (std::size_t k = from; k < nh; ++k) {
        high[k] = forward_predict(x[2 * k + 1], x[2 * k], x[2 * k + 2 < n ? 2 * k + 2 : 2 * k]);
    }
    for (std::size_t k = from; k < nl; ++k) {
        low[k] = forward_update(x[2 * k], high[k == 0 ? 0 : k - 1], high[k < nh ? k : nh - 1]);
    }
}

void inverse_row_from(const std::int32_t* low, const std::int32_t* high, std::int32_t* x, std::size_t n,
                      std::size_t from) {
    const std::size_t nl = (n + 1) / 2;
    const std::size_t nh = n / 2;
    for (std::size_t k = from; k < nl; ++k) {
        x[2 * k] = inverse_update(low[k], high[k == 0 ? 0 : k - 1], high[k < nh ? k : nh - 1]);
    }
    for (std::size_t k = from; k < nh; ++k) {
        x[2 * k + 1] = inverse_predict(high[k], x[2 * k], x[2 * k + 2 < n ? 2 * k + 2 : 2 * k]);
    }
}

void scalar_forward_row(const std::int32_t* x, std::int32_t* low, std::int32_t* high, std::size_t n) {
    forward_row_from(x, low, high, n, 0);
}

void scalar_inverse_row(const std::int32_t* low, const std::int32_t* high, std::int32_t* x, std::size_t n) {
    inverse_row_from(low, high, x, n, 0);
}

// ---- SSE2: two groups of 4 samples per step, then the remainder. ----

inline __m128i load4(const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store4(std::int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Shift 1 without rounding is the predict step, shift 2 with +2 the update
// step; Add picks the direction. Vector adds wrap like the scalar sums.
template <int Shift, bool Add>
inline __m128i step4(__m128i t, __m128i a, __m128i b) {
    __m128i sum = _mm_add_epi32(a, b);
    if constexpr (Shift == 2) sum = _mm_add_epi32(sum, _mm_set1_epi32(2));
    const __m128i v = _mm_srai_epi32(sum, Shift);
    return Add ? _mm_add_epi32(t, v) : _mm_sub_epi32(t, v);
}

template <int Shift, bool Add, std::int32_t (*Step)(std::int32_t, std::int32_t, std::int32_t)>
void sse2_lift(std::int32_t* out, const std::int32_t* t, const std::int32_t* a, const std::int32_t* b,
               std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i r0 = step4<Shift, Add>(load4(t + i), load4(a + i), load4(b + i));
        const __m128i r1 = step4<Shift, Add>(load4(t + i + 4), load4(a + i + 4), load4(b + i + 4));
        store4(out + i, r0);
        store4(out + i + 4, r1);
    }
    for (; i < n; ++i) out[i] = Step(t[i], a[i], b[i]);
}

inline __m128i evens(__m128i a, __m128i b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}
inline __m128i odds(__m128i a, __m128i b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}
// [prev[3], cur[0], cur[1], cur[2]]: each high-pass value's left neighbour.
inline __m128i shift_in(__m128i prev, __m128i cur) {
    return _mm_or_si128(_mm_srli_si128(prev, 12), _mm_slli_si128(cur, 4));
}

// Pairs k..k+3 per step while x[2k+9] exists; d[-1] mirrors d[0].
void sse2_forward_row(const std::int32_t* x, std::int32_t* low, std::int32_t* high, std::size_t n) {
    std::size_t k = 0;
    __m128i prev = _mm_setzero_si128();
    for (; 2 * k + 10 <= n; k += 4) {
        const __m128i a = load4(x + 2 * k);
        const __m128i b = load4(x + 2 * k + 4);
        const __m128i even = evens(a, b);
        const __m128i next = evens(load4(x + 2 * k + 2), load4(x + 2 * k + 6));
        const __m128i d = step4<1, false>(odds(a, b), even, next);
        if (k == 0) prev = _mm_shuffle_epi32(d, 0);
        const __m128i s = step4<2, true>(even, shift_in(prev, d), d);
        store4(high + k, d);
        store4(low + k, s);
        prev = d;
    }
    forward_row_from(x, low, high, n, k);
}

// Pairs k..k+3 per step while d[k+4] exists.
void sse2_inverse_row(const std::int32_t* low, const std::int32_t* high, std::int32_t* x, std::size_t n) {
    const std::size_t nh = n / 2;
    std::size_t k = 0;
    __m128i prev = _mm_setzero_si128();
    for (; k + 5 <= nh; k += 4) {
        const __m128i d = load4(high + k);
        const __m128i d_next = load4(high + k + 1);
        if (k == 0) prev = _mm_shuffle_epi32(d, 0);
        const __m128i even = step4<2, false>(load4(low + k), shift_in(prev, d), d);
        const __m128i even_next = step4<2, false>(load4(low + k + 1), d, d_next);
        const __m128i odd = step4<1, true>(d, even, even_next);
        store4(x + 2 * k, _mm_unpacklo_epi32(even, odd));
        store4(x + 2 * k + 4, _mm_unpackhi_epi32(even, odd));
        prev = d;
    }
    inverse_row_from(low, high, x, n, k);
}

constexpr DwtKernels scalar_kernels{
    scalar_lift<forward_predict>, scalar_lift<forward_update>, scalar_lift<inverse_update>,
    scalar_lift<inverse_predict>, scalar_forward_row,          scalar_inverse_row,
};

constexpr DwtKernels sse2_kernels{
    sse2_lift<1, false, forward_predict>, sse2_lift<2, true, forward_update>,
    sse2_lift<2, false, inverse_update>,  sse2_lift<1, true, inverse_predict>,
    sse2_forward_row,                     sse2_inverse_row,
};

}  // namespace

bool dwt_kernel_form_supported(DwtKernelForm form) {
    return form != DwtKernelForm::Avx2 || (detected_isa_level() == IsaLevel::Avx2);
}

DwtKernelForm best_dwt_kernel_form() { return (detected_isa_level() == IsaLevel::Avx2) ? DwtKernelForm::Avx2 : DwtKernelForm::Sse2; }

const DwtKernels& dwt_kernels(DwtKernelForm form) {
    switch (form) {
        case DwtKernelForm::Scalar:
            return scalar_kernels;
        case DwtKernelForm::Sse2:
            return sse2_kernels;
        case DwtKernelForm::Avx2:
            return dwt_avx2_kernels;
    }
    return sse2_kernels;
}

}  // namespace quarvel

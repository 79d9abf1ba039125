#include "htj2k/dwt/dwt_simd.hpp"

#include <emmintrin.h>

namespace quarvel {
namespace {

// ---- Scalar reference: the lifting formulas one sample at a time. ----

template <std::int32_t (*Step)(std::int32_t, std::int32_t, std::int32_t)>
void scalar_lift(std::int32_t* out, const std::int32_t* t, const std::int32_t* a, const std::int32_t* b,
                 std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = Step(t[i], a[i], b[i]);
}

void scalar_split(const std::int32_t* src, std::int32_t* even, std::int32_t* odd, std::size_t n) {
    for (std::size_t i = 0; i < n / 2; ++i) {
        even[i] = src[2 * i];
        odd[i] = src[2 * i + 1];
    }
    if (n % 2 != 0) even[n / 2] = src[n - 1];
}

void scalar_merge(const std::int32_t* even, const std::int32_t* odd, std::int32_t* dst, std::size_t n) {
    for (std::size_t i = 0; i < n / 2; ++i) {
        dst[2 * i] = even[i];
        dst[2 * i + 1] = odd[i];
    }
    if (n % 2 != 0) dst[n - 1] = even[n / 2];
}

// ---- SSE2: two groups of 4 samples per step, then the remainder. ----

inline __m128i load4(const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store4(std::int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Shift 1 without rounding is the predict step, shift 2 with +2 the update step;
// Add picks the direction. Vector adds wrap like the scalar unsigned sums.
template <int Shift, bool Add>
inline __m128i sse2_step(__m128i t, __m128i a, __m128i b) {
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
        const __m128i r0 = sse2_step<Shift, Add>(load4(t + i), load4(a + i), load4(b + i));
        const __m128i r1 = sse2_step<Shift, Add>(load4(t + i + 4), load4(a + i + 4), load4(b + i + 4));
        store4(out + i, r0);
        store4(out + i + 4, r1);
    }
    for (; i < n; ++i) out[i] = Step(t[i], a[i], b[i]);
}

void sse2_split(const std::int32_t* src, std::int32_t* even, std::int32_t* odd, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128 x0 = _mm_castsi128_ps(load4(src + i));
        const __m128 x1 = _mm_castsi128_ps(load4(src + i + 4));
        store4(even + i / 2, _mm_castps_si128(_mm_shuffle_ps(x0, x1, _MM_SHUFFLE(2, 0, 2, 0))));
        store4(odd + i / 2, _mm_castps_si128(_mm_shuffle_ps(x0, x1, _MM_SHUFFLE(3, 1, 3, 1))));
    }
    scalar_split(src + i, even + i / 2, odd + i / 2, n - i);
}

void sse2_merge(const std::int32_t* even, const std::int32_t* odd, std::int32_t* dst, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i e = load4(even + i / 2);
        const __m128i o = load4(odd + i / 2);
        store4(dst + i, _mm_unpacklo_epi32(e, o));
        store4(dst + i + 4, _mm_unpackhi_epi32(e, o));
    }
    scalar_merge(even + i / 2, odd + i / 2, dst + i, n - i);
}

constexpr DwtKernels scalar_kernels{
    scalar_lift<lift::forward_predict>, scalar_lift<lift::forward_update>,
    scalar_lift<lift::inverse_update>,  scalar_lift<lift::inverse_predict>,
    scalar_split,                       scalar_merge,
};

constexpr DwtKernels sse2_kernels{
    sse2_lift<1, false, lift::forward_predict>, sse2_lift<2, true, lift::forward_update>,
    sse2_lift<2, false, lift::inverse_update>,  sse2_lift<1, true, lift::inverse_predict>,
    sse2_split,                                 sse2_merge,
};

bool cpu_has_avx2() {
    // Asked once; the static makes the first filling thread-safe.
    static const bool has_avx2 = __builtin_cpu_supports("avx2") != 0;
    return has_avx2;
}

}  // namespace

bool dwt_kernel_form_supported(DwtKernelForm form) {
    return form != DwtKernelForm::Avx2 || cpu_has_avx2();
}

DwtKernelForm best_dwt_kernel_form() { return cpu_has_avx2() ? DwtKernelForm::Avx2 : DwtKernelForm::Sse2; }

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

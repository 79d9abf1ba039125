// The AVX2 row kernels; the only unit built with -mavx2, entered only after
// the processor-feature query said yes. It keeps every helper internal so no
// AVX2 code can stand in for a shared inline function elsewhere.
#include <immintrin.h>

#include "htj2k/dwt/dwt_simd.hpp"

namespace quarvel {
namespace {

inline __m256i load8(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store8(std::int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Remainder path with the same wrap-around formulas as the vector path.
template <int Shift, bool Add>
inline std::int32_t scalar_step(std::int32_t t, std::int32_t a, std::int32_t b) {
    std::uint32_t sum = static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b);
    if constexpr (Shift == 2) sum += 2u;
    const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(sum) >> Shift);
    const std::uint32_t r = Add ? static_cast<std::uint32_t>(t) + v : static_cast<std::uint32_t>(t) - v;
    return static_cast<std::int32_t>(r);
}

template <int Shift, bool Add>
void avx2_lift(std::int32_t* out, const std::int32_t* t, const std::int32_t* a, const std::int32_t* b,
               std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i sum = _mm256_add_epi32(load8(a + i), load8(b + i));
        if constexpr (Shift == 2) sum = _mm256_add_epi32(sum, _mm256_set1_epi32(2));
        const __m256i v = _mm256_srai_epi32(sum, Shift);
        const __m256i x = load8(t + i);
        store8(out + i, Add ? _mm256_add_epi32(x, v) : _mm256_sub_epi32(x, v));
    }
    for (; i < n; ++i) out[i] = scalar_step<Shift, Add>(t[i], a[i], b[i]);
}

void avx2_split(const std::int32_t* src, std::int32_t* even, std::int32_t* odd, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 x0 = _mm256_castsi256_ps(load8(src + i));
        const __m256 x1 = _mm256_castsi256_ps(load8(src + i + 8));
        // In-lane shuffles give [x0 even, x1 even | ...] per 128-bit half; the
        // 64-bit permute puts the halves back in order.
        const __m256i e = _mm256_castps_si256(_mm256_shuffle_ps(x0, x1, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m256i o = _mm256_castps_si256(_mm256_shuffle_ps(x0, x1, _MM_SHUFFLE(3, 1, 3, 1)));
        store8(even + i / 2, _mm256_permute4x64_epi64(e, _MM_SHUFFLE(3, 1, 2, 0)));
        store8(odd + i / 2, _mm256_permute4x64_epi64(o, _MM_SHUFFLE(3, 1, 2, 0)));
    }
    for (; i + 1 < n; i += 2) {
        even[i / 2] = src[i];
        odd[i / 2] = src[i + 1];
    }
    if (i < n) even[i / 2] = src[i];
}

void avx2_merge(const std::int32_t* even, const std::int32_t* odd, std::int32_t* dst, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i e = load8(even + i / 2);
        const __m256i o = load8(odd + i / 2);
        const __m256i lo = _mm256_unpacklo_epi32(e, o);  // pairs 0,1 | 4,5
        const __m256i hi = _mm256_unpackhi_epi32(e, o);  // pairs 2,3 | 6,7
        store8(dst + i, _mm256_permute2x128_si256(lo, hi, 0x20));
        store8(dst + i + 8, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    for (; i + 1 < n; i += 2) {
        dst[i] = even[i / 2];
        dst[i + 1] = odd[i / 2];
    }
    if (i < n) dst[i] = even[i / 2];
}

}  // namespace

const DwtKernels dwt_avx2_kernels{
    avx2_lift<1, false>, avx2_lift<2, true>, avx2_lift<2, false>, avx2_lift<1, true>, avx2_split, avx2_merge,
};

}  // namespace quarvel

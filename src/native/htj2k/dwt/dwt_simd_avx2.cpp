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

inline __m256i evens(__m256i a, __m256i b) {
    // In-lane shuffles give [a evens, b evens] per 128-bit half; the 64-bit
    // permute puts the halves in order.
    const __m256 e = _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_permute4x64_epi64(_mm256_castps_si256(e), _MM_SHUFFLE(3, 1, 2, 0));
}
inline __m256i odds(__m256i a, __m256i b) {
    const __m256 o = _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_permute4x64_epi64(_mm256_castps_si256(o), _MM_SHUFFLE(3, 1, 2, 0));
}
// [prev[7], cur[0..6]]: each high-pass value's left neighbour.
inline __m256i shift_in(__m256i prev, __m256i cur) {
    return _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21), 12);
}
inline __m256i broadcast_first(__m256i v) { return _mm256_broadcastd_epi32(_mm256_castsi256_si128(v)); }

template <int Shift, bool Add>
inline __m256i step8(__m256i t, __m256i a, __m256i b) {
    __m256i sum = _mm256_add_epi32(a, b);
    if constexpr (Shift == 2) sum = _mm256_add_epi32(sum, _mm256_set1_epi32(2));
    const __m256i v = _mm256_srai_epi32(sum, Shift);
    return Add ? _mm256_add_epi32(t, v) : _mm256_sub_epi32(t, v);
}

template <int Shift, bool Add>
void avx2_lift(std::int32_t* out, const std::int32_t* t, const std::int32_t* a, const std::int32_t* b,
               std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) store8(out + i, step8<Shift, Add>(load8(t + i), load8(a + i), load8(b + i)));
    for (; i < n; ++i) out[i] = scalar_step<Shift, Add>(t[i], a[i], b[i]);
}

// Scalar ends of a row, as in the scalar form: x[n] reads x[n-2], d[-1] and
// d[floor(n/2)] read their mirrors. low may be x (x[k] is not read again
// once the pairs up to k are done).
void forward_row_from(const std::int32_t* x, std::int32_t* low, std::int32_t* high, std::size_t n,
                      std::size_t from) {
    const std::size_t nl = (n + 1) / 2;
    const std::size_t nh = n / 2;
    for (std::size_t k = from; k < nh; ++k) {
        high[k] = scalar_step<1, false>(x[2 * k + 1], x[2 * k], x[2 * k + 2 < n ? 2 * k + 2 : 2 * k]);
    }
    for (std::size_t k = from; k < nl; ++k) {
        low[k] = scalar_step<2, true>(x[2 * k], high[k == 0 ? 0 : k - 1], high[k < nh ? k : nh - 1]);
    }
}

void inverse_row_from(const std::int32_t* low, const std::int32_t* high, std::int32_t* x, std::size_t n,
                      std::size_t from) {
    const std::size_t nl = (n + 1) / 2;
    const std::size_t nh = n / 2;
    for (std::size_t k = from; k < nl; ++k) {
        x[2 * k] = scalar_step<2, false>(low[k], high[k == 0 ? 0 : k - 1], high[k < nh ? k : nh - 1]);
    }
    for (std::size_t k = from; k < nh; ++k) {
        x[2 * k + 1] = scalar_step<1, true>(high[k], x[2 * k], x[2 * k + 2 < n ? 2 * k + 2 : 2 * k]);
    }
}

// Pairs k..k+7 per step while x[2k+17] exists; d[-1] mirrors d[0].
void avx2_forward_row(const std::int32_t* x, std::int32_t* low, std::int32_t* high, std::size_t n) {
    std::size_t k = 0;
    __m256i prev = _mm256_setzero_si256();
    for (; 2 * k + 18 <= n; k += 8) {
        const __m256i a = load8(x + 2 * k);
        const __m256i b = load8(x + 2 * k + 8);
        const __m256i even = evens(a, b);
        const __m256i next = evens(load8(x + 2 * k + 2), load8(x + 2 * k + 10));
        const __m256i d = step8<1, false>(odds(a, b), even, next);
        if (k == 0) prev = broadcast_first(d);
        const __m256i s = step8<2, true>(even, shift_in(prev, d), d);
        store8(high + k, d);
        store8(low + k, s);
        prev = d;
    }
    forward_row_from(x, low, high, n, k);
}

// Pairs k..k+7 per step while d[k+8] exists.
void avx2_inverse_row(const std::int32_t* low, const std::int32_t* high, std::int32_t* x, std::size_t n) {
    const std::size_t nh = n / 2;
    std::size_t k = 0;
    __m256i prev = _mm256_setzero_si256();
    for (; k + 9 <= nh; k += 8) {
        const __m256i d = load8(high + k);
        const __m256i d_next = load8(high + k + 1);
        if (k == 0) prev = broadcast_first(d);
        const __m256i even = step8<2, false>(load8(low + k), shift_in(prev, d), d);
        const __m256i even_next = step8<2, false>(load8(low + k + 1), d, d_next);
        const __m256i odd = step8<1, true>(d, even, even_next);
        const __m256i lo = _mm256_unpacklo_epi32(even, odd);  // pairs 0,1 | 4,5
        const __m256i hi = _mm256_unpackhi_epi32(even, odd);  // pairs 2,3 | 6,7
        store8(x + 2 * k, _mm256_permute2x128_si256(lo, hi, 0x20));
        store8(x + 2 * k + 8, _mm256_permute2x128_si256(lo, hi, 0x31));
        prev = d;
    }
    inverse_row_from(low, high, x, n, k);
}

}  // namespace

const DwtKernels dwt_avx2_kernels{
    avx2_lift<1, false>, avx2_lift<2, true>, avx2_lift<2, false>, avx2_lift<1, true>, avx2_forward_row, avx2_inverse_row,
};

}  // namespace quarvel

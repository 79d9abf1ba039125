// The 5/3 lifting kernels written once over a vector type, for the units that
// build a kernel table from them: the baseline (SSE2, 4 lanes), AVX2 (8
// lanes) and AVX-512 (16 lanes). A vector type V gives:
//   Reg, kLanes, zero(), set1(v), load(p), store(p, r), add, sub, srai<S>,
//   evens(a, b) and odds(a, b) (the even and the odd lanes of a then b),
//   shift_in(prev, cur) ([prev's last lane, cur's lanes but the last]),
//   shift_out(cur, v) ([cur's lanes but the first, v]; the adapters of the
//   inverse rows), broadcast_first(r), interleave(even, odd, first, second)
//   (the lanes of even and odd alternating, kLanes to each of first and second),
//   and kMaskedTail: whether load_first(p, count) and store_first(p, count, r)
//   move the first count <= kLanes lanes alone.
//
// Everything here has internal linkage and uses no library templates, so
// each including unit keeps its own copy built for its own instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "htj2k/dwt/dwt_kernels.hpp"

namespace quarvel {
namespace {

// Shift 1 without rounding is the predict step, shift 2 with +2 the update
// step; Add picks the direction. Sums wrap in unsigned 32-bit arithmetic.
template <int Shift, bool Add>
inline std::int32_t lift_sample(std::int32_t t, std::int32_t a, std::int32_t b) {
    std::uint32_t sum = static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b);
    if constexpr (Shift == 2) sum += 2u;
    const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(sum) >> Shift);
    const std::uint32_t r = Add ? static_cast<std::uint32_t>(t) + v : static_cast<std::uint32_t>(t) - v;
    return static_cast<std::int32_t>(r);
}

// The same on every lane; vector adds wrap like the scalar sums.
template <class V, int Shift, bool Add>
[[gnu::always_inline]] inline typename V::Reg lift_lanes(typename V::Reg t, typename V::Reg a, typename V::Reg b) {
    typename V::Reg sum = V::add(a, b);
    if constexpr (Shift == 2) sum = V::add(sum, V::set1(2));
    const typename V::Reg v = V::template srai<Shift>(sum);
    return Add ? V::add(t, v) : V::sub(t, v);
}

// Two vectors per step, then one, then the remainder.
template <class V, int Shift, bool Add>
void lift_rows(std::int32_t* out, const std::int32_t* t, const std::int32_t* a, const std::int32_t* b,
               std::size_t n) {
    constexpr std::size_t kLanes = V::kLanes;
    std::size_t i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
        const typename V::Reg r0 = lift_lanes<V, Shift, Add>(V::load(t + i), V::load(a + i), V::load(b + i));
        const typename V::Reg r1 = lift_lanes<V, Shift, Add>(V::load(t + i + kLanes), V::load(a + i + kLanes),
                                                             V::load(b + i + kLanes));
        V::store(out + i, r0);
        V::store(out + i + kLanes, r1);
    }
    for (; i + kLanes <= n; i += kLanes) {
        V::store(out + i, lift_lanes<V, Shift, Add>(V::load(t + i), V::load(a + i), V::load(b + i)));
    }
    if constexpr (V::kMaskedTail) {
        if (i < n) {
            const std::size_t left = n - i;
            V::store_first(out + i, left,
                           lift_lanes<V, Shift, Add>(V::load_first(t + i, left), V::load_first(a + i, left),
                                                     V::load_first(b + i, left)));
        }
        return;
    }
    for (; i < n; ++i) out[i] = lift_sample<Shift, Add>(t[i], a[i], b[i]);
}

// Lifts a row from pair `from` on (the vector loops do the pairs before it).
// A missing right neighbour x[n] reads x[n-2]; a missing high-pass neighbour
// d[-1] or d[floor(n/2)] reads its mirror. Writing low[k] in place is safe:
// x[k] is never read again once the pairs up to k are done.
inline void forward_row_from(const std::int32_t* x, std::int32_t* low, std::int32_t* high, std::size_t n,
                             std::size_t from) {
    const std::size_t nl = (n + 1) / 2;
    const std::size_t nh = n / 2;
    for (std::size_t k = from; k < nh; ++k) {
        high[k] = lift_sample<1, false>(x[2 * k + 1], x[2 * k], x[2 * k + 2 < n ? 2 * k + 2 : 2 * k]);
    }
    for (std::size_t k = from; k < nl; ++k) {
        low[k] = lift_sample<2, true>(x[2 * k], high[k == 0 ? 0 : k - 1], high[k < nh ? k : nh - 1]);
    }
}

// Pairs k .. k + kLanes - 1 of a row, whose samples x[2k] .. x[2k + 2
// kLanes + 1] are at `pairs`: their high-pass values into d, their low-pass
// values into s; `prev` holds d[k - 1] in its last lane (d[0] when `first`).
template <class V>
[[gnu::always_inline]] inline void forward_lanes(const std::int32_t* pairs, bool first, typename V::Reg& prev,
                                                 typename V::Reg& d, typename V::Reg& s) {
    constexpr std::size_t kLanes = V::kLanes;
    const typename V::Reg a = V::load(pairs);
    const typename V::Reg b = V::load(pairs + kLanes);
    const typename V::Reg even = V::evens(a, b);
    const typename V::Reg next = V::evens(V::load(pairs + 2), V::load(pairs + kLanes + 2));
    d = lift_lanes<V, 1, false>(V::odds(a, b), even, next);
    if (first) prev = V::broadcast_first(d);
    s = lift_lanes<V, 2, true>(even, V::shift_in(prev, d), d);
    prev = d;
}

// Pairs k .. k + kLanes - 1 per step while x[2k + 2 kLanes + 1] exists;
// d[-1] mirrors d[0]. The pairs left then take one more step over a copy
// of the row's end extended by its mirror image (x[n + i] = x[n - 2 - i]),
// which gives the missing neighbours their mirrored values: short rows,
// those of small planes and of the coarse levels, then cost a step or two.
template <class V>
void forward_row(const std::int32_t* x, std::int32_t* low, std::int32_t* high, std::size_t n) {
    constexpr std::size_t kLanes = V::kLanes;
    const std::size_t nl = (n + 1) / 2;
    const std::size_t nh = n / 2;
    const std::size_t steps_end = (n - 2) / (2 * kLanes) * kLanes;
    // Enough pairs left to pay for the copy, and one reflection covers the
    // extension. The copy is taken first, as `low` may be x itself.
    const bool tail_step = nl - steps_end >= 4 && 2 * n >= 2 * steps_end + 2 * kLanes + 3;
    alignas(64) std::int32_t padded[2 * kLanes + 2];
    if (tail_step) {
        const std::size_t have = n - 2 * steps_end;
        __builtin_memcpy(padded, x + 2 * steps_end, have * sizeof(std::int32_t));
        for (std::size_t i = have; i < 2 * kLanes + 2; ++i) padded[i] = x[2 * n - 2 - 2 * steps_end - i];
    }
    typename V::Reg prev = V::zero();
    typename V::Reg d;
    typename V::Reg s;
    std::size_t k = 0;
    for (; k < steps_end; k += kLanes) {
        forward_lanes<V>(x + 2 * k, k == 0, prev, d, s);
        V::store(high + k, d);
        V::store(low + k, s);
    }
    if (tail_step) {
        forward_lanes<V>(padded, k == 0, prev, d, s);
        const std::size_t high_count = nh - k < kLanes ? nh - k : kLanes;
        const std::size_t low_count = nl - k < kLanes ? nl - k : kLanes;
        if constexpr (V::kMaskedTail) {
            V::store_first(high + k, high_count, d);
            V::store_first(low + k, low_count, s);
        } else {
            alignas(64) std::int32_t lows[kLanes];
            alignas(64) std::int32_t highs[kLanes];
            V::store(highs, d);
            V::store(lows, s);
            __builtin_memcpy(high + k, highs, high_count * sizeof(std::int32_t));
            __builtin_memcpy(low + k, lows, low_count * sizeof(std::int32_t));
        }
        k += low_count;
    }
    forward_row_from(x, low, high, n, k);
}

// Samples [first, end) of a row of n interleaved samples (see
// DwtInverseRowKernel); position p goes to x[p - first]. Even sample 2k is
// s_k - ((d_{k-1} + d_k + 2) >> 2), the d index held inside the row; odd
// sample 2k+1 is d_k + ((x[2k] + x[2k+2]) >> 1), x[n] reading x[n-2].
struct InverseRowWindow {
    const std::int32_t* low;   // s_k at low[k - k0]
    const std::int32_t* high;  // d_k at high[k - h0]
    std::size_t nl, nh, k0, h0;

    std::int32_t d(std::size_t k) const { return high[(k < nh ? k : nh - 1) - h0]; }
    // The pairs from k on, each even sample and d value taken once.
    void pairs_from(std::size_t k, std::int32_t* x, std::size_t first, std::size_t end) const {
        std::int32_t d_k = d(k);
        std::int32_t e = lift_sample<2, false>(low[k - k0], d(k == 0 ? 0 : k - 1), d_k);
        for (; 2 * k < end; ++k) {
            if (2 * k >= first) x[2 * k - first] = e;
            if (2 * k + 1 >= end) return;
            const std::int32_t d_next = d(k + 1);
            const std::int32_t next = k + 1 < nl ? lift_sample<2, false>(low[k + 1 - k0], d_k, d_next) : e;
            x[2 * k + 1 - first] = lift_sample<1, true>(d_k, e, next);
            e = next;
            d_k = d_next;
        }
    }
};

// The vertical update step folded into an inverse row: each restored sample
// x[i] becomes x[i] - ((a[i] + b[i] + 2) >> 2), a and b (null without it)
// the high-pass rows above and below, at x's columns.
struct RowUpdate {
    const std::int32_t* a = nullptr;
    const std::int32_t* b = nullptr;

    // The same from column i on; without the update, null as it is.
    template <bool Active>
    RowUpdate at(std::size_t i) const {
        if constexpr (Active) return {a + i, b + i};
        return *this;
    }
};

// Pairs k .. k + kLanes - 1 of one step, low, high and x pointing at pair
// k's s, d and even sample; it needs d[k + kLanes]; `before` holds d[k - 1]
// in its last lane.
// The same from registers: s and s_next hold s_k and s_{k+1}, d and d_next
// d_k and d_{k+1} of each pair. With Update, `up` points at x's columns.
template <class V, bool Update>
[[gnu::always_inline]] inline void inverse_lanes(typename V::Reg s, typename V::Reg s_next, typename V::Reg before,
                                                 typename V::Reg d, typename V::Reg d_next, std::int32_t* x,
                                                 RowUpdate up) {
    // Both update steps read d_k: its rounding term is added once.
    const typename V::Reg d_rounded = V::add(d, V::set1(2));
    const typename V::Reg even = V::sub(s, V::template srai<2>(V::add(V::shift_in(before, d), d_rounded)));
    const typename V::Reg even_next = V::sub(s_next, V::template srai<2>(V::add(d_rounded, d_next)));
    const typename V::Reg odd = lift_lanes<V, 1, true>(d, even, even_next);
    typename V::Reg first;
    typename V::Reg second;
    V::interleave(even, odd, first, second);
    if constexpr (Update) {
        first = lift_lanes<V, 2, false>(first, V::load(up.a), V::load(up.b));
        second = lift_lanes<V, 2, false>(second, V::load(up.a + V::kLanes), V::load(up.b + V::kLanes));
    }
    V::store(x, first);
    V::store(x + V::kLanes, second);
}

template <class V, bool Update = false>
[[gnu::always_inline]] inline void inverse_pairs(const std::int32_t* low, const std::int32_t* high, std::int32_t* x,
                                                 typename V::Reg before, typename V::Reg d, RowUpdate up = {}) {
    inverse_lanes<V, Update>(V::load(low), V::load(low + 1), before, d, V::load(high + 1), x, up);
}

// Pairs k .. k + kLanes - 1 per step from pair k on while pair
// k + kLanes < limit lies in the row and the window; then one step more
// that ends at pair limit - 1, redoing pairs already done (with the same
// results), so that short rows leave little to the scalar form. Returns the
// first pair not done.
template <class V>
std::size_t inverse_steps(const InverseRowWindow& w, std::int32_t* x, std::size_t first, std::size_t k,
                          std::size_t limit) {
    constexpr std::size_t kLanes = V::kLanes;
    // Locals only: the stores through x could otherwise alias w.
    const std::int32_t* low = w.low;
    const std::int32_t* high = w.high;
    const std::size_t k0 = w.k0;
    const std::size_t h0 = w.h0;
    const std::size_t start = k;
    typename V::Reg prev = V::set1(w.d(k == 0 ? 0 : k - 1));
    for (; k + kLanes <= limit; k += kLanes) {
        const typename V::Reg d = V::load(high + (k - h0));
        inverse_pairs<V>(low + (k - k0), high + (k - h0), x + (2 * k - first), prev, d);
        prev = d;
    }
    if (k != start && k < limit) {
        const std::size_t last = limit - kLanes;
        inverse_pairs<V>(low + (last - k0), high + (last - h0), x + (2 * last - first),
                         V::set1(w.d(last == 0 ? 0 : last - 1)), V::load(high + (last - h0)));
        k = limit;
    }
    return k;
}

// A whole row of n samples whose nh = n / 2 >= kLanes pairs the steps of V
// cover: steps while pair k + kLanes exists, then one step over the last
// kLanes pairs (redoing some with the same results), its s and d values
// shifted in registers with one value past the row's end that makes the
// step's own formula mirror: d[nh] reads d[nh - 1], and for an even n, s[nh]
// is set so that the step's x[n] comes out as x[n - 2]. An odd n's last
// sample is x[n - 1] alone. Short rows, of small planes and coarse levels,
// so end in one step.
template <class V, bool Update>
void inverse_whole_row(const std::int32_t* low, const std::int32_t* high, std::int32_t* x, std::size_t n,
                       RowUpdate up) {
    constexpr std::size_t kLanes = V::kLanes;
    const std::size_t nh = n / 2;
    typename V::Reg prev = V::set1(high[0]);
    std::size_t k = 0;
    for (; k + kLanes < nh; k += kLanes) {
        const typename V::Reg d = V::load(high + k);
        inverse_pairs<V, Update>(low + k, high + k, x + 2 * k, prev, d, up.template at<Update>(2 * k));
        prev = d;
    }
    const std::size_t last = nh - kLanes;
    const std::int32_t d_end = high[nh - 1];
    std::int32_t s_end;  // s[nh] as the step reads it
    if (n % 2 == 1) {
        s_end = low[nh];
        x[n - 1] = lift_sample<2, false>(s_end, d_end, d_end);
        if constexpr (Update) x[n - 1] = lift_sample<2, false>(x[n - 1], up.a[n - 1], up.b[n - 1]);
    } else {
        const std::int32_t x_end = lift_sample<2, false>(low[nh - 1], high[nh - 2], d_end);  // x[n - 2]; nh >= 2
        s_end = lift_sample<2, true>(x_end, d_end, d_end);
    }
    const typename V::Reg s = V::load(low + last);
    const typename V::Reg d = V::load(high + last);
    inverse_lanes<V, Update>(s, V::shift_out(s, s_end), V::set1(high[last == 0 ? 0 : last - 1]), d,
                             V::shift_out(d, d_end), x + 2 * last, up.template at<Update>(2 * last));
}

// The row window [first, end): vector steps while pair k + kLanes exists
// and lies inside (steps of a narrower adapter where V's are too long),
// the ends through the scalar form; a whole row long enough through
// inverse_whole_row.
template <class V>
void inverse_row(const std::int32_t* low, const std::int32_t* high, std::int32_t* x, std::size_t n,
                 std::size_t first, std::size_t end) {
    if (first == 0 && end == n) {
        if (n / 2 >= V::kLanes) return inverse_whole_row<V, false>(low, high, x, n, {});
        if constexpr (requires { typename V::Narrow; }) {
            if (n / 2 >= V::Narrow::kLanes) return inverse_whole_row<typename V::Narrow, false>(low, high, x, n, {});
        }
    }
    const std::size_t k0 = first / 2;
    const InverseRowWindow w{low, high, (n + 1) / 2, n / 2, k0, k0 == 0 ? 0 : k0 - 1};
    std::size_t k = k0;
    if (first % 2 == 1) {  // the odd sample that opens the window
        w.pairs_from(k, x, first, end < 2 * k + 2 ? end : 2 * k + 2);
        ++k;
    }
    const std::size_t limit = w.nh - 1 < end / 2 ? w.nh - 1 : end / 2;
    k = inverse_steps<V>(w, x, first, k, limit);
    if constexpr (requires { typename V::Narrow; }) {
        if (k < limit) k = inverse_steps<typename V::Narrow>(w, x, first, k, limit);
    }
    if (2 * k < end) w.pairs_from(k, x, first, end);
}

// inverse_row and the vertical update over its samples; whole rows fold
// the update into their vector steps, so the row is stored once.
template <class V>
void inverse_row_update(const std::int32_t* low, const std::int32_t* high, std::int32_t* x, std::size_t n,
                        std::size_t first, std::size_t end, const std::int32_t* a, const std::int32_t* b) {
    if (first == 0 && end == n) {
        if (n / 2 >= V::kLanes) return inverse_whole_row<V, true>(low, high, x, n, {a, b});
        if constexpr (requires { typename V::Narrow; }) {
            if (n / 2 >= V::Narrow::kLanes) {
                return inverse_whole_row<typename V::Narrow, true>(low, high, x, n, {a, b});
            }
        }
    }
    inverse_row<V>(low, high, x, n, first, end);
    lift_rows<V, 2, false>(x, x, a, b, end - first);
}

// The table of vector type V.
template <class V>
constexpr DwtKernels lifting_kernels() {
    return {lift_rows<V, 1, false>, lift_rows<V, 2, true>, lift_rows<V, 2, false>, lift_rows<V, 1, true>,
            forward_row<V>,         inverse_row<V>,        inverse_row_update<V>};
}

}  // namespace
}  // namespace quarvel

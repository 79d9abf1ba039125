// Row kernels of the reversible 5/3 lifting, one table per instruction-set
// level. The vertical pass lifts whole rows with kernels that update n
// samples at once:
//   out[i] = target[i] -/+ f(a[i], b[i])
// (`out` may equal `target`; no other overlap). The horizontal pass lifts
// one row of n >= 2 samples between interleaved and low-then-high order.
// Sums wrap in 32 bits; the shifts are arithmetic, so they floor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvel {

using DwtLiftKernel = void (*)(std::int32_t* out, const std::int32_t* target, const std::int32_t* a,
                               const std::int32_t* b, std::size_t n);
// Forward: the ceil(n/2) low-pass values of row x go to low (which may be x
// itself), the floor(n/2) high-pass values to high (which must not overlap x).
using DwtForwardRowKernel = void (*)(const std::int32_t* x, std::int32_t* low, std::int32_t* high,
                                     std::size_t n);
// Inverse: samples [first, end) of a row of n >= 2 interleaved samples go to
// x[0 .. end - first), which must not overlap low or high. With k0 = first / 2,
// low holds s_k from k = k0 on and high holds d_k from k = max(k0, 1) - 1 on,
// each up to index end / 2 or the last the row has. The whole row is
// first = 0, end = n; a narrower window gives the same samples.
using DwtInverseRowKernel = void (*)(const std::int32_t* low, const std::int32_t* high, std::int32_t* x,
                                     std::size_t n, std::size_t first, std::size_t end);

// inverse_row, then the update step of the vertical lifting over the same
// samples: x[i] - ((a[i] + b[i] + 2) >> 2) for i < end - first, a and b the
// high-pass rows above and below (overlapping neither x, low nor high).
using DwtInverseRowUpdateKernel = void (*)(const std::int32_t* low, const std::int32_t* high, std::int32_t* x,
                                           std::size_t n, std::size_t first, std::size_t end, const std::int32_t* a,
                                           const std::int32_t* b);

struct DwtKernels {
    DwtLiftKernel forward_predict;  // t - ((a + b) >> 1)
    DwtLiftKernel forward_update;   // t + ((a + b + 2) >> 2)
    DwtLiftKernel inverse_update;   // t - ((a + b + 2) >> 2)
    DwtLiftKernel inverse_predict;  // t + ((a + b) >> 1)
    DwtForwardRowKernel forward_row;
    DwtInverseRowKernel inverse_row;
    DwtInverseRowUpdateKernel inverse_row_update;
};

// The table of the active instruction-set level (common/isa.hpp): SSE2 at
// the baseline, then AVX2 and AVX-512.
const DwtKernels& dwt_kernels();

// The AVX2 and AVX-512 tables, each defined in the unit built for its level;
// only picked when the processor has that level.
extern const DwtKernels kAvx2DwtKernels;
extern const DwtKernels kAvx512DwtKernels;

}  // namespace quarvel

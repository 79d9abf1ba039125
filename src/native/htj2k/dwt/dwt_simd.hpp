// Row kernels of the reversible 5/3 lifting and the choice of their
// instruction-set form. The vertical pass lifts whole rows with kernels that
// update n samples at once:
//   out[i] = target[i] -/+ f(a[i], b[i])
// (`out` may equal `target`; no other overlap). The horizontal pass lifts
// one row of n >= 2 samples between interleaved and low-then-high order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvel {

enum class DwtKernelForm : std::uint8_t { Scalar, Sse2, Avx2 };

using DwtLiftKernel = void (*)(std::int32_t* out, const std::int32_t* target, const std::int32_t* a,
                               const std::int32_t* b, std::size_t n);
// Forward: the ceil(n/2) low-pass values of row x go to low (which may be x
// itself), the floor(n/2) high-pass values to high (which must not overlap x).
using DwtForwardRowKernel = void (*)(const std::int32_t* x, std::int32_t* low, std::int32_t* high,
                                     std::size_t n);
// Inverse: rebuilds the n interleaved samples into x, which must not overlap
// low or high.
using DwtInverseRowKernel = void (*)(const std::int32_t* low, const std::int32_t* high, std::int32_t* x,
                                     std::size_t n);

struct DwtKernels {
    DwtLiftKernel forward_predict;  // t - ((a + b) >> 1)
    DwtLiftKernel forward_update;   // t + ((a + b + 2) >> 2)
    DwtLiftKernel inverse_update;   // t - ((a + b + 2) >> 2)
    DwtLiftKernel inverse_predict;  // t + ((a + b) >> 1)
    DwtForwardRowKernel forward_row;
    DwtInverseRowKernel inverse_row;
};

// Whether this processor can run the given form (AVX2 is asked once per process).
bool dwt_kernel_form_supported(DwtKernelForm form);
// The fastest supported form; the answer is cached.
DwtKernelForm best_dwt_kernel_form();
// The kernel table of a form; the caller has checked that the form is supported.
const DwtKernels& dwt_kernels(DwtKernelForm form);

// Defined in the one unit compiled for AVX2.
extern const DwtKernels dwt_avx2_kernels;

}  // namespace quarvel

// Row kernels of the reversible 5/3 lifting and the choice of their
// instruction-set form. A lifting kernel updates n samples at once:
//   out[i] = target[i] -/+ f(a[i], b[i])
// so the vertical pass runs over whole rows and the horizontal pass over
// the split halves of a row. `out` may equal `target`; no other overlap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvel {

enum class DwtKernelForm : std::uint8_t { Scalar, Sse2, Avx2 };

using DwtLiftKernel = void (*)(std::int32_t* out, const std::int32_t* target, const std::int32_t* a,
                               const std::int32_t* b, std::size_t n);
// Splits n interleaved samples into ceil(n/2) even and floor(n/2) odd ones.
using DwtSplitKernel = void (*)(const std::int32_t* src, std::int32_t* even, std::int32_t* odd,
                                std::size_t n);
// The reverse of DwtSplitKernel.
using DwtMergeKernel = void (*)(const std::int32_t* even, const std::int32_t* odd, std::int32_t* dst,
                                std::size_t n);

struct DwtKernels {
    DwtLiftKernel forward_predict;  // t - ((a + b) >> 1)
    DwtLiftKernel forward_update;   // t + ((a + b + 2) >> 2)
    DwtLiftKernel inverse_update;   // t - ((a + b + 2) >> 2)
    DwtLiftKernel inverse_predict;  // t + ((a + b) >> 1)
    DwtSplitKernel split;
    DwtMergeKernel merge;
};

// Whether this processor can run the given form (AVX2 is asked once per process).
bool dwt_kernel_form_supported(DwtKernelForm form);
// The fastest supported form; the answer is cached.
DwtKernelForm best_dwt_kernel_form();
// The kernel table of a form; the caller has checked that the form is supported.
const DwtKernels& dwt_kernels(DwtKernelForm form);

// Defined in the one unit compiled for AVX2.
extern const DwtKernels dwt_avx2_kernels;

// Scalar lifting steps with 32-bit wrap-around (unsigned sums, so no signed
// overflow) and arithmetic shifts that floor negative values.
namespace lift {

inline std::int32_t half_sum(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b)) >> 1;
}
inline std::int32_t rounded_quarter_sum(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b) + 2u) >> 2;
}
inline std::int32_t add(std::int32_t t, std::int32_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(t) + static_cast<std::uint32_t>(v));
}
inline std::int32_t sub(std::int32_t t, std::int32_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(t) - static_cast<std::uint32_t>(v));
}

inline std::int32_t forward_predict(std::int32_t t, std::int32_t a, std::int32_t b) { return sub(t, half_sum(a, b)); }
inline std::int32_t forward_update(std::int32_t t, std::int32_t a, std::int32_t b) {
    return add(t, rounded_quarter_sum(a, b));
}
inline std::int32_t inverse_update(std::int32_t t, std::int32_t a, std::int32_t b) {
    return sub(t, rounded_quarter_sum(a, b));
}
inline std::int32_t inverse_predict(std::int32_t t, std::int32_t a, std::int32_t b) { return add(t, half_sum(a, b)); }

}  // namespace lift

}  // namespace quarvel

/*
 * Routes element_extremes and widen_elements through the widening table of the active
 * instruction-set level, and compiles the baseline copy of the shared widening kernels.
 */
#include "chunk/sample_widening.hpp"

#include "chunk/sample_widening_kernel.hpp"
#include "common/isa.hpp"

namespace quarvel {
namespace {

// Built in this unit, so the kernels it points to are compiled for the baseline instruction set
// only.
constexpr WideningKernels kBaselineWideningKernels{extremes_kernel, widen_kernel};

}  // namespace

const WideningKernels& widening_kernels() {
    return active_kernels(kBaselineWideningKernels, kAvx2WideningKernels, kAvx512WideningKernels);
}

ElementExtremes element_extremes(Htj2kElementType type, const std::uint8_t* elements, std::size_t count) {
    return widening_kernels().extremes(type, elements, count);
}

void widen_elements(Htj2kElementType type, const std::uint8_t* elements, std::size_t count, std::int32_t offset,
                    std::int32_t* samples) {
    widening_kernels().widen(type, elements, count, offset, samples);
}

}  // namespace quarvel

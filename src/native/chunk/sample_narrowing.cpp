/*
 * Stores level-shifted 32-bit samples as a chunk's element type through per-type store kernels,
 * taken from a compile-time baseline table or the AVX2 table as active_kernels chooses.
 */
#include "chunk/sample_narrowing.hpp"

#include "chunk/sample_narrowing_kernel.hpp"
#include "common/isa.hpp"

namespace quarvel {
namespace {

// Being constexpr, the table is constant-initialised, so no static initialisation order matters on
// first use.
constexpr NarrowingKernels kBaselineNarrowingKernels = narrowing_kernel_table();

}  // namespace

const NarrowingKernels& narrowing_kernels() {
    return active_kernels(kBaselineNarrowingKernels, kAvx2NarrowingKernels, kAvx2NarrowingKernels);
}

SampleExtremes store_shifted_samples(Htj2kElementType type, const std::int32_t* samples, std::size_t count,
                                     LevelShift shift, bool clamp, std::uint8_t* target) {
    const NarrowingKernels::Stores& stores = narrowing_kernels().of(type);
    // Callers choose the clamping store only for samples beyond the shift's range, as narrow_row
    // does after a plain store.
    return (clamp ? stores.clamped : stores.plain)(samples, count, shift, target);
}

}  // namespace quarvel

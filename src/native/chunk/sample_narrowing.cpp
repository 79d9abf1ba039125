#include "chunk/sample_narrowing.hpp"

#include "chunk/sample_narrowing_kernel.hpp"
#include "common/isa.hpp"

namespace quarvel {
namespace {

constexpr NarrowingKernels kBaselineNarrowingKernels{store_shifted_kernel};

}  // namespace

const NarrowingKernels& narrowing_kernels() {
    return active_kernels(kBaselineNarrowingKernels, kAvx2NarrowingKernels, kAvx2NarrowingKernels);
}

SampleExtremes store_shifted_samples(Htj2kElementType type, const std::int32_t* samples, std::size_t count,
                                     LevelShift shift, bool clamp, std::uint8_t* target) {
    return narrowing_kernels().store_shifted(type, samples, count, shift, clamp, target);
}

}  // namespace quarvel

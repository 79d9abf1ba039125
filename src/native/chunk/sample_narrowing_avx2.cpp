// The narrowing loops built for AVX2 (eight lanes, single-instruction
// 32-bit minimum and maximum); picked by narrowing_kernels() once the
// processor-feature query said yes.
#include "chunk/sample_narrowing_kernel.hpp"

namespace quarvel {

const NarrowingKernels kAvx2NarrowingKernels{store_shifted_kernel};

}  // namespace quarvel

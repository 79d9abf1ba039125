// The narrowing loops built for AVX2 (eight lanes, single-instruction
// 32-bit minimum and maximum); picked by narrowing_kernels() once the
// processor-feature query said yes.
#include "chunk/sample_narrowing_kernel.hpp"

namespace quarvel {

constinit const NarrowingKernels kAvx2NarrowingKernels = narrowing_kernel_table();

}  // namespace quarvel

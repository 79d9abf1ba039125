// The widening loops built for AVX-512 (sixteen 32-bit lanes); picked by
// widening_kernels() once the processor-feature query said yes.
#include "chunk/sample_widening_kernel.hpp"

namespace quarvel {

const WideningKernels kAvx512WideningKernels{extremes_kernel, widen_kernel};

}  // namespace quarvel

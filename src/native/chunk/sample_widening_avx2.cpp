// The widening loops built for AVX2 (single-instruction minimum, maximum and
// widening of 8- and 16-bit elements); picked by widening_kernels() once the
// processor-feature query said yes.
#include "chunk/sample_widening_kernel.hpp"

namespace quarvel {

const WideningKernels kAvx2WideningKernels{extremes_kernel, widen_kernel};

}  // namespace quarvel

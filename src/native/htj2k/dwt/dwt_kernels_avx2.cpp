// The lifting kernels built for AVX2 (8 lanes); picked by dwt_kernels() only
// after the processor-feature query said yes. Every helper is internal, so
// no AVX2 code can stand in for a shared inline function elsewhere.
#include "htj2k/dwt/dwt_lifting.hpp"
#include "htj2k/dwt/dwt_vector_avx2.hpp"

namespace quarvel {

constinit const DwtKernels kAvx2DwtKernels = lifting_kernels<Avx2>();

}  // namespace quarvel

// The baseline lifting kernels (SSE2, part of every x86-64) and the choice
// of a table by instruction-set level.
#include "htj2k/dwt/dwt_kernels.hpp"

#include "common/isa.hpp"
#include "htj2k/dwt/dwt_lifting.hpp"
#include "htj2k/dwt/dwt_vector_sse2.hpp"

namespace quarvel {
namespace {

constexpr DwtKernels kBaselineDwtKernels = lifting_kernels<Sse2>();

}  // namespace

const DwtKernels& dwt_kernels() {
    return active_kernels(kBaselineDwtKernels, kAvx2DwtKernels, kAvx512DwtKernels);
}

}  // namespace quarvel

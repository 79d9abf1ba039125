// The block decoder built for AVX2 (decode_quads_avx2.hpp); picked by
// ht_decode_kernels() only once the processor-feature query said yes.
#include "htj2k/block/decode_passes.hpp"
#include "htj2k/block/decode_quads_avx2.hpp"

namespace quarvel {

constinit const HtDecodeKernels kAvx2HtDecodeKernels{decode_block_passes<VectorQuads>};

}  // namespace quarvel

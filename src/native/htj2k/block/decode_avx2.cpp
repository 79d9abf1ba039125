// The block decoder built for AVX2, BMI and LZCNT (variable shifts without a
// count register, bit-field extracts, leading-zero counts); entered only
// through ht_decode_block once the processor-feature query said yes. All it
// compiles has internal linkage, so none of it can stand in for a shared
// inline function that baseline code calls.
#include "htj2k/block/decode_kernel.hpp"

namespace quarvel {

bool ht_decode_block_avx2(const HtBlockJob& job) { return decode_block_passes(job); }

}  // namespace quarvel

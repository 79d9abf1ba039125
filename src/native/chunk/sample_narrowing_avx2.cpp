// The narrowing loops built for AVX2 (eight lanes, single-instruction
// 32-bit minimum and maximum); entered only through store_shifted_samples
// once the processor-feature query said yes.
#include "chunk/sample_narrowing_kernel.hpp"

namespace quarvel {

SampleExtremes store_shifted_samples_avx2(Htj2kElementType type, const std::int32_t* samples, std::size_t count,
                                          LevelShift shift, bool clamp, std::uint8_t* target) {
    return store_shifted_kernel(type, samples, count, shift, clamp, target);
}

}  // namespace quarvel

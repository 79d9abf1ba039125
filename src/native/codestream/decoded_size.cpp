/*
 * Multiplies the three dimensions with overflow-checked products and refuses the image when a
 * product wraps or the total exceeds kMaxDecodedSamples.
 */
#include "codestream/decoded_size.hpp"

#include <string>

namespace quarvel {

Result<void> check_decoded_size(std::uint64_t components, std::uint64_t height, std::uint64_t width) {
    std::uint64_t samples = 0;
    // Example: 3 × 32768 × 16384 = 1610612736 is refused, while 4 × 16384 × 16384 = 2^30 exactly
    // still passes.
    if (__builtin_mul_overflow(width, height, &samples) ||
        __builtin_mul_overflow(samples, components, &samples) || samples > kMaxDecodedSamples) {
        return fail(CodecError::unsupported("image of " + std::to_string(components) + "x" +
                                            std::to_string(height) + "x" + std::to_string(width) +
                                            " samples exceeds the decoder's limit of " +
                                            std::to_string(kMaxDecodedSamples)));
    }
    return {};
}

}  // namespace quarvel

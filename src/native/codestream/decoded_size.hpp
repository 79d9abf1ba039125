// The decoder's bound on the samples of one codestream. The writer honours it
// too, so that every codestream it writes can be read back.
#pragma once

#include <cstdint>

#include "common/codec_error.hpp"

namespace quarvel {

// The most samples, over all components, one codestream may decode to.
inline constexpr std::uint64_t kMaxDecodedSamples = std::uint64_t{1} << 30;

// Refuses an image of more than kMaxDecodedSamples samples.
Result<void> check_decoded_size(std::uint64_t components, std::uint64_t height, std::uint64_t width);

}  // namespace quarvel

// Text forms shared by every codec message.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quarvel {

// "[4, 1, 5]"
std::string format_shape(std::span<const std::uint64_t> extents);
std::string format_shape(std::span<const std::uint32_t> extents);

// Shortest plain decimal that reads back as the same double, never with an
// exponent: 2.0 -> "2", 1e-7 -> "0.0000001", -0.0 -> "-0", NaN -> "NaN".
std::string format_double(double value);

}  // namespace quarvel

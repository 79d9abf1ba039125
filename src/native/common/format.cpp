/*
 * Formats shapes as bracketed lists and doubles as plain decimals for codec messages.
 * format_double takes the shortest round-trip digits from std::to_chars in scientific form, drops
 * the point, reads the exponent, then places the decimal point by hand so no exponent appears.
 */
#include "common/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quarvel {
namespace {

// Joins values with ", " inside brackets; an empty span gives "[]".
template <class T>
std::string format_list(std::span<const T> values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) text += ", ";
        text += std::to_string(values[i]);
    }
    text += "]";
    return text;
}

}  // namespace

std::string format_shape(std::span<const std::uint64_t> extents) { return format_list(extents); }
std::string format_shape(std::span<const std::uint32_t> extents) { return format_list(extents); }

std::string format_double(double value) {
    if (std::isnan(value)) return "NaN";
    // The sign comes from signbit, so -0.0 and -inf keep their minus.
    std::string text = std::signbit(value) ? "-" : "";
    if (std::isinf(value)) return text + "inf";

    // Shortest round-trip digits in scientific form "d.ddde±x", then move the point.
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e_pos = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    // The exponent text after 'e' carries its sign, e.g. "e-07" reads as -7.
    const int exponent = std::atoi(std::string(scientific.substr(e_pos + 1)).c_str());

    // Zero of either sign reaches here as digits "0"; its sign is already in text.
    if (digits == "0") return text + "0";
    if (exponent < 0) {
        // Example: 1.5e-3 has digits "15" and exponent -3, so two zeros follow the point:
        // "0.0015".
        return text + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    // Example: 1.2e3 has digits "12" and 4 integer digits, padded to "1200"; 1.25e1 splits into
    // "12.5".
    if (digits.size() <= integer_digits) {
        return text + digits + std::string(integer_digits - digits.size(), '0');
    }
    return text + digits.substr(0, integer_digits) + "." + digits.substr(integer_digits);
}

}  // namespace quarvel

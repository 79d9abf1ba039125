// Hex text to bytes for the codestream tests: "FF 4F" -> {0xFF, 0x4F}.
#pragma once

#include <cctype>
#include <string_view>

#include "common/codec_types.hpp"

namespace quarvel::test {

// Hex digits are paired in order and whitespace anywhere is skipped, so "F F4 F" also gives {0xFF,
// 0x4F}. A lone final nibble is dropped.
inline Bytes hex(std::string_view text) {
    Bytes out;
    // -1 means no high nibble is waiting for its partner.
    int high = -1;
    for (char ch : text) {
        if (std::isspace(static_cast<unsigned char>(ch))) continue;
        const int nibble = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                                                                         : std::toupper(ch) - 'A' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    return out;
}

// Joins the byte parts in the order they are given.
inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace quarvel::test

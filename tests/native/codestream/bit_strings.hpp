// Test helper: header bytes from a readable bit string such as "1 1 0 101".
#pragma once

#include <string_view>

#include "codestream/bitio.hpp"

namespace quarvel::testing {

// Spaces are ignored; bits go through the packet bit writer, so bit stuffing
// and final padding apply as in a real header.
inline Bytes bits(std::string_view text) {
    PacketBitWriter writer;
    for (char c : text) {
        if (c == '0' || c == '1') {
            writer.write_bit(c == '1' ? 1 : 0);
        }
    }
    return writer.finish();
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

}  // namespace quarvel::testing

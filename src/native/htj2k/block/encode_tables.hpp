// Lookup tables of the HT cleanup encoder, derived from the CxtVLC codeword
// lists and the U-VLC prefix code.
#pragma once

#include <array>
#include <cstdint>

namespace quarvel {

// Index (context << 8) | (rho << 4) | emb; entry (codeword << 8) |
// (length << 4) | e_k, or 0 where no codeword applies (emb not within rho,
// or context 0 with an insignificant quad). Entries are 32-bit so that vector
// code can gather them.
using CxtVlcEncodeTable = std::array<std::uint32_t, 2048>;

const CxtVlcEncodeTable& cxtvlc_encode_table_initial();
const CxtVlcEncodeTable& cxtvlc_encode_table_noninitial();

// U-VLC code of u (without the extension field); bits are written least
// significant first, so the prefixes read 1, 01, 001, 000.
struct UvlcCode {
    std::uint8_t prefix;
    std::uint8_t prefix_length;
    std::uint8_t suffix;
    std::uint8_t suffix_length;
};

inline constexpr std::array<UvlcCode, 33> kUvlcEncodeTable = [] {
    std::array<UvlcCode, 33> table{};
    table[1] = {1, 1, 0, 0};
    table[2] = {2, 2, 0, 0};
    table[3] = {4, 3, 0, 1};
    table[4] = {4, 3, 1, 1};
    for (unsigned u = 5; u <= 32; ++u) {
        table[u] = {0, 3, static_cast<std::uint8_t>(u - 5), 5};
    }
    return table;
}();

}  // namespace quarvel

// The HT CxtVLC codewords: context-adaptive codes for a quad's significance
// pattern and exponent hints, one list for the first line pair of a code-block
// and one for the others. Encoder and decoder lookup tables are built from these.
#pragma once

#include <array>
#include <cstdint>

namespace quarvel {

struct CxtVlcCode {
    std::uint8_t context;   // quad context c_q, 0..7
    std::uint8_t rho;       // significance pattern, bit n = sample n
    std::uint8_t u_off;     // 1 when a U-VLC part follows
    std::uint8_t e_k;       // samples whose top magnitude bit the codeword implies
    std::uint8_t e_1;       // those of them whose top bit is 1
    std::uint8_t codeword;  // bits as written, first bit in bit 0
    std::uint8_t length;    // 1..7
};

extern const std::array<CxtVlcCode, 444> kCxtVlcInitialCodes;
extern const std::array<CxtVlcCode, 358> kCxtVlcNoninitialCodes;

}  // namespace quarvel

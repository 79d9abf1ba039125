#include "htj2k/block/encode_tables.hpp"

#include <bit>
#include <span>

#include "htj2k/block/cxtvlc_codes.hpp"

namespace quarvel {
namespace {

std::uint32_t pack(const CxtVlcCode& code) {
    return static_cast<std::uint32_t>((code.codeword << 8) | (code.length << 4) | code.e_k);
}

// emb = 0 (no exponent above the offset): the codeword without a U-VLC part.
// Otherwise the codeword with a U-VLC part whose implied top bits agree with
// emb, preferring the one that implies the most of them.
CxtVlcEncodeTable build(std::span<const CxtVlcCode> codes) {
    CxtVlcEncodeTable table{};
    for (unsigned context = 0; context < 8; ++context) {
        for (unsigned rho = 0; rho < 16; ++rho) {
            for (unsigned emb = 0; emb < 16; ++emb) {
                if ((emb & ~rho) != 0) continue;
                const CxtVlcCode* best = nullptr;
                for (const CxtVlcCode& code : codes) {
                    if (code.context != context || code.rho != rho) continue;
                    if (emb == 0) {
                        if (code.u_off == 0) best = &code;
                    } else if (code.u_off == 1 && (emb & code.e_k) == code.e_1 &&
                               (best == nullptr ||
                                std::popcount(code.e_k) > std::popcount(best->e_k))) {
                        best = &code;
                    }
                }
                if (best != nullptr) table[(context << 8) | (rho << 4) | emb] = pack(*best);
            }
        }
    }
    return table;
}

}  // namespace

// Built on first use; function-local statics initialise thread-safely.
const CxtVlcEncodeTable& cxtvlc_encode_table_initial() {
    static const CxtVlcEncodeTable table = build(kCxtVlcInitialCodes);
    return table;
}

const CxtVlcEncodeTable& cxtvlc_encode_table_noninitial() {
    static const CxtVlcEncodeTable table = build(kCxtVlcNoninitialCodes);
    return table;
}

}  // namespace quarvel

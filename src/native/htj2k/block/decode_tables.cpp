#include "htj2k/block/decode_tables.hpp"

#include <span>

#include "htj2k/block/cxtvlc_codes.hpp"

namespace quarvel {

namespace {

// Context of a first-line-pair quad from the rho of the quad on its left.
constexpr unsigned initial_context_of(unsigned left_rho) {
    return ((left_rho | (left_rho >> 1)) & 1) | ((left_rho >> 1) & 6);
}

// Bit 1 of a later quad's context from the rho of the quad on its left.
constexpr unsigned left_context_of(unsigned left_rho) { return (((left_rho >> 2) | (left_rho >> 3)) & 1) << 1; }

void fill_cxtvlc(std::span<const CxtVlcCode> codes, bool initial, std::array<std::uint32_t, 1024>& table) {
    // A codeword fills every index whose low bits it matches; the code is
    // prefix-free and complete, so each index gets exactly one.
    for (const CxtVlcCode& code : codes) {
        const unsigned next_context = initial ? initial_context_of(code.rho) : left_context_of(code.rho);
        const std::uint32_t kept = code.length | (code.u_off << 3) | (code.rho << 4) | (code.e_1 << 8) |
                                   (code.e_k << 12);
        const std::uint32_t entry = code.length | (code.u_off << 8) | (next_context << 9) | (kept << 16);
        const unsigned step = 1u << code.length;
        for (unsigned bits = code.codeword; bits < 128; bits += step) {
            table[(code.context << 7) | bits] = entry;
        }
    }
}

struct Prefix {
    unsigned u;
    unsigned length;
    unsigned suffix_length;
};

// U-VLC prefix, first bit in bit 0: 1 -> 1, 01 -> 2, 001 -> 3 (+1 suffix bit),
// 000 -> 5 (+5 suffix bits).
constexpr Prefix read_prefix(unsigned bits) {
    if (bits & 1) return {1, 1, 0};
    if (bits & 2) return {2, 2, 0};
    if (bits & 4) return {3, 3, 1};
    return {5, 3, 5};
}

constexpr std::uint64_t uvlc_entry(unsigned prefix_length, unsigned suffix_length, unsigned first_suffix,
                                   unsigned u1, unsigned u2) {
    return (prefix_length + suffix_length) | (prefix_length << 8) | (first_suffix << 16) |
           ((suffix_length - first_suffix) << 24) | (std::uint64_t{u1} << 32) | (std::uint64_t{u2} << 48);
}

template <std::size_t N>
void fill_uvlc(std::array<std::uint64_t, N>& table, bool initial) {
    for (unsigned bits = 0; bits < 64; ++bits) {
        table[bits] = 0;  // mode 0: no U-VLC part
        const Prefix only = read_prefix(bits);
        table[(2 << 6) | bits] = uvlc_entry(only.length, only.suffix_length, only.suffix_length, only.u, 0);
        table[(1 << 6) | bits] = uvlc_entry(only.length, only.suffix_length, 0, 0, only.u);

        const Prefix first = read_prefix(bits);
        if (initial && first.length == 3) {
            // After a long first prefix the second quad's u is 1 or 2, from one bit.
            const unsigned u2 = 1 + ((bits >> 3) & 1);
            table[(3 << 6) | bits] = uvlc_entry(4, first.suffix_length, first.suffix_length, first.u, u2);
        } else {
            const Prefix second = read_prefix(bits >> first.length);
            table[(3 << 6) | bits] =
                uvlc_entry(first.length + second.length, first.suffix_length + second.suffix_length,
                           first.suffix_length, first.u, second.u);
        }
        if (initial) {
            const Prefix second = read_prefix(bits >> first.length);
            table[(4 << 6) | bits] =
                uvlc_entry(first.length + second.length, first.suffix_length + second.suffix_length,
                           first.suffix_length, first.u + 2, second.u + 2);
        }
    }
}

// The state of sample n of a code for the one-column walk: 0 insignificant,
// 1 significant, 2 and 3 significant with its top bit implied 0 and 1 (every
// code's e_1 samples lie in e_k, and those in rho).
constexpr std::uint32_t column_sample_state(unsigned rho, unsigned e_k, unsigned e_1, unsigned n) {
    return ((rho >> n) & 1u) + ((e_k >> n) & 1u) + ((e_1 >> n) & 1u);
}

// The one-column walk's rows: a quad's context there comes from the quad
// above alone (its rho bits 1 and 3 give context bits 0 and 2), rows 0..3;
// row 4 is the first line pair's context 0.
void fill_column_codes(const HtDecodeTables& tables, std::array<std::uint32_t, 5 * 1024>& column) {
    for (unsigned row = 0; row < 5; ++row) {
        const bool initial = row == 4;
        const unsigned context = initial ? 0 : (row & 1) | ((row & 2) << 1);
        const std::array<std::uint32_t, 1024>& cxtvlc = initial ? tables.cxtvlc_initial : tables.cxtvlc_noninitial;
        for (unsigned bits = 0; bits < 1024; ++bits) {
            const std::uint32_t code = cxtvlc[(context << 7) | (bits & 0x7F)] >> 16;
            const unsigned length = code & 7;
            const unsigned rho = (code >> 4) & 0xF;
            const unsigned e_1 = (code >> 8) & 0xF;
            const unsigned e_k = code >> 12;
            // A lone quad's U-VLC part: its prefix within the 10 bits.
            const Prefix prefix = (code >> 3) & 1 ? read_prefix(bits >> length) : Prefix{0, 0, 0};
            const unsigned below = ((rho >> 1) & 1) | (((rho >> 3) & 1) << 1);
            const unsigned states = column_sample_state(rho, e_k, e_1, 0) | (column_sample_state(rho, e_k, e_1, 1) << 2);
            const bool several = (rho & (rho - 1)) != 0;
            column[row * 1024 + bits] = (length + prefix.length + prefix.suffix_length) | (rho << 8) | (below << 12) |
                                        (prefix.u << 16) | (states << 19) | ((length + prefix.length) << 24) |
                                        (std::uint32_t{several} << 31);
        }
    }
}

HtDecodeTables build_tables() {
    HtDecodeTables tables{};
    fill_cxtvlc(kCxtVlcInitialCodes, true, tables.cxtvlc_initial);
    fill_cxtvlc(kCxtVlcNoninitialCodes, false, tables.cxtvlc_noninitial);
    fill_uvlc(tables.uvlc_initial, true);
    fill_uvlc(tables.uvlc_noninitial, false);
    fill_column_codes(tables, tables.column_codes);
    return tables;
}

}  // namespace

const HtDecodeTables& ht_decode_tables() {
    static const HtDecodeTables tables = build_tables();
    return tables;
}

}  // namespace quarvel

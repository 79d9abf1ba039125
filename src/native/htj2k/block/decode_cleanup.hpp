// The HT cleanup pass: CxtVLC, MEL and U-VLC of every quad, then MagSgn,
// for the units that compile it (decode_passes.hpp).
//
// Everything here has internal linkage and uses no library templates, so
// each including unit keeps its own copy built for its own instruction set.
#pragma once

#include <cstddef>
#include <bit>
#include <cstdint>
#include <cstring>
#ifdef __BMI2__
#include <immintrin.h>
#endif

#include "htj2k/block/decode_layout.hpp"
#include "htj2k/block/stream_readers.hpp"

namespace quarvel {
namespace {

// The context bits a later quad takes from the three quads above it, as
// the byte offset of their share of its CxtVLC table row (context << 9),
// straight from their kept codes: code bits 5 and 7 are rho bits 1 and 3,
// the bottom samples' significance. The quad on its left adds its own (the
// context field of its table entry).
constexpr unsigned above_context_field(unsigned above_left, unsigned above, unsigned above_right) {
    return ((above_left << 2) & 0x200) | ((above << 4) & 0xA00) | ((above_right << 6) & 0x800);
}

// Phase 1 reads the table entries of decode_tables.hpp, whose fields sit
// where the serial chain from one quad pair's codes to the next uses them.

// The quad's code as phase 2 keeps it.
constexpr std::uint16_t kept_code(unsigned entry) { return static_cast<std::uint16_t>(entry >> 16); }

// The context field a quad's entry gives the quad on its right.
constexpr unsigned next_context_field(unsigned entry) { return entry & 0xE00; }

// The byte offset of a pair's U-VLC table row (64 entries of 8 bytes) from
// its u_off bits: mode << 9.
constexpr unsigned mode_field(unsigned first, unsigned second) { return 4 * (first & 0x100) + 2 * (second & 0x100); }

// The low bits of x below the count in the low byte of `count_byte` (at
// most 31); the bits above that byte are ignored.
inline std::uint32_t low_bits(std::uint32_t x, std::uint32_t count_byte) {
#ifdef __BMI2__
    return _bzhi_u32(x, count_byte);
#else
    return x & ((1u << (count_byte & 0xFF)) - 1);
#endif
}

// The table row `offset` bytes from `base`, formed as a value of its own
// that the compiler may not fold into later arithmetic (the empty asm): a
// row known early then costs the lookup nothing after the index bits, and
// a row from a known part plus a late one costs one addition.
inline const std::uint8_t* table_row(const void* base, unsigned offset) {
    const std::uint8_t* row = static_cast<const std::uint8_t*>(base) + offset;
    __asm__("" : "+r"(row));
    return row;
}

// Entry `index` of a row of 32-bit entries.
inline unsigned row_entry(const std::uint8_t* row, unsigned index) {
    return reinterpret_cast<const std::uint32_t*>(row)[index];
}

// The stream moved past an entry's codeword (its low 6 bits are the length).
constexpr std::uint64_t past(std::uint64_t window, unsigned entry) { return window >> (entry & 63); }

// The codes of a quad pair take at most 7 + 7 bits of CxtVLC and 6 + 10 of
// U-VLC, 30 in all: one window of the VLC stream serves the pair, moved past
// each code as it is read.
constexpr unsigned kMostPairBits = 30;
static_assert(kMostPairBits * most_quad_pairs() <= VlcStream::kMaxBits);

// A quad's CxtVLC entry from `row`, its context's row of the table;
// `context_field` is its context shifted by 9. A context-0 quad spends a MEL
// symbol: 0 means the quad is insignificant and no codeword follows (entry
// 0). The index comes from `lookup`, which holds the same first 7 bits as
// `window` and may be known earlier.
inline unsigned read_quad_code(const std::uint8_t* row, unsigned context_field, std::uint64_t lookup,
                               std::uint64_t& window, MelDecoder& mel) {
    const unsigned entry = row_entry(row, lookup & 0x7F);
    const bool coded = context_field != 0 || mel.take_if(true) != 0;
    const unsigned kept = coded ? entry : 0;
    window = past(window, kept);
    return kept;
}

// read_quad_code with the index from `window` itself.
inline unsigned read_quad_code(const std::uint32_t* table, unsigned context_field, std::uint64_t& window,
                               MelDecoder& mel) {
    return read_quad_code(table_row(table, context_field), context_field, window, window, mel);
}

// The U-VLC part of a quad pair from `row`, the row of its mode in a U-VLC
// table (mode << 9 bytes on); the entry folds in both prefixes, their
// suffix lengths and the base u values. Returns the entry's low half (its
// length); mode 0 reads nothing and gives u = 0. `u` holds the first quad's
// u in its low 16 bits and the second's above.
inline unsigned read_uvlc(const std::uint8_t* row, std::uint64_t& window, std::uint32_t& u) {
    const std::uint64_t entry = reinterpret_cast<const std::uint64_t*>(row)[window & 0x3F];
    // Shifts take their count mod 64 or 32, so the bytes above a length
    // need no mask; low_bits ignores them too.
    const auto suffixes = static_cast<std::uint32_t>(window >> ((entry >> 8) & 63));
    const auto first_length = static_cast<std::uint32_t>(entry >> 16);
    const std::uint32_t first = low_bits(suffixes, first_length);
    const std::uint32_t second = low_bits(suffixes >> (first_length & 31), static_cast<std::uint32_t>(entry >> 24));
    u = static_cast<std::uint32_t>(entry >> 32) + first + (second << 16);
    window = past(window, static_cast<unsigned>(entry));
    return static_cast<unsigned>(entry);
}

// read_uvlc with the two u apart.
inline unsigned read_uvlc(const std::uint8_t* row, std::uint64_t& window, unsigned& u1, unsigned& u2) {
    std::uint32_t u;
    const unsigned entry = read_uvlc(row, window, u);
    u1 = u & 0xFFFF;
    u2 = u >> 16;
    return entry;
}

// Bits a pair's CxtVLC entries read from the VLC stream.
constexpr unsigned quad_code_bits(unsigned first, unsigned second) { return (first & 7) + (second & 7); }

// Bits a pair's entries read from the VLC stream.
constexpr unsigned pair_bits(unsigned first, unsigned second, unsigned uvlc) {
    return quad_code_bits(first, second) + (uvlc & 0x1F);
}

// Sparse blocks: where quads of context 0 meet a run of MEL zeros, each pair
// is insignificant and reads nothing from the VLC stream, so up to
// `most_pairs` pairs from quad q on are written as zeros at once. Returns
// the quad after them.
inline std::uint32_t skip_insignificant_pairs(MelDecoder& mel, std::uint16_t* line, std::uint32_t q,
                                              std::uint32_t most_pairs) {
    const std::uint32_t pairs = min_u32(most_pairs, mel.skippable_zeros() / 2);
    std::memset(line + 2 * q, 0, 4 * std::size_t{pairs} * sizeof(std::uint16_t));
    mel.skip_zeros(2 * pairs);
    return q + 2 * pairs;
}

// Stores the codes and u of quads q and q + 1 (absent when `Pair` is false)
// at `line`. The u go through a pointer the compiler cannot see to be next
// to the codes (the empty asm): it would otherwise merge the four 16-bit
// stores into one, built with twice the operations.
// `u` holds the first quad's u in its low 16 bits and the second's above.
template <bool Pair>
[[gnu::always_inline]] inline void store_pair_codes(std::uint16_t* line, unsigned e1, unsigned e2, std::uint32_t u) {
    line[0] = kept_code(e1);
    if (Pair) line[2] = kept_code(e2);
    std::uint16_t* u_at = line + 1;
    __asm__("" : "+r"(u_at));
    u_at[0] = static_cast<std::uint16_t>(u);
    if (Pair) u_at[2] = static_cast<std::uint16_t>(u >> 16);
}

// Whether a quad above the pair from `above` (a line's codes from the
// pair's first quad on) other than the one above its first quad is
// significant: their codes and u as one word, tested for rho bits.
inline bool significant_above_pair(const std::uint16_t* above) {
    std::uint64_t codes;
    std::memcpy(&codes, above + 2, sizeof codes);
    constexpr std::uint64_t rho_bits =
        std::endian::native == std::endian::little ? 0x000000F0000000F0u : 0x00F0000000F00000u;
    return (codes & rho_bits) != 0;
}

// The codes of the first line pair's quads q and q + 1 (absent when
// `Pair` is false) into `line`, with U_q for u (its exponent offset is 1).
// `left_field` is quad q's context field and becomes quad q + 2's.
template <bool Pair>
[[gnu::always_inline]] inline void read_first_line_codes(const std::uint32_t* cxtvlc, const std::uint64_t* uvlc_table,
                                                         VlcStream::Reader& vlc, MelDecoder& mel,
                                                         std::uint16_t* line, unsigned& left_field) {
    std::uint64_t window = vlc.window();
    const unsigned e1 =
        read_quad_code(table_row(cxtvlc, left_field), left_field, vlc.early_window(), window, mel);
    const unsigned e2 = Pair ? read_quad_code(cxtvlc, next_context_field(e1), window, mel) : 0;
    unsigned mode = mode_field(e1, e2);
    // Both quads coded: a MEL 1 says both u exceed 2 (mode 4).
    if (Pair) mode += mel.take_if(mode == 3 << 9) << 9;
    std::uint32_t u;
    const unsigned uvlc = read_uvlc(table_row(uvlc_table, mode), window, u);
    vlc.advance_after(window, e1 + e2, uvlc);
    store_pair_codes<Pair>(line, e1, e2, u + 0x10001);
    left_field = next_context_field(e2);
}

// The codes of a later line pair's quads q and q + 1 (absent when `Pair`
// is false) into `line`, from the codes of the quads above them in `above`.
// `carry` holds the context bits quad q takes from its left neighbour and
// the quads above-left and above it (above_context_field of them without
// the quad above-right's bit), and becomes quad q + 2's.
template <bool Pair>
[[gnu::always_inline]] inline void read_later_line_codes(const std::uint32_t* cxtvlc, const std::uint64_t* uvlc_table,
                                                         VlcStream::Reader& vlc, MelDecoder& mel,
                                                         const std::uint16_t* above, std::uint16_t* line,
                                                         unsigned& carry) {
    const unsigned above_right = above[2];
    std::uint64_t window = vlc.window();
    const unsigned context = carry | ((above_right << 6) & 0x800);
    const unsigned e1 = read_quad_code(table_row(cxtvlc, context), context, vlc.early_window(), window, mel);
    unsigned e2 = 0;
    if (Pair) {
        const unsigned above_far = above[4];
        // Bit 11 of carry holds bit 7 of the code above quad q, quad q + 1's
        // above-left. The row of that share is formed before e1 is known;
        // the left neighbour's bit is added, as the two share none.
        const unsigned above_field = ((carry >> 2) & 0x200) | above_context_field(0, above_right, above_far);
        const unsigned left_field = next_context_field(e1);
        e2 = read_quad_code(table_row(table_row(cxtvlc, above_field), left_field), above_field + left_field, window,
                            window, mel);
        carry = above_context_field(above_right, above_far, 0) | next_context_field(e2);
    }
    // The row of the first quad's u_off is formed before the second's is known.
    const std::uint8_t* uvlc_row = table_row(table_row(uvlc_table, mode_field(e1, 0)), mode_field(0, e2));
    std::uint32_t u;
    const unsigned uvlc = read_uvlc(uvlc_row, window, u);
    vlc.advance_after(window, e1 + e2, uvlc);
    store_pair_codes<Pair>(line, e1, e2, u);
}

// Cleanup pass, phase 1: CxtVLC, MEL and U-VLC of every quad, for blocks
// two or more quads wide (decode_quad_column_cleanup does narrower ones).
// The loops take whole pairs; a last odd quad is read after them.
inline void decode_quad_codes(const HtBlockJob& job, const Geometry& g, std::uint16_t* quads) {
    if (g.quads < 2) return;  // those take decode_quad_column_cleanup
    MelRuns mel_runs(job.data, job.lcup, job.scup);
    MelDecoder mel(mel_runs);
    const std::uint32_t nq = g.quads;
    const std::uint32_t paired = nq & ~1u;  // quads of whole pairs
    const VlcStream stream(job.data, job.lcup, job.scup, kMostPairBits * ((nq + 1) / 2) * g.pairs);
    VlcStream::Reader vlc = stream.reader();

    std::uint16_t* line = quads;
    {
        const std::uint32_t* cxtvlc = job.cxtvlc_initial;
        const std::uint64_t* uvlc_table = job.uvlc_initial;
        unsigned left_field = 0;
        std::uint32_t q = 0;
        while (q < paired) {
            if (left_field == 0 && mel.skippable_zeros() >= 8) {
                q = skip_insignificant_pairs(mel, line, q, (paired - q) / 2);
                if (q >= paired) break;
            }
            read_first_line_codes<true>(cxtvlc, uvlc_table, vlc, mel, line + 2 * q, left_field);
            q += 2;
        }
        if (paired != nq) read_first_line_codes<false>(cxtvlc, uvlc_table, vlc, mel, line + 2 * paired, left_field);
    }
    line[2 * nq] = 0;
    line[2 * nq + 1] = 0;

    const std::uint32_t* cxtvlc = job.cxtvlc_noninitial;
    const std::uint64_t* uvlc_table = job.uvlc_noninitial;
    for (std::uint32_t pair = 1; pair < g.pairs; ++pair) {
        const std::uint16_t* above = line;
        line += g.quad_stride;
        unsigned carry = above_context_field(0, above[0], 0);
        // The pair's quads in `line` and above them, as pointers that move
        // together: fewer values for the loop to keep.
        const std::uint16_t* at_above = above;
        std::uint16_t* at = line;
        const std::uint16_t* const paired_end = above + 2 * paired;
        while (at_above != paired_end) {
            if (carry == 0 && mel.skippable_zeros() >= 8) {
                // Pairs whose quads see no significant neighbour have context
                // 0; each is written as zeros as it is found, and the pair
                // that ends the run is read over them.
                const std::uint32_t q = static_cast<std::uint32_t>(at_above - above) / 2;
                const std::uint32_t most = min_u32((paired - q) / 2, mel.skippable_zeros() / 2);
                std::uint32_t pairs = 0;
                while (pairs < most && !significant_above_pair(at_above + 4 * pairs)) {
                    std::memset(at + 4 * pairs, 0, 4 * sizeof(std::uint16_t));
                    ++pairs;
                }
                mel.skip_zeros(2 * pairs);
                at_above += 4 * pairs;
                at += 4 * pairs;
                if (at_above == paired_end) break;
            }
            read_later_line_codes<true>(cxtvlc, uvlc_table, vlc, mel, at_above, at, carry);
            at_above += 4;
            at += 4;
        }
        if (paired != nq) read_later_line_codes<false>(cxtvlc, uvlc_table, vlc, mel, above + 2 * paired,
                                                       line + 2 * paired, carry);
        line[2 * nq] = 0;
        line[2 * nq + 1] = 0;
    }
}

// Word of a sample from its MagSgn bits t (sign in bit 0) and v, the bits with
// the implied top bit: the magnitude mu * 2^p plus the bin centre, kept to 31
// bits so that a hostile v can never reach the sign bit.
constexpr std::uint32_t sample_word(std::uint32_t t, std::uint32_t v, unsigned shift) {
    return (t << 31) | ((((v | 1) + 2) << shift) & 0x7FFFFFFFu);
}

// Two's-complement coefficient of a sign-magnitude word, the magnitude
// shifted down by `shift` (< 32); zero stays zero.
constexpr std::uint32_t coefficient_of(std::uint32_t word, unsigned shift) {
    const std::uint32_t magnitude = (word & 0x7FFFFFFFu) >> shift;
    const std::uint32_t negative = 0u - (word >> 31);
    return (magnitude ^ negative) - negative;
}

// An insignificant quad: zero words, no exponent bits.
template <bool Full>
[[gnu::always_inline]] inline void store_empty_quad(bool has_row1, bool has_col1, std::uint32_t* row0,
                                                    std::uint32_t* row1, std::uint32_t& above_bits,
                                                    std::uint32_t& left_bits) {
    row0[0] = 0;
    if (Full || has_row1) row1[0] = 0;
    if (Full || has_col1) {
        row0[1] = 0;
        if (Full || has_row1) row1[1] = 0;
    }
    above_bits = left_bits;
    left_bits = 0;
}

// Quads handled together where a run of them may be insignificant. A
// `Quads` type may also handle groups of twice as many (its kWideGroup).
constexpr std::uint32_t kQuadGroup = 8;

// MagSgn of quad q of a line pair: its four sample words into row0 and row1
// at columns x and x + 1. Full: both rows and both columns lie in the block,
// which is every quad but those of a last odd row or column and spares the
// hot loop the edge tests; U_q is within the magnitude bound. An
// instruction-set unit may supply its own form of this step (a `Quads` type
// with the same `decode`); this one is plain C++.
struct BaselineQuads {
    static constexpr std::uint32_t kWideGroup = kQuadGroup;

    // The MagSgn step of a whole group of Group quads of a line pair, all
    // full (see decode_full_quads); a unit may do the group at once.
    template <std::uint32_t Group, bool Coefficients>
    static bool decode_group(const UnstuffedMagSgn& magsgn, std::size_t& position, const std::uint16_t* entries,
                             bool first_pair, unsigned bound, unsigned shift, unsigned coefficient_shift,
                             std::uint32_t* row0, std::uint32_t* row1, std::uint32_t* mags,
                             std::uint32_t& left_bits);

    // True when none of the Group quads from `entries` (entry, u pairs) is
    // significant.
    template <std::uint32_t Group>
    static bool insignificant_group(const std::uint16_t* entries) {
        std::uint64_t any = 0;
        for (std::uint32_t i = 0; i < Group / 2; ++i) {
            std::uint64_t two;
            std::memcpy(&two, entries + 4 * i, 8);
            any |= two;
        }
        // rho: bits 4..7 of each entry, the first and third 16-bit field.
        constexpr std::uint64_t rho_bits =
            std::endian::native == std::endian::little ? 0x000000F0000000F0u : 0x00F0000000F00000u;
        return (any & rho_bits) == 0;
    }

    template <bool Full, bool Coefficients>
    static void decode(const UnstuffedMagSgn& magsgn, std::size_t& position, unsigned entry, unsigned u_q,
                       unsigned shift,
                       unsigned coefficient_shift, bool has_row1, bool has_col1, std::uint32_t* row0,
                       std::uint32_t* row1, std::uint32_t& above_bits, std::uint32_t& left_bits) {
        const unsigned rho = rho_of(entry);
        if (rho == 0) {
            store_empty_quad<Full>(has_row1, has_col1, row0, row1, above_bits, left_bits);
            return;
        }
        // Bits per sample: U_q less the implied top bit; none for insignificant
        // samples or a right column outside the block.
        const unsigned present = Full ? rho : rho & (has_col1 ? 0xFu : 0x3u);
        const unsigned e_k = entry >> 12;
        const unsigned e_1 = (entry >> 8) & 0xF;
        const unsigned m0 = (u_q - (e_k & 1)) & (0u - (present & 1));
        const unsigned m1 = (u_q - ((e_k >> 1) & 1)) & (0u - ((present >> 1) & 1));
        const unsigned m2 = (u_q - ((e_k >> 2) & 1)) & (0u - ((present >> 2) & 1));
        const unsigned m3 = (u_q - (e_k >> 3)) & (0u - (present >> 3));
        std::uint32_t t0, t1, t2, t3;
        if (m0 + m1 + m2 + m3 <= 57) {
            // The common case: one window serves the whole quad.
            std::uint64_t bits = magsgn.window(position);
            t0 = static_cast<std::uint32_t>(bits) & ((1u << m0) - 1);
            bits >>= m0;
            t1 = static_cast<std::uint32_t>(bits) & ((1u << m1) - 1);
            bits >>= m1;
            t2 = static_cast<std::uint32_t>(bits) & ((1u << m2) - 1);
            bits >>= m2;
            t3 = static_cast<std::uint32_t>(bits) & ((1u << m3) - 1);
        } else {
            t0 = static_cast<std::uint32_t>(magsgn.window(position)) & ((1u << m0) - 1);
            t1 = static_cast<std::uint32_t>(magsgn.window(position + m0)) & ((1u << m1) - 1);
            t2 = static_cast<std::uint32_t>(magsgn.window(position + m0 + m1)) & ((1u << m2) - 1);
            t3 = static_cast<std::uint32_t>(magsgn.window(position + m0 + m1 + m2)) & ((1u << m3) - 1);
        }
        position += m0 + m1 + m2 + m3;
        const std::uint32_t v0 = t0 | ((e_1 & 1) << m0);
        const std::uint32_t v1 = t1 | (((e_1 >> 1) & 1) << m1);
        const std::uint32_t v2 = t2 | (((e_1 >> 2) & 1) << m2);
        const std::uint32_t v3 = t3 | ((e_1 >> 3) << m3);
        auto store = [&](std::uint32_t word) {
            return Coefficients ? coefficient_of(word, coefficient_shift) : word;
        };
        row0[0] = store(sample_word(t0, v0, shift) & (0u - (present & 1)));
        if (Full || has_row1) row1[0] = store(sample_word(t1, v1, shift) & (0u - ((present >> 1) & 1)));
        above_bits = left_bits | ((v1 | 1) & (0u - ((present >> 1) & 1)));
        left_bits = (v3 | 1) & (0u - (present >> 3));
        if (Full || has_col1) {
            row0[1] = store(sample_word(t2, v2, shift) & (0u - ((present >> 2) & 1)));
            if (Full || has_row1) row1[1] = store(sample_word(t3, v3, shift) & (0u - (present >> 3)));
        }
    }
};

// U_q of a quad below the first line pair: its u plus kappa, from the
// exponent bits of the row above when two or more samples are significant.
inline unsigned later_u_q(unsigned entry, unsigned u, const std::uint32_t* mags) {
    const unsigned rho = rho_of(entry);
    // Branch-free: which case applies is data-dependent. The 1 added to the
    // bits changes nothing, as widths of 0..2 all give kappa = 1.
    const unsigned above = 32 - static_cast<unsigned>(__builtin_clz(mags[0] | mags[1] | 1u));
    const unsigned wide_kappa = above > 2 ? above - 1 : 1;
    const unsigned several = (rho & (rho - 1)) != 0 ? ~0u : 0u;
    return u + 1 + ((wide_kappa - 1) & several);
}

// MagSgn of `count` full quads of a line pair one by one: `entries` holds
// their (entry, u) pairs, `mags` their exponent words from the line above,
// rewritten for the line below as it goes, and row0 and row1 their columns.
// False when a quad's U_q is beyond the magnitude bound.
template <class Quads, bool Coefficients>
bool decode_full_quads(const UnstuffedMagSgn& magsgn, std::size_t& position, const std::uint16_t* entries,
                       std::uint32_t count, bool first_pair, unsigned bound, unsigned shift,
                       unsigned coefficient_shift, std::uint32_t* row0, std::uint32_t* row1, std::uint32_t* mags,
                       std::uint32_t& left_bits) {
    // Locals, so that the running position and bits stay in registers.
    std::size_t at = position;
    std::uint32_t left = left_bits;
    bool within = true;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned entry = entries[2 * i];
        const unsigned u_q = first_pair ? entries[2 * i + 1] : later_u_q(entry, entries[2 * i + 1], mags + i);
        if (u_q > bound) {
            within = false;
            break;
        }
        Quads::template decode<true, Coefficients>(magsgn, at, entry, u_q, shift, coefficient_shift, true, true,
                                                   row0 + 2 * i, row1 + 2 * i, mags[i], left);
    }
    position = at;
    left_bits = left;
    return within;
}

template <std::uint32_t Group, bool Coefficients>
bool BaselineQuads::decode_group(const UnstuffedMagSgn& magsgn, std::size_t& position, const std::uint16_t* entries,
                                 bool first_pair, unsigned bound, unsigned shift, unsigned coefficient_shift,
                                 std::uint32_t* row0, std::uint32_t* row1, std::uint32_t* mags,
                                 std::uint32_t& left_bits) {
    return decode_full_quads<BaselineQuads, Coefficients>(magsgn, position, entries, Group, first_pair, bound,
                                                          shift, coefficient_shift, row0, row1, mags, left_bits);
}

// One group of Group full quads of a line pair from quad q on: zeros for a
// group without a significant quad (sparse blocks are mostly runs of them),
// else the MagSgn step of the group. False when a quad's U_q is beyond the
// magnitude bound.
template <class Quads, std::uint32_t Group, bool Coefficients>
inline bool decode_quad_group(const UnstuffedMagSgn& magsgn, std::size_t& position,
                                                     const std::uint16_t* line, std::uint32_t q, bool first_pair,
                                                     unsigned bound, unsigned shift, unsigned coefficient_shift,
                                                     std::uint32_t* row0, std::uint32_t* row1, std::uint32_t* mags,
                                                     std::uint32_t& left_bits) {
    if (Quads::template insignificant_group<Group>(line + 2 * q)) {
        std::memset(row0 + 2 * q, 0, 2 * Group * sizeof(std::uint32_t));
        std::memset(row1 + 2 * q, 0, 2 * Group * sizeof(std::uint32_t));
        mags[q] = left_bits;
        for (std::uint32_t i = 1; i < Group; ++i) mags[q + i] = 0;
        left_bits = 0;
        return true;
    }
    return Quads::template decode_group<Group, Coefficients>(magsgn, position, line + 2 * q, first_pair, bound,
                                                             shift, coefficient_shift, row0 + 2 * q, row1 + 2 * q,
                                                             mags + q, left_bits);
}

// What the walk down a one-column block records of a sample in place of its
// word: the exponent bits v | 1 below bit 31, the sign in bit 31; 0 for an
// insignificant sample. The words are made from these afterwards, the whole
// column at once (finish_column_samples). `top` holds v's implied top bit
// and bit 0 when the sample is significant, nothing otherwise (then t is 0
// too). Only a U_q above 28 can put v's top bit at bit 31 (not OneWindow).
template <bool OneWindow>
constexpr std::uint32_t recorded_sample(std::uint32_t t, std::uint32_t top) {
    return ((t | top) & (OneWindow ? ~0u : 0x7FFFFFFFu)) | (t << 31);
}

// The MagSgn step's constants for the two samples of a one-column quad, per
// state pair (bits 19..22 of its one-column entry, decode_tables.hpp): each
// sample's U_q mask, its implied bit count (e_k), its implied top bit (e_1)
// and its significance. Loaded, they spare the step the work of taking
// these bits apart.
struct ColumnQuadSteps {
    std::uint32_t keep0, keep1;
    std::uint32_t implied0, implied1;
    std::uint32_t one0, one1;
    std::uint32_t significant0, significant1;
};

constexpr ColumnQuadSteps column_quad_steps(unsigned states) {
    const unsigned s0 = states & 3;
    const unsigned s1 = states >> 2;
    return {s0 != 0 ? ~0u : 0u, s1 != 0 ? ~0u : 0u, s0 >= 2 ? 1u : 0u, s1 >= 2 ? 1u : 0u,
            s0 == 3 ? 1u : 0u,  s1 == 3 ? 1u : 0u,  s0 != 0 ? 1u : 0u, s1 != 0 ? 1u : 0u};
}

constexpr ColumnQuadSteps kColumnQuadSteps[16] = {
    column_quad_steps(0),  column_quad_steps(1),  column_quad_steps(2),  column_quad_steps(3),
    column_quad_steps(4),  column_quad_steps(5),  column_quad_steps(6),  column_quad_steps(7),
    column_quad_steps(8),  column_quad_steps(9),  column_quad_steps(10), column_quad_steps(11),
    column_quad_steps(12), column_quad_steps(13), column_quad_steps(14), column_quad_steps(15)};

// Whether two or more of the quad's samples are significant, as a mask, from
// its one-column entry `e` (bit 31).
inline std::uint32_t several_significant(unsigned e) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(e) >> 31);
}

// MagSgn of the quad of a one-column block's line pair, of one-column entry `e`:
// records its two samples, rows 0 and 1 of the column, into record0 and
// record1, without a branch on the data (absent samples read no bits and
// record 0). Returns the exponent bits of the lower sample, which the quad
// below takes its kappa from. Only rho's bits 0 and 1 stand for samples: the
// right column lies outside the block. OneWindow: both samples' bits lie in
// one window (U_q at most 28).
template <bool OneWindow>
[[gnu::always_inline]] inline std::uint32_t decode_column_quad(const UnstuffedMagSgn& magsgn, std::uint32_t& position,
                                                               unsigned e, unsigned u_q, std::uint32_t& record0,
                                                               std::uint32_t& record1) {
    const ColumnQuadSteps& steps = kColumnQuadSteps[(e >> 19) & 0xF];
    // Bits per sample: U_q less the implied top bit, at most 31 each.
    const unsigned m0 = (u_q & steps.keep0) - steps.implied0;
    const unsigned m1 = (u_q & steps.keep1) - steps.implied1;
    const std::uint64_t bits = magsgn.window(position);
    const std::uint64_t next = OneWindow ? bits >> m0 : magsgn.window(position + m0);
    const std::uint32_t t0 = static_cast<std::uint32_t>(bits) & ((1u << m0) - 1);
    const std::uint32_t t1 = static_cast<std::uint32_t>(next) & ((1u << m1) - 1);
    position += m0 + m1;
    const std::uint32_t top1 = (steps.one1 << m1) | steps.significant1;
    record0 = recorded_sample<OneWindow>(t0, (steps.one0 << m0) | steps.significant0);
    record1 = recorded_sample<OneWindow>(t1, top1);
    return t1 | top1;
}

// A recorded sample's word: sample_word of its bits (the 31 bits kept there
// depend on v | 1 below bit 31 alone), 0 for an insignificant sample.
template <bool Coefficients>
constexpr std::uint32_t recorded_word(std::uint32_t record, unsigned shift, unsigned coefficient_shift) {
    const std::uint32_t word = (record & 0x80000000u) | (((record + 2) << shift) & 0x7FFFFFFFu);
    const std::uint32_t kept = record == 0 ? 0 : word;
    return Coefficients ? coefficient_of(kept, coefficient_shift) : kept;
}

// Writes the words of `height` recorded samples to a column at `stride`;
// plain loops the compiler vectorises for each instruction set.
template <bool Coefficients>
void finish_column_samples(const std::uint32_t* records, std::uint32_t height, unsigned shift,
                           unsigned coefficient_shift, std::uint32_t* column, std::size_t stride) {
    if (stride == 1) {
        for (std::uint32_t y = 0; y < height; ++y) {
            column[y] = recorded_word<Coefficients>(records[y], shift, coefficient_shift);
        }
        return;
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        column[y * stride] = recorded_word<Coefficients>(records[y], shift, coefficient_shift);
    }
}

// The most bits of VLC stream a line pair of a one-column block reads: a
// lone quad's codeword (7) and U-VLC prefix and suffix (3 + 5).
constexpr unsigned kMostColumnPairBits = 15;

// The running state of the walk down a one-column block but its MEL
// decoder, whose runs are decoded out of line: kept apart, so that this
// state stays in registers.
struct ColumnWalk {
    VlcStream::Reader vlc;
    const UnstuffedMagSgn& magsgn;
    unsigned bound;
    unsigned row = 0;              // byte offset of the next quad's row of one-column entries
    std::uint32_t above_bits = 0;  // exponent bits of the sample above
    std::uint32_t position = 0;    // in the MagSgn stream (a block holds fewer than 2^17 bits)
};

// One line pair of the walk: its quad's codes and U-VLC part in one lookup
// of the one-column entries from `rows` (a quad of context 0, in row 0 or
// the first line pair's, spends a MEL symbol: 0 means the quad is
// insignificant and reads nothing), U_q (in the first line pair the exponent
// offset is 1; below it, kappa comes from the sample above when both samples
// are significant), and its two samples recorded. The quad's code goes to
// `code` when given (its rho alone, all the refinement passes read). False
// when U_q is beyond the magnitude bound.
template <bool First, bool OneWindow>
[[gnu::always_inline]] inline bool walk_column_pair(ColumnWalk& walk, MelDecoder& mel, const std::uint8_t* rows,
                                                    std::uint32_t* records, std::uint16_t* code) {
    const std::uint64_t window = walk.vlc.window();
    // The entry is looked up before the last refill is merged in.
    const unsigned row = First ? 4 * 4096 : walk.row;
    const unsigned looked = row_entry(table_row(rows, row), walk.vlc.early_window() & 0x3FF);
    // Context 0 is told to be the rare case, so that its MEL step is placed
    // out of the way and the walk's state keeps its registers.
    const bool coded = (!First && __builtin_expect(row != 0, 1)) || mel.take_if(true) != 0;
    const unsigned e = coded ? looked : 0;
    // The U-VLC suffix ends the entry's bits.
    const unsigned u = ((e >> 16) & 7) + (low_bits(static_cast<std::uint32_t>(window), e) >> ((e >> 24) & 31));
    walk.vlc.advance_after(past(window, e), 0, e);
    walk.row = e & 0x3000;
    if (code != nullptr) *code = static_cast<std::uint16_t>((e >> 4) & 0xF0);
    unsigned u_q = u + 1;
    if (!First) {
        // kappa - 1: the exponent of the sample above less 2, at least 0.
        u_q += (30 - static_cast<unsigned>(__builtin_clz(walk.above_bits | 3u))) & several_significant(e);
    }
    if (u_q > walk.bound) return false;
    walk.above_bits = decode_column_quad<OneWindow>(walk.magsgn, walk.position, e, u_q, records[0], records[1]);
    return true;
}

// The walk down a one-column block: records two samples per line pair (a
// last line of an odd height records an absent one). False when a quad's
// U_q is beyond the magnitude bound.
template <bool OneWindow>
[[gnu::always_inline]] inline bool walk_column(const HtBlockJob& job, const Geometry& g, const VlcStream& stream,
                                              const UnstuffedMagSgn& magsgn, std::uint32_t* records,
                                              std::uint16_t* codes) {
    MelRuns mel_runs(job.data, job.lcup, job.scup);
    MelDecoder mel(mel_runs);
    ColumnWalk walk{stream.reader(), magsgn, job.missing_msbs + 2};
    const auto* rows = reinterpret_cast<const std::uint8_t*>(job.column_codes);
    if (!walk_column_pair<true, OneWindow>(walk, mel, rows, records, codes)) return false;
    // Pointers step down the column, so that no counter competes with the
    // walk's state for registers.
    const std::uint32_t* const end = records + 2 * std::size_t{g.pairs};
    std::uint16_t* code = codes;
    for (std::uint32_t* pair_records = records + 2; pair_records != end; pair_records += 2) {
        if (codes != nullptr) code += g.quad_stride;
        if (!walk_column_pair<false, OneWindow>(walk, mel, rows, pair_records, code)) {
            return false;
        }
    }
    return true;
}

// Cleanup pass of a one-column block (width 1). One walk down the column,
// as decode_quad_column_cleanup, reads each quad's codes and MagSgn bits
// (the chain from a quad to the next: its context and kappa) and records
// its samples; a second pass makes their words. Half of each quad is
// absent, so the walk's MagSgn step is a two-sample scalar one without
// branches. Out of line, so that the other paths of decode_block_passes
// are compiled as they would be without it.
template <bool Coefficients>
[[gnu::noinline]] bool decode_one_column_cleanup(const HtBlockJob& job, const Geometry& g, unsigned coefficient_shift,
                               std::uint32_t* out, std::uint16_t* codes) {
    // A lone quad's codes take at most 7 bits of CxtVLC and 3 + 5 of U-VLC.
    const VlcStream stream(job.data, job.lcup, job.scup, kMostColumnPairBits * g.pairs);
    UnstuffedMagSgn magsgn(job.data, job.lcup - job.scup);
    const unsigned bound = job.missing_msbs + 2;
    magsgn.reach(2 * std::size_t{bound} * g.pairs);
    std::uint32_t records[1024];
    // A window holds 57 valid bits: two samples of at most 28 each.
    const bool walked = bound <= 28 ? walk_column<true>(job, g, stream, magsgn, records, codes)
                                    : walk_column<false>(job, g, stream, magsgn, records, codes);
    if (!walked) return false;
    finish_column_samples<Coefficients>(records, g.height, 29 - job.missing_msbs, coefficient_shift, out, g.stride);
    return true;
}

// Cleanup pass of a block one quad wide, both phases in one walk down the
// column: each line pair is one quad, whose context comes from the quad
// above alone, and its codes are used as soon as they are read (one-column
// blocks take decode_one_column_cleanup). The MagSgn bits the whole column can consume are made readable at
// once. Rows go to `out` at g.stride; `codes`, when given, keeps each quad's
// code at its place in a quad store for the refinement passes. False when a
// quad's U_q is beyond the magnitude bound.
template <class Quads, bool Coefficients>
bool decode_quad_column_cleanup(const HtBlockJob& job, const Geometry& g, unsigned coefficient_shift,
                                std::uint32_t* out, std::uint16_t* codes) {
    MelRuns mel_runs(job.data, job.lcup, job.scup);
    MelDecoder mel(mel_runs);
    const VlcStream stream(job.data, job.lcup, job.scup, kMostPairBits * g.pairs);
    VlcStream::Reader vlc = stream.reader();
    UnstuffedMagSgn magsgn(job.data, job.lcup - job.scup);
    const unsigned shift = 29 - job.missing_msbs;  // p - 1
    const unsigned bound = job.missing_msbs + 2;
    magsgn.reach(2 * std::size_t{g.width} * bound * g.pairs);
    const bool two_columns = g.width == 2;
    const std::uint32_t* cxtvlc = job.cxtvlc_initial;
    const std::uint64_t* uvlc_table = job.uvlc_initial;
    unsigned above = 0;  // code of the quad above
    std::uint32_t mags[2] = {0, 0};
    std::size_t position = 0;
    for (std::uint32_t pair = 0; pair < g.pairs; ++pair) {
        std::uint64_t window = vlc.window();
        const unsigned e = read_quad_code(cxtvlc, above_context_field(0, above, 0), window, mel);
        unsigned u1;
        unsigned u2;
        const unsigned uvlc = read_uvlc(table_row(uvlc_table, mode_field(e, 0)), window, u1, u2);
        vlc.advance(window, pair_bits(e, 0, uvlc));
        const unsigned entry = kept_code(e);
        above = entry;
        if (codes != nullptr) codes[pair * g.quad_stride] = static_cast<std::uint16_t>(entry);
        // The first line pair's exponent offset is 1.
        const unsigned u_q = pair == 0 ? u1 + 1 : later_u_q(entry, u1, mags);
        if (u_q > bound) return false;
        cxtvlc = job.cxtvlc_noninitial;
        uvlc_table = job.uvlc_noninitial;

        std::uint32_t* row0 = out + 2 * std::size_t{pair} * g.stride;
        const bool has_row1 = 2 * std::size_t{pair} + 1 < g.height;
        std::uint32_t* row1 = has_row1 ? row0 + g.stride : row0;
        std::uint32_t left_bits = 0;
        if (two_columns && has_row1) {
            Quads::template decode<true, Coefficients>(magsgn, position, entry, u_q, shift, coefficient_shift, true,
                                                       true, row0, row1, mags[0], left_bits);
        } else {
            Quads::template decode<false, Coefficients>(magsgn, position, entry, u_q, shift, coefficient_shift,
                                                        has_row1, two_columns, row0, row1, mags[0], left_bits);
        }
        mags[1] = left_bits;
    }
    return true;
}

// Cleanup pass, phase 2: MagSgn of every quad of a block two or more quads
// wide. False when a quad's U_q is beyond the magnitude bound.
template <class Quads, bool Coefficients>
bool decode_magnitudes(const std::uint8_t* data, std::size_t magsgn_length, const Geometry& g,
                       const std::uint16_t* quads, std::uint32_t missing_msbs, unsigned coefficient_shift,
                       std::uint32_t* out) {
    UnstuffedMagSgn magsgn(data, magsgn_length);
    std::size_t position = 0;
    const unsigned shift = 29 - missing_msbs;  // p - 1
    const unsigned bound = missing_msbs + 2;
    // The most one line pair can consume.
    const std::size_t pair_bits = 2 * std::size_t{g.width} * bound;
    const std::uint32_t nq = g.quads;
    // Quads whose right column lies in the block.
    const std::uint32_t wide_quads = g.width / 2;

    // mags[q]: exponent bits of the row above over columns 2q - 1 and 2q.
    std::uint32_t mags[kMagLineStorage];
    for (std::uint32_t q = 0; q < nq + 2; ++q) mags[q] = 0;
    // A last line without a second one still takes the full-quad steps,
    // which read the bits of the same samples as the edge step; their
    // second row goes here and is dropped.
    std::uint32_t spare_row[2 * kMagLineStorage];

    for (std::uint32_t pair = 0; pair < g.pairs; ++pair) {
        const std::uint16_t* line = quads + pair * g.quad_stride;
        const std::size_t y = 2 * std::size_t{pair};
        std::uint32_t* row0 = out + y * g.stride;
        const bool has_row1 = y + 1 < g.height;
        std::uint32_t* row1 = has_row1 ? row0 + g.stride : spare_row;
        std::uint32_t left_bits = 0;  // exponent bits of sample 3 of the previous quad
        std::uint32_t q = 0;
        magsgn.reach(position + pair_bits);
        constexpr std::uint32_t kWide = Quads::kWideGroup;
        while (q < wide_quads) {
            const std::uint32_t left = wide_quads - q;
            bool decoded;
            if (left >= kWide) {
                decoded = decode_quad_group<Quads, kWide, Coefficients>(magsgn, position, line, q, pair == 0,
                                                                        bound, shift, coefficient_shift, row0,
                                                                        row1, mags, left_bits);
                q += kWide;
            } else if (kWide != kQuadGroup && left >= kQuadGroup) {
                decoded = decode_quad_group<Quads, kQuadGroup, Coefficients>(
                    magsgn, position, line, q, pair == 0, bound, shift, coefficient_shift, row0, row1, mags,
                    left_bits);
                q += kQuadGroup;
            } else {
                decoded = decode_full_quads<Quads, Coefficients>(magsgn, position, line + 2 * q, left, pair == 0,
                                                                 bound, shift, coefficient_shift, row0 + 2 * q,
                                                                 row1 + 2 * q, mags + q, left_bits);
                q = wide_quads;
            }
            if (!decoded) return false;
        }
        for (; q < nq; ++q) {
            const unsigned entry = line[2 * q];
            const unsigned u_q = pair == 0 ? line[2 * q + 1] : later_u_q(entry, line[2 * q + 1], mags + q);
            const bool has_col1 = 2 * std::size_t{q} + 1 < g.width;
            if (u_q > bound) return false;
            Quads::template decode<false, Coefficients>(magsgn, position, entry, u_q, shift, coefficient_shift, has_row1,
                                                        has_col1, row0 + 2 * q, row1 + 2 * q, mags[q], left_bits);
        }
        mags[nq] = left_bits;
    }
    return true;
}

}  // namespace
}  // namespace quarvel

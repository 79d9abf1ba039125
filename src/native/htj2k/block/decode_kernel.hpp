// The HT code-block decoding passes, for the units that compile them: the
// baseline decoder and its AVX2 twin. Only ht_decode_block calls them, after
// checking the arguments.
//
// Everything here has internal linkage and uses no library templates, so
// each including unit keeps its own copy built for its own instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "htj2k/block/stream_readers.hpp"

namespace quarvel {

// A checked decoding request: 1 <= width, height <= 1024, area <= 4096,
// 2 <= scup <= lcup, lcup + lref bytes at `data`, missing_msbs <= 29,
// passes 1..3 (1 when missing_msbs is 29 or there are no refinement bytes),
// and `out` holding width + stride * (height - 1) words.
struct HtBlockJob {
    const std::uint8_t* data;
    std::size_t lcup;
    std::size_t scup;
    std::size_t lref;
    std::uint32_t width;
    std::uint32_t height;
    std::size_t stride;
    std::uint32_t missing_msbs;
    std::uint32_t passes;
    bool vertically_causal;
    std::uint32_t* out;
    // The decoder's lookup tables (decode_tables.hpp).
    const std::uint16_t* cxtvlc_initial;
    const std::uint16_t* cxtvlc_noninitial;
    const std::uint16_t* uvlc_initial;
    const std::uint16_t* uvlc_noninitial;
    // Two's-complement coefficients instead of sign-magnitude words, the
    // magnitude shifted down by coefficient_shift (< 32): spares the caller
    // a pass over the block.
    bool coefficients;
    unsigned coefficient_shift;
};

// The AVX2 build of the passes; only called when the processor has AVX2.
// False when a quad's U_q is beyond the magnitude bound.
bool ht_decode_block_avx2(const HtBlockJob& job);

namespace {

constexpr std::uint32_t min_u32(std::uint32_t a, std::uint32_t b) { return a < b ? a : b; }

// Index of the lowest set bit of a nonzero x.
inline unsigned lowest_bit(std::uint32_t x) { return static_cast<unsigned>(__builtin_ctz(x)); }

// Work storage. Everything lives on the stack, sized for the largest block
// geometry (area <= 4096, sides <= 1024), so a call never allocates.

constexpr std::size_t quads_per_row(std::size_t width) { return (width + 1) / 2; }

// Per quad: its CxtVLC entry and its u (U_q in the first line pair), plus one
// cleared quad after the last so right-edge quads see no neighbour there.
constexpr std::size_t quad_line_stride(std::size_t width) {
    return (2 * quads_per_row(width) + 2 + 7) & ~std::size_t{7};
}

// 16-sample significance groups (4 columns x 4 rows) of a stripe, plus two
// cleared groups after the last.
constexpr std::size_t group_line_stride(std::size_t width) { return (width + 3) / 4 + 2; }

constexpr std::size_t tallest(std::size_t width) { return 4096 / width < 1024 ? 4096 / width : 1024; }

constexpr std::size_t quad_storage() {
    std::size_t largest = 0;
    for (std::size_t w = 1; w <= 1024; ++w) {
        const std::size_t need = quad_line_stride(w) * ((tallest(w) + 1) / 2);
        largest = need > largest ? need : largest;
    }
    return largest;
}

constexpr std::size_t sigma_storage() {
    std::size_t largest = 0;
    for (std::size_t w = 1; w <= 1024; ++w) {
        const std::size_t need = group_line_stride(w) * ((tallest(w) + 3) / 4 + 1);
        largest = need > largest ? need : largest;
    }
    return largest;
}

constexpr std::size_t kQuadStorage = quad_storage();
constexpr std::size_t kSigmaStorage = sigma_storage();
constexpr std::size_t kMagLineStorage = quads_per_row(1024) + 2;
constexpr std::size_t kGroupLineStorage = group_line_stride(1024);

struct Geometry {
    std::uint32_t width;
    std::uint32_t height;
    std::size_t stride;
    std::uint32_t quads;  // per line pair
    std::uint32_t pairs;  // line pairs
    std::size_t quad_stride;
};

constexpr unsigned rho_of(unsigned entry) { return (entry >> 4) & 0xF; }

// Context of a first-line-pair quad from the quad on its left.
constexpr unsigned initial_context(unsigned left_rho) {
    return ((left_rho | (left_rho >> 1)) & 1) | ((left_rho >> 1) & 6);
}

// Context of a later quad from the three quads above it and the one on its left.
constexpr unsigned later_context(unsigned above_left, unsigned above, unsigned above_right, unsigned left) {
    return (((above_left >> 3) | (above >> 1)) & 1) | ((((left >> 2) | (left >> 3)) & 1) << 1) |
           ((((above >> 3) | (above_right >> 1)) & 1) << 2);
}

// The codes of a quad pair take at most 7 + 7 bits of CxtVLC and 6 + 10 of
// U-VLC, 30 in all: one peek of the VLC stream serves the pair, and `used`
// counts what it has consumed so far.

// A context-0 quad spends a MEL symbol: 0 means the quad is insignificant and
// no codeword follows.
inline unsigned read_quad_code(const std::uint16_t* table, unsigned context, std::uint32_t bits, unsigned& used,
                               MelDecoder& mel) {
    const unsigned entry = table[(context << 7) | ((bits >> used) & 0x7F)];
    const bool needs_mel = context == 0;
    const bool coded = !needs_mel || mel.take_if(true) != 0;
    const unsigned kept = coded ? entry : 0;
    used += kept & 7;
    return kept;
}

// Reads the U-VLC part of a quad pair; the entry already folds in both
// prefixes, their suffix lengths and the base u values.
inline void read_uvlc(const std::uint16_t* table, unsigned mode, std::uint32_t bits, unsigned& used, unsigned& u1,
                      unsigned& u2) {
    const unsigned entry = table[(mode << 6) | ((bits >> used) & 0x3F)];
    used += entry & 7;
    const unsigned suffix_length = (entry >> 3) & 0xF;
    const unsigned suffix = (bits >> used) & ((1u << suffix_length) - 1);
    used += suffix_length;
    const unsigned first_suffix = (entry >> 7) & 7;
    u1 = ((entry >> 10) & 7) + (suffix & ((1u << first_suffix) - 1));
    u2 = ((entry >> 13) & 7) + (suffix >> first_suffix);
}

// Cleanup pass, phase 1: CxtVLC, MEL and U-VLC of every quad.
inline void decode_quad_codes(const HtBlockJob& job, const Geometry& g, std::uint16_t* quads) {
    MelDecoder mel(job.data, job.lcup, job.scup);
    BackwardBitReader vlc = make_vlc_reader(job.data, job.lcup, job.scup);
    const std::uint32_t nq = g.quads;

    std::uint16_t* line = quads;
    unsigned left_rho = 0;
    for (std::uint32_t q = 0; q < nq; q += 2) {
        const std::uint32_t bits = vlc.peek();
        unsigned used = 0;
        const unsigned e1 = read_quad_code(job.cxtvlc_initial, initial_context(left_rho), bits, used, mel);
        unsigned e2 = 0;
        if (q + 1 < nq) {
            e2 = read_quad_code(job.cxtvlc_initial, initial_context(rho_of(e1)), bits, used, mel);
        }
        unsigned mode = ((e1 >> 3) & 1) | ((e2 >> 2) & 2);
        // Both quads coded: a MEL 1 says both u exceed 2.
        mode += mel.take_if(mode == 3);
        // Mode 0 entries read no bits and give u = 0.
        unsigned u1;
        unsigned u2;
        read_uvlc(job.uvlc_initial, mode, bits, used, u1, u2);
        vlc.advance(used);
        // The first line pair's exponent offset is 1: store U_q directly.
        line[2 * q] = static_cast<std::uint16_t>(e1);
        line[2 * q + 1] = static_cast<std::uint16_t>(u1 + 1);
        line[2 * q + 2] = static_cast<std::uint16_t>(e2);
        line[2 * q + 3] = static_cast<std::uint16_t>(u2 + 1);
        left_rho = rho_of(e2);
    }
    line[2 * nq] = 0;
    line[2 * nq + 1] = 0;

    for (std::uint32_t pair = 1; pair < g.pairs; ++pair) {
        const std::uint16_t* above = line;
        line += g.quad_stride;
        unsigned left = 0;
        unsigned above_left = 0;
        unsigned above_here = rho_of(above[0]);
        for (std::uint32_t q = 0; q < nq; q += 2) {
            const std::uint32_t bits = vlc.peek();
            unsigned used = 0;
            unsigned above_right = rho_of(above[2 * q + 2]);
            const unsigned e1 = read_quad_code(job.cxtvlc_noninitial,
                                               later_context(above_left, above_here, above_right, left), bits,
                                               used, mel);
            above_left = above_here;
            above_here = above_right;
            unsigned e2 = 0;
            if (q + 1 < nq) {
                above_right = rho_of(above[2 * q + 4]);
                e2 = read_quad_code(job.cxtvlc_noninitial,
                                    later_context(above_left, above_here, above_right, rho_of(e1)), bits, used, mel);
                above_left = above_here;
                above_here = above_right;
            }
            const unsigned mode = ((e1 >> 3) & 1) | ((e2 >> 2) & 2);
            unsigned u1;
            unsigned u2;
            read_uvlc(job.uvlc_noninitial, mode, bits, used, u1, u2);
            vlc.advance(used);
            line[2 * q] = static_cast<std::uint16_t>(e1);
            line[2 * q + 1] = static_cast<std::uint16_t>(u1);
            line[2 * q + 2] = static_cast<std::uint16_t>(e2);
            line[2 * q + 3] = static_cast<std::uint16_t>(u2);
            left = rho_of(e2);
        }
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

// MagSgn of quad q of a line pair: its four sample words into row0 and row1
// at columns x and x + 1. Full: both rows and both columns lie in the block,
// which is every quad but those of a last odd row or column and spares the
// hot loop the edge tests. False when U_q is beyond the magnitude bound.
// An instruction-set unit may supply its own form of this step (a `Quads`
// type with the same `decode`); this one is plain C++.
struct ScalarQuads {
    template <bool Full, bool Coefficients>
    static bool decode(ForwardBitReader& magsgn, unsigned entry, unsigned u_q, unsigned bound, unsigned shift,
                       unsigned coefficient_shift, bool has_row1, bool has_col1, std::uint32_t* row0,
                       std::uint32_t* row1, std::uint32_t& above_bits, std::uint32_t& left_bits) {
        if (u_q > bound) return false;
        const unsigned rho = rho_of(entry);
        if (rho == 0) {
            row0[0] = 0;
            if (Full || has_row1) row1[0] = 0;
            if (Full || has_col1) {
                row0[1] = 0;
                if (Full || has_row1) row1[1] = 0;
            }
            above_bits = left_bits;
            left_bits = 0;
            return true;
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
        if (m0 + m1 + m2 + m3 <= 32) {
            // The common case: one peek serves the whole quad.
            std::uint64_t bits = magsgn.peek();
            t0 = static_cast<std::uint32_t>(bits) & ((1u << m0) - 1);
            bits >>= m0;
            t1 = static_cast<std::uint32_t>(bits) & ((1u << m1) - 1);
            bits >>= m1;
            t2 = static_cast<std::uint32_t>(bits) & ((1u << m2) - 1);
            bits >>= m2;
            t3 = static_cast<std::uint32_t>(bits) & ((1u << m3) - 1);
            magsgn.advance(m0 + m1 + m2 + m3);
        } else {
            t0 = magsgn.take(m0);
            t1 = magsgn.take(m1);
            t2 = magsgn.take(m2);
            t3 = magsgn.take(m3);
        }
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
        return true;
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

// Cleanup pass, phase 2: MagSgn of every quad. False when a quad's U_q is
// beyond the magnitude bound.
template <class Quads, bool Coefficients>
bool decode_magnitudes(const std::uint8_t* data, std::size_t magsgn_length, const Geometry& g,
                       const std::uint16_t* quads, std::uint32_t missing_msbs, unsigned coefficient_shift,
                       std::uint32_t* out) {
    ForwardBitReader magsgn = make_magsgn_reader(data, magsgn_length);
    const unsigned shift = 29 - missing_msbs;  // p - 1
    const unsigned bound = missing_msbs + 2;
    const std::uint32_t nq = g.quads;
    // Quads whose right column lies in the block.
    const std::uint32_t wide_quads = g.width / 2;

    // mags[q]: exponent bits of the row above over columns 2q - 1 and 2q.
    std::uint32_t mags[kMagLineStorage];
    for (std::uint32_t q = 0; q < nq + 2; ++q) mags[q] = 0;

    for (std::uint32_t pair = 0; pair < g.pairs; ++pair) {
        const std::uint16_t* line = quads + pair * g.quad_stride;
        const std::size_t y = 2 * std::size_t{pair};
        std::uint32_t* row0 = out + y * g.stride;
        const bool has_row1 = y + 1 < g.height;
        std::uint32_t* row1 = has_row1 ? row0 + g.stride : row0;
        std::uint32_t left_bits = 0;  // exponent bits of sample 3 of the previous quad
        std::uint32_t q = 0;
        if (has_row1) {
            for (; q < wide_quads; ++q) {
                const unsigned entry = line[2 * q];
                const unsigned u_q = pair == 0 ? line[2 * q + 1] : later_u_q(entry, line[2 * q + 1], mags + q);
                if (!Quads::template decode<true, Coefficients>(magsgn, entry, u_q, bound, shift,
                                                                coefficient_shift, true, true, row0 + 2 * q,
                                                                row1 + 2 * q, mags[q], left_bits)) {
                    return false;
                }
            }
        }
        for (; q < nq; ++q) {
            const unsigned entry = line[2 * q];
            const unsigned u_q = pair == 0 ? line[2 * q + 1] : later_u_q(entry, line[2 * q + 1], mags + q);
            const bool has_col1 = 2 * std::size_t{q} + 1 < g.width;
            if (!Quads::template decode<false, Coefficients>(magsgn, entry, u_q, bound, shift, coefficient_shift,
                                                             has_row1, has_col1, row0 + 2 * q, row1 + 2 * q,
                                                             mags[q], left_bits)) {
                return false;
            }
        }
        mags[nq] = left_bits;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Refinement passes. Significance is kept per 4-row stripe in 16-bit groups of
// 4 columns: bit 4c + r is column c, row r of the group.

// Significance after the cleanup pass, from the quads' rho.
inline void build_significance(const Geometry& g, const std::uint16_t* quads, std::size_t group_stride,
                        std::uint16_t* sigma) {
    for (std::uint32_t pair = 0; pair < g.pairs; ++pair) {
        const std::uint16_t* line = quads + pair * g.quad_stride;
        std::uint16_t* stripe = sigma + (pair >> 1) * group_stride;
        const unsigned row_shift = 2 * (pair & 1);
        for (std::uint32_t q = 0; q < g.quads; ++q) {
            const unsigned rho = rho_of(line[2 * q]);
            const unsigned bits = (rho & 3) | ((rho & 0xC) << 2);
            stripe[q >> 1] = static_cast<std::uint16_t>(stripe[q >> 1] | (bits << (8 * (q & 1) + row_shift)));
        }
    }
}

// For a neighbourhood test a group is widened to 6 x 6 bits, one column
// (rows -1..4) per 6 bits, columns -1..4.
constexpr std::uint64_t widen(std::uint32_t group) {
    return (std::uint64_t{group & 0xF} << 7) | (std::uint64_t{(group >> 4) & 0xF} << 13) |
           (std::uint64_t{(group >> 8) & 0xF} << 19) | (std::uint64_t{(group >> 12) & 0xF} << 25);
}

constexpr std::uint32_t narrow(std::uint64_t wide) {
    return static_cast<std::uint32_t>(((wide >> 7) & 0xF) | (((wide >> 13) & 0xF) << 4) |
                                      (((wide >> 19) & 0xF) << 8) | (((wide >> 25) & 0xF) << 12));
}

// Positions of a group after position i (column-major) that a sample turning
// significant at i makes candidates: the next row in its column, and rows
// i - 1 .. i + 1 of the next column.
struct PassOnTable {
    std::uint16_t mask[16];
};

constexpr PassOnTable pass_on_table() {
    PassOnTable table{};
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned column = i >> 2;
        const unsigned row = i & 3;
        unsigned mask = 0;
        if (row < 3) mask |= 1u << (i + 1);
        if (column < 3) mask |= (((7u << row) >> 1) & 0xF) << (4 * (column + 1));
        table.mask[i] = static_cast<std::uint16_t>(mask);
    }
    return table;
}

constexpr PassOnTable kPassOn = pass_on_table();

constexpr std::uint32_t valid_rows(std::uint32_t rows) { return 0x1111u * ((1u << rows) - 1); }
constexpr std::uint32_t valid_columns(std::uint32_t columns) {
    return columns >= 4 ? 0xFFFFu : (1u << (4 * columns)) - 1;
}

inline void sigprop_pass(const std::uint8_t* segment, std::size_t length, const Geometry& g, const std::uint16_t* sigma,
                  std::size_t group_stride, unsigned p, bool vertically_causal, std::uint32_t* out) {
    ForwardBitReader reader = make_sigprop_reader(segment, length);
    const std::uint32_t groups = (g.width + 3) / 4;
    const std::uint32_t stripes = (g.height + 3) / 4;
    const std::uint32_t value = 3u << (p - 2);

    // Final significance of the stripe above, updated group by group.
    std::uint16_t above[kGroupLineStorage];
    for (std::size_t gi = 0; gi < group_stride; ++gi) above[gi] = 0;

    for (std::uint32_t s = 0; s < stripes; ++s) {
        const std::uint16_t* here = sigma + s * group_stride;
        const std::uint16_t* below = sigma + (s + 1) * group_stride;  // a cleared stripe after the last
        const std::uint32_t rows = min_u32(4, g.height - 4 * s);
        const std::uint32_t row_mask = valid_rows(rows);
        std::uint64_t left_column = 0;  // final significance of column -1, rows -1..4
        for (std::uint32_t gi = 0; gi < groups; ++gi) {
            const std::uint32_t sig = here[gi];
            const std::uint32_t below_here = vertically_causal ? 0 : below[gi];
            const std::uint32_t below_next = vertically_causal ? 0 : below[gi + 1];
            const std::uint64_t wide = left_column | widen(sig) | (widen((above[gi] >> 3) & 0x1111u) >> 1) |
                                       (widen(below_here & 0x1111u) << 4) |
                                       (std::uint64_t{(above[gi + 1] >> 3) & 1u} << 30) |
                                       (std::uint64_t{here[gi + 1] & 0xFu} << 31) |
                                       (std::uint64_t{below_next & 1u} << 35);
            std::uint64_t near = wide | (wide << 1) | (wide >> 1);
            near |= (near << 6) | (near >> 6);

            const std::uint32_t open = row_mask & valid_columns(g.width - 4 * gi) & ~sig;
            std::uint32_t candidates = open & narrow(near);
            std::uint32_t found = 0;
            if (candidates != 0) {
                // At most 16 significance bits and 16 signs: one peek serves.
                const std::uint32_t bits = reader.peek();
                unsigned used = 0;
                while (candidates != 0) {
                    const unsigned i = lowest_bit(candidates);
                    candidates &= candidates - 1;
                    if ((bits >> used++) & 1) {
                        found |= 1u << i;
                        candidates |= kPassOn.mask[i] & open;
                    }
                }
                for (std::uint32_t rest = found; rest != 0; rest &= rest - 1) {
                    const unsigned i = lowest_bit(rest);
                    const std::uint32_t sign = (bits >> used++) & 1;
                    out[(4 * std::size_t{s} + (i & 3)) * g.stride + 4 * std::size_t{gi} + (i >> 2)] =
                        (sign << 31) | value;
                }
                reader.advance(used);
            }
            const std::uint32_t final_sig = sig | found;
            left_column = (std::uint64_t{(above[gi] >> 15) & 1u}) | (std::uint64_t{(final_sig >> 12) & 0xFu} << 1) |
                          (std::uint64_t{(below_here >> 12) & 1u} << 5);
            above[gi] = static_cast<std::uint16_t>(final_sig);
        }
    }
}

inline void magref_pass(const std::uint8_t* segment, std::size_t length, const Geometry& g, const std::uint16_t* sigma,
                 std::size_t group_stride, unsigned p, std::uint32_t* out) {
    BackwardBitReader reader = make_magref_reader(segment, length);
    const std::uint32_t groups = (g.width + 3) / 4;
    const std::uint32_t stripes = (g.height + 3) / 4;
    const std::uint32_t half = 1u << (p - 1);
    const std::uint32_t quarter = 1u << (p - 2);
    for (std::uint32_t s = 0; s < stripes; ++s) {
        const std::uint16_t* here = sigma + s * group_stride;
        const std::uint32_t row_mask = valid_rows(min_u32(4, g.height - 4 * s));
        for (std::uint32_t gi = 0; gi < groups; ++gi) {
            const std::uint32_t sig = here[gi];
            if (sig == 0) continue;
            const std::uint32_t inside = row_mask & valid_columns(g.width - 4 * gi);
            // Samples marked significant outside the block still spend their bit.
            const std::uint32_t bits = reader.peek();
            unsigned used = 0;
            for (std::uint32_t rest = sig; rest != 0; rest &= rest - 1) {
                const unsigned i = lowest_bit(rest);
                const std::uint32_t bit = (bits >> used++) & 1;
                if ((inside >> i) & 1) {
                    out[(4 * std::size_t{s} + (i & 3)) * g.stride + 4 * std::size_t{gi} + (i >> 2)] ^=
                        quarter | (bit ? 0 : half);
                }
            }
            reader.advance(used);
        }
    }
}

// All passes of one checked block, with `Quads` for the MagSgn step. False
// when a quad's U_q is beyond the magnitude bound.
template <class Quads>
bool decode_block_passes(const HtBlockJob& job) {
    Geometry g{};
    g.width = job.width;
    g.height = job.height;
    g.stride = job.stride;
    g.quads = static_cast<std::uint32_t>(quads_per_row(job.width));
    g.pairs = (job.height + 1) / 2;
    g.quad_stride = quad_line_stride(job.width);

    std::uint16_t quads[kQuadStorage];  // every read entry is written first
    decode_quad_codes(job, g, quads);
    const std::size_t magsgn_length = job.lcup - job.scup;
    if (job.passes < 2) {
        return job.coefficients
                   ? decode_magnitudes<Quads, true>(job.data, magsgn_length, g, quads, job.missing_msbs,
                                                    job.coefficient_shift, job.out)
                   : decode_magnitudes<Quads, false>(job.data, magsgn_length, g, quads, job.missing_msbs, 0, job.out);
    }
    // Refinement works on sign-magnitude words; coefficients are made after.
    std::uint32_t words[4096];
    std::uint32_t* const target = job.coefficients ? words : job.out;
    g.stride = job.coefficients ? job.width : job.stride;
    if (!decode_magnitudes<Quads, false>(job.data, magsgn_length, g, quads, job.missing_msbs, 0, target)) {
        return false;
    }

    const std::size_t group_stride = group_line_stride(job.width);
    std::uint16_t sigma[kSigmaStorage];
    const std::size_t sigma_used = group_stride * ((job.height + 3) / 4 + 1);
    for (std::size_t i = 0; i < sigma_used; ++i) sigma[i] = 0;
    build_significance(g, quads, group_stride, sigma);
    const unsigned p = 30 - job.missing_msbs;
    const std::uint8_t* refinement = job.data + job.lcup;
    sigprop_pass(refinement, job.lref, g, sigma, group_stride, p, job.vertically_causal, target);
    if (job.passes == 3) magref_pass(refinement, job.lref, g, sigma, group_stride, p, target);
    if (job.coefficients) {
        for (std::uint32_t y = 0; y < job.height; ++y) {
            const std::uint32_t* from = words + std::size_t{y} * job.width;
            std::uint32_t* to = job.out + y * job.stride;
            for (std::uint32_t x = 0; x < job.width; ++x) to[x] = coefficient_of(from[x], job.coefficient_shift);
        }
    }
    return true;
}

}  // namespace
}  // namespace quarvel

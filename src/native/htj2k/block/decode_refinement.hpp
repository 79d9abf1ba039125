// The HT refinement passes, SigProp and MagRef, for the units that compile
// them (decode_passes.hpp).
//
// Everything here has internal linkage and uses no library templates, so
// each including unit keeps its own copy built for its own instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "htj2k/block/decode_layout.hpp"
#include "htj2k/block/stream_readers.hpp"

namespace quarvel {
namespace {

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

}  // namespace
}  // namespace quarvel

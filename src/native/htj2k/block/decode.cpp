#include "htj2k/block/decode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "htj2k/block/decode_tables.hpp"
#include "htj2k/block/stream_readers.hpp"

namespace quarvel {

namespace {

// ---------------------------------------------------------------------------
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

template <class Need>
constexpr std::size_t largest_need(Need need) {
    std::size_t largest = 0;
    for (std::size_t width = 1; width <= 1024; ++width) {
        largest = std::max(largest, need(width, std::min<std::size_t>(1024, 4096 / width)));
    }
    return largest;
}

constexpr std::size_t kQuadStorage =
    largest_need([](std::size_t w, std::size_t h) { return quad_line_stride(w) * ((h + 1) / 2); });
constexpr std::size_t kSigmaStorage =
    largest_need([](std::size_t w, std::size_t h) { return group_line_stride(w) * ((h + 3) / 4 + 1); });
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

// Reads the U-VLC part of a quad pair; the entry already folds in both
// prefixes, their suffix lengths and the base u values.
inline void read_uvlc(BackwardBitReader& vlc, unsigned entry, unsigned& u1, unsigned& u2) {
    vlc.advance(entry & 7);
    const unsigned suffix = vlc.take((entry >> 3) & 0xF);
    const unsigned first_suffix = (entry >> 7) & 7;
    u1 = ((entry >> 10) & 7) + (suffix & ((1u << first_suffix) - 1));
    u2 = ((entry >> 13) & 7) + (suffix >> first_suffix);
}

// A context-0 quad spends a MEL symbol: 0 means the quad is insignificant and
// no codeword follows.
inline unsigned read_quad_code(const std::uint16_t* table, unsigned context, BackwardBitReader& vlc,
                               MelDecoder& mel) {
    unsigned entry = table[(context << 7) | (vlc.peek() & 0x7F)];
    if (context == 0 && mel.take() == 0) entry = 0;
    vlc.advance(entry & 7);
    return entry;
}

// Cleanup pass, phase 1: CxtVLC, MEL and U-VLC of every quad.
void decode_quad_codes(const std::uint8_t* data, std::size_t lcup, std::size_t scup, const Geometry& g,
                       std::uint16_t* quads) {
    const HtDecodeTables& tables = ht_decode_tables();
    MelDecoder mel(data, lcup, scup);
    BackwardBitReader vlc = make_vlc_reader(data, lcup, scup);
    const std::uint32_t nq = g.quads;

    std::uint16_t* line = quads;
    unsigned left_rho = 0;
    for (std::uint32_t q = 0; q < nq; q += 2) {
        const unsigned e1 = read_quad_code(tables.cxtvlc_initial.data(), initial_context(left_rho), vlc, mel);
        unsigned e2 = 0;
        if (q + 1 < nq) {
            e2 = read_quad_code(tables.cxtvlc_initial.data(), initial_context(rho_of(e1)), vlc, mel);
        }
        unsigned mode = ((e1 >> 3) & 1) | ((e2 >> 2) & 2);
        // Both quads coded: a MEL 1 says both u exceed 2.
        if (mode == 3 && mel.take()) mode = 4;
        unsigned u1 = 0;
        unsigned u2 = 0;
        if (mode != 0) read_uvlc(vlc, tables.uvlc_initial[(mode << 6) | (vlc.peek() & 0x3F)], u1, u2);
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
            unsigned above_right = rho_of(above[2 * q + 2]);
            const unsigned e1 = read_quad_code(tables.cxtvlc_noninitial.data(),
                                               later_context(above_left, above_here, above_right, left), vlc, mel);
            above_left = above_here;
            above_here = above_right;
            unsigned e2 = 0;
            if (q + 1 < nq) {
                above_right = rho_of(above[2 * q + 4]);
                e2 = read_quad_code(tables.cxtvlc_noninitial.data(),
                                    later_context(above_left, above_here, above_right, rho_of(e1)), vlc, mel);
                above_left = above_here;
                above_here = above_right;
            }
            const unsigned mode = ((e1 >> 3) & 1) | ((e2 >> 2) & 2);
            unsigned u1 = 0;
            unsigned u2 = 0;
            if (mode != 0) read_uvlc(vlc, tables.uvlc_noninitial[(mode << 6) | (vlc.peek() & 0x3F)], u1, u2);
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

// Cleanup pass, phase 2: MagSgn of every quad. False when a quad's U_q is
// beyond the magnitude bound.
bool decode_magnitudes(const std::uint8_t* data, std::size_t magsgn_length, const Geometry& g,
                       const std::uint16_t* quads, std::uint32_t missing_msbs, std::uint32_t* out) {
    ForwardBitReader magsgn = make_magsgn_reader(data, magsgn_length);
    const unsigned shift = 29 - missing_msbs;  // p - 1
    const unsigned bound = missing_msbs + 2;
    const std::uint32_t nq = g.quads;

    // mags[q]: exponent bits of the row above over columns 2q - 1 and 2q.
    std::array<std::uint32_t, kMagLineStorage> mags;
    std::fill_n(mags.begin(), nq + 2, 0u);

    for (std::uint32_t pair = 0; pair < g.pairs; ++pair) {
        const std::uint16_t* line = quads + pair * g.quad_stride;
        const std::size_t y = 2 * std::size_t{pair};
        std::uint32_t* row0 = out + y * g.stride;
        const bool has_row1 = y + 1 < g.height;
        std::uint32_t* row1 = has_row1 ? row0 + g.stride : row0;
        std::uint32_t left_exponent_bits = 0;  // sample 3 of the previous quad
        for (std::uint32_t q = 0; q < nq; ++q) {
            const unsigned entry = line[2 * q];
            const unsigned rho = rho_of(entry);
            unsigned u_q = line[2 * q + 1];
            if (pair != 0) {
                unsigned kappa = 1;
                if ((rho & (rho - 1)) != 0) {  // two or more significant samples
                    const int above = std::bit_width(mags[q] | mags[q + 1]);
                    kappa = static_cast<unsigned>(std::max(1, above - 1));
                }
                u_q += kappa;
            }
            if (u_q > bound) return false;

            const std::size_t x = 2 * std::size_t{q};
            const bool has_col1 = x + 1 < g.width;
            if (rho == 0) {
                row0[x] = 0;
                if (has_row1) row1[x] = 0;
                if (has_col1) {
                    row0[x + 1] = 0;
                    if (has_row1) row1[x + 1] = 0;
                }
                mags[q] = left_exponent_bits;
                left_exponent_bits = 0;
                continue;
            }
            // Bits per sample: U_q less the implied top bit; none for
            // insignificant samples or a right column outside the block.
            const unsigned present = rho & (has_col1 ? 0xFu : 0x3u);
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
            row0[x] = sample_word(t0, v0, shift) & (0u - (present & 1));
            if (has_row1) row1[x] = sample_word(t1, v1, shift) & (0u - ((present >> 1) & 1));
            mags[q] = left_exponent_bits | ((v1 | 1) & (0u - ((present >> 1) & 1)));
            left_exponent_bits = (v3 | 1) & (0u - (present >> 3));
            if (has_col1) {
                row0[x + 1] = sample_word(t2, v2, shift) & (0u - ((present >> 2) & 1));
                if (has_row1) row1[x + 1] = sample_word(t3, v3, shift) & (0u - (present >> 3));
            }
        }
        mags[nq] = left_exponent_bits;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Refinement passes. Significance is kept per 4-row stripe in 16-bit groups of
// 4 columns: bit 4c + r is column c, row r of the group.

// Significance after the cleanup pass, from the quads' rho.
void build_significance(const Geometry& g, const std::uint16_t* quads, std::size_t group_stride,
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
constexpr std::array<std::uint16_t, 16> kPassOn = [] {
    std::array<std::uint16_t, 16> table{};
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned column = i >> 2;
        const unsigned row = i & 3;
        unsigned mask = 0;
        if (row < 3) mask |= 1u << (i + 1);
        if (column < 3) mask |= (((7u << row) >> 1) & 0xF) << (4 * (column + 1));
        table[i] = static_cast<std::uint16_t>(mask);
    }
    return table;
}();

constexpr std::uint32_t valid_rows(std::uint32_t rows) { return 0x1111u * ((1u << rows) - 1); }
constexpr std::uint32_t valid_columns(std::uint32_t columns) {
    return columns >= 4 ? 0xFFFFu : (1u << (4 * columns)) - 1;
}

void sigprop_pass(const std::uint8_t* segment, std::size_t length, const Geometry& g, const std::uint16_t* sigma,
                  std::size_t group_stride, unsigned p, bool vertically_causal, std::uint32_t* out) {
    ForwardBitReader reader = make_sigprop_reader(segment, length);
    const std::uint32_t groups = (g.width + 3) / 4;
    const std::uint32_t stripes = (g.height + 3) / 4;
    const std::uint32_t value = 3u << (p - 2);

    // Final significance of the stripe above, updated group by group.
    std::array<std::uint16_t, kGroupLineStorage> above;
    std::fill_n(above.begin(), group_stride, std::uint16_t{0});

    for (std::uint32_t s = 0; s < stripes; ++s) {
        const std::uint16_t* here = sigma + s * group_stride;
        const std::uint16_t* below = sigma + (s + 1) * group_stride;  // a cleared stripe after the last
        const std::uint32_t rows = std::min<std::uint32_t>(4, g.height - 4 * s);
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
                    const unsigned i = static_cast<unsigned>(std::countr_zero(candidates));
                    candidates &= candidates - 1;
                    if ((bits >> used++) & 1) {
                        found |= 1u << i;
                        candidates |= kPassOn[i] & open;
                    }
                }
                for (std::uint32_t rest = found; rest != 0; rest &= rest - 1) {
                    const unsigned i = static_cast<unsigned>(std::countr_zero(rest));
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

void magref_pass(const std::uint8_t* segment, std::size_t length, const Geometry& g, const std::uint16_t* sigma,
                 std::size_t group_stride, unsigned p, std::uint32_t* out) {
    BackwardBitReader reader = make_magref_reader(segment, length);
    const std::uint32_t groups = (g.width + 3) / 4;
    const std::uint32_t stripes = (g.height + 3) / 4;
    const std::uint32_t half = 1u << (p - 1);
    const std::uint32_t quarter = 1u << (p - 2);
    for (std::uint32_t s = 0; s < stripes; ++s) {
        const std::uint16_t* here = sigma + s * group_stride;
        const std::uint32_t row_mask = valid_rows(std::min<std::uint32_t>(4, g.height - 4 * s));
        for (std::uint32_t gi = 0; gi < groups; ++gi) {
            const std::uint32_t sig = here[gi];
            if (sig == 0) continue;
            const std::uint32_t inside = row_mask & valid_columns(g.width - 4 * gi);
            // Samples marked significant outside the block still spend their bit.
            const std::uint32_t bits = reader.peek();
            unsigned used = 0;
            for (std::uint32_t rest = sig; rest != 0; rest &= rest - 1) {
                const unsigned i = static_cast<unsigned>(std::countr_zero(rest));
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

Result<void> ht_decode_block(std::span<const std::uint8_t> bytes, std::span<std::uint32_t> words,
                             std::uint64_t width, std::uint64_t height, std::uint64_t stride,
                             std::uint32_t missing_msbs, const HtBlockLengths& lengths, bool vertically_causal) {
    const std::uint8_t* data = bytes.data();
    const std::size_t len = bytes.size();
    std::uint32_t* out = words.data();
    const std::size_t out_len = words.size();
    if (width < 1 || width > 1024 || height < 1 || height > 1024) {
        return fail(CodecError::invalid_argument("code-block dimensions must be 1..=1024"));
    }
    if (width * height > 4096) {
        return fail(CodecError::invalid_argument("code-block area must be <= 4096 samples (T.800 §B.7)"));
    }
    const std::uint64_t last_row = height - 1;
    if (stride < width ||
        (last_row != 0 && stride > (std::numeric_limits<std::uint64_t>::max() - width) / last_row) ||
        out_len < width + stride * last_row) {
        return fail(CodecError::invalid_argument("output buffer too small for code-block geometry"));
    }
    const std::uint64_t lcup = lengths.cleanup_length;
    const std::uint64_t lref = lengths.refinement_length;
    std::uint32_t passes = lref == 0 ? std::min<std::uint32_t>(lengths.passes, 1) : lengths.passes;
    if (passes > 3) return fail(CodecError::malformed(0, "more than 3 coding passes"));
    if (missing_msbs >= 30) {
        return fail(CodecError::malformed(0, "missing MSBs >= 30: not decodable in 32 bits"));
    }
    // With p = 1 there is no bit-plane below the cleanup's for refinement.
    if (missing_msbs == 29) passes = 1;
    if (lcup < 2 || lcup > len || lref > len - lcup) {
        return fail(CodecError::malformed(0, "invalid code-block pass lengths"));
    }
    const std::uint64_t scup = (std::uint64_t{data[lcup - 1]} << 4) | (data[lcup - 2] & 0xF);
    if (data[lcup - 1] == 0xFF || scup < 2 || scup > lcup) {
        return fail(CodecError::malformed(lcup - 2, "invalid Scup interface word"));
    }

    Geometry g{};
    g.width = static_cast<std::uint32_t>(width);
    g.height = static_cast<std::uint32_t>(height);
    g.stride = stride;
    g.quads = static_cast<std::uint32_t>(quads_per_row(width));
    g.pairs = static_cast<std::uint32_t>((height + 1) / 2);
    g.quad_stride = quad_line_stride(width);

    std::array<std::uint16_t, kQuadStorage> quads;  // every read entry is written first
    decode_quad_codes(data, lcup, scup, g, quads.data());
    if (!decode_magnitudes(data, lcup - scup, g, quads.data(), missing_msbs, out)) {
        return fail(CodecError::malformed(0, "U_q exceeds the magnitude bound"));
    }
    if (passes < 2) return {};

    const std::size_t group_stride = group_line_stride(width);
    std::array<std::uint16_t, kSigmaStorage> sigma;
    std::fill_n(sigma.begin(), group_stride * ((height + 3) / 4 + 1), std::uint16_t{0});
    build_significance(g, quads.data(), group_stride, sigma.data());
    const unsigned p = 30 - missing_msbs;
    sigprop_pass(data + lcup, lref, g, sigma.data(), group_stride, p, vertically_causal, out);
    if (passes == 3) magref_pass(data + lcup, lref, g, sigma.data(), group_stride, p, out);
    return {};
}

}  // namespace quarvel

#include "htj2k/block/encode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "htj2k/block/encode_tables.hpp"
#include "htj2k/block/mel_writer.hpp"
#include "htj2k/block/stream_writers.hpp"

namespace quarvel {
namespace {

// Stand-in for the missing second row of a line pair at an odd height.
constexpr std::array<std::uint32_t, 1024> zero_row{};

// One quad: samples 0 = top-left, 1 = bottom-left, 2 = top-right,
// 3 = bottom-right. v is the MagSgn value 2(mu - 1) + sign, 0 for an
// insignificant sample; the exponent is the bit length of 2mu - 1, else 0.
struct Quad {
    std::array<std::uint32_t, 4> v;
    std::uint32_t exponents;  // exponent of sample n in byte n
    unsigned rho;
    unsigned e_max;
    unsigned e1() const { return (exponents >> 8) & 0xFF; }
    unsigned e3() const { return exponents >> 24; }
};

// Collects the top bit of each byte of m (bits 7, 15, 23, 31) into bits 0..3;
// the multiplier's partial products land on distinct bits, so nothing carries.
inline unsigned gather_byte_flags(std::uint32_t m) {
    return (((m >> 7) * 0x00204081u) >> 21) & 0xF;
}

[[gnu::always_inline]] inline void code_sample(std::uint32_t word, unsigned p, Quad& quad,
                                               unsigned n) {
    const std::uint32_t mu = (word & 0x7FFFFFFFu) >> p;
    const std::uint32_t value = ((mu - 1) << 1) | (word >> 31);
    const unsigned e = static_cast<unsigned>(std::bit_width(value | 1));
    quad.v[n] = mu != 0 ? value : 0;
    quad.exponents |= (mu != 0 ? e : 0) << (8 * n);
}

[[gnu::always_inline]] inline void load_quad(const std::uint32_t* top,
                                             const std::uint32_t* bottom, std::size_t column,
                                             std::size_t width, unsigned p, Quad& quad) {
    const std::uint32_t w0 = top[column], w1 = bottom[column];
    std::uint32_t w2 = 0, w3 = 0;
    if (column + 1 < width) {
        w2 = top[column + 1];
        w3 = bottom[column + 1];
    }
    quad.exponents = 0;
    quad.rho = 0;
    quad.e_max = 0;
    // Most quads of high-frequency subbands are insignificant: skip the work.
    if ((((w0 | w1 | w2 | w3) & 0x7FFFFFFFu) >> p) == 0) return;
    code_sample(w0, p, quad, 0);
    code_sample(w1, p, quad, 1);
    code_sample(w2, p, quad, 2);
    code_sample(w3, p, quad, 3);
    // Exponents are at most 31, so adding 0x7F per byte never carries.
    quad.rho = gather_byte_flags((quad.exponents + 0x7F7F7F7Fu) & 0x80808080u);
    const unsigned e = quad.exponents;
    quad.e_max = std::max(std::max(e & 0xFF, (e >> 8) & 0xFF), std::max((e >> 16) & 0xFF, e >> 24));
}

// Samples whose exponent equals e_max, from one byte-wise comparison.
inline unsigned max_exponent_pattern(const Quad& quad) {
    const std::uint32_t diff = quad.exponents ^ (quad.e_max * 0x01010101u);
    return gather_byte_flags(~(diff + 0x7F7F7F7Fu) & 0x80808080u);
}

struct Writers {
    MagSgnWriter magsgn;
    MelEncoder mel;
    VlcWriter vlc;
};

// Line memory carried from one line pair to the next, per pair of columns
// 2q - 1, 2q of the bottom row: the larger exponent and the significance.
struct LineMemory {
    std::uint8_t* exponent;
    std::uint8_t* significance;
};

// Codes one quad's CxtVLC codeword, MEL symbol and MagSgn bits; returns u_q.
[[gnu::always_inline]] inline unsigned code_quad(const Quad& quad, unsigned context,
                                                 unsigned kappa, const CxtVlcEncodeTable& table,
                                                 Writers& w) {
    const unsigned u_max = std::max(quad.e_max, kappa);
    const unsigned emb = quad.e_max > kappa ? max_exponent_pattern(quad) : 0;
    const std::uint16_t entry = table[(context << 8) | (quad.rho << 4) | emb];
    w.vlc.put(entry >> 8, (entry >> 4) & 0xF);
    if (context == 0) w.mel.encode(quad.rho != 0);
    if (quad.rho != 0) {
        const unsigned e_k = entry & 0xF;
        std::array<unsigned, 4> counts;
        std::array<std::uint32_t, 4> bits;
        for (unsigned n = 0; n < 4; ++n) {
            // The top bit of a sample in e_k is implied by the codeword.
            counts[n] = (u_max - ((e_k >> n) & 1)) & (0u - ((quad.rho >> n) & 1));
            bits[n] = quad.v[n] & ((1u << counts[n]) - 1);
        }
        if (u_max <= 16) {
            // Two samples fit one write: half the serial accumulator updates.
            w.magsgn.put(bits[0] | (bits[1] << counts[0]), counts[0] + counts[1]);
            w.magsgn.put(bits[2] | (bits[3] << counts[2]), counts[2] + counts[3]);
        } else {
            for (unsigned n = 0; n < 4; ++n) w.magsgn.put(bits[n], counts[n]);
        }
    }
    return u_max - kappa;
}

[[gnu::always_inline]] inline void update_lines(LineMemory& lines, std::size_t q,
                                                const Quad& quad) {
    lines.exponent[q] = static_cast<std::uint8_t>(std::max<unsigned>(lines.exponent[q], quad.e1()));
    lines.exponent[q + 1] = static_cast<std::uint8_t>(quad.e3());
    lines.significance[q] |= static_cast<std::uint8_t>((quad.rho >> 1) & 1);
    lines.significance[q + 1] = static_cast<std::uint8_t>(quad.rho >> 3);
}

// prefix(u1), prefix(u2), suffix(u1), suffix(u2) in one write (<= 16 bits).
[[gnu::always_inline]] inline void put_uvlc(VlcWriter& vlc, unsigned u1, unsigned u2) {
    const UvlcCode& a = uvlc_encode_table[u1];
    const UvlcCode& b = uvlc_encode_table[u2];
    unsigned shift = a.prefix_length;
    std::uint32_t bits = a.prefix | (std::uint32_t{b.prefix} << shift);
    shift += b.prefix_length;
    bits |= std::uint32_t{a.suffix} << shift;
    shift += a.suffix_length;
    bits |= std::uint32_t{b.suffix} << shift;
    vlc.put(bits, shift + b.suffix_length);
}

[[gnu::always_inline]] inline unsigned initial_context(unsigned left_rho) {
    return ((left_rho | (left_rho >> 1)) & 1) | ((left_rho >> 1) & 6);
}

[[gnu::always_inline]] inline void code_initial_pair(const std::uint32_t* top,
                                                     const std::uint32_t* bottom,
                                                     std::size_t width, unsigned p,
                                                     LineMemory& lines, Writers& w) {
    const CxtVlcEncodeTable& table = cxtvlc_encode_table_initial();
    const std::size_t quads = (width + 1) / 2;
    unsigned left_rho = 0;
    Quad first, second;
    for (std::size_t q = 0; q < quads; q += 2) {
        load_quad(top, bottom, 2 * q, width, p, first);
        const unsigned u1 = code_quad(first, initial_context(left_rho), 1, table, w);
        update_lines(lines, q, first);
        if (q + 1 == quads) {
            put_uvlc(w.vlc, u1, 0);
            break;
        }
        load_quad(top, bottom, 2 * q + 2, width, p, second);
        const unsigned u2 = code_quad(second, initial_context(first.rho), 1, table, w);
        update_lines(lines, q + 1, second);
        left_rho = second.rho;
        if (u1 > 0 && u2 > 0) w.mel.encode(u1 > 2 && u2 > 2);
        if (u1 > 2 && u2 > 2) {
            put_uvlc(w.vlc, u1 - 2, u2 - 2);
        } else if (u1 > 2 && u2 > 0) {
            // After MEL 0 with a long first prefix, one bit tells u2 = 1 or 2.
            const UvlcCode& c = uvlc_encode_table[u1];
            w.vlc.put(c.prefix | ((u2 - 1) << c.prefix_length) | (c.suffix << (c.prefix_length + 1)),
                      c.prefix_length + 1 + c.suffix_length);
        } else {
            put_uvlc(w.vlc, u1, u2);
        }
    }
}

[[gnu::always_inline]] inline void code_following_pair(const std::uint32_t* top,
                                                       const std::uint32_t* bottom,
                                                       std::size_t width, unsigned p,
                                                       LineMemory& lines, Writers& w) {
    const CxtVlcEncodeTable& table = cxtvlc_encode_table_noninitial();
    const std::size_t quads = (width + 1) / 2;
    // The pair above's values for columns 2q - 1 and 2q, read before the quad
    // to the left overwrote them.
    unsigned above_e = lines.exponent[0];
    unsigned above_s = lines.significance[0];
    lines.exponent[0] = 0;
    lines.significance[0] = 0;
    unsigned left_rho = 0;
    unsigned u_first = 0;
    Quad quad;
    for (std::size_t q = 0; q < quads; ++q) {
        const unsigned above_e_right = lines.exponent[q + 1];
        const unsigned above_s_right = lines.significance[q + 1];
        load_quad(top, bottom, 2 * q, width, p, quad);
        const unsigned context =
            above_s | (((left_rho >> 1) | (left_rho >> 2)) & 2) | (above_s_right << 2);
        // max(1, largest exponent above - 1) once two samples are significant.
        const unsigned kappa = (quad.rho & (quad.rho - 1)) != 0
                                   ? std::max({2u, above_e, above_e_right}) - 1
                                   : 1;
        const unsigned u = code_quad(quad, context, kappa, table, w);
        update_lines(lines, q, quad);
        left_rho = quad.rho;
        above_e = above_e_right;
        above_s = above_s_right;
        if ((q & 1) == 0) {
            u_first = u;
            if (q + 1 == quads) put_uvlc(w.vlc, u, 0);
        } else {
            put_uvlc(w.vlc, u_first, u);
        }
    }
}

}  // namespace

Result<Bytes> ht_encode_block(std::span<const std::uint32_t> samples, std::size_t width,
                              std::size_t height, std::size_t stride,
                              std::uint32_t missing_msbs) {
    if (width < 1 || width > 1024 || height < 1 || height > 1024 || width * height > 4096) {
        return fail(CodecError::invalid_argument(
            "code-block dimensions must be 1..=1024 with area <= 4096"));
    }
    // stride * (height - 1) may exceed any real buffer; compare without overflow.
    if (stride < width || samples.size() < width ||
        (height > 1 && stride > (samples.size() - width) / (height - 1))) {
        return fail(CodecError::invalid_argument("sample buffer too small for code-block geometry"));
    }
    if (missing_msbs >= 30) {
        return fail(CodecError::invalid_argument("missing_msbs must be < 30 for the 32-bit datapath"));
    }
    const unsigned p = 30 - missing_msbs;

    // One scratch block for the three streams and the line memory, sized for
    // the worst case so that no writer ever grows: at most 31 MagSgn bits per
    // sample, 15 VLC bits (7 codeword, 8 U-VLC) and 9 MEL bits (1.5 symbols
    // of at most 6 bits) per quad, every byte carrying at least 7 bits, plus
    // the initial, fused, padding and spare bytes.
    const std::size_t quads = ((width + 1) / 2) * ((height + 1) / 2);
    const std::size_t magsgn_capacity = quads * 4 * 31 / 7 + 8;
    const std::size_t mel_capacity = quads * 9 / 7 + 8;
    const std::size_t vlc_capacity = quads * 15 / 7 + 8;
    const std::size_t line_length = (width + 1) / 2 + 4;
    const std::size_t scratch_size =
        magsgn_capacity + mel_capacity + vlc_capacity + 2 * line_length;
    std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[scratch_size]);
    std::uint8_t* at = scratch.get();
    LineMemory lines{at, at + line_length};
    std::memset(at, 0, 2 * line_length);
    at += 2 * line_length;
    Writers w{MagSgnWriter(at, magsgn_capacity), MelEncoder(at + magsgn_capacity, mel_capacity),
              VlcWriter(at + magsgn_capacity + mel_capacity, vlc_capacity)};

    const std::uint32_t* rows = samples.data();
    code_initial_pair(rows, height > 1 ? rows + stride : zero_row.data(), width, p, lines, w);
    for (std::size_t y = 2; y < height; y += 2) {
        const std::uint32_t* top = rows + y * stride;
        code_following_pair(top, y + 1 < height ? top + stride : zero_row.data(), width, p, lines,
                            w);
    }
    // Closing works on copies, so the hot loop's writers never have their
    // address taken and can live in registers.
    Writers closing = w;
    return finish_cleanup_segment(closing.magsgn, closing.mel, closing.vlc);
}

}  // namespace quarvel

#include "htj2k/block/encode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "htj2k/block/encode_tables.hpp"
#include "htj2k/block/mel_writer.hpp"
#include "htj2k/block/stream_writers.hpp"

namespace quarvel {
namespace {

// Stand-in for the missing second row of a line pair at an odd height.
constexpr std::array<std::uint32_t, 1024> zero_row{};

// One quad: samples 0 = top-left, 1 = bottom-left, 2 = top-right,
// 3 = bottom-right. v is the MagSgn value 2(mu - 1) + sign, e the exponent
// (bit length of 2mu - 1), both 0 for an insignificant sample.
struct Quad {
    std::array<std::uint32_t, 4> v;
    std::uint32_t exponents;  // e of sample n in byte n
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

inline void code_sample(std::uint32_t word, unsigned p, Quad& quad, unsigned n) {
    const std::uint32_t mu = (word & 0x7FFFFFFFu) >> p;
    const std::uint32_t value = ((mu - 1) << 1) | (word >> 31);
    const unsigned e = mu != 0 ? static_cast<unsigned>(std::bit_width(value | 1)) : 0;
    quad.v[n] = mu != 0 ? value : 0;
    quad.exponents |= e << (8 * n);
}

inline Quad load_quad(const std::uint32_t* top, const std::uint32_t* bottom, std::size_t column,
                      std::size_t width, unsigned p) {
    Quad quad{};
    code_sample(top[column], p, quad, 0);
    code_sample(bottom[column], p, quad, 1);
    if (column + 1 < width) {
        code_sample(top[column + 1], p, quad, 2);
        code_sample(bottom[column + 1], p, quad, 3);
    }
    // Exponents are at most 31, so adding 0x7F per byte never carries.
    quad.rho = gather_byte_flags((quad.exponents + 0x7F7F7F7Fu) & 0x80808080u);
    const unsigned e = quad.exponents;
    quad.e_max = std::max(std::max(e & 0xFF, (e >> 8) & 0xFF),
                          std::max((e >> 16) & 0xFF, e >> 24));
    return quad;
}

// Samples whose exponent equals e_max, from one byte-wise comparison.
inline unsigned max_exponent_pattern(const Quad& quad) {
    const std::uint32_t diff = quad.exponents ^ (quad.e_max * 0x01010101u);
    return gather_byte_flags(~(diff + 0x7F7F7F7Fu) & 0x80808080u);
}

class CleanupEncoder {
public:
    CleanupEncoder(std::size_t width, std::size_t height, unsigned p)
        : width_(width),
          quads_((width + 1) / 2),
          p_(p),
          // Worst cases: 31 MagSgn bits per sample, 15 VLC bits and 9 MEL
          // bits per quad, at least 7 bits per byte; the writers never grow.
          magsgn_(quads_ * ((height + 1) / 2) * 4 * 31 / 7 + 8),
          mel_(quads_ * ((height + 1) / 2) * 9 / 7 + 8),
          vlc_(quads_ * ((height + 1) / 2) * 15 / 7 + 8),
          exponent_line_(quads_ + 4, 0),
          significance_line_(quads_ + 4, 0) {}

    void initial_pair(const std::uint32_t* top, const std::uint32_t* bottom) {
        const CxtVlcEncodeTable& table = cxtvlc_encode_table_initial();
        unsigned left_rho = 0;
        for (std::size_t q = 0; q < quads_; q += 2) {
            const Quad first = load_quad(top, bottom, 2 * q, width_, p_);
            const unsigned u1 = code_quad(first, initial_context(left_rho), 1, table);
            update_lines(q, first);
            left_rho = first.rho;
            if (q + 1 == quads_) {
                put_uvlc(u1, 0);
                break;
            }
            const Quad second = load_quad(top, bottom, 2 * q + 2, width_, p_);
            const unsigned u2 = code_quad(second, initial_context(left_rho), 1, table);
            update_lines(q + 1, second);
            left_rho = second.rho;
            if (u1 > 0 && u2 > 0) mel_.encode(u1 > 2 && u2 > 2);
            if (u1 > 2 && u2 > 2) {
                put_uvlc(u1 - 2, u2 - 2);
            } else if (u1 > 2 && u2 > 0) {
                // After MEL 0 with a long first prefix, one bit tells u2 = 1 or 2.
                const UvlcCode& c = uvlc_encode_table[u1];
                vlc_.put(c.prefix | ((u2 - 1) << c.prefix_length) |
                             (c.suffix << (c.prefix_length + 1)),
                         c.prefix_length + 1 + c.suffix_length);
            } else {
                put_uvlc(u1, u2);
            }
        }
    }

    void following_pair(const std::uint32_t* top, const std::uint32_t* bottom) {
        const CxtVlcEncodeTable& table = cxtvlc_encode_table_noninitial();
        // Values of the pair above for columns 2q - 1 and 2q, read before the
        // quad to the left overwrote them.
        unsigned above_e = exponent_line_[0];
        unsigned above_s = significance_line_[0];
        exponent_line_[0] = 0;
        significance_line_[0] = 0;
        unsigned left_rho = 0;
        unsigned u_first = 0;
        for (std::size_t q = 0; q < quads_; ++q) {
            const unsigned above_e_right = exponent_line_[q + 1];
            const unsigned above_s_right = significance_line_[q + 1];
            const Quad quad = load_quad(top, bottom, 2 * q, width_, p_);
            const unsigned context =
                above_s | (((left_rho >> 1) | (left_rho >> 2)) & 2) | (above_s_right << 2);
            unsigned kappa = 1;
            if ((quad.rho & (quad.rho - 1)) != 0) {
                // max(1, largest exponent above - 1)
                kappa = std::max({2u, above_e, above_e_right}) - 1;
            }
            const unsigned u = code_quad(quad, context, kappa, table);
            update_lines(q, quad);
            left_rho = quad.rho;
            above_e = above_e_right;
            above_s = above_s_right;
            if ((q & 1) == 0) {
                if (q + 1 == quads_) put_uvlc(u, 0);
                u_first = u;
            } else {
                put_uvlc(u_first, u);
            }
        }
    }

    Result<Bytes> finish() { return finish_cleanup_segment(magsgn_, mel_, vlc_); }

private:
    static unsigned initial_context(unsigned left_rho) {
        return ((left_rho | (left_rho >> 1)) & 1) | ((left_rho >> 1) & 6);
    }

    // Codes one quad's CxtVLC codeword, MEL symbol and MagSgn bits; returns u_q.
    unsigned code_quad(const Quad& quad, unsigned context, unsigned kappa,
                       const CxtVlcEncodeTable& table) {
        const unsigned u_max = std::max(quad.e_max, kappa);
        const unsigned emb = quad.e_max > kappa ? max_exponent_pattern(quad) : 0;
        const std::uint16_t entry = table[(context << 8) | (quad.rho << 4) | emb];
        vlc_.put(entry >> 8, (entry >> 4) & 0xF);
        if (context == 0) mel_.encode(quad.rho != 0);
        if (quad.rho != 0) {
            const unsigned e_k = entry & 0xF;
            for (unsigned n = 0; n < 4; ++n) {
                // The top bit of a sample in e_k is implied by the codeword.
                const unsigned bits =
                    (u_max - ((e_k >> n) & 1)) & (0u - ((quad.rho >> n) & 1));
                magsgn_.put(quad.v[n] & ((1u << bits) - 1), bits);
            }
        }
        return u_max - kappa;
    }

    void update_lines(std::size_t q, const Quad& quad) {
        exponent_line_[q] = static_cast<std::uint8_t>(std::max<unsigned>(exponent_line_[q], quad.e1()));
        exponent_line_[q + 1] = static_cast<std::uint8_t>(quad.e3());
        significance_line_[q] |= static_cast<std::uint8_t>((quad.rho >> 1) & 1);
        significance_line_[q + 1] = static_cast<std::uint8_t>(quad.rho >> 3);
    }

    // prefix(u1), prefix(u2), suffix(u1), suffix(u2) in one write (<= 16 bits).
    void put_uvlc(unsigned u1, unsigned u2) {
        const UvlcCode& a = uvlc_encode_table[u1];
        const UvlcCode& b = uvlc_encode_table[u2];
        unsigned shift = a.prefix_length;
        std::uint32_t bits = a.prefix | (std::uint32_t{b.prefix} << shift);
        shift += b.prefix_length;
        bits |= std::uint32_t{a.suffix} << shift;
        shift += a.suffix_length;
        bits |= std::uint32_t{b.suffix} << shift;
        vlc_.put(bits, shift + b.suffix_length);
    }

    std::size_t width_;
    std::size_t quads_;
    unsigned p_;
    MagSgnWriter magsgn_;
    MelEncoder mel_;
    VlcWriter vlc_;
    // Per pair of columns 2q - 1, 2q of the bottom row of the pair above: the
    // larger exponent and whether either sample is significant.
    std::vector<std::uint8_t> exponent_line_;
    std::vector<std::uint8_t> significance_line_;
};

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

    CleanupEncoder encoder(width, height, 30 - missing_msbs);
    const std::uint32_t* rows = samples.data();
    encoder.initial_pair(rows, height > 1 ? rows + stride : zero_row.data());
    for (std::size_t y = 2; y < height; y += 2) {
        const std::uint32_t* top = rows + y * stride;
        encoder.following_pair(top, y + 1 < height ? top + stride : zero_row.data());
    }
    return encoder.finish();
}

}  // namespace quarvel

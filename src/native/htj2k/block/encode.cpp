#include "htj2k/block/encode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "htj2k/block/encode_tables.hpp"
#include "htj2k/block/mel_writer.hpp"
#include "htj2k/block/stream_writers.hpp"
#include "htj2k/cpu_features.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kMaxQuadsPerPair = 512;  // width <= 1024

// Stand-in for the missing second row of a line pair at an odd height.
constexpr std::array<std::uint32_t, 1024> zero_row{};

// Collects the top bit of each byte of m (bits 7, 15, 23, 31) into bits 0..3;
// the multiplier's partial products land on distinct bits, so nothing carries.
inline unsigned gather_byte_flags(std::uint32_t m) {
    return (((m >> 7) * 0x00204081u) >> 21) & 0xF;
}

// MagSgn value and exponent (the bit length of 2mu - 1) of one sample, both 0
// when it is insignificant.
struct SampleCode {
    std::uint32_t value;
    std::uint32_t exponent;
};

inline SampleCode code_sample(std::uint32_t word, unsigned p) {
    const std::uint32_t mu = (word & 0x7FFFFFFFu) >> p;
    if (mu == 0) return {0, 0};
    const std::uint32_t value = ((mu - 1) << 1) | (word >> 31);
    return {value, static_cast<std::uint32_t>(std::bit_width(value | 1))};
}

// Per-quad facts of one line pair, laid out as quad_scan.hpp describes.
struct PairScan {
    std::array<std::uint32_t, kMaxQuadsPerPair> info;
    std::array<std::uint32_t, 4 * kMaxQuadsPerPair> values;
};

struct Writers {
    MagSgnWriter magsgn;
    MelEncoder mel;
    VlcWriter vlc;
};

// Line memory of the pair above, per pair of columns 2q - 1, 2q of its bottom
// row: the larger exponent and whether either sample is significant.
struct LineMemory {
    std::uint8_t* exponent;
    std::uint8_t* significance;
};

inline unsigned quad_rho(std::uint32_t info) { return info & 0xF; }
inline unsigned quad_e_max(std::uint32_t info) { return (info >> 8) & 0xFF; }

// One quad's CxtVLC lookup, MEL symbol and MagSgn bits. The codeword is
// appended to `vlc_bits` at `vlc_count` (the caller writes a whole pair's
// VLC bits at once); returns u_q.
[[gnu::always_inline]] inline unsigned code_quad(std::uint32_t info, const std::uint32_t* values,
                                                 unsigned context, unsigned kappa,
                                                 const CxtVlcEncodeTable& table, Writers& w,
                                                 std::uint32_t& vlc_bits, unsigned& vlc_count) {
    const unsigned rho = quad_rho(info);
    const unsigned e_max = quad_e_max(info);
    const unsigned u_max = std::max(e_max, kappa);
    const unsigned emb = e_max > kappa ? (info >> 4) & 0xF : 0;
    const std::uint16_t entry = table[(context << 8) | (rho << 4) | emb];
    vlc_bits |= static_cast<std::uint32_t>(entry >> 8) << vlc_count;
    vlc_count += (entry >> 4) & 0xF;
    if (context == 0) w.mel.encode(rho != 0);
    if (rho != 0) {
        const unsigned e_k = entry & 0xF;
        std::array<unsigned, 4> counts;
        std::array<std::uint32_t, 4> bits;
        for (unsigned n = 0; n < 4; ++n) {
            // The top bit of a sample in e_k is implied by the codeword.
            counts[n] = (u_max - ((e_k >> n) & 1)) & (0u - ((rho >> n) & 1));
            bits[n] = values[n] & ((1u << counts[n]) - 1);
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

// prefix(u1), prefix(u2), suffix(u1), suffix(u2) (at most 16 bits), appended
// to the pair's VLC bits.
[[gnu::always_inline]] inline void add_uvlc(unsigned u1, unsigned u2, std::uint32_t& bits,
                                            unsigned& count) {
    const UvlcCode& a = uvlc_encode_table[u1];
    const UvlcCode& b = uvlc_encode_table[u2];
    bits |= std::uint32_t{a.prefix} << count;
    count += a.prefix_length;
    bits |= std::uint32_t{b.prefix} << count;
    count += b.prefix_length;
    bits |= std::uint32_t{a.suffix} << count;
    count += a.suffix_length;
    bits |= std::uint32_t{b.suffix} << count;
    count += b.suffix_length;
}

[[gnu::always_inline]] inline unsigned initial_context(unsigned left_rho) {
    return ((left_rho | (left_rho >> 1)) & 1) | ((left_rho >> 1) & 6);
}

// Each pair's VLC bits (two codewords and the U-VLC part, at most 30) go out
// in one write.
void code_initial_pair(const PairScan& scan, std::size_t quads, Writers& w) {
    const CxtVlcEncodeTable& table = cxtvlc_encode_table_initial();
    unsigned left_rho = 0;
    for (std::size_t q = 0; q < quads; q += 2) {
        std::uint32_t bits = 0;
        unsigned count = 0;
        const std::uint32_t first = scan.info[q];
        const unsigned u1 = code_quad(first, &scan.values[4 * q], initial_context(left_rho), 1,
                                      table, w, bits, count);
        if (q + 1 == quads) {
            add_uvlc(u1, 0, bits, count);
            w.vlc.put(bits, count);
            break;
        }
        const std::uint32_t second = scan.info[q + 1];
        const unsigned u2 = code_quad(second, &scan.values[4 * q + 4],
                                      initial_context(quad_rho(first)), 1, table, w, bits, count);
        left_rho = quad_rho(second);
        if (u1 > 0 && u2 > 0) w.mel.encode(u1 > 2 && u2 > 2);
        if (u1 > 2 && u2 > 2) {
            add_uvlc(u1 - 2, u2 - 2, bits, count);
        } else if (u1 > 2 && u2 > 0) {
            // After MEL 0 with a long first prefix, one bit tells u2 = 1 or 2.
            const UvlcCode& c = uvlc_encode_table[u1];
            bits |= (c.prefix | ((u2 - 1) << c.prefix_length) |
                     (std::uint32_t{c.suffix} << (c.prefix_length + 1)))
                    << count;
            count += c.prefix_length + 1 + c.suffix_length;
        } else {
            add_uvlc(u1, u2, bits, count);
        }
        w.vlc.put(bits, count);
    }
}

void code_following_pair(const PairScan& scan, std::size_t quads, const LineMemory& above,
                         Writers& w) {
    const CxtVlcEncodeTable& table = cxtvlc_encode_table_noninitial();
    unsigned left_rho = 0;
    std::uint32_t bits = 0;
    unsigned count = 0;
    unsigned u_first = 0;
    for (std::size_t q = 0; q < quads; ++q) {
        const std::uint32_t info = scan.info[q];
        const unsigned rho = quad_rho(info);
        const unsigned context = above.significance[q] |
                                 (((left_rho >> 1) | (left_rho >> 2)) & 2) |
                                 (above.significance[q + 1] << 2);
        // max(1, largest exponent above - 1) once two samples are significant.
        const unsigned kappa =
            (rho & (rho - 1)) != 0
                ? std::max({2u, unsigned{above.exponent[q]}, unsigned{above.exponent[q + 1]}}) - 1
                : 1;
        const unsigned u = code_quad(info, &scan.values[4 * q], context, kappa, table, w, bits, count);
        left_rho = rho;
        if ((q & 1) == 0) {
            u_first = u;
            if (q + 1 == quads) {
                add_uvlc(u, 0, bits, count);
                w.vlc.put(bits, count);
            }
        } else {
            add_uvlc(u_first, u, bits, count);
            w.vlc.put(bits, count);
            bits = 0;
            count = 0;
        }
    }
}

// The line memory a coded pair leaves for the next: entry q covers columns
// 2q - 1 and 2q of its bottom row (samples 3 of quad q - 1 and 1 of quad q).
void update_line_memory(const PairScan& scan, std::size_t quads, LineMemory& lines) {
    unsigned left_e3 = 0;
    unsigned left_s3 = 0;
    for (std::size_t q = 0; q < quads; ++q) {
        const std::uint32_t info = scan.info[q];
        const unsigned e1 = (info >> 16) & 0xFF;
        const unsigned e3 = info >> 24;
        lines.exponent[q] = static_cast<std::uint8_t>(std::max(left_e3, e1));
        lines.significance[q] = static_cast<std::uint8_t>(left_s3 | ((info >> 1) & 1));
        left_e3 = e3;
        left_s3 = (info >> 3) & 1;
    }
    lines.exponent[quads] = static_cast<std::uint8_t>(left_e3);
    lines.significance[quads] = static_cast<std::uint8_t>(left_s3);
}

QuadScanKernel quad_scan_kernel(HtEncodeForm form) {
    return form == HtEncodeForm::Avx2 ? scan_quads_avx2 : scan_quads_scalar;
}

Result<Bytes> encode_block(std::span<const std::uint32_t> samples, std::size_t width,
                           std::size_t height, std::size_t stride, std::uint32_t missing_msbs,
                           QuadScanKernel scan_quads) {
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
    const std::size_t pair_quads = (width + 1) / 2;
    const std::size_t quads = pair_quads * ((height + 1) / 2);
    const std::size_t magsgn_capacity = quads * 4 * 31 / 7 + 8;
    const std::size_t mel_capacity = quads * 9 / 7 + 8;
    const std::size_t vlc_capacity = quads * 15 / 7 + 8;
    const std::size_t line_length = pair_quads + 1;
    const std::size_t scratch_size =
        magsgn_capacity + mel_capacity + vlc_capacity + 2 * line_length;
    std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[scratch_size]);
    std::uint8_t* at = scratch.get();
    LineMemory lines{at, at + line_length};
    at += 2 * line_length;
    Writers w{MagSgnWriter(at, magsgn_capacity), MelEncoder(at + magsgn_capacity, mel_capacity),
              VlcWriter(at + magsgn_capacity + mel_capacity, vlc_capacity)};
    PairScan scan;  // every entry read is written by the scan first

    const std::uint32_t* rows = samples.data();
    scan_quads(rows, height > 1 ? rows + stride : zero_row.data(), width, p, scan.info.data(),
               scan.values.data());
    code_initial_pair(scan, pair_quads, w);
    for (std::size_t y = 2; y < height; y += 2) {
        update_line_memory(scan, pair_quads, lines);
        const std::uint32_t* top = rows + y * stride;
        scan_quads(top, y + 1 < height ? top + stride : zero_row.data(), width, p,
                   scan.info.data(), scan.values.data());
        code_following_pair(scan, pair_quads, lines, w);
    }
    // Closing works on copies, so the hot loop's writers never have their
    // address taken and can live in registers.
    Writers closing = w;
    return finish_cleanup_segment(closing.magsgn, closing.mel, closing.vlc);
}

}  // namespace

void scan_quads_scalar(const std::uint32_t* top, const std::uint32_t* bottom, std::size_t width,
                       unsigned p, std::uint32_t* info, std::uint32_t* values) {
    const std::size_t quads = (width + 1) / 2;
    for (std::size_t q = 0; q < quads; ++q) {
        const std::size_t column = 2 * q;
        const bool right = column + 1 < width;
        const std::array<SampleCode, 4> s = {
            code_sample(top[column], p), code_sample(bottom[column], p),
            code_sample(right ? top[column + 1] : 0, p),
            code_sample(right ? bottom[column + 1] : 0, p)};
        const unsigned e_max = std::max(std::max(s[0].exponent, s[1].exponent),
                                        std::max(s[2].exponent, s[3].exponent));
        unsigned rho = 0;
        unsigned at_max = 0;
        for (unsigned n = 0; n < 4; ++n) {
            values[4 * q + n] = s[n].value;
            rho |= (s[n].exponent != 0 ? 1u : 0u) << n;
            at_max |= (s[n].exponent == e_max ? 1u : 0u) << n;
        }
        info[q] = rho | at_max << 4 | e_max << 8 | s[1].exponent << 16 | s[3].exponent << 24;
    }
}

bool ht_encode_form_supported(HtEncodeForm form) {
    return form != HtEncodeForm::Avx2 || cpu_runs_avx2_units();
}

Result<Bytes> ht_encode_block(std::span<const std::uint32_t> samples, std::size_t width,
                              std::size_t height, std::size_t stride,
                              std::uint32_t missing_msbs) {
    const HtEncodeForm form =
        ht_encode_form_supported(HtEncodeForm::Avx2) ? HtEncodeForm::Avx2 : HtEncodeForm::Scalar;
    return encode_block(samples, width, height, stride, missing_msbs, quad_scan_kernel(form));
}

Result<Bytes> ht_encode_block(std::span<const std::uint32_t> samples, std::size_t width,
                              std::size_t height, std::size_t stride,
                              std::uint32_t missing_msbs, HtEncodeForm form) {
    if (!ht_encode_form_supported(form)) {
        return fail(CodecError::unsupported("the AVX2 form needs a processor with AVX2"));
    }
    return encode_block(samples, width, height, stride, missing_msbs, quad_scan_kernel(form));
}

}  // namespace quarvel

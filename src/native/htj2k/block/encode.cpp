#include "htj2k/block/encode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <utility>

#include "htj2k/block/encode_tables.hpp"
#include "htj2k/block/mel_writer.hpp"
#include "htj2k/block/stream_writers.hpp"
#include "common/isa.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kMaxQuadsPerPair = 512;  // width <= 1024

// Stand-in for the missing second row of a line pair at an odd height.
constexpr std::array<std::uint32_t, 1024> zero_row{};

// MagSgn value and exponent (the bit length of 2mu - 1) of one sample, both 0
// when it is insignificant.
struct SampleCode {
    std::uint32_t value;
    std::uint32_t exponent;
};

// Without a branch: significance is unpredictable in textured blocks.
inline SampleCode code_sample(std::uint32_t word, unsigned p) {
    const std::uint32_t mu = (word & 0x7FFFFFFFu) >> p;
    const std::uint32_t keep = 0u - static_cast<std::uint32_t>(mu != 0);
    const std::uint32_t value = ((mu - 1) << 1) | (word >> 31);
    return {value & keep, static_cast<std::uint32_t>(std::bit_width(value | 1)) & keep};
}

// One line pair's quad facts, laid out as quad_scan.hpp describes. info
// keeps a zero entry before the first quad (the left neighbour of quad 0).
struct PairScan {
    std::array<std::uint32_t, kMaxQuadsPerPair + 1> info_with_guard;
    std::array<std::uint32_t, 4 * kMaxQuadsPerPair> values;
    std::array<std::uint32_t, kMaxQuadsPerPair> ctl;
    std::array<std::uint64_t, 2 * kMaxQuadsPerPair> magsgn;
    // Line memory of the pair above and the one being coded, swapped per pair.
    std::array<std::uint32_t, kMaxQuadsPerPair + 1> lines_a;
    std::array<std::uint32_t, kMaxQuadsPerPair + 1> lines_b;

    std::uint32_t* info() { return info_with_guard.data() + 1; }
};

struct Writers {
    MagSgnWriter magsgn;
    MelEncoder mel;
    VlcWriter vlc;
};

struct Kernels {
    QuadScanKernel scan;
    QuadPrepareKernel prepare;
};

inline unsigned ctl_rho(std::uint32_t ctl) { return (ctl >> 16) & 0xF; }
inline unsigned ctl_u(std::uint32_t ctl) { return (ctl >> 20) & 0x1F; }
inline unsigned ctl_u_max(std::uint32_t ctl) { return ctl >> 25; }

// U-VLC bits of a quad pair, prefix(u1), prefix(u2), suffix(u1), suffix(u2):
// the bits (at most 16) in bits 0..15, their count in bits 16..23.
constexpr std::array<std::uint32_t, 33 * 33> uvlc_pair_table = [] {
    std::array<std::uint32_t, 33 * 33> table{};
    for (unsigned u1 = 0; u1 <= 32; ++u1) {
        for (unsigned u2 = 0; u2 <= 32; ++u2) {
            const UvlcCode& a = uvlc_encode_table[u1];
            const UvlcCode& b = uvlc_encode_table[u2];
            std::uint32_t bits = a.prefix;
            unsigned count = a.prefix_length;
            bits |= std::uint32_t{b.prefix} << count;
            count += b.prefix_length;
            bits |= std::uint32_t{a.suffix} << count;
            count += a.suffix_length;
            bits |= std::uint32_t{b.suffix} << count;
            count += b.suffix_length;
            table[u1 * 33 + u2] = bits | count << 16;
        }
    }
    return table;
}();

// One quad's CxtVLC codeword (appended to the pair's VLC bits), MEL symbol
// and MagSgn bits.
[[gnu::always_inline]] inline void code_quad(std::uint32_t ctl, const std::uint64_t* magsgn,
                                             const std::uint32_t* values, Writers& w,
                                             std::uint32_t& vlc_bits, unsigned& vlc_count) {
    vlc_bits |= (ctl & 0x7F) << vlc_count;
    vlc_count += (ctl >> 8) & 0xF;
    const unsigned rho = ctl_rho(ctl);
    if ((ctl & 0x80) != 0) w.mel.encode(rho != 0);
    const unsigned u_max = ctl_u_max(ctl);
    if (u_max <= 16) [[likely]] {
        // Two samples per write, prepared with the pair; insignificant
        // quads write nothing, without a branch.
        w.magsgn.put(static_cast<std::uint32_t>(magsgn[0]), static_cast<unsigned>(magsgn[0] >> 32));
        w.magsgn.put(static_cast<std::uint32_t>(magsgn[1]), static_cast<unsigned>(magsgn[1] >> 32));
        return;
    }
    const unsigned e_k = (ctl >> 12) & 0xF;
    for (unsigned n = 0; n < 4; ++n) {
        // The top bit of a sample in e_k is implied by the codeword.
        const unsigned count = (u_max - ((e_k >> n) & 1)) & (0u - ((rho >> n) & 1));
        w.magsgn.put(values[n] & ((1u << count) - 1), count);
    }
}

inline void add_vlc_bits(std::uint32_t code, std::uint32_t& bits, unsigned& count) {
    bits |= (code & 0xFFFF) << count;
    count += code >> 16;
}

// Each pair's VLC bits (two codewords and the U-VLC part, at most 30) go out
// in one write.
void code_initial_pair(const PairScan& scan, std::size_t quads, Writers& w) {
    const std::uint32_t* ctl = scan.ctl.data();
    for (std::size_t q = 0; q < quads; q += 2) {
        std::uint32_t bits = 0;
        unsigned count = 0;
        code_quad(ctl[q], &scan.magsgn[2 * q], &scan.values[4 * q], w, bits, count);
        const unsigned u1 = ctl_u(ctl[q]);
        if (q + 1 == quads) {
            add_vlc_bits(uvlc_pair_table[u1 * 33], bits, count);
            w.vlc.put(bits, count);
            break;
        }
        code_quad(ctl[q + 1], &scan.magsgn[2 * q + 2], &scan.values[4 * q + 4], w, bits, count);
        const unsigned u2 = ctl_u(ctl[q + 1]);
        if (u1 > 0 && u2 > 0) w.mel.encode(u1 > 2 && u2 > 2);
        if (u1 > 2 && u2 > 2) {
            add_vlc_bits(uvlc_pair_table[(u1 - 2) * 33 + u2 - 2], bits, count);
        } else if (u1 > 2 && u2 > 0) {
            // After MEL 0 with a long first prefix, one bit tells u2 = 1 or 2.
            const UvlcCode& c = uvlc_encode_table[u1];
            bits |= (c.prefix | ((u2 - 1) << c.prefix_length) |
                     (std::uint32_t{c.suffix} << (c.prefix_length + 1)))
                    << count;
            count += c.prefix_length + 1 + c.suffix_length;
        } else {
            add_vlc_bits(uvlc_pair_table[u1 * 33 + u2], bits, count);
        }
        w.vlc.put(bits, count);
    }
}

void code_following_pair(const PairScan& scan, std::size_t quads, Writers& w) {
    const std::uint32_t* ctl = scan.ctl.data();
    for (std::size_t q = 0; q < quads; q += 2) {
        std::uint32_t bits = 0;
        unsigned count = 0;
        code_quad(ctl[q], &scan.magsgn[2 * q], &scan.values[4 * q], w, bits, count);
        const unsigned u1 = ctl_u(ctl[q]);
        unsigned u2 = 0;
        if (q + 1 < quads) {
            code_quad(ctl[q + 1], &scan.magsgn[2 * q + 2], &scan.values[4 * q + 4], w, bits, count);
            u2 = ctl_u(ctl[q + 1]);
        }
        add_vlc_bits(uvlc_pair_table[u1 * 33 + u2], bits, count);
        w.vlc.put(bits, count);
    }
}

// The MagSgn bits of a significant quad as prepare_quads_scalar hands them
// over (quad_scan.hpp), computed in 64 bits as the vector form does.
void write_magsgn_bits(const std::uint32_t* values, unsigned rho, unsigned u_max, unsigned e_k,
                       std::uint64_t* magsgn) {
    std::array<unsigned, 4> counts;
    std::array<std::uint64_t, 4> bits;
    for (unsigned n = 0; n < 4; ++n) {
        // The top bit of a sample in e_k is implied by the codeword.
        counts[n] = (u_max - ((e_k >> n) & 1)) & (0u - ((rho >> n) & 1));
        bits[n] = values[n] & ((1u << counts[n]) - 1);
    }
    for (unsigned h = 0; h < 2; ++h) {
        magsgn[h] = bits[2 * h] | bits[2 * h + 1] << counts[2 * h] |
                    std::uint64_t{counts[2 * h] + counts[2 * h + 1]} << 32;
    }
}

Kernels kernels_of(HtEncodeForm form) {
    if (form == HtEncodeForm::Avx2) return {scan_quads_avx2, prepare_quads_avx2};
    return {scan_quads_scalar, prepare_quads_scalar};
}

Result<void> check_block_request(std::size_t samples, std::size_t width, std::size_t height,
                                 std::size_t stride, std::uint32_t missing_msbs) {
    if (width < 1 || width > 1024 || height < 1 || height > 1024 || width * height > 4096) {
        return fail(CodecError::invalid_argument(
            "code-block dimensions must be 1..=1024 with area <= 4096"));
    }
    // stride * (height - 1) may exceed any real buffer; compare without overflow.
    if (stride < width || samples < width ||
        (height > 1 && stride > (samples - width) / (height - 1))) {
        return fail(CodecError::invalid_argument("sample buffer too small for code-block geometry"));
    }
    if (missing_msbs >= 30) {
        return fail(CodecError::invalid_argument("missing_msbs must be < 30 for the 32-bit datapath"));
    }
    return {};
}

// Codes a checked request; rows as for the quad scan.
Result<Bytes> encode_block(const std::uint32_t* rows, std::size_t width, std::size_t height,
                           std::size_t stride, unsigned p, bool twos_complement,
                           const Kernels& kernels) {
    // One scratch block for the three streams, sized for the worst case so
    // that no writer ever grows: at most 31 MagSgn bits per sample, 15 VLC
    // bits (7 codeword, 8 U-VLC) and 9 MEL bits (1.5 symbols of at most 6
    // bits) per quad, every byte carrying at least 7 bits, plus the initial,
    // fused, padding and spare bytes.
    const std::size_t pair_quads = (width + 1) / 2;
    const std::size_t quads = pair_quads * ((height + 1) / 2);
    const std::size_t magsgn_capacity = quads * 4 * 31 / 7 + 8;
    const std::size_t mel_capacity = quads * 9 / 7 + 8;
    const std::size_t vlc_capacity = quads * 15 / 7 + 8;
    std::unique_ptr<std::uint8_t[]> scratch(
        new std::uint8_t[magsgn_capacity + mel_capacity + vlc_capacity]);
    std::uint8_t* at = scratch.get();
    Writers w{MagSgnWriter(at, magsgn_capacity), MelEncoder(at + magsgn_capacity, mel_capacity),
              VlcWriter(at + magsgn_capacity + mel_capacity, vlc_capacity)};
    // Every other entry read is written by the kernels first.
    PairScan scan;
    scan.info_with_guard[0] = 0;
    std::uint32_t* above = scan.lines_a.data();
    std::uint32_t* below = scan.lines_b.data();

    for (std::size_t y = 0; y < height; y += 2) {
        const std::uint32_t* top = rows + y * stride;
        kernels.scan(top, y + 1 < height ? top + stride : zero_row.data(), width, p,
                     twos_complement, scan.info(), scan.values.data());
        const bool initial = y == 0;
        const CxtVlcEncodeTable& table =
            initial ? cxtvlc_encode_table_initial() : cxtvlc_encode_table_noninitial();
        kernels.prepare(scan.info(), scan.values.data(), pair_quads, above, initial, table.data(),
                        scan.ctl.data(), scan.magsgn.data(), below);
        if (initial) {
            code_initial_pair(scan, pair_quads, w);
        } else {
            code_following_pair(scan, pair_quads, w);
        }
        std::swap(above, below);
    }
    // Closing works on copies, so the hot loop's writers never have their
    // address taken and can live in registers.
    Writers closing = w;
    return finish_cleanup_segment(closing.magsgn, closing.mel, closing.vlc);
}

}  // namespace

void scan_quads_scalar(const std::uint32_t* top, const std::uint32_t* bottom, std::size_t width,
                       unsigned p, bool twos_complement, std::uint32_t* info, std::uint32_t* values) {
    // A two's complement coefficient becomes the sign-magnitude word whose
    // magnitude starts at bit 0.
    const auto word = [&](std::uint32_t sample) {
        if (!twos_complement) return sample;
        const std::uint32_t sign = sample & 0x80000000u;
        return sign | (sign != 0 ? 0u - sample : sample);
    };
    const unsigned shift = twos_complement ? 0 : p;
    const std::size_t quads = (width + 1) / 2;
    for (std::size_t q = 0; q < quads; ++q) {
        const std::size_t column = 2 * q;
        const bool right = column + 1 < width;
        const std::uint32_t any = word(top[column]) | word(bottom[column]) |
                                  (right ? word(top[column + 1]) | word(bottom[column + 1]) : 0);
        if (((any & 0x7FFFFFFFu) >> shift) == 0) {
            // Most quads of high-frequency subbands are insignificant.
            info[q] = 0xF0;  // every exponent equals e_max = 0
            std::fill_n(values + 4 * q, 4, 0u);
            continue;
        }
        const std::array<SampleCode, 4> s = {
            code_sample(word(top[column]), shift), code_sample(word(bottom[column]), shift),
            code_sample(right ? word(top[column + 1]) : 0, shift),
            code_sample(right ? word(bottom[column + 1]) : 0, shift)};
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

void prepare_quads_scalar(const std::uint32_t* info, const std::uint32_t* values, std::size_t quads,
                          const std::uint32_t* above, bool initial, const std::uint32_t* table,
                          std::uint32_t* ctl, std::uint64_t* magsgn, std::uint32_t* below) {
    for (std::size_t q = 0; q < quads; ++q) {
        const std::uint32_t here = info[q];
        const std::uint32_t left = info[static_cast<std::ptrdiff_t>(q) - 1];  // the guard for q = 0
        const unsigned rho = here & 0xF;
        const unsigned left_rho = left & 0xF;
        const unsigned e_max = (here >> 8) & 0xFF;
        unsigned context = ((left_rho | (left_rho >> 1)) & 1) | ((left_rho >> 1) & 6);
        unsigned kappa = 1;
        if (!initial) {
            // Significance above (columns 2q - 1 .. 2q + 2) and to the left.
            context = ((above[q] >> 8) & 1) | (((left_rho >> 1) | (left_rho >> 2)) & 2) |
                      ((above[q + 1] >> 8) & 1) << 2;
            // max(1, largest exponent above - 1) once two samples are significant.
            if ((rho & (rho - 1)) != 0) {
                kappa = std::max({2u, above[q] & 0xFF, above[q + 1] & 0xFF}) - 1;
            }
        }
        const unsigned u_max = std::max(e_max, kappa);
        const unsigned emb = e_max > kappa ? (here >> 4) & 0xF : 0;
        const std::uint32_t entry = table[context << 8 | rho << 4 | emb];
        const unsigned e_k = entry & 0xF;
        ctl[q] = (entry >> 8) | (context == 0 ? 0x80u : 0u) | ((entry >> 4) & 0xF) << 8 |
                 e_k << 12 | rho << 16 | (u_max - kappa) << 20 | u_max << 25;
        if (rho == 0) {
            magsgn[2 * q] = magsgn[2 * q + 1] = 0;  // no bits
        } else {
            write_magsgn_bits(&values[4 * q], rho, u_max, e_k, &magsgn[2 * q]);
        }
        // Columns 2q - 1 (sample 3 of the left quad) and 2q (sample 1).
        below[q] = std::max(left >> 24, (here >> 16) & 0xFF) | (((left >> 3) | (here >> 1)) & 1) << 8;
    }
    const std::uint32_t last = info[static_cast<std::ptrdiff_t>(quads) - 1];
    below[quads] = (last >> 24) | ((last >> 3) & 1) << 8;
}

bool ht_encode_form_supported(HtEncodeForm form) {
    return form != HtEncodeForm::Avx2 || (detected_isa_level() == IsaLevel::Avx2);
}

namespace {

HtEncodeForm best_form() {
    return ht_encode_form_supported(HtEncodeForm::Avx2) ? HtEncodeForm::Avx2 : HtEncodeForm::Scalar;
}

}  // namespace

Result<Bytes> ht_encode_block(std::span<const std::uint32_t> samples, std::size_t width,
                              std::size_t height, std::size_t stride,
                              std::uint32_t missing_msbs) {
    return ht_encode_block(samples, width, height, stride, missing_msbs, best_form());
}

Result<Bytes> ht_encode_block(std::span<const std::uint32_t> samples, std::size_t width,
                              std::size_t height, std::size_t stride,
                              std::uint32_t missing_msbs, HtEncodeForm form) {
    if (Result<void> checked = check_block_request(samples.size(), width, height, stride, missing_msbs);
        !checked) {
        return fail(checked.error());
    }
    if (!ht_encode_form_supported(form)) {
        return fail(CodecError::unsupported("the AVX2 form needs a processor with AVX2"));
    }
    return encode_block(samples.data(), width, height, stride, 30 - missing_msbs, false,
                        kernels_of(form));
}

Result<Bytes> ht_encode_coefficients(std::span<const std::int32_t> coefficients, std::size_t width,
                                     std::size_t height, std::size_t stride,
                                     std::uint32_t missing_msbs) {
    return ht_encode_coefficients(coefficients, width, height, stride, missing_msbs, best_form());
}

Result<Bytes> ht_encode_coefficients(std::span<const std::int32_t> coefficients, std::size_t width,
                                     std::size_t height, std::size_t stride,
                                     std::uint32_t missing_msbs, HtEncodeForm form) {
    if (Result<void> checked =
            check_block_request(coefficients.size(), width, height, stride, missing_msbs);
        !checked) {
        return fail(checked.error());
    }
    if (!ht_encode_form_supported(form)) {
        return fail(CodecError::unsupported("the AVX2 form needs a processor with AVX2"));
    }
    // Signed and unsigned 32-bit integers may alias.
    return encode_block(reinterpret_cast<const std::uint32_t*>(coefficients.data()), width, height,
                        stride, 0, true, kernels_of(form));
}

}  // namespace quarvel

// The baseline forms of the quad scan and the pair preparation, the block
// coder over them, and the choice of the encoder's kernel table by
// instruction-set level.
#include "htj2k/block/quad_scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

#include "common/isa.hpp"
#include "htj2k/block/encode_block.hpp"
#include "htj2k/block/encode_tables.hpp"

namespace quarvel {
namespace {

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

// The MagSgn bits of a quad as PreparedPair holds them, computed in 64 bits
// as the vector forms do: samples 0, 1 and 2, 3 joined first.
void write_magsgn_bits(const std::uint32_t* values, unsigned rho, unsigned u_max, unsigned e_k,
                       std::uint64_t& bits, std::uint32_t& count) {
    std::array<unsigned, 4> counts;
    std::array<std::uint64_t, 4> sample_bits;
    for (unsigned n = 0; n < 4; ++n) {
        // The top bit of a sample in e_k is implied by the codeword.
        counts[n] = (u_max - ((e_k >> n) & 1)) & (0u - ((rho >> n) & 1));
        sample_bits[n] = values[n] & ((1u << counts[n]) - 1);
    }
    const std::uint64_t first_half = sample_bits[0] | sample_bits[1] << counts[0];
    const std::uint64_t second_half = sample_bits[2] | sample_bits[3] << counts[2];
    bits = first_half | second_half << (counts[0] + counts[1]);
    count = counts[0] + counts[1] + counts[2] + counts[3];
}

// The VLC bits of quads 2j and 2j + 1 (absent when ctl_second is null).
std::uint64_t pair_vlc_bits(std::uint32_t ctl_first, const std::uint32_t* ctl_second) {
    const std::uint32_t ctl[2] = {ctl_first, ctl_second != nullptr ? *ctl_second : 0};
    std::uint64_t bits = 0;
    unsigned count = 0;
    const auto add = [&](std::uint32_t field, unsigned length) {
        bits |= std::uint64_t{field} << count;
        count += length;
    };
    for (const std::uint32_t c : ctl) add(c & 0x7F, (c >> 8) & 0xF);
    const UvlcCode& a = kUvlcEncodeTable[(ctl[0] >> 20) & 0x1F];
    const UvlcCode& b = kUvlcEncodeTable[(ctl[1] >> 20) & 0x1F];
    add(a.prefix, a.prefix_length);
    add(b.prefix, b.prefix_length);
    add(a.suffix, a.suffix_length);
    add(b.suffix, b.suffix_length);
    return bits | std::uint64_t{count} << 32;
}

constexpr HtEncodeKernels kBaselineHtEncodeKernels{scan_quads_baseline, prepare_quads_baseline,
                                                   code_block<scan_quads_baseline, prepare_quads_baseline>,
                                                     block_magnitudes};

}  // namespace

const HtEncodeKernels& ht_encode_kernels() {
    return active_kernels(kBaselineHtEncodeKernels, kAvx2HtEncodeKernels, kAvx512HtEncodeKernels);
}

bool scan_quads_baseline(const std::uint32_t* top, const std::uint32_t* bottom, std::size_t width,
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
    unsigned significant = 0;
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
        significant |= rho;
    }
    return significant != 0;
}

void prepare_quads_baseline(const std::uint32_t* info, const std::uint32_t* values, std::size_t quads,
                            const std::uint32_t* above, bool initial, const std::uint32_t* table,
                            PreparedPair& out, std::uint32_t* below) {
    prepare_quads_from(0, info, values, quads, above, initial, table, out, below);
}

void prepare_quads_from(std::size_t first, const std::uint32_t* info, const std::uint32_t* values,
                        std::size_t quads, const std::uint32_t* above, bool initial, const std::uint32_t* table,
                        PreparedPair& out, std::uint32_t* below) {
    std::fill(out.mel_due + first / 8, out.mel_due + (quads + 7) / 8, std::uint8_t{0});
    std::fill(out.significant + first / 8, out.significant + (quads + 7) / 8, std::uint8_t{0});
    for (std::size_t q = first; q < quads; ++q) {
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
        out.ctl[q] = (entry >> 8) | (context == 0 ? 0x80u : 0u) | ((entry >> 4) & 0xF) << 8 |
                     e_k << 12 | rho << 16 | (u_max - kappa) << 20 | u_max << 25;
        write_magsgn_bits(&values[4 * q], rho, u_max, e_k, out.magsgn[q], out.magsgn_count[q]);
        const auto bit = static_cast<std::uint8_t>(1u << (q % 8));
        if (context == 0) out.mel_due[q / 8] |= bit;
        if (rho != 0) out.significant[q / 8] |= bit;
        // Columns 2q - 1 (sample 3 of the left quad) and 2q (sample 1).
        below[q] = std::max(left >> 24, (here >> 16) & 0xFF) | (((left >> 3) | (here >> 1)) & 1) << 8;
    }
    const std::uint32_t last = info[static_cast<std::ptrdiff_t>(quads) - 1];
    below[quads] = (last >> 24) | ((last >> 3) & 1) << 8;
    if (initial) return;
    for (std::size_t q = first; q < quads; q += 2) {
        out.vlc[q / 2] = pair_vlc_bits(out.ctl[q], q + 1 < quads ? &out.ctl[q + 1] : nullptr);
    }
}

}  // namespace quarvel

// The baseline forms of the quad scan and the pair preparation, and the
// choice of the encoder's kernel table by instruction-set level.
#include "htj2k/block/quad_scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

#include "common/isa.hpp"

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

// The MagSgn bits of a significant quad as prepare_quads_baseline hands them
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

constexpr HtEncodeKernels kBaselineHtEncodeKernels{scan_quads_baseline, prepare_quads_baseline};

}  // namespace

const HtEncodeKernels& ht_encode_kernels() {
    return active_kernels(kBaselineHtEncodeKernels, kAvx2HtEncodeKernels, kAvx2HtEncodeKernels);
}

void scan_quads_baseline(const std::uint32_t* top, const std::uint32_t* bottom, std::size_t width,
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

void prepare_quads_baseline(const std::uint32_t* info, const std::uint32_t* values, std::size_t quads,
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

}  // namespace quarvel

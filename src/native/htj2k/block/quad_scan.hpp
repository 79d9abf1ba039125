// The first steps of coding a line pair of an HT code-block: the facts about
// every quad that the serial bit-stream coder needs, computed for the whole
// pair in vectorisable passes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvel {

// Quads q = 0 .. ceil(width / 2) - 1 of the line pair whose rows start at top
// and bottom. The rows hold sign-magnitude sample words whose least
// significant coded bit is p or, with `twos_complement`, 32-bit two's
// complement integers that are themselves the coded magnitudes and signs
// (magnitudes below 2^30; p is then ignored). Per quad:
//   info[q]: rho in bits 0..3, the samples whose exponent equals e_max in
//     bits 4..7 (all four for an insignificant quad), e_max in bits 8..15, the
//     exponents of sample 1 in bits 16..23 and of sample 3 in bits 24..31;
//   values[4q + n]: the MagSgn value 2(mu - 1) + sign of sample n, or 0.
// Samples 0 and 1 are column 2q of top and bottom, 2 and 3 column 2q + 1;
// columns from width on count as insignificant and are not read.
using QuadScanKernel = void (*)(const std::uint32_t* top, const std::uint32_t* bottom,
                                std::size_t width, unsigned p, bool twos_complement,
                                std::uint32_t* info, std::uint32_t* values);

// The second step, over the info words and values of a scanned pair (info[-1]
// must be readable and is 0 before the first quad), with `table` the
// CxtVLC encode table of the pair's kind. Per quad q:
//   ctl[q]: the codeword in bits 0..6, whether the context is 0 (a MEL
//     symbol is due) in bit 7, the codeword length in bits 8..11, its e_k in
//     bits 12..15, rho in bits 16..19, u_q in bits 20..24 and U_q =
//     max(e_max, kappa) in bits 25..29;
//   magsgn[2q + h], h = 0, 1: the MagSgn bits of samples 2h and 2h + 1 (the
//     low U_q - e_k[n] bits of each value, none for an insignificant sample)
//     as b(2h) | b(2h + 1) << count(2h), plus count(2h) + count(2h + 1) << 32;
//     exact when U_q <= 16, so that the bits fit 32;
// and the line memory the pair leaves for the next one, below[0..quads]: per
// pair of columns 2q - 1, 2q of the bottom row the larger exponent in bits
// 0..7 and whether either sample is significant in bit 8. `above` is the
// line memory the pair above left; the initial pair does not read it.
using QuadPrepareKernel = void (*)(const std::uint32_t* info, const std::uint32_t* values,
                                   std::size_t quads, const std::uint32_t* above, bool initial,
                                   const std::uint32_t* table, std::uint32_t* ctl,
                                   std::uint64_t* magsgn, std::uint32_t* below);

// The encoder's kernels of one instruction-set level; every level gives the
// same results.
struct HtEncodeKernels {
    QuadScanKernel scan;
    QuadPrepareKernel prepare;
};

// The table of the active level (common/isa.hpp), picked per call.
const HtEncodeKernels& ht_encode_kernels();

// The AVX2 table, defined in the unit built for AVX2; only picked when the
// processor has AVX2.
extern const HtEncodeKernels kAvx2HtEncodeKernels;

// The baseline kernels (the AVX2 ones finish a pair's last quads with them).
void scan_quads_baseline(const std::uint32_t* top, const std::uint32_t* bottom, std::size_t width,
                         unsigned p, bool twos_complement, std::uint32_t* info, std::uint32_t* values);
void prepare_quads_baseline(const std::uint32_t* info, const std::uint32_t* values, std::size_t quads,
                            const std::uint32_t* above, bool initial, const std::uint32_t* table,
                            std::uint32_t* ctl, std::uint64_t* magsgn, std::uint32_t* below);

}  // namespace quarvel

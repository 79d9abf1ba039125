// The first step of coding a line pair of an HT code-block: the facts about
// every quad that the serial bit-stream coder needs, computed for the whole
// pair in one vectorisable pass.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvel {

// Instruction-set forms of the quad scan; their results are identical.
enum class HtEncodeForm : std::uint8_t { Scalar, Avx2 };

// Quads q = 0 .. ceil(width / 2) - 1 of the line pair whose rows start at top
// and bottom, with p the least significant coded bit of the sample words:
//   info[q]: rho in bits 0..3, the samples whose exponent equals e_max in
//     bits 4..7 (all four for an insignificant quad), e_max in bits 8..15, the
//     exponents of sample 1 in bits 16..23 and of sample 3 in bits 24..31;
//   values[4q + n]: the MagSgn value 2(mu - 1) + sign of sample n, or 0.
// Samples 0 and 1 are column 2q of top and bottom, 2 and 3 column 2q + 1;
// columns from width on count as insignificant and are not read.
using QuadScanKernel = void (*)(const std::uint32_t* top, const std::uint32_t* bottom,
                                std::size_t width, unsigned p, std::uint32_t* info,
                                std::uint32_t* values);

void scan_quads_scalar(const std::uint32_t* top, const std::uint32_t* bottom, std::size_t width,
                       unsigned p, std::uint32_t* info, std::uint32_t* values);

// Defined in the unit compiled for AVX2; called only once the processor
// feature query has said yes.
void scan_quads_avx2(const std::uint32_t* top, const std::uint32_t* bottom, std::size_t width,
                     unsigned p, std::uint32_t* info, std::uint32_t* values);

}  // namespace quarvel

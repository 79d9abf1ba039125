// The HT block coder's kernels, one table per instruction-set level: the
// facts about every quad of a line pair, computed for the whole pair in
// vectorisable passes, and the coding of a whole block from them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvel {

inline constexpr std::size_t kMaxQuadsPerPair = 512;  // width <= 1024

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
// columns from width on count as insignificant and are not read. Returns
// whether any sample is significant.
using QuadScanKernel = bool (*)(const std::uint32_t* top, const std::uint32_t* bottom,
                                std::size_t width, unsigned p, bool twos_complement,
                                std::uint32_t* info, std::uint32_t* values);

// What the pair preparation leaves for the stream coder, for the quads
// q < quads of one line pair.
struct PreparedPair {
    // The codeword in bits 0..6, whether the context is 0 (a MEL symbol is
    // due) in bit 7, the codeword length in bits 8..11, its e_k in bits
    // 12..15, rho in bits 16..19, u_q in bits 20..24 and U_q = max(e_max,
    // kappa) in bits 25..29.
    std::uint32_t ctl[kMaxQuadsPerPair];
    // The MagSgn bits of samples 0..3 in order, each the low U_q - e_k[n]
    // bits of its value (none for an insignificant sample), the first at bit
    // 0; their number in magsgn_count. Only the first 64 when there are more.
    std::uint64_t magsgn[kMaxQuadsPerPair];
    std::uint32_t magsgn_count[kMaxQuadsPerPair];
    // Following pairs only, per pair of quads j (2j and 2j + 1, the second
    // counting as absent past the last quad): the VLC bits, both codewords
    // then prefix(u_2j), prefix(u_2j+1), suffix(u_2j), suffix(u_2j+1), as
    // bits | count << 32 (at most 30 bits).
    std::uint64_t vlc[kMaxQuadsPerPair / 2];
    // Bit q % 8 of byte q / 8: quad q's context is 0, so a MEL symbol is due;
    // quad q is significant. Bits from `quads` on are 0; bytes past them are
    // not written.
    std::uint8_t mel_due[kMaxQuadsPerPair / 8];
    std::uint8_t significant[kMaxQuadsPerPair / 8];
};

// The second step, over the info words and values of a scanned pair (info[-1]
// must be readable and is 0 before the first quad), with `table` the
// CxtVLC encode table of the pair's kind. Fills `out` for quads 0 .. quads - 1
// and the line memory the pair leaves for the next one, below[0..quads]: per
// pair of columns 2q - 1, 2q of the bottom row the larger exponent in bits
// 0..7 and whether either sample is significant in bit 8. `above` is the
// line memory the pair above left; the initial pair does not read it.
using QuadPrepareKernel = void (*)(const std::uint32_t* info, const std::uint32_t* values, std::size_t quads,
                                   const std::uint32_t* above, bool initial, const std::uint32_t* table,
                                   PreparedPair& out, std::uint32_t* below);

// A checked block-coding request (1 <= width, height <= 1024, area <= 4096,
// 1 <= p <= 30), with the rows as for the quad scan, the CxtVLC encode
// tables, and the caller's storage: room for each stream as encode.cpp sizes
// it, and `out` for the joined segment.
struct HtEncodeJob {
    const std::uint32_t* rows;
    std::size_t width;
    std::size_t height;
    std::size_t stride;
    unsigned p;
    bool twos_complement;
    const std::uint32_t* table_initial;
    const std::uint32_t* table_noninitial;
    std::uint8_t* magsgn;
    std::size_t magsgn_capacity;
    std::uint8_t* mel;
    std::size_t mel_capacity;
    std::uint8_t* vlc;
    std::size_t vlc_capacity;
    std::uint8_t* out;
};

// The coder's kernels of one instruction-set level; every level gives the
// same results.
struct HtEncodeKernels {
    QuadScanKernel scan;
    QuadPrepareKernel prepare;
    // Codes a checked block into job.out: the segment's length, or 0 when
    // its Scup is out of range.
    std::size_t (*code_block)(const HtEncodeJob& job);
    // OR of the magnitudes of a block of two's complement coefficients
    // (coefficient_magnitudes in encode.hpp).
    std::uint32_t (*magnitudes)(const std::uint32_t* origin, std::size_t stride, std::size_t width,
                                std::size_t height);
};

// The table of the active level (common/isa.hpp), picked per call.
const HtEncodeKernels& ht_encode_kernels();

// The tables of the higher levels, defined in the units built for them; only
// picked when the processor has the level.
extern const HtEncodeKernels kAvx2HtEncodeKernels;
extern const HtEncodeKernels kAvx512HtEncodeKernels;

// The baseline kernels; the vector ones finish a pair's last quads with
// prepare_quads_from.
bool scan_quads_baseline(const std::uint32_t* top, const std::uint32_t* bottom, std::size_t width,
                         unsigned p, bool twos_complement, std::uint32_t* info, std::uint32_t* values);
void prepare_quads_baseline(const std::uint32_t* info, const std::uint32_t* values, std::size_t quads,
                            const std::uint32_t* above, bool initial, const std::uint32_t* table,
                            PreparedPair& out, std::uint32_t* below);
// The same for quads first .. quads - 1 (first a multiple of 8).
void prepare_quads_from(std::size_t first, const std::uint32_t* info, const std::uint32_t* values,
                        std::size_t quads, const std::uint32_t* above, bool initial, const std::uint32_t* table,
                        PreparedPair& out, std::uint32_t* below);

}  // namespace quarvel

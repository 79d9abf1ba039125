// The HT block decoder's kernels: a checked request, and one kernel table per
// instruction-set level. Only ht_decode_block calls them, after checking the
// arguments.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvel {

// A checked decoding request: 1 <= width, height <= 1024, area <= 4096,
// 2 <= scup <= lcup, lcup + lref bytes at `data`, missing_msbs <= 29,
// passes 1..3 (1 when missing_msbs is 29 or there are no refinement bytes),
// and `out` holding width + stride * (height - 1) words.
struct HtBlockJob {
    const std::uint8_t* data;
    std::size_t lcup;
    std::size_t scup;
    std::size_t lref;
    std::uint32_t width;
    std::uint32_t height;
    std::size_t stride;
    std::uint32_t missing_msbs;
    std::uint32_t passes;
    bool vertically_causal;
    std::uint32_t* out;
    // The decoder's lookup tables (decode_tables.hpp).
    const std::uint32_t* cxtvlc_initial;
    const std::uint32_t* cxtvlc_noninitial;
    const std::uint64_t* uvlc_initial;
    const std::uint64_t* uvlc_noninitial;
    const std::uint32_t* column_codes;
    // Two's-complement coefficients instead of sign-magnitude words, the
    // magnitude shifted down by coefficient_shift (< 32): spares the caller
    // a pass over the block.
    bool coefficients;
    unsigned coefficient_shift;
};

// The decoder's kernels of one instruction-set level; every level decodes
// identically.
struct HtDecodeKernels {
    // All passes of one checked block. False when a quad's U_q is beyond
    // the magnitude bound.
    bool (*decode_block)(const HtBlockJob& job);
};

// The table of the active level (common/isa.hpp), picked per call.
const HtDecodeKernels& ht_decode_kernels();

// The AVX2 and AVX-512 tables, each defined in the unit built for its level;
// only picked when the processor has that level.
extern const HtDecodeKernels kAvx2HtDecodeKernels;
extern const HtDecodeKernels kAvx512HtDecodeKernels;

}  // namespace quarvel

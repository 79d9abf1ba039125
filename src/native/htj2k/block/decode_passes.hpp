// All passes of one HT code-block, for the units that build a decoder kernel
// table from them: the baseline decoder and its AVX2 twin, which differ in
// the `Quads` type of the MagSgn step (decode_cleanup.hpp).
//
// Everything here has internal linkage and uses no library templates, so
// each including unit keeps its own copy built for its own instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "htj2k/block/decode_cleanup.hpp"
#include "htj2k/block/decode_kernels.hpp"
#include "htj2k/block/decode_layout.hpp"
#include "htj2k/block/decode_refinement.hpp"

namespace quarvel {
namespace {

// All passes of one checked block, with `Quads` for the MagSgn step. False
// when a quad's U_q is beyond the magnitude bound.
template <class Quads>
bool decode_block_passes(const HtBlockJob& job) {
    Geometry g{};
    g.width = job.width;
    g.height = job.height;
    g.stride = job.stride;
    g.quads = static_cast<std::uint32_t>(quads_per_row(job.width));
    g.pairs = (job.height + 1) / 2;
    g.quad_stride = quad_line_stride(job.width);

    // Blocks one quad wide take both cleanup phases in one walk.
    const bool column = g.quads == 1;
    if (column && job.passes < 2) {
        if (g.width == 1) {
            return job.coefficients ? decode_one_column_cleanup<true>(job, g, job.coefficient_shift, job.out, nullptr)
                                    : decode_one_column_cleanup<false>(job, g, 0, job.out, nullptr);
        }
        return job.coefficients
                   ? decode_quad_column_cleanup<Quads, true>(job, g, job.coefficient_shift, job.out, nullptr)
                   : decode_quad_column_cleanup<Quads, false>(job, g, 0, job.out, nullptr);
    }
    std::uint16_t quads[kQuadStorage];  // every read entry is written first
    if (!column) decode_quad_codes(job, g, quads);
    const std::size_t magsgn_length = job.lcup - job.scup;
    if (job.passes < 2) {
        return job.coefficients
                   ? decode_magnitudes<Quads, true>(job.data, magsgn_length, g, quads, job.missing_msbs,
                                                    job.coefficient_shift, job.out)
                   : decode_magnitudes<Quads, false>(job.data, magsgn_length, g, quads, job.missing_msbs, 0, job.out);
    }
    // Refinement works on sign-magnitude words; coefficients are made after.
    std::uint32_t words[4096];
    std::uint32_t* const target = job.coefficients ? words : job.out;
    g.stride = job.coefficients ? job.width : job.stride;
    const bool cleaned = g.width == 1 ? decode_one_column_cleanup<false>(job, g, 0, target, quads)
                         : column     ? decode_quad_column_cleanup<Quads, false>(job, g, 0, target, quads)
                                      : decode_magnitudes<Quads, false>(job.data, magsgn_length, g, quads,
                                                                  job.missing_msbs, 0, target);
    if (!cleaned) return false;

    const std::size_t group_stride = group_line_stride(job.width);
    std::uint16_t sigma[kSigmaStorage];
    const std::size_t sigma_used = group_stride * ((job.height + 3) / 4 + 1);
    for (std::size_t i = 0; i < sigma_used; ++i) sigma[i] = 0;
    build_significance(g, quads, group_stride, sigma);
    const unsigned p = 30 - job.missing_msbs;
    const std::uint8_t* refinement = job.data + job.lcup;
    sigprop_pass(refinement, job.lref, g, sigma, group_stride, p, job.vertically_causal, target);
    if (job.passes == 3) magref_pass(refinement, job.lref, g, sigma, group_stride, p, target);
    if (job.coefficients) {
        for (std::uint32_t y = 0; y < job.height; ++y) {
            const std::uint32_t* from = words + std::size_t{y} * job.width;
            std::uint32_t* to = job.out + y * job.stride;
            for (std::uint32_t x = 0; x < job.width; ++x) to[x] = coefficient_of(from[x], job.coefficient_shift);
        }
    }
    return true;
}

}  // namespace
}  // namespace quarvel

// Work storage and geometry of the HT block decoding passes, for the units
// that compile them (decode_passes.hpp).
//
// Everything here has internal linkage and uses no library templates, so
// each including unit keeps its own copy built for its own instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "htj2k/block/decode_kernels.hpp"

namespace quarvel {
namespace {

constexpr std::uint32_t min_u32(std::uint32_t a, std::uint32_t b) { return a < b ? a : b; }

// Index of the lowest set bit of a nonzero x.
inline unsigned lowest_bit(std::uint32_t x) { return static_cast<unsigned>(__builtin_ctz(x)); }

// Work storage. Everything lives on the stack, sized for the largest block
// geometry (area <= 4096, sides <= 1024), so a call never allocates.

constexpr std::size_t quads_per_row(std::size_t width) { return (width + 1) / 2; }

// Per quad: its CxtVLC entry and its u (U_q in the first line pair), plus one
// cleared quad after the last so right-edge quads see no neighbour there.
constexpr std::size_t quad_line_stride(std::size_t width) {
    return (2 * quads_per_row(width) + 2 + 7) & ~std::size_t{7};
}

// 16-sample significance groups (4 columns x 4 rows) of a stripe, plus two
// cleared groups after the last.
constexpr std::size_t group_line_stride(std::size_t width) { return (width + 3) / 4 + 2; }

constexpr std::size_t tallest(std::size_t width) { return 4096 / width < 1024 ? 4096 / width : 1024; }

constexpr std::size_t quad_storage() {
    std::size_t largest = 0;
    for (std::size_t w = 1; w <= 1024; ++w) {
        const std::size_t need = quad_line_stride(w) * ((tallest(w) + 1) / 2);
        largest = need > largest ? need : largest;
    }
    return largest;
}

constexpr std::size_t sigma_storage() {
    std::size_t largest = 0;
    for (std::size_t w = 1; w <= 1024; ++w) {
        const std::size_t need = group_line_stride(w) * ((tallest(w) + 3) / 4 + 1);
        largest = need > largest ? need : largest;
    }
    return largest;
}

// Quad pairs of the block geometry with the most of them.
constexpr std::size_t most_quad_pairs() {
    std::size_t largest = 0;
    for (std::size_t w = 1; w <= 1024; ++w) {
        const std::size_t pairs = (quads_per_row(w) + 1) / 2 * ((tallest(w) + 1) / 2);
        largest = pairs > largest ? pairs : largest;
    }
    return largest;
}

constexpr std::size_t kQuadStorage = quad_storage();
constexpr std::size_t kSigmaStorage = sigma_storage();
constexpr std::size_t kMagLineStorage = quads_per_row(1024) + 2;
constexpr std::size_t kGroupLineStorage = group_line_stride(1024);

struct Geometry {
    std::uint32_t width;
    std::uint32_t height;
    std::size_t stride;
    std::uint32_t quads;  // per line pair
    std::uint32_t pairs;  // line pairs
    std::size_t quad_stride;
};

constexpr unsigned rho_of(unsigned entry) { return (entry >> 4) & 0xF; }

}  // namespace
}  // namespace quarvel

// A chunk seen as a stack of (y, x) planes.
#pragma once

#include <cstdint>
#include <span>

namespace quarvel {

// (planes, height, width) of a chunk shape of at least two extents; the
// planes are the product of the leading extents.
struct PlaneGrid {
    std::uint64_t planes = 1;
    std::uint64_t height = 0;
    std::uint64_t width = 0;
};

inline PlaneGrid plane_grid(std::span<const std::uint64_t> shape) {
    PlaneGrid grid;
    for (std::size_t i = 0; i + 2 < shape.size(); ++i) grid.planes *= shape[i];
    grid.height = shape[shape.size() - 2];
    grid.width = shape[shape.size() - 1];
    return grid;
}

}  // namespace quarvel

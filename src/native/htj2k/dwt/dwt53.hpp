// Reversible (integer) 5/3 wavelet transform of one plane of signed 32-bit
// samples, in place, in Mallat layout: after each level the region holds the
// low-pass rows on top of the high-pass rows, and in every row the low-pass
// samples before the high-pass ones; the next level works on the top-left
// ceil(w/2) x ceil(h/2) block. Rows always keep the full plane width as stride.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/codec_error.hpp"

namespace quarvel {

// The row kernels are those of the active instruction-set level
// (common/isa.hpp); every level gives the same result.
//
// Only the first width * height samples are read or written. Fails with
// "plane buffer smaller than width * height" when width or height is 0 or the
// plane is too short, leaving it untouched. levels == 0 changes nothing.
Result<void> dwt53_forward(std::span<std::int32_t> plane, std::uint64_t width, std::uint64_t height,
                           std::uint8_t levels);
Result<void> dwt53_inverse(std::span<std::int32_t> plane, std::uint64_t width, std::uint64_t height,
                           std::uint8_t levels);

// Receives the rows of a restored plane, each once and in order, as soon as no
// step changes it any more (while it is still in cache): `samples` holds the
// `count` values that start at column `column` of row `index` and follow it
// in row-major order: whole rows (column 0), or a window's pieces of them.
struct DwtRowSink {
    void (*row)(void* context, std::size_t index, std::size_t column, const std::int32_t* samples,
                std::size_t count);
    void* context;
};

}  // namespace quarvel

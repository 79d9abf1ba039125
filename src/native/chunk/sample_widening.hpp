// Chunk elements to the encoder's samples: the extremes of a plane's
// elements, read once before coding to choose its depth, and the widening to
// 32 bits with the level shift, row by row as the wavelet asks for them.
// Built for the baseline, AVX2 and AVX-512.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/codec_types.hpp"

namespace quarvel {

// The least and the greatest of `count` elements and 0, as 64-bit integers
// (so that uint32 elements keep their value).
struct ElementExtremes {
    std::int64_t min;
    std::int64_t max;
};

// Runs the kernel of the active instruction-set level (common/isa.hpp).
ElementExtremes element_extremes(Htj2kElementType type, const std::uint8_t* elements, std::size_t count);

// samples[i] = element i - offset, for elements that fit 32-bit signed
// integers (uint32 elements below 2^31); the active level's kernel.
void widen_elements(Htj2kElementType type, const std::uint8_t* elements, std::size_t count, std::int32_t offset,
                    std::int32_t* samples);

// The widening kernels of one instruction-set level.
struct WideningKernels {
    ElementExtremes (*extremes)(Htj2kElementType type, const std::uint8_t* elements, std::size_t count);
    void (*widen)(Htj2kElementType type, const std::uint8_t* elements, std::size_t count, std::int32_t offset,
                  std::int32_t* samples);
};

// The table of the active level, picked per call.
const WideningKernels& widening_kernels();

// The tables of the higher levels, defined in the units built for them;
// only picked when the processor has the level.
extern const WideningKernels kAvx2WideningKernels;
extern const WideningKernels kAvx512WideningKernels;

}  // namespace quarvel

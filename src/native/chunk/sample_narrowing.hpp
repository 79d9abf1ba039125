// Decoded samples to chunk elements: the level shift of an unsigned
// component, then the store as the chunk's element type, in one pass that
// also finds the samples' extremes. Built for the baseline and for AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/codec_types.hpp"

namespace quarvel {

// Level shift of an unsigned component: samples are clamped to [low, high]
// (that is [-2^(B-1), 2^(B-1) - 1]) and offset by 2^(B-1); all in 32 bits.
// The defaults, for a signed component, change nothing.
struct LevelShift {
    std::int32_t offset = 0;
    std::int32_t low = INT32_MIN;
    std::int32_t high = INT32_MAX;
};

struct SampleExtremes {
    std::int32_t min;
    std::int32_t max;
};

// Stores count >= 1 samples plus shift.offset (wrapping) as `type` elements at
// `target`, clamping them to [shift.low, shift.high] first when `clamp`, and
// returns the extremes of the samples as given. Runs the kernel of the
// active instruction-set level (common/isa.hpp).
SampleExtremes store_shifted_samples(Htj2kElementType type, const std::int32_t* samples, std::size_t count,
                                     LevelShift shift, bool clamp, std::uint8_t* target);

// store_shifted_samples for one element type and one choice of the clamp.
using StoreShiftedKernel = SampleExtremes (*)(const std::int32_t* samples, std::size_t count, LevelShift shift,
                                              std::uint8_t* target);

// The narrowing kernels of one instruction-set level, per element type, so
// that a caller storing many rows of one type picks its pair once.
struct NarrowingKernels {
    struct Stores {
        StoreShiftedKernel plain;
        StoreShiftedKernel clamped;
    };
    Stores by_type[6];  // indexed by Htj2kElementType

    const Stores& of(Htj2kElementType type) const { return by_type[static_cast<std::size_t>(type)]; }
};

// The table of the active level, picked per call.
const NarrowingKernels& narrowing_kernels();

// The AVX2 table, defined in the unit built for AVX2; only picked when the
// processor has AVX2.
extern const NarrowingKernels kAvx2NarrowingKernels;

}  // namespace quarvel

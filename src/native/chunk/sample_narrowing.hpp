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

enum class NarrowingForm : std::uint8_t { Baseline, Avx2 };

bool narrowing_form_supported(NarrowingForm form);

// Stores count >= 1 samples plus shift.offset (wrapping) as `type` elements at
// `target`, clamping them to [shift.low, shift.high] first when `clamp`, and
// returns the extremes of the samples as given. Uses the fastest form, or
// the one named (which the caller has checked is supported).
SampleExtremes store_shifted_samples(Htj2kElementType type, const std::int32_t* samples, std::size_t count,
                                     LevelShift shift, bool clamp, std::uint8_t* target);
SampleExtremes store_shifted_samples(Htj2kElementType type, const std::int32_t* samples, std::size_t count,
                                     LevelShift shift, bool clamp, std::uint8_t* target, NarrowingForm form);

// The AVX2 build; only called when the processor has AVX2.
SampleExtremes store_shifted_samples_avx2(Htj2kElementType type, const std::int32_t* samples, std::size_t count,
                                          LevelShift shift, bool clamp, std::uint8_t* target);

}  // namespace quarvel

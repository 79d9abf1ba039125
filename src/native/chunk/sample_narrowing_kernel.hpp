// The narrowing loops, for the units that compile them (baseline and AVX2).
// Internal linkage and no library templates: each including unit keeps its
// own copy built for its own instruction set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "chunk/sample_narrowing.hpp"

namespace quarvel {
namespace {

constexpr std::int32_t lesser(std::int32_t a, std::int32_t b) { return a < b ? a : b; }
constexpr std::int32_t greater(std::int32_t a, std::int32_t b) { return a < b ? b : a; }

// One pass the compiler vectorises; the no-alias promise keeps it so.
template <class T, bool Clamp>
SampleExtremes store_shifted_as(const std::int32_t* __restrict samples, std::size_t count, LevelShift shift,
                                std::uint8_t* __restrict target) {
    std::int32_t low = INT32_MAX;
    std::int32_t high = INT32_MIN;
    for (std::size_t i = 0; i < count; ++i) {
        std::int32_t sample = samples[i];
        low = lesser(low, sample);
        high = greater(high, sample);
        if constexpr (Clamp) sample = lesser(greater(sample, shift.low), shift.high);
        const T value = static_cast<T>(static_cast<std::uint32_t>(sample) + static_cast<std::uint32_t>(shift.offset));
        std::memcpy(target + i * sizeof(T), &value, sizeof(T));
    }
    return {low, high};
}

template <bool Clamp>
SampleExtremes store_shifted_typed(Htj2kElementType type, const std::int32_t* samples, std::size_t count,
                                   LevelShift shift, std::uint8_t* target) {
    switch (type) {
        case Htj2kElementType::U8: return store_shifted_as<std::uint8_t, Clamp>(samples, count, shift, target);
        case Htj2kElementType::I8: return store_shifted_as<std::int8_t, Clamp>(samples, count, shift, target);
        case Htj2kElementType::U16: return store_shifted_as<std::uint16_t, Clamp>(samples, count, shift, target);
        case Htj2kElementType::I16: return store_shifted_as<std::int16_t, Clamp>(samples, count, shift, target);
        case Htj2kElementType::U32: return store_shifted_as<std::uint32_t, Clamp>(samples, count, shift, target);
        case Htj2kElementType::I32: break;
    }
    return store_shifted_as<std::int32_t, Clamp>(samples, count, shift, target);
}

inline SampleExtremes store_shifted_kernel(Htj2kElementType type, const std::int32_t* samples, std::size_t count,
                                           LevelShift shift, bool clamp, std::uint8_t* target) {
    return clamp ? store_shifted_typed<true>(type, samples, count, shift, target)
                 : store_shifted_typed<false>(type, samples, count, shift, target);
}

}  // namespace
}  // namespace quarvel

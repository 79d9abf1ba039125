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

template <class T>
constexpr NarrowingKernels::Stores stores_as() {
    return {store_shifted_as<T, false>, store_shifted_as<T, true>};
}

// In the order of Htj2kElementType.
constexpr NarrowingKernels narrowing_kernel_table() {
    return {{stores_as<std::uint8_t>(), stores_as<std::int8_t>(), stores_as<std::uint16_t>(),
             stores_as<std::int16_t>(), stores_as<std::uint32_t>(), stores_as<std::int32_t>()}};
}

}  // namespace
}  // namespace quarvel

// The widening loops, for the units that compile them (baseline, AVX2 and
// AVX-512). Internal linkage and no library templates: each including unit
// keeps its own copy built for its own instruction set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "chunk/sample_widening.hpp"

namespace quarvel {
namespace {

// Plain loops the compiler vectorises; memcpy keeps the loads free of
// alignment and aliasing assumptions.
template <class T>
ElementExtremes extremes_as(const std::uint8_t* __restrict elements, std::size_t count) {
    T low = 0;
    T high = 0;
    for (std::size_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, elements + i * sizeof(T), sizeof(T));
        low = value < low ? value : low;
        high = value > high ? value : high;
    }
    return {static_cast<std::int64_t>(low), static_cast<std::int64_t>(high)};
}

template <class T>
void widen_as(const std::uint8_t* __restrict elements, std::size_t count, std::int32_t offset,
              std::int32_t* __restrict samples) {
    for (std::size_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, elements + i * sizeof(T), sizeof(T));
        samples[i] = static_cast<std::int32_t>(value) - offset;
    }
}

inline ElementExtremes extremes_kernel(Htj2kElementType type, const std::uint8_t* elements, std::size_t count) {
    switch (type) {
        case Htj2kElementType::U8: return extremes_as<std::uint8_t>(elements, count);
        case Htj2kElementType::I8: return extremes_as<std::int8_t>(elements, count);
        case Htj2kElementType::U16: return extremes_as<std::uint16_t>(elements, count);
        case Htj2kElementType::I16: return extremes_as<std::int16_t>(elements, count);
        case Htj2kElementType::U32: return extremes_as<std::uint32_t>(elements, count);
        case Htj2kElementType::I32: break;
    }
    return extremes_as<std::int32_t>(elements, count);
}

inline void widen_kernel(Htj2kElementType type, const std::uint8_t* elements, std::size_t count, std::int32_t offset,
                         std::int32_t* samples) {
    switch (type) {
        case Htj2kElementType::U8: return widen_as<std::uint8_t>(elements, count, offset, samples);
        case Htj2kElementType::I8: return widen_as<std::int8_t>(elements, count, offset, samples);
        case Htj2kElementType::U16: return widen_as<std::uint16_t>(elements, count, offset, samples);
        case Htj2kElementType::I16: return widen_as<std::int16_t>(elements, count, offset, samples);
        case Htj2kElementType::U32: return widen_as<std::uint32_t>(elements, count, offset, samples);
        case Htj2kElementType::I32: break;
    }
    return widen_as<std::int32_t>(elements, count, offset, samples);
}

}  // namespace
}  // namespace quarvel

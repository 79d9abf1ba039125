/*
 * Checks widen_elements and element_extremes at every instruction-set level against a scalar
 * model. The model reads each little-endian element of 1, 2 or 4 bytes as its unsigned or signed
 * type into int64. Widening must store that value less an offset as int32, and the extremes must
 * be the elements' min and max with 0 folded in. Even rounds clear each element's top bit and odd
 * rounds keep random bytes, so both all-positive inputs and negative or above-2^31 values are
 * covered.
 */
#include "chunk/sample_widening.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "isa_levels.hpp"

namespace quarvel {
namespace {

class WidenElements : public IsaLevelTest {};
QUARVEL_INSTANTIATE_ISA_LEVELS(WidenElements);

// Each level against a plain model: elements read as their type, less the
// offset; extremes of the elements and 0.
TEST_P(WidenElements, MatchesThePlainModel) {
    const Htj2kElementType types[] = {Htj2kElementType::U8,  Htj2kElementType::I8,  Htj2kElementType::U16,
                                      Htj2kElementType::I16, Htj2kElementType::U32, Htj2kElementType::I32};
    std::mt19937 rng(7);
    for (const Htj2kElementType type : types) {
        const std::size_t size = element_size(type);
        // The model treats a type as signed when the low bit of its enum value is set.
        const bool is_signed_type = (static_cast<unsigned>(type) & 1) != 0;
        for (int round = 0; round < 20; ++round) {
            // Lengths around the vector widths, all positive or with negatives.
            const std::size_t count = 1 + rng() % 150;
            std::vector<std::uint8_t> elements(count * size);
            for (auto& b : elements) b = static_cast<std::uint8_t>(rng());
            if (round % 2 == 0) {
                // Top bits cleared: uint32 values below 2^31, signed values positive.
                for (std::size_t i = 0; i < count; ++i) elements[i * size + size - 1] &= 0x7F;
            }
            std::vector<std::int64_t> values(count);
            for (std::size_t i = 0; i < count; ++i) {
                std::uint32_t raw = 0;
                std::memcpy(&raw, elements.data() + i * size, size);
                const unsigned bits = 8 * static_cast<unsigned>(size);
                // sign is the element's top bit. For a signed type with it set, subtracting 2^bits
                // gives the two's-complement value; for example, the I8 byte 0xFE becomes 254 -
                // 256 = -2.
                const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
                values[i] = is_signed_type && (raw & sign) != 0 ? static_cast<std::int64_t>(raw) - (std::int64_t{1} << bits)
                                                                : static_cast<std::int64_t>(raw);
            }
            const std::string name = "type " + std::to_string(static_cast<int>(type)) + " count " + std::to_string(count);
            const ElementExtremes extremes = element_extremes(type, elements.data(), count);
            // 0 is part of both expected extremes, so an all-positive input still reports min 0,
            // and an all-negative one max 0.
            EXPECT_EQ(extremes.min, std::min<std::int64_t>(0, *std::min_element(values.begin(), values.end()))) << name;
            EXPECT_EQ(extremes.max, std::max<std::int64_t>(0, *std::max_element(values.begin(), values.end()))) << name;
            if (type == Htj2kElementType::U32 && round % 2 != 0) continue;  // not widened: beyond 2^31
            // Unsigned types use offset 2^(8*size-2): 64 for U8, 16384 for U16 and 2^30 for U32;
            // signed types use none. For example, the U8 value 200 is expected as 136.
            const std::int32_t offset = is_signed_type ? 0 : std::int32_t{1} << (8 * size - 2);
            // count + 1 slots, with the last holding a guard value that must survive the call.
            std::vector<std::int32_t> samples(count + 1, 0x5A5A5A5A);
            widen_elements(type, elements.data(), count, offset, samples.data());
            for (std::size_t i = 0; i < count; ++i) {
                // values[i] - offset is computed in int64, so the comparison is exact; ASSERT ends
                // the round at the first mismatch.
                ASSERT_EQ(samples[i], values[i] - offset) << name << " at " << i;
            }
            EXPECT_EQ(samples.back(), 0x5A5A5A5A) << name;
        }
    }
}

}  // namespace
}  // namespace quarvel

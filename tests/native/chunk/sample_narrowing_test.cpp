/*
 * Checks store_shifted_samples at every instruction-set level against a scalar model built in the
 * test. In the model, each int32 sample is clamped to the shift's low..high range when asked, the
 * offset is added with unsigned wrap-around, and the low element_size bytes are kept. The test
 * also checks that no byte past count * size is written, and that the returned extremes are those
 * of the unclamped input. Lengths and values come from a fixed-seed generator, so any failure
 * repeats.
 */
#include "chunk/sample_narrowing.hpp"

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

class StoreShiftedSamples : public IsaLevelTest {};
QUARVEL_INSTANTIATE_ISA_LEVELS(StoreShiftedSamples);

// Each level against a plain model: clamp (when asked), add the offset with
// wrap-around, keep the low bytes; extremes of the samples as given.
TEST_P(StoreShiftedSamples, MatchesThePlainModel) {
    const Htj2kElementType types[] = {Htj2kElementType::U8,  Htj2kElementType::I8,  Htj2kElementType::U16,
                                      Htj2kElementType::I16, Htj2kElementType::U32, Htj2kElementType::I32};
    // The three shifts are a default-constructed one, one suited to 8-bit data, and one near the
    // int32 limits. With the last, adding the offset to a large sample wraps around.
    const LevelShift shifts[] = {{}, {128, -128, 127}, {1 << 30, -(1 << 30), (1 << 30) - 1}};
    std::mt19937 rng(31);
    for (const Htj2kElementType type : types) {
        for (const LevelShift& shift : shifts) {
            for (const bool clamp : {false, true}) {
                // Lengths around the vector widths; values mostly near the
                // shifted range, some anywhere.
                const std::size_t count = 1 + rng() % 70;
                std::vector<std::int32_t> samples(count);
                for (auto& s : samples) {
                    // About one sample in four is any int32 value, which goes past every clamp
                    // range; the rest lie in -300..299.
                    s = rng() % 4 == 0 ? static_cast<std::int32_t>(rng())
                                       : static_cast<std::int32_t>(rng() % 600) - 300;
                }
                const std::size_t size = element_size(type);
                std::vector<std::uint8_t> expected(count * size);
                for (std::size_t i = 0; i < count; ++i) {
                    std::int32_t s = samples[i];
                    if (clamp) s = std::clamp(s, shift.low, shift.high);
                    // Adding as uint32 makes overflow wrap modulo 2^32 rather than overflow a
                    // signed int. For example, 2^31 - 1 plus offset 2^30 gives 0xBFFFFFFF, whose
                    // low byte 0xFF is what an 8-bit type keeps.
                    const std::uint32_t value = static_cast<std::uint32_t>(s) + static_cast<std::uint32_t>(shift.offset);
                    std::memcpy(expected.data() + i * size, &value, size);  // little-endian low bytes
                }
                // One extra guard byte holding 0xA5 shows any write past count * size.
                std::vector<std::uint8_t> target(count * size + 1, 0xA5);
                const SampleExtremes extremes =
                    store_shifted_samples(type, samples.data(), count, shift, clamp, target.data());
                const std::string name = "type " + std::to_string(static_cast<int>(type)) + " offset " +
                                         std::to_string(shift.offset) + (clamp ? " clamped" : "");
                EXPECT_EQ(std::vector<std::uint8_t>(target.begin(), target.end() - 1), expected) << name;
                EXPECT_EQ(target.back(), 0xA5) << name;
                // Extremes are compared with the raw samples, not the clamped ones, so clamping
                // must leave them unchanged.
                EXPECT_EQ(extremes.min, *std::min_element(samples.begin(), samples.end())) << name;
                EXPECT_EQ(extremes.max, *std::max_element(samples.begin(), samples.end())) << name;
            }
        }
    }
}

}  // namespace
}  // namespace quarvel

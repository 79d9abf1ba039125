#include <gtest/gtest.h>

#include <algorithm>

#include "common/isa.hpp"
#include "isa_levels.hpp"

namespace quarvel {
namespace {

// The detection reads the processor's feature bits and the operating
// system's saved register state itself; the compiler's runtime asks the
// same questions its own way.
TEST(IsaLevel, DetectionAgreesWithTheCompilersQuery) {
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("lzcnt") &&
                      __builtin_cpu_supports("popcnt");
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
                        __builtin_cpu_supports("avx512vl");
    const IsaLevel expected = avx512 ? IsaLevel::Avx512 : avx2 ? IsaLevel::Avx2 : IsaLevel::Baseline;
    EXPECT_EQ(isa_level_name(detected_isa_level()), isa_level_name(expected));
}

// Caps nest and unwind, never raise the level above the processor's, and
// pick the table of the level they leave active.
TEST(IsaLevel, CapsLowerTheActiveLevelAndPickItsTable) {
    const int tables[] = {0, 1, 2};
    const auto picked = [&] { return &active_kernels(tables[0], tables[1], tables[2]) - tables; };
    const IsaLevel detected = detected_isa_level();
    EXPECT_EQ(active_isa_level(), detected);
    EXPECT_EQ(picked(), static_cast<int>(detected));
    for (const IsaLevel outer : kIsaLevels) {
        const ScopedIsaCap cap(outer);
        const IsaLevel expected_outer = std::min(outer, detected);
        EXPECT_EQ(active_isa_level(), expected_outer) << isa_level_name(outer);
        EXPECT_EQ(picked(), static_cast<int>(expected_outer)) << isa_level_name(outer);
        {
            const ScopedIsaCap inner(IsaLevel::Baseline);
            EXPECT_EQ(active_isa_level(), IsaLevel::Baseline);
            EXPECT_EQ(picked(), 0);
        }
        EXPECT_EQ(active_isa_level(), expected_outer) << isa_level_name(outer);
    }
    EXPECT_EQ(active_isa_level(), detected);
}

}  // namespace
}  // namespace quarvel

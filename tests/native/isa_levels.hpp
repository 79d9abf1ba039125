// Runs tests of SIMD kernels at every instruction-set level this processor
// has, through the one test hook, ScopedIsaCap.
//
//     class MyTest : public IsaLevelTest {};
//     QUARVEL_INSTANTIATE_ISA_LEVELS(MyTest);
//     TEST_P(MyTest, Something) { ... }  // kernels run at GetParam()
//
// A test that compares a level with another nests a ScopedIsaCap; one that
// loops over the levels itself caps each turn:
//
//     for (const IsaLevel level : runnable_isa_levels()) {
//         const ScopedIsaCap cap(level);
//         ...
//     }
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/isa.hpp"

namespace quarvel {

inline std::string isa_level_name(IsaLevel level) {
    switch (level) {
        case IsaLevel::Avx512: return "Avx512";
        case IsaLevel::Avx2: return "Avx2";
        case IsaLevel::Baseline: break;
    }
    return "Baseline";
}

// Why the tests skip a level here; empty when the processor runs it.
inline std::string isa_level_skip_reason(IsaLevel level) {
    return isa_level_runs(level) ? std::string() : "processor lacks " + isa_level_name(level);
}

// Skips a level the processor lacks; otherwise caps the kernels at it for the test.
class IsaLevelTest : public ::testing::TestWithParam<IsaLevel> {
protected:
    void SetUp() override {
        if (const std::string reason = isa_level_skip_reason(GetParam()); !reason.empty()) GTEST_SKIP() << reason;
        cap_.emplace(GetParam());
    }
    void TearDown() override { cap_.reset(); }

private:
    std::optional<ScopedIsaCap> cap_;
};

// The levels this processor runs, lowest first.
inline std::vector<IsaLevel> runnable_isa_levels() {
    std::vector<IsaLevel> levels;
    for (const IsaLevel level : kIsaLevels) {
        if (isa_level_runs(level)) levels.push_back(level);
    }
    return levels;
}

}  // namespace quarvel

#define QUARVEL_INSTANTIATE_ISA_LEVELS(Suite)                                                   \
    INSTANTIATE_TEST_SUITE_P(IsaLevels, Suite, ::testing::ValuesIn(::quarvel::kIsaLevels),      \
                             [](const ::testing::TestParamInfo<::quarvel::IsaLevel>& info) {     \
                                 return ::quarvel::isa_level_name(info.param);                   \
                             })

#include "common/isa.hpp"

#include <algorithm>
#include <atomic>

namespace quarvel {
namespace {

std::atomic<IsaLevel> isa_cap{IsaLevel::Avx2};

}  // namespace

IsaLevel detected_isa_level() {
    // The static makes the first filling thread-safe.
    static const IsaLevel level =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("lzcnt") &&
                __builtin_cpu_supports("popcnt")
            ? IsaLevel::Avx2
            : IsaLevel::Baseline;
    return level;
}

IsaLevel active_isa_level() {
    return std::min(detected_isa_level(), isa_cap.load(std::memory_order_relaxed));
}

ScopedIsaCap::ScopedIsaCap(IsaLevel cap) : previous_(isa_cap.exchange(cap, std::memory_order_relaxed)) {}

ScopedIsaCap::~ScopedIsaCap() { isa_cap.store(previous_, std::memory_order_relaxed); }

}  // namespace quarvel

#include "common/isa.hpp"

#include <cpuid.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace quarvel {
namespace {

std::atomic<IsaLevel> isa_cap{IsaLevel::Avx512};

// Register state the operating system saves on a context switch (XCR0):
// a processor feature is usable only when its registers are saved.
constexpr std::uint64_t kSseAvxState = 0x06;  // XMM, upper halves of YMM
constexpr std::uint64_t kAvx512State = 0xE6;  // those, opmask, upper halves of ZMM, ZMM16..31

std::uint64_t saved_register_state() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_OSXSAVE) == 0) return 0;
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    // xgetbv without the compiler's XSAVE flag, which the rest of the unit must not assume.
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (std::uint64_t{high} << 32) | low;
}

bool has_all(unsigned reg, unsigned bits) { return (reg & bits) == bits; }

IsaLevel query_isa_level() {
    unsigned a = 0, b = 0, c1 = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c1, &d)) return IsaLevel::Baseline;
    unsigned b7 = 0, c7 = 0;
    if (!__get_cpuid_count(7, 0, &a, &b7, &c7, &d)) return IsaLevel::Baseline;
    unsigned c_ext = 0;
    if (!__get_cpuid(0x80000001, &a, &b, &c_ext, &d)) return IsaLevel::Baseline;
    const std::uint64_t state = saved_register_state();

    const bool avx2 = has_all(c1, bit_POPCNT) && has_all(c_ext, bit_LZCNT) &&
                      has_all(b7, bit_AVX2 | bit_BMI | bit_BMI2) && (state & kSseAvxState) == kSseAvxState;
    if (!avx2) return IsaLevel::Baseline;
    const bool avx512 = has_all(b7, bit_AVX512F | bit_AVX512BW | bit_AVX512CD | bit_AVX512DQ | bit_AVX512VL) &&
                        (state & kAvx512State) == kAvx512State;
    return avx512 ? IsaLevel::Avx512 : IsaLevel::Avx2;
}

}  // namespace

IsaLevel detected_isa_level() {
    // The static makes the first filling thread-safe.
    static const IsaLevel level = query_isa_level();
    return level;
}

IsaLevel active_isa_level() {
    return std::min(detected_isa_level(), isa_cap.load(std::memory_order_relaxed));
}

ScopedIsaCap::ScopedIsaCap(IsaLevel cap) : previous_(isa_cap.exchange(cap, std::memory_order_relaxed)) {}

ScopedIsaCap::~ScopedIsaCap() { isa_cap.store(previous_, std::memory_order_relaxed); }

}  // namespace quarvel

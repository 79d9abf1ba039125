// The instruction-set level every SIMD kernel table is chosen by.
#pragma once

#include <cstdint>

namespace quarvel {

// Baseline is any x86-64 (SSE2 included). Avx2 is what the units named
// *_avx2.cpp are built for: AVX2 with BMI1, BMI2, LZCNT and POPCNT.
enum class IsaLevel : std::uint8_t { Baseline, Avx2 };

inline constexpr IsaLevel kIsaLevels[] = {IsaLevel::Baseline, IsaLevel::Avx2};

// The highest level this processor runs; asked once per process, then cached.
IsaLevel detected_isa_level();

// The level kernels run at: the detected one, lowered by the test hook below.
IsaLevel active_isa_level();

// Test hook: while alive, kernels run at no higher than `cap` (and at the
// detected level when that is lower). Not for concurrent use with codec calls.
class ScopedIsaCap {
public:
    explicit ScopedIsaCap(IsaLevel cap);
    ~ScopedIsaCap();
    ScopedIsaCap(const ScopedIsaCap&) = delete;
    ScopedIsaCap& operator=(const ScopedIsaCap&) = delete;

private:
    IsaLevel previous_;
};

// Whether the processor runs `level`'s kernels (tests skip a level it does not).
inline bool isa_level_runs(IsaLevel level) { return level <= detected_isa_level(); }

}  // namespace quarvel

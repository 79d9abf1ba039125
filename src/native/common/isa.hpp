// The instruction-set level every SIMD kernel table is chosen by.
#pragma once

#include <cstdint>

namespace quarvel {

// Baseline is any x86-64 (SSE2 included). Avx2 is what the units named
// *_avx2.cpp are built for: AVX2 with BMI1, BMI2, LZCNT and POPCNT. Avx512
// is what the units named *_avx512.cpp are built for: all of Avx2 plus
// AVX-512 F, BW, CD, DQ and VL.
enum class IsaLevel : std::uint8_t { Baseline, Avx2, Avx512 };

inline constexpr IsaLevel kIsaLevels[] = {IsaLevel::Baseline, IsaLevel::Avx2, IsaLevel::Avx512};

// The highest level this processor runs, its operating system saving the
// registers that level uses; asked once per process, then cached.
IsaLevel detected_isa_level();

// The level kernels run at: the detected one, lowered by the test hook below.
IsaLevel active_isa_level();

// The kernel table of the active level, given one table per level. A level
// without kernels of its own passes the table of the level below.
template <class Kernels>
const Kernels& active_kernels(const Kernels& baseline, const Kernels& avx2, const Kernels& avx512) {
    switch (active_isa_level()) {
        case IsaLevel::Avx512: return avx512;
        case IsaLevel::Avx2: return avx2;
        case IsaLevel::Baseline: break;
    }
    return baseline;
}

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

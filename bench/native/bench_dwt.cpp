// Throughput of the 5/3 wavelet on a 4096 x 4096 plane (and a 512 x 512 one
// that stays in cache, where the kernels differ more), 5 levels, at each
// instruction-set level of the row kernels, both directions. MB/s counts the int32 samples' bytes per
// second of processor time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <random>
#include <vector>

#include "common/isa.hpp"
#include "htj2k/dwt/dwt53.hpp"

namespace {

constexpr std::uint8_t kLevels = 5;

// A smooth picture (two slow waves and a ramp) with sensor-like noise,
// clamped to the bit depth and level-shifted like the codec's samples.
std::vector<std::int32_t> synthetic_plane(int bits, std::size_t side) {
    const double top = std::ldexp(1.0, bits) - 1;
    std::mt19937 rng(static_cast<unsigned>(bits));
    std::normal_distribution<double> noise(0.0, top * 0.01);
    std::vector<std::int32_t> plane(side * side);
    for (std::size_t y = 0; y < side; ++y) {
        for (std::size_t x = 0; x < side; ++x) {
            const double smooth = 0.5 + 0.2 * std::sin(x / 97.0) * std::cos(y / 131.0) +
                                  0.25 * (static_cast<double>(x + y) / (2.0 * static_cast<double>(side)) - 0.5);
            const double v = std::clamp(std::round(top * smooth + noise(rng)), 0.0, top);
            plane[y * side + x] = static_cast<std::int32_t>(v) - (std::int32_t{1} << (bits - 1));
        }
    }
    return plane;
}

const std::vector<std::int32_t>& input(int bits, std::size_t side) {
    static std::map<std::pair<int, std::size_t>, std::vector<std::int32_t>> planes;
    auto [it, added] = planes.try_emplace({bits, side});
    if (added) it->second = synthetic_plane(bits, side);
    return it->second;
}

void run(benchmark::State& state, bool forward) {
    const auto level = static_cast<quarvel::IsaLevel>(state.range(0));
    const int bits = static_cast<int>(state.range(1));
    const auto side = static_cast<std::size_t>(state.range(2));
    if (!quarvel::isa_level_runs(level)) {
        state.SkipWithError("instruction-set level not run by this processor");
        return;
    }
    const quarvel::ScopedIsaCap cap(level);
    std::vector<std::int32_t> source = input(bits, side);
    if (!forward) (void)quarvel::dwt53_forward(source, side, side, kLevels);
    std::vector<std::int32_t> plane(source.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(source.begin(), source.end(), plane.begin());
        state.ResumeTiming();
        const auto result = forward ? quarvel::dwt53_forward(plane, side, side, kLevels)
                                    : quarvel::dwt53_inverse(plane, side, side, kLevels);
        if (!result) state.SkipWithError("transform failed");
        benchmark::DoNotOptimize(plane.data());
        benchmark::ClobberMemory();
    }
    const double megabytes = static_cast<double>(plane.size() * sizeof(std::int32_t)) / 1e6;
    state.counters["MB/s"] = benchmark::Counter(megabytes, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Dwt53Forward(benchmark::State& state) { run(state, true); }
void BM_Dwt53Inverse(benchmark::State& state) { run(state, false); }

// Arguments: instruction-set level (0 baseline, that is SSE2; 1 AVX2;
// 2 AVX-512), sample
// bit depth, side.
void levels_and_depths(benchmark::internal::Benchmark* b) {
    b->ArgNames({"isa", "bits", "side"})->Unit(benchmark::kMillisecond);
    for (int side : {4096, 512}) {
        for (int level = 0; level <= 2; ++level) {
            for (int bits : {8, 16}) b->Args({level, bits, side});
        }
    }
}

BENCHMARK(BM_Dwt53Forward)->Apply(levels_and_depths);
BENCHMARK(BM_Dwt53Inverse)->Apply(levels_and_depths);

}  // namespace

BENCHMARK_MAIN();

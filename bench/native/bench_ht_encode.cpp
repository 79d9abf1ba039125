// Throughput of the HT cleanup encoder on 64 x 64 code-blocks of wavelet-like
// coefficients: Laplacian magnitudes at the energies of different subbands.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common/isa.hpp"
#include "htj2k/block/encode.hpp"
#include "wavelet_like_blocks.hpp"

namespace {

using wavelet_like::Block;
using wavelet_like::kBlockSamples;
using wavelet_like::kBlockSide;
using wavelet_like::make_blocks;

// state.range(0) picks the instruction-set level: 0 baseline, 1 AVX2, 2 AVX-512.
void run(benchmark::State& state, const std::vector<double>& scales) {
    const auto level = static_cast<quarvel::IsaLevel>(state.range(0));
    if (!quarvel::isa_level_runs(level)) {
        state.SkipWithError("instruction-set level not run by this processor");
        return;
    }
    const quarvel::ScopedIsaCap cap(level);
    const std::vector<Block> blocks = make_blocks(scales);
    std::size_t coded = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const Block& block = blocks[i];
        auto segment = quarvel::ht_encode_block(block.words, kBlockSide, kBlockSide, kBlockSide,
                                                block.missing_msbs);
        if (!segment) state.SkipWithError("encode failed");
        coded += segment->size();
        benchmark::DoNotOptimize(segment);
        i = i + 1 == blocks.size() ? 0 : i + 1;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlockSamples * 4));
    state.counters["coded_bits_per_sample"] =
        static_cast<double>(coded) * 8 / static_cast<double>(state.iterations() * kBlockSamples);
}

// A mix from high-frequency detail subbands (mostly small) to low-pass ones.
void BM_HtEncodeMixedSubbands(benchmark::State& state) {
    run(state, {0.3, 1, 3, 8, 20, 60, 200, 1500});
}
// Nearly empty blocks: a lone significant sample or none (the writer skips
// blocks with none, but high-frequency subbands come close).
void BM_HtEncodeNearlyEmpty(benchmark::State& state) { run(state, {0.0001}); }
void BM_HtEncodeSparse(benchmark::State& state) { run(state, {0.3}); }
void BM_HtEncodeMedium(benchmark::State& state) { run(state, {20}); }
void BM_HtEncodeDense(benchmark::State& state) { run(state, {1500}); }

BENCHMARK(BM_HtEncodeMixedSubbands)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_HtEncodeNearlyEmpty)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_HtEncodeSparse)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_HtEncodeMedium)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_HtEncodeDense)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();

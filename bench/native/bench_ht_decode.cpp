// Throughput of the HT block decoder on 64 x 64 code-blocks of wavelet-like
// coefficients (Laplacian magnitudes at the energies of different subbands),
// coded first by the cleanup encoder. MB/s counts the decoded 32-bit words.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common/isa.hpp"
#include "htj2k/block/decode.hpp"
#include "htj2k/block/encode.hpp"
#include "wavelet_like_blocks.hpp"

namespace {

using wavelet_like::kBlockSamples;
using wavelet_like::kBlockSide;

struct CodedBlock {
    quarvel::Bytes segment;
    std::uint32_t missing_msbs;
};

// The blocks coded by the cleanup encoder, as a codestream would carry them.
std::vector<CodedBlock> make_blocks(const std::vector<double>& scales) {
    std::vector<CodedBlock> coded;
    for (const wavelet_like::Block& block : wavelet_like::make_blocks(scales)) {
        auto segment = quarvel::ht_encode_block(block.words, kBlockSide, kBlockSide, kBlockSide, block.missing_msbs);
        coded.push_back({segment.value(), block.missing_msbs});
    }
    return coded;
}

// state.range(0) picks the instruction-set level: 0 baseline, 1 AVX2, 2 AVX-512.
void run(benchmark::State& state, const std::vector<double>& scales) {
    const auto level = static_cast<quarvel::IsaLevel>(state.range(0));
    if (!quarvel::isa_level_runs(level)) {
        state.SkipWithError("instruction-set level not run by this processor");
        return;
    }
    const std::vector<CodedBlock> blocks = make_blocks(scales);
    const quarvel::ScopedIsaCap cap(level);
    std::vector<std::uint32_t> out(kBlockSamples);
    std::size_t coded = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const CodedBlock& block = blocks[i];
        const quarvel::HtBlockLengths lengths{block.segment.size(), 0, 1};
        auto result = quarvel::ht_decode_block(block.segment, out, kBlockSide, kBlockSide, kBlockSide,
                                               block.missing_msbs, lengths, false);
        if (!result) state.SkipWithError("decode failed");
        coded += block.segment.size();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        i = i + 1 == blocks.size() ? 0 : i + 1;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlockSamples * 4));
    state.counters["coded_bits_per_sample"] =
        static_cast<double>(coded) * 8 / static_cast<double>(state.iterations() * kBlockSamples);
}

// A mix from high-frequency detail subbands (mostly small) to low-pass ones.
void BM_HtDecodeMixedSubbands(benchmark::State& state) {
    run(state, {0.3, 1, 3, 8, 20, 60, 200, 1500});
}
void BM_HtDecodeSparse(benchmark::State& state) { run(state, {0.3}); }
void BM_HtDecodeMedium(benchmark::State& state) { run(state, {20}); }
void BM_HtDecodeDense(benchmark::State& state) { run(state, {1500}); }

BENCHMARK(BM_HtDecodeMixedSubbands)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_HtDecodeSparse)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_HtDecodeMedium)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_HtDecodeDense)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();

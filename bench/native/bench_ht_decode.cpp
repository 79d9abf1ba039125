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

#include "htj2k/block/decode.hpp"
#include "htj2k/block/encode.hpp"

namespace {

constexpr std::size_t block_side = 64;
constexpr std::size_t block_samples = block_side * block_side;

struct CodedBlock {
    quarvel::Bytes segment;
    std::uint32_t missing_msbs;
};

// Lays out the coefficients as the codestream writer does: magnitude just
// below bit 31 - K_max, missing_msbs = K_max - 1.
CodedBlock make_block(double scale, std::mt19937& rng) {
    std::exponential_distribution<double> laplace(1.0 / scale);
    std::vector<std::int64_t> coefficients(block_samples);
    std::uint64_t largest = 0;
    for (auto& c : coefficients) {
        const auto magnitude = std::min<std::int64_t>(std::llround(laplace(rng)), (1 << 28) - 1);
        c = (rng() & 1) ? -magnitude : magnitude;
        largest = std::max<std::uint64_t>(largest, static_cast<std::uint64_t>(magnitude));
    }
    const unsigned k_max = static_cast<unsigned>(std::bit_width(largest)) + 1;
    std::vector<std::uint32_t> words(block_samples);
    for (std::size_t i = 0; i < block_samples; ++i) {
        const auto magnitude = static_cast<std::uint32_t>(std::llabs(coefficients[i]));
        words[i] = (magnitude << (31 - k_max)) | (coefficients[i] < 0 ? 0x80000000u : 0);
    }
    auto segment = quarvel::ht_encode_block(words, block_side, block_side, block_side, k_max - 1);
    return {segment.value(), k_max - 1};
}

std::vector<CodedBlock> make_blocks(const std::vector<double>& scales) {
    std::mt19937 rng(1234);
    std::vector<CodedBlock> blocks;
    for (int round = 0; round < 4; ++round) {
        for (double scale : scales) blocks.push_back(make_block(scale, rng));
    }
    return blocks;
}

void run(benchmark::State& state, const std::vector<double>& scales) {
    const std::vector<CodedBlock> blocks = make_blocks(scales);
    std::vector<std::uint32_t> out(block_samples);
    std::size_t coded = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const CodedBlock& block = blocks[i];
        const quarvel::HtBlockLengths lengths{block.segment.size(), 0, 1};
        auto result = quarvel::ht_decode_block(block.segment, out, block_side, block_side, block_side,
                                               block.missing_msbs, lengths, false);
        if (!result) state.SkipWithError("decode failed");
        coded += block.segment.size();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        i = i + 1 == blocks.size() ? 0 : i + 1;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_samples * 4));
    state.counters["coded_bits_per_sample"] =
        static_cast<double>(coded) * 8 / static_cast<double>(state.iterations() * block_samples);
}

// A mix from high-frequency detail subbands (mostly small) to low-pass ones.
void BM_HtDecodeMixedSubbands(benchmark::State& state) {
    run(state, {0.3, 1, 3, 8, 20, 60, 200, 1500});
}
void BM_HtDecodeSparse(benchmark::State& state) { run(state, {0.3}); }
void BM_HtDecodeMedium(benchmark::State& state) { run(state, {20}); }
void BM_HtDecodeDense(benchmark::State& state) { run(state, {1500}); }

BENCHMARK(BM_HtDecodeMixedSubbands);
BENCHMARK(BM_HtDecodeSparse);
BENCHMARK(BM_HtDecodeMedium);
BENCHMARK(BM_HtDecodeDense);

}  // namespace

BENCHMARK_MAIN();

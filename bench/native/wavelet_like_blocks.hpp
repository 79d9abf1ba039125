// 64 x 64 code-blocks of wavelet-like coefficients for the block coder
// benchmarks: Laplacian magnitudes at the energies of different subbands,
// laid out as the codestream writer lays them out (magnitude just below bit
// 31 - K_max, missing_msbs = K_max - 1).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace wavelet_like {

constexpr std::size_t kBlockSide = 64;
constexpr std::size_t kBlockSamples = kBlockSide * kBlockSide;

struct Block {
    std::vector<std::uint32_t> words;
    std::uint32_t missing_msbs;
};

inline Block make_block(double scale, std::mt19937& rng) {
    std::exponential_distribution<double> laplace(1.0 / scale);
    std::vector<std::int64_t> coefficients(kBlockSamples);
    std::uint64_t largest = 0;
    for (auto& c : coefficients) {
        const auto magnitude = std::min<std::int64_t>(std::llround(laplace(rng)), (1 << 28) - 1);
        c = (rng() & 1) ? -magnitude : magnitude;
        largest = std::max<std::uint64_t>(largest, static_cast<std::uint64_t>(magnitude));
    }
    const unsigned k_max = static_cast<unsigned>(std::bit_width(largest)) + 1;
    Block block{std::vector<std::uint32_t>(kBlockSamples), k_max - 1};
    for (std::size_t i = 0; i < kBlockSamples; ++i) {
        const auto magnitude = static_cast<std::uint32_t>(std::llabs(coefficients[i]));
        block.words[i] = (magnitude << (31 - k_max)) | (coefficients[i] < 0 ? 0x80000000u : 0);
    }
    return block;
}

// Four rounds over the given subband scales, from a fixed seed.
inline std::vector<Block> make_blocks(const std::vector<double>& scales) {
    std::mt19937 rng(1234);
    std::vector<Block> blocks;
    for (int round = 0; round < 4; ++round) {
        for (double scale : scales) blocks.push_back(make_block(scale, rng));
    }
    return blocks;
}

}  // namespace wavelet_like

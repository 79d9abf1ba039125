// Compares the cleanup segments of ht_encode_block with those of an
// independent HTJ2K encoder (the ojph_compress tool) for whole images coded as
// one code-block with no wavelet levels. Without the tool the test fails:
// scripts/setup.sh installs it (openjph-tools).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "htj2k/block/encode.hpp"
#include "isa_levels.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

bool tool_available() { return std::system("command -v ojph_compress > /dev/null 2>&1") == 0; }

void write_pgm(const fs::path& path, std::size_t width, std::size_t height, unsigned bit_depth,
               const std::vector<std::uint32_t>& pixels) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << width << " " << height << "\n" << ((1u << bit_depth) - 1) << "\n";
    for (std::uint32_t v : pixels) {
        if (bit_depth > 8) out.put(static_cast<char>(v >> 8));
        out.put(static_cast<char>(v));
    }
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct ForeignBlock {
    std::uint32_t missing_msbs = 0;
    std::vector<std::uint8_t> segment;
};

// The single code-block of a one-packet codestream: walks the main header to
// SOT, then reads the packet header (inclusion, zero bit-planes, one pass,
// length) with its 0xFF bit stuffing.
ForeignBlock extract_block(const std::vector<std::uint8_t>& cs) {
    auto be16 = [&](std::size_t at) { return std::size_t{cs.at(at)} << 8 | cs.at(at + 1); };
    std::size_t pos = 2;
    while (be16(pos) != 0xFF90) pos += 2 + be16(pos + 2);
    pos += 2 + be16(pos + 2);
    EXPECT_EQ(be16(pos), 0xFF93u);
    pos += 2;
    std::size_t byte_pos = pos;
    int bits_left = 0;
    unsigned current = 0;
    auto bit = [&]() -> unsigned {
        if (bits_left == 0) {
            bits_left = cs.at(byte_pos - 1) == 0xFF ? 7 : 8;
            current = cs.at(byte_pos++);
        }
        return (current >> --bits_left) & 1;
    };
    ForeignBlock block;
    EXPECT_EQ(bit(), 1u);  // packet not empty
    EXPECT_EQ(bit(), 1u);  // block included
    while (bit() == 0) ++block.missing_msbs;
    EXPECT_EQ(bit(), 0u);  // one coding pass
    unsigned length_bits = 3;
    while (bit() == 1) ++length_bits;
    std::size_t length = 0;
    for (unsigned i = 0; i < length_bits; ++i) length = (length << 1) | bit();
    if (cs.at(byte_pos - 1) == 0xFF) ++byte_pos;  // stuffed byte after a final 0xFF
    block.segment.assign(cs.begin() + byte_pos, cs.begin() + byte_pos + length);
    EXPECT_EQ(be16(byte_pos + length), 0xFFD9u) << "more than one code-block";
    return block;
}

// Nominal code-block sizes are powers of two from 4.
std::size_t nominal(std::size_t extent) { return std::max<std::size_t>(4, std::bit_ceil(extent)); }

TEST(HtEncodeBlock, MatchesIndependentEncoder) {
    ASSERT_TRUE(tool_available()) << "ojph_compress is not installed";
    struct Case {
        std::size_t width, height;
        unsigned bit_depth;
        double spread;    // Laplacian scale of pixel - mid-grey
        double density;   // share of pixels away from mid-grey
    };
    const Case cases[] = {
        {64, 64, 8, 1e9, 1.0},   {64, 64, 8, 4, 1.0},    {64, 64, 16, 2000, 0.7},
        {33, 17, 8, 40, 0.3},    {5, 3, 8, 1e9, 1.0},    {1, 64, 16, 9000, 1.0},
        {64, 1, 8, 20, 1.0},     {1, 1, 8, 1e9, 1.0},    {1024, 4, 16, 300, 0.05},
        {4, 1024, 8, 3, 0.5},    {63, 63, 16, 30000, 0.9},
        // Sparse: line pairs without a significant sample under others alike.
        {64, 64, 8, 40, 0.003},  {64, 64, 16, 2000, 0.001}, {128, 32, 8, 20, 0.002},
        // One quad per line pair, coded a pair at a time: one and two columns, odd heights.
        {2, 64, 8, 30, 0.6},     {2, 33, 16, 20000, 1.0},   {1, 63, 8, 5, 0.4},
        // One column over many vector groups of pairs and MEL words; one row likewise.
        {1, 1024, 16, 3000, 0.5},  {1024, 1, 16, 3000, 0.5},  {63, 1, 8, 5, 0.4},
    };
    const fs::path dir = fs::path(testing::TempDir()) / ("ht_enc_oracle_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                                 std::to_string(c.bit_depth) + " bit";
        const std::int64_t mid = std::int64_t{1} << (c.bit_depth - 1);
        std::exponential_distribution<double> laplace(1.0 / c.spread);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<std::uint32_t> pixels(c.width * c.height);
        for (auto& px : pixels) {
            std::int64_t v = mid;
            if (unit(rng) < c.density) {
                const auto magnitude = static_cast<std::int64_t>(std::min(laplace(rng), 1e9));
                v += unit(rng) < 0.5 ? -magnitude : magnitude;
            }
            px = static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 2 * mid - 1));
        }
        pixels[0] = 0;  // never an all-zero block
        const fs::path image = dir / "in.pgm", codestream = dir / "out.j2c";
        write_pgm(image, c.width, c.height, c.bit_depth, pixels);
        const std::string command = "ojph_compress -i " + image.string() + " -o " +
                                    codestream.string() + " -num_decomps 0 -reversible true" +
                                    " -block_size \"{" + std::to_string(nominal(c.width)) + "," +
                                    std::to_string(nominal(c.height)) + "}\" > /dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << name;
        const ForeignBlock foreign = extract_block(read_file(codestream));

        // Coefficients are the level-shifted pixels, magnitude just above the
        // missing bit-planes.
        const unsigned p = 30 - foreign.missing_msbs;
        std::vector<std::uint32_t> words(pixels.size());
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            const std::int64_t coefficient = std::int64_t{pixels[i]} - mid;
            const auto magnitude = static_cast<std::uint32_t>(std::llabs(coefficient));
            words[i] = (magnitude << p) | (coefficient < 0 ? 0x80000000u : 0);
        }
        for (const IsaLevel level : runnable_isa_levels()) {
            const ScopedIsaCap cap(level);
            auto ours = ht_encode_block(words, c.width, c.height, c.width, foreign.missing_msbs);
            ASSERT_TRUE(ours.has_value()) << name << ": " << ours.error().display();
            EXPECT_EQ(*ours, foreign.segment) << name << " " << isa_level_name(level);
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quarvel

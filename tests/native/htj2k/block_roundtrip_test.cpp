// Blocks coded by ht_encode_block decode back to their coded magnitudes and
// signs, over shapes, magnitude distributions and bit-plane positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "htj2k/block/decode.hpp"
#include "htj2k/block/encode.hpp"
#include "isa_levels.hpp"

namespace quarvel {
namespace {

using Words = std::vector<std::uint32_t>;

enum class Magnitudes { Sparse, Laplacian, Full };

// Words whose coded magnitudes (above bit p) follow the chosen distribution;
// the bits below p are noise the encoder must drop.
Words make_block(std::size_t count, std::uint32_t missing_msbs, Magnitudes kind, std::mt19937& rng) {
    const unsigned p = 30 - missing_msbs;
    const std::uint32_t largest = (std::uint32_t{1} << (missing_msbs + 1)) - 1;
    std::exponential_distribution<double> laplace(1.0 / 6.0);
    Words words(count);
    for (auto& word : words) {
        std::uint32_t mu = 0;
        switch (kind) {
            case Magnitudes::Sparse:
                mu = rng() % 23 == 0 ? rng() & largest : 0;
                break;
            case Magnitudes::Laplacian:
                mu = static_cast<std::uint32_t>(std::min<double>(laplace(rng), largest));
                break;
            case Magnitudes::Full:
                mu = largest - (rng() & 3 & largest);
                break;
        }
        word = (rng() & 0x80000000u) | (mu << p) | (rng() & ((1u << p) - 1));
    }
    return words;
}

// What the decoder gives for a coded word: the magnitude with the bin-centre
// bit below it, or 0 for an insignificant sample.
std::uint32_t decoded_form(std::uint32_t word, std::uint32_t missing_msbs) {
    const unsigned p = 30 - missing_msbs;
    const std::uint32_t mu = (word & 0x7FFFFFFFu) >> p;
    if (mu == 0) return 0;
    return (word & 0x80000000u) | (mu << p) | (1u << (p - 1));
}

TEST(HtBlockRoundTrip, DecodesWhatWasEncoded) {
    struct Shape {
        std::size_t width, height;
    };
    const Shape shapes[] = {{1, 1},  {2, 2},  {3, 5},    {7, 1},    {1, 9},  {5, 4},
                            {64, 64}, {63, 65}, {33, 17}, {1024, 4}, {4, 1024}, {17, 64}, {1, 1023}, {1023, 1}};
    std::mt19937 rng(2024);
    unsigned case_number = 0;
    for (const Shape& shape : shapes) {
        for (Magnitudes kind : {Magnitudes::Sparse, Magnitudes::Laplacian, Magnitudes::Full}) {
            // Step through the bit-plane positions, covering 0 and 29.
            const std::uint32_t missing_msbs = (case_number * 7) % 31 == 30 ? 29 : (case_number * 7) % 31;
            ++case_number;
            const std::string name = std::to_string(shape.width) + "x" + std::to_string(shape.height) +
                                     " kind " + std::to_string(static_cast<int>(kind)) + " missing_msbs " +
                                     std::to_string(missing_msbs);
            const std::size_t stride = shape.width + (case_number % 3);
            const Words block = make_block(stride * shape.height, missing_msbs, kind, rng);
            for (const IsaLevel level : runnable_isa_levels()) {
                const ScopedIsaCap cap(level);
                SCOPED_TRACE(isa_level_name(level));
                auto segment = ht_encode_block(block, shape.width, shape.height, stride, missing_msbs);
                ASSERT_TRUE(segment.has_value()) << name << ": " << segment.error().display();

                Words decoded(shape.width * shape.height, 0xDEADBEEFu);
                auto result = ht_decode_block(*segment, decoded,
                                              shape.width, shape.height, shape.width, missing_msbs,
                                              HtBlockLengths{segment->size(), 0, 1}, false);
                ASSERT_TRUE(result.has_value()) << name << ": " << result.error().display();
                std::size_t mismatches = 0;
                for (std::size_t y = 0; y < shape.height; ++y) {
                    for (std::size_t x = 0; x < shape.width; ++x) {
                        const std::uint32_t expected = decoded_form(block[y * stride + x], missing_msbs);
                        if (decoded[y * shape.width + x] != expected && mismatches++ < 3) {
                            ADD_FAILURE() << name << " at (" << x << ", " << y << "): " << decoded[y * shape.width + x]
                                          << " != " << expected;
                        }
                    }
                }
                EXPECT_EQ(mismatches, 0u) << name;
            }
        }
    }
}

// The largest magnitudes at the highest bit-plane give the longest streams
// the encoder can write; they must fit its buffers and decode exactly.
TEST(HtBlockRoundTrip, LargestMagnitudes) {
    const std::pair<std::size_t, std::size_t> shapes[] = {{64, 64}, {63, 65}, {1024, 4}, {4, 1024}, {1, 1024}};
    std::mt19937 rng(99);
    for (auto [width, height] : shapes) {
        Words block(width * height);
        for (auto& word : block) word = 0x7FFFFFFFu - (rng() & 0x3Fu) + (rng() & 0x80000000u);
        for (const IsaLevel level : runnable_isa_levels()) {
            const ScopedIsaCap cap(level);
            SCOPED_TRACE(isa_level_name(level));
            auto segment = ht_encode_block(block, width, height, width, 29);
            ASSERT_TRUE(segment.has_value()) << width << "x" << height << ": " << segment.error().display();
            Words decoded(block.size(), 0xDEADBEEFu);
            auto result = ht_decode_block(*segment, decoded, width,
                                          height, width, 29, HtBlockLengths{segment->size(), 0, 1}, false);
            ASSERT_TRUE(result.has_value()) << result.error().display();
            for (std::size_t i = 0; i < block.size(); ++i) {
                ASSERT_EQ(decoded[i], decoded_form(block[i], 29)) << width << "x" << height << " at " << i;
            }
        }
    }
}

// The initial line pair's U-VLC forms: both exponent offsets above 2 (MEL 1),
// the first above 2 with the second 1 or 2 (one bit), and the plain codes.
TEST(HtBlockRoundTrip, InitialPairUvlcForms) {
    struct Case {
        std::uint32_t mu_first, mu_second;
    };
    // u = exponent - 1 in the initial pair: mu 1 -> u 0, 2 -> 1, 3..4 -> 2, 5..8 -> 3, 9..16 -> 4.
    const Case cases[] = {{5, 1}, {5, 2}, {5, 3}, {5, 5}, {9, 9}, {2, 5}, {1, 9}, {0, 9}, {9, 0},
                          {1000, 3}, {3, 1000}, {1000, 1000}};
    for (const Case& c : cases) {
        // Two quads of one sample each on a 3 x 1 block: columns 0 and 2.
        const Words block = {c.mu_first << 10, 0, (c.mu_second << 10) | 0x80000000u};
        auto segment = ht_encode_block(block, 3, 1, 3, 20);
        ASSERT_TRUE(segment.has_value());
        Words decoded(3, 0xDEADBEEFu);
        auto result = ht_decode_block(*segment, std::span<std::uint32_t>(decoded.data(), 3), 3, 1, 3, 20,
                                      HtBlockLengths{segment->size(), 0, 1}, false);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(decoded[i], decoded_form(block[i], 20)) << c.mu_first << ", " << c.mu_second << " at " << i;
        }
    }
}

}  // namespace
}  // namespace quarvel

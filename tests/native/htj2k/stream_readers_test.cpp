#include "htj2k/block/stream_readers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "htj2k/block/decode_tables.hpp"

namespace quarvel {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// Two consecutive 32-bit peeks of a reader.
template <class Reader>
std::pair<std::uint32_t, std::uint32_t> two_words(Reader reader) {
    const std::uint32_t first = reader.peek();
    reader.advance(32);
    return {first, reader.peek()};
}

TEST(ForwardBitReader, SigPropUnstuffsAfterFFAndPadsWithZeros) {
    struct Case {
        const char* name;
        Bytes8 bytes;
        std::uint32_t first, second;
    };
    const Case cases[] = {
        // 0x7F after 0xFF gives 7 bits.
        {"stuffed", {0x12, 0xFF, 0x7F, 0x01}, 0x00FFFF12u, 0u},
        {"whole words", {1, 2, 3, 4, 5, 6, 7, 8}, 0x04030201u, 0x08070605u},
        {"ff across a word", {1, 2, 3, 0xFF, 0x7F, 6, 7, 8, 9}, 0xFF030201u, 0x8403837Fu},
    };
    for (const Case& c : cases) {
        const auto words = two_words(make_sigprop_reader(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(words.first, c.first) << c.name;
        EXPECT_EQ(words.second, c.second) << c.name;
    }
}

TEST(UnstuffedMagSgn, ReadsAnyPositionAsTheStreamDoes) {
    // 0x7F after 0xFF gives 7 bits, and past its end the stream reads as 1s.
    const Bytes8 stuffed{0x12, 0xFF, 0x7F, 0x01};
    UnstuffedMagSgn short_stream(stuffed.data(), stuffed.size());
    short_stream.reach(64);
    EXPECT_EQ(static_cast<std::uint32_t>(short_stream.window(0)), 0x80FFFF12u);
    EXPECT_EQ(static_cast<std::uint32_t>(short_stream.window(32)), 0xFFFFFFFFu);

    // Every position of streams dense in 0xFF bytes (stuffing within and
    // across whole words, ending after a 0xFF or not) against the sequential
    // reader, which pads with 0xFF bytes.
    std::mt19937 random(7);
    for (const std::size_t length : {std::size_t{1}, std::size_t{9}, std::size_t{40}, std::size_t{301}}) {
        for (int trial = 0; trial < 4; ++trial) {
            Bytes8 bytes(length);
            for (auto& byte : bytes) byte = random() % 3 == 0 ? 0xFF : static_cast<std::uint8_t>(random());
            if (trial == 1) bytes.back() = 0xFF;
            UnstuffedMagSgn unstuffed(bytes.data(), bytes.size());
            ForwardBitReader sequential(bytes.data(), bytes.size(), 0xFF);
            const std::size_t positions = 8 * length + 100;
            std::vector<std::uint64_t> reference(positions + 57);
            for (auto& bit : reference) bit = sequential.take(1);
            unstuffed.reach(positions);
            for (std::size_t at = 0; at < positions; ++at) {
                std::uint64_t expected = 0;
                for (unsigned i = 0; i < 57; ++i) expected |= reference[at + i] << i;
                ASSERT_EQ(unstuffed.window(at) & ((std::uint64_t{1} << 57) - 1), expected)
                    << "length " << length << " at " << at;
            }
        }
    }
}

TEST(BackwardBitReader, MagRefUnstuffsAfterBytesAbove8F) {
    struct Case {
        const char* name;
        Bytes8 bytes;  // read from the last byte backwards
        std::uint32_t first, second;
    };
    const Case cases[] = {
        {"0x7F after 0x90 gives 7 bits", {0x01, 0x7F, 0x90}, 0x00FF90u, 0},
        {"0x7F after 0x8F gives 8 bits", {0x01, 0x7F, 0x8F}, 0x017F8Fu, 0},
        {"first byte counts as after a big byte", {0x01, 0x7F}, 0xFFu, 0},
        {"whole words", {0x11, 0x22, 0x33, 0x44, 0x55}, 0x22334455u, 0x11u},
        {"stuffed byte inside a word", {0x05, 0x00, 0x7F, 0x90, 0x10}, 0x807F9010u, 0x02u},
    };
    for (const Case& c : cases) {
        const auto words = two_words(make_magref_reader(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(words.first, c.first) << c.name;
        EXPECT_EQ(words.second, c.second) << c.name;
    }
}

TEST(VlcReader, StartsWithTheHighNibbleOfTheScupByte) {
    struct Case {
        const char* name;
        Bytes8 cleanup;  // Lcup = Scup = 3
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"four nibble bits", {0xAB, 0x63, 0x00}, 0xAB6u},
        {"nibble ending in 111 keeps 3 bits", {0xAB, 0x73, 0x00}, 0x55Fu},
        {"nibble above 8 makes the next 0x7F stuffed", {0x7F, 0xF3, 0x00}, 0x3FFu},
        {"nibble 8 leaves the next 0x7F whole", {0x7F, 0x83, 0x00}, 0x7F8u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(make_vlc_reader(c.cleanup.data(), 3, 3).peek(), c.expected) << c.name;
    }
}

TEST(MelDecoder, DecodesRunsWithStateAndUnstuffing) {
    struct Case {
        const char* name;
        Bytes8 cleanup;  // the MEL window is bytes 0 .. Lcup - 2 (Scup = Lcup)
        std::vector<unsigned> symbols;
    };
    const Case cases[] = {
        // 1 0 1 1 0 0 0 0 | 0 0 0 0 (low nibble read as 1111) 1 1 1 1 | 0xFF padding
        {"runs and forced nibble",
         {0xB0, 0x00, 0x00},
         {0, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // 0xFF: eight full runs (17 zeros, k = 8); the next byte gives 7 bits.
        {"7 bits after 0xFF",
         {0xFF, 0x00, 0x00, 0x00},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        MelDecoder mel(c.cleanup.data(), c.cleanup.size(), c.cleanup.size());
        std::vector<unsigned> symbols;
        for (std::size_t i = 0; i < c.symbols.size(); ++i) symbols.push_back(mel.take());
        EXPECT_EQ(symbols, c.symbols) << c.name;
    }
}

TEST(MelDecoder, LongStreamsRefillAcrossRunBatches) {
    // Alternating full and terminated runs: 0x55 = 0 1 0 1 ... keeps k at 0/1,
    // so every pair of bits gives the symbols 1, 0 over many batches of runs.
    Bytes8 cleanup(40, 0x55);
    cleanup.push_back(0x00);
    MelDecoder mel(cleanup.data(), cleanup.size(), cleanup.size());
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(mel.take(), 1u) << i;
        ASSERT_EQ(mel.take(), 0u) << i;
    }
}

}  // namespace
}  // namespace quarvel

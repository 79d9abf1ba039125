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

    // Every position of streams dense or sparse in 0xFF bytes (stuffing
    // within and across whole words, last bytes that are a word's part,
    // ending after a 0xFF or not) against the sequential reader, which pads
    // with 0xFF bytes.
    std::mt19937 random(7);
    for (const std::size_t length : {1, 7, 9, 13, 40, 301}) {
        for (int trial = 0; trial < 6; ++trial) {
            Bytes8 bytes(length);
            const unsigned sparsity = trial < 3 ? 3 : 60;
            for (auto& byte : bytes) byte = random() % sparsity == 0 ? 0xFF : static_cast<std::uint8_t>(random() % 255);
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
        EXPECT_EQ(VlcStream(c.cleanup.data(), 3, 3, 32).reader().window() & 0xFFFFFFFFu, c.expected) << c.name;
    }
}

// The VLC stream bit by bit as the format defines it: the high nibble of
// byte lcup - 2 (3 bits when they are 111), then bytes lcup - 3 down to
// lcup - scup, a byte whose low 7 bits are 1 giving only those 7 after a
// byte above 0x8F; then zeros.
std::vector<std::uint8_t> vlc_bits(const Bytes8& cleanup, std::size_t scup, std::size_t count) {
    std::vector<std::uint8_t> bits;
    const auto put = [&](unsigned value, unsigned n) {
        for (unsigned i = 0; i < n; ++i) bits.push_back((value >> i) & 1);
    };
    const std::size_t lcup = cleanup.size();
    const unsigned nibble = cleanup[lcup - 2] >> 4;
    put(nibble, (nibble & 7) == 7 ? 3 : 4);
    bool after_big = cleanup[lcup - 2] > 0x8F;
    for (std::size_t k = 0; k + 2 < scup; ++k) {
        const std::uint8_t byte = cleanup[lcup - 3 - k];
        put(byte, after_big && (byte & 0x7F) == 0x7F ? 7 : 8);
        after_big = byte > 0x8F;
    }
    bits.resize(count, 0);
    return bits;
}

TEST(VlcReader, ReadsTheUnstuffedStreamInStepsOfAnyLength) {
    // Streams with bytes that may be stuffed (low 7 bits all 1) now densely,
    // now between runs of bytes that cannot be (read 8 at a time), read in
    // random steps up to the reader's bound, well past the stream's end, by
    // either way of advancing.
    // Bytes before the window (MagSgn's) let its last bytes be read as
    // part of a word, or not.
    std::mt19937 random(11);
    for (const std::size_t scup : {2, 3, 5, 12, 17, 600}) {
        for (unsigned sparsity : {2u, 12u, 40u}) {
            Bytes8 cleanup(scup + random() % 9);
            for (auto& byte : cleanup) {
                const unsigned pick = random() % sparsity;
                byte = pick == 0 ? 0x7F : pick == 1 ? 0xFF : static_cast<std::uint8_t>(random());
                if (pick > 1 && (byte & 0x7F) == 0x7F) byte ^= 1;
            }
            const std::size_t most_bits = 8 * scup + 3000;
            const std::vector<std::uint8_t> expected = vlc_bits(cleanup, scup, most_bits + 32);
            const VlcStream stream(cleanup.data(), cleanup.size(), scup, most_bits);
            VlcStream::Reader reader = stream.reader();
            for (std::size_t at = 0; at <= most_bits;) {
                std::uint32_t want = 0;
                for (unsigned i = 0; i < 32; ++i) want |= std::uint32_t{expected[at + i]} << i;
                ASSERT_EQ(reader.window() & 0xFFFFFFFFu, want)
                    << "scup " << scup << " 1 in " << sparsity << " at bit " << at;
                const unsigned step = 1 + random() % 30;
                if (random() % 2) {
                    // Part of the step known ahead, the rest from a table
                    // entry with fields above its 6 length bits.
                    const unsigned known = random() % (step + 1);
                    const unsigned entry = (step - known) | (static_cast<unsigned>(random()) << 6);
                    reader.advance_after(reader.window() >> step, known, entry);
                } else {
                    reader.advance(reader.window() >> step, step);
                }
                at += step;
            }
        }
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
        MelRuns runs(c.cleanup.data(), c.cleanup.size(), c.cleanup.size());
        MelDecoder mel(runs);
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
    MelRuns runs(cleanup.data(), cleanup.size(), cleanup.size());
    MelDecoder mel(runs);
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(mel.take(), 1u) << i;
        ASSERT_EQ(mel.take(), 0u) << i;
    }
}

// MEL symbols read one bit at a time: the window's bytes (its last one's
// low nibble read as 1111, 7 bits after 0xFF), then 0xFF padding.
std::vector<unsigned> mel_symbols(const Bytes8& cleanup, std::size_t count) {
    std::vector<unsigned> bits;
    bool after_ff = false;
    for (std::size_t i = 0; i + 1 < cleanup.size() || bits.size() < 64 * count; ++i) {
        std::uint8_t byte = 0xFF;
        if (i + 1 < cleanup.size()) byte = i + 2 == cleanup.size() ? cleanup[i] | 0x0F : cleanup[i];
        for (int b = after_ff ? 6 : 7; b >= 0; --b) bits.push_back((byte >> b) & 1);
        after_ff = byte == 0xFF;
    }
    std::vector<unsigned> symbols;
    std::size_t at = 0;
    unsigned k = 0;
    while (symbols.size() < count) {
        const unsigned exponent = kMelExponent[k];
        if (bits[at++]) {
            symbols.insert(symbols.end(), std::size_t{1} << exponent, 0);
            k = k < 12 ? k + 1 : 12;
        } else {
            unsigned zeros = 0;
            for (unsigned i = 0; i < exponent; ++i) zeros = 2 * zeros + bits[at++];
            symbols.insert(symbols.end(), zeros, 0);
            symbols.push_back(1);
            k = k == 0 ? 0 : k - 1;
        }
    }
    symbols.resize(count);
    return symbols;
}

TEST(MelDecoder, MatchesBitwiseReadingOfStuffedWindows) {
    // Windows of every short length and some long ones, with bytes drawn
    // so that 0xFF falls inside, at the end of and next to four-byte words.
    std::mt19937 random(7);
    const std::uint8_t pool[] = {0xFF, 0xFF, 0x7F, 0x00, 0x80, 0x55, 0xF0, 0x0F, 0xFE, 0x01};
    for (std::size_t length = 2; length <= 48; length += length < 16 ? 1 : 8) {
        for (int trial = 0; trial < 20; ++trial) {
            Bytes8 cleanup(length);
            for (std::uint8_t& byte : cleanup) byte = trial % 2 ? pool[random() % 10] : random() & 0xFF;
            const std::size_t count = 300;
            const std::vector<unsigned> expected = mel_symbols(cleanup, count);
            MelRuns runs(cleanup.data(), cleanup.size(), cleanup.size());
            MelDecoder mel(runs);
            std::vector<unsigned> symbols;
            // Unwanted symbols in between consume nothing, whether a run is
            // queued or the queue waits to be topped up.
            while (symbols.size() < count) {
                if (random() % 3 == 0) ASSERT_EQ(mel.take_if(false), 0u);
                symbols.push_back(mel.take());
            }
            ASSERT_EQ(symbols, expected) << "length " << length << " trial " << trial;
        }
    }
}

}  // namespace
}  // namespace quarvel

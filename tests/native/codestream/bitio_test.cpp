#include "codestream/bitio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codestream/bit_strings.hpp"

namespace quarvel {
namespace {

using testing::bits;

TEST(PacketBitWriter, StuffsAfterFfAndPads) {
    const struct {
        const char* input;
        Bytes expected;
    } cases[] = {
        {"", {}},
        {"101", {0xA0}},
        {"10100101", {0xA5}},                               // complete byte: no padding
        {"11111111", {0xFF, 0x00}},                         // never ends in 0xFF
        {"11111111 1", {0xFF, 0x40}},                       // top bit after 0xFF is a stuffed 0
        {"11111111 1111111", {0xFF, 0x7F}},                 // seven bits fill the byte after 0xFF
        {"11111111 1111111 1", {0xFF, 0x7F, 0x80}},         // 0x7F is not 0xFF: eight bits again
        {"10100101 11111111", {0xA5, 0xFF, 0x00}},
        {"11111111 0000000 11111111", {0xFF, 0x00, 0xFF, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bits(c.input), c.expected) << c.input;
    }
}

TEST(PacketBitWriter, WriteBitsIsMostSignificantFirst) {
    PacketBitWriter writer;
    writer.write_bits(0b101, 3);
    writer.write_bits(0x1F, 5);
    writer.write_bits(0xFFFFFFFFFULL, 36);  // wider than 32 bits
    writer.write_bits(0x123, 0);            // nothing
    EXPECT_EQ(writer.finish(), bits("101 11111 " + std::string(36, '1')));
    EXPECT_EQ(writer.finish(), Bytes{});  // finish leaves the writer empty

    // Runs of mostly 1s put pieces across stuffed bytes at every offset.
    std::mt19937_64 random(7);
    std::string expected;
    for (int piece = 0; piece < 2000; ++piece) {
        const unsigned count = static_cast<unsigned>(random() % 65);
        const std::uint64_t value = random() | (piece % 3 == 0 ? 0 : random());
        writer.write_bits(value, count);
        for (unsigned i = count; i > 0; --i) expected += ((value >> (i - 1)) & 1) != 0 ? '1' : '0';
    }
    EXPECT_EQ(writer.finish(), bits(expected));
}

TEST(PacketBitReader, UnstuffsCountsHeaderEndAndReportsTruncation) {
    const struct {
        Bytes data;
        std::uint64_t base;
        std::vector<std::pair<unsigned, std::uint32_t>> reads;  // (count, value)
        std::size_t header_end;
        std::optional<std::uint64_t> truncated_at;  // offset where reading on fails
    } cases[] = {
        {{}, 100, {}, 0, 100},
        {{0x12, 0x34}, 10, {{4, 0x1}}, 1, {}},
        {{0x12, 0x34}, 10, {{4, 0x1}, {12, 0x234}}, 2, 12},
        // Eight 1s, then seven 1s: the top bit of 0x7F is skipped.
        {{0xFF, 0x7F}, 0, {{8, 0xFF}, {7, 0x7F}}, 2, 2},
        // The stuffed bit is not checked.
        {{0xFF, 0x80}, 0, {{8, 0xFF}, {7, 0x00}}, 2, 2},
        // The stuffed byte after a final 0xFF belongs to the header ...
        {{0xFF, 0x00, 0xAA}, 0, {{8, 0xFF}}, 2, {}},
        // ... unless the data ends at the 0xFF.
        {{0xFF}, 7, {{8, 0xFF}}, 1, 8},
        // 31 bits across stuffed bytes.
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0, {{8, 0xFF}, {31, 0x7FFFFFFF}}, 6, 6},
        // A partly read 0xFF still takes the byte after it into the header.
        {{0xFF, 0xFF, 0x12}, 0, {{9, 0x1FF}}, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case with " << c.data.size() << " bytes, " << c.reads.size()
                                          << " reads, base " << c.base);
        PacketBitReader reader(c.data, c.base);
        for (const auto& [count, value] : c.reads) {
            auto got = reader.read_bits(count);
            ASSERT_TRUE(got.has_value()) << got.error().display();
            EXPECT_EQ(*got, value);
        }
        EXPECT_EQ(reader.header_end(), c.header_end);
        if (c.truncated_at) {
            // Drain the rest, then the next bit must fail at the missing byte.
            Result<std::uint32_t> bit = 0u;
            for (int guard = 0; guard < 64 && bit.has_value(); ++guard) {
                bit = reader.read_bit();
            }
            ASSERT_FALSE(bit.has_value());
            EXPECT_EQ(bit.error(), CodecError::malformed(*c.truncated_at, "packet header truncated"));
        }
    }
}

TEST(PacketBitIo, RandomBitStringsRoundTrip) {
    std::mt19937_64 rng(20261215);
    for (int round = 0; round < 300; ++round) {
        // Mostly 1 bits, so 0xFF bytes and stuffing are frequent.
        std::bernoulli_distribution one(round % 2 == 0 ? 0.95 : 0.5);
        std::vector<std::uint32_t> sequence(std::uniform_int_distribution<int>(0, 120)(rng));
        PacketBitWriter writer;
        for (auto& bit : sequence) {
            bit = one(rng) ? 1 : 0;
            writer.write_bit(bit);
        }
        const Bytes bytes = writer.finish();
        for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
            if (bytes[i] == 0xFF) {
                EXPECT_LT(bytes[i + 1], 0x80) << "round " << round << " byte " << i;
            }
        }
        if (!bytes.empty()) {
            EXPECT_NE(bytes.back(), 0xFF) << "round " << round;
        }
        PacketBitReader reader(bytes, 0);
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            auto bit = reader.read_bit();
            ASSERT_TRUE(bit.has_value()) << "round " << round << " bit " << i;
            ASSERT_EQ(*bit, sequence[i]) << "round " << round << " bit " << i;
        }
        EXPECT_EQ(reader.header_end(), bytes.size()) << "round " << round;
    }
}


// Fields and runs read from random streams equal the same bits taken one by
// one; a run reaching the end of the data is a truncation.
TEST(PacketBitReader, FieldsAndRunsMatchTheBits) {
    std::mt19937_64 rng(1215);
    for (int round = 0; round < 400; ++round) {
        std::bernoulli_distribution one(round % 3 == 0 ? 0.97 : round % 3 == 1 ? 0.03 : 0.5);
        std::vector<std::uint32_t> sequence(std::uniform_int_distribution<int>(0, 200)(rng));
        PacketBitWriter writer;
        for (auto& bit : sequence) {
            bit = one(rng) ? 1 : 0;
            writer.write_bit(bit);
        }
        const Bytes bytes = writer.finish();
        // The padding 0s are read too: each byte holds 8 bits, 7 after a 0xFF.
        const auto after_ff = bytes.empty() ? 0 : std::count(bytes.begin(), bytes.end() - 1, std::uint8_t{0xFF});
        std::vector<std::uint32_t> readable = sequence;
        readable.resize(8 * bytes.size() - static_cast<std::size_t>(after_ff), 0);
        PacketBitReader reader(bytes, 0);
        std::size_t at = 0;
        while (at < readable.size()) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " bit " << at);
            if (rng() % 2 == 0) {
                const unsigned count = static_cast<unsigned>(std::min<std::size_t>(rng() % 32, readable.size() - at));
                std::uint32_t expected = 0;
                for (unsigned i = 0; i < count; ++i) expected = expected << 1 | readable[at + i];
                auto got = reader.read_bits(count);
                ASSERT_TRUE(got.has_value()) << got.error().display();
                EXPECT_EQ(*got, expected);
                at += count;
                continue;
            }
            const std::uint32_t bit = static_cast<std::uint32_t>(rng() % 2);
            const std::uint64_t limit = rng() % 4 == 0 ? 1 + rng() % 30 : UINT64_MAX;
            std::uint64_t run = 0;
            while (run < limit && at + run < readable.size() && readable[at + run] == bit) ++run;
            auto got = reader.read_run(bit, limit);
            if (run < limit && at + run == readable.size()) {
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error(), CodecError::malformed(bytes.size(), "packet header truncated"));
                break;
            }
            ASSERT_TRUE(got.has_value()) << got.error().display();
            EXPECT_EQ(*got, run);
            at += run + (run < limit ? 1 : 0);
        }
    }
}

}  // namespace
}  // namespace quarvel

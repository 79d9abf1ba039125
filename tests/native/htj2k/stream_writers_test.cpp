/*
 * Tests the HTJ2K cleanup-pass stream writers: the MagSgn and VLC bit packers with their byte
 * stuffing, the joint closing of the MEL and VLC streams, and the joining of the three parts into
 * one segment. Short fixed cases pin down exact bytes, and long random bit streams are checked
 * against small bit-at-a-time models of each stuffing rule. put_in_pieces feeds a writer in
 * random-sized puts and then calls finish(), so one model covers every split of the bits. The VLC
 * writer's bytes come out in writing order, with its leading 0xFF first, and the closing test
 * reverses them into segment order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "htj2k/block/mel_writer.hpp"
#include "htj2k/block/stream_writers.hpp"

namespace quarvel {
namespace {

using ByteList = std::vector<std::uint8_t>;
using Puts = std::vector<std::pair<std::uint32_t, unsigned>>;  // (bits, count)

// Copies a span into a vector so that EXPECT_EQ can compare it and print it.
ByteList to_list(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Up to 3000 bits in runs of up to max_run alike, two thirds of them ones,
// so that 0xFF bytes come at every alignment.
std::vector<std::uint8_t> random_runs(std::mt19937& rng, unsigned max_run) {
    std::vector<std::uint8_t> bits;
    const std::size_t length = rng() % 3000;
    while (bits.size() < length) {
        // A run may be 0 long, which only draws again; runs of ones give 0xFF bytes at random bit
        // offsets.
        const unsigned run = rng() % max_run;
        const std::uint8_t bit = (rng() % 3) != 0 ? 1 : 0;
        for (unsigned i = 0; i < run && bits.size() < length; ++i) bits.push_back(bit);
    }
    return bits;
}

// Puts the bits into a fresh writer in pieces of 0 to 64 and returns what
// finish() writes; the writer is left for its pending state to be read.
template <class Writer>
ByteList put_in_pieces(Writer& writer, const std::vector<std::uint8_t>& bits, std::mt19937& rng) {
    // Each output byte carries at least 7 of the bits, so bits/7 bytes hold the data, and the
    // extra 32 cover padding and an empty stream.
    std::vector<std::uint8_t> out(bits.size() / 7 + 32);
    for (std::size_t at = 0; at < bits.size();) {
        // Counts range from 0 to 64 and are capped by what is left, so empty puts and full 64-bit
        // puts both occur.
        const unsigned count = std::min<std::size_t>(rng() % 65, bits.size() - at);
        std::uint64_t word = 0;
        // Bit i of the word is bits[at + i], least significant first, which is the order in which
        // the writers pack bits into bytes.
        for (unsigned i = 0; i < count; ++i) word |= std::uint64_t{bits[at + i]} << i;
        writer.put(word, count);
        at += count;
    }
    const std::size_t size = writer.finish(out.data());
    return ByteList(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
}

TEST(MagSgnWriter, PacksStuffsAndCloses) {
    struct Case {
        const char* name;
        Puts puts;
        ByteList expected;
    };
    // Worked example, "bits split over puts": 101 then 11111 fill the first byte from bit 0 up as
    // 0xFD; then 1, 0 plus padding ones give 0xFD again.
    const Case cases[] = {
        {"little endian bit order", {{0x12345678, 32}}, {0x78, 0x56, 0x34, 0x12}},
        {"partial byte padded with ones", {{0, 1}}, {0xFE}},
        {"padding that makes 0xFF is dropped", {{0x7F, 7}}, {}},
        {"trailing 0xFF removed", {{0xFF, 8}}, {}},
        {"7 bits after 0xFF", {{0xFF, 8}, {0x80, 8}, {0, 7}}, {0xFF, 0x00, 0x01}},
        {"padding after 0xFF fills 7 bits", {{0xFF, 8}, {0, 1}}, {0xFF, 0x7E}},
        {"stuffing inside one 32-bit write", {{0xFFFFFFFF, 32}}, {0xFF, 0x7F, 0xFF, 0x7F}},
        {"bits split over puts", {{0x5, 3}, {0x1F, 5}, {0x1, 2}}, {0xFD, 0xFD}},
    };
    for (const Case& c : cases) {
        // buffer is the writer's working storage, and out receives what finish() writes.
        std::uint8_t buffer[32], out[32];
        MagSgnWriter writer(buffer, sizeof buffer);
        for (auto [bits, count] : c.puts) writer.put(bits, count);
        const std::size_t size = writer.finish(out);
        EXPECT_EQ(ByteList(out, out + size), c.expected) << c.name;
    }
}

// The stuffing pass over long streams, seven bytes at a time between 0xFF
// bytes, against a bit-at-a-time model of the rule.
TEST(MagSgnWriter, LongStreamsMatchABitAtATimeModel) {
    std::mt19937 rng(17);
    for (int round = 0; round < 200; ++round) {
        const std::vector<std::uint8_t> bits = random_runs(rng, 20);
        ByteList expected;
        // current holds the byte being built, and filled counts its bits. capacity drops to 7 for
        // the byte after a 0xFF.
        unsigned current = 0, filled = 0, capacity = 8;
        for (const std::uint8_t bit : bits) {
            current |= unsigned{bit} << filled;
            if (++filled == capacity) {
                expected.push_back(static_cast<std::uint8_t>(current));
                capacity = current == 0xFF ? 7 : 8;
                current = filled = 0;
            }
        }
        if (filled > 0) {
            // A partial byte is padded with ones and then cut to its capacity. For example, bit 0
            // after a 0xFF gives 0xFE & 0x7F = 0x7E, so a byte after 0xFF can never be 0xFF
            // itself.
            const auto last = static_cast<std::uint8_t>((current | (0xFFu << filled)) & (0xFFu >> (8 - capacity)));
            // With capacity 8, padding that yields 0xFF is dropped rather than written.
            if (last != 0xFF) expected.push_back(last);
        } else if (capacity == 7) {
            // No partial byte and capacity 7 mean the last byte written was 0xFF, which the writer
            // removes.
            expected.pop_back();
        }

        std::vector<std::uint8_t> buffer(bits.size() / 8 + 32);
        MagSgnWriter writer(buffer.data(), buffer.size());
        ASSERT_EQ(put_in_pieces(writer, bits, rng), expected) << round;
    }
}

TEST(VlcWriter, StuffsAfterBytesAbove0x8F) {
    struct Case {
        const char* name;
        Puts puts;
        ByteList written;  // writing order, 0xFF first
        std::uint8_t pending;
        unsigned pending_count;
    };
    // Worked example, "stuffing inside one 32-bit write": the 0xF nibble plus 3 ones makes 0x7F
    // after 0xFF, which is stuffed. Then come 8 ones (0xFF), 7 ones (0x7F) and 8 ones (0xFF),
    // which uses 26 bits and leaves 6 ones pending as 0x3F.
    const Case cases[] = {
        {"starts with 0xFF and the Scup nibble", {}, {0xFF}, 0xF, 4},
        {"completes the nibble byte", {{0x6, 4}}, {0xFF, 0x6F}, 0, 0},
        {"seven ones after 0xFF end the byte", {{0x7, 3}, {0xFF, 8}, {0x7F, 7}},
         {0xFF, 0x7F, 0xFF, 0x7F}, 0, 0},
        {"no stuffing when the 7 bits are not all ones", {{0x9, 4}, {0x7E, 7}, {0x1, 1}},
         {0xFF, 0x9F, 0xFE}, 0, 0},
        {"stuffing inside one 32-bit write", {{0xFFFFFFFF, 32}}, {0xFF, 0x7F, 0xFF, 0x7F, 0xFF}, 0x3F, 6},
        {"no stuffing after a byte of 0x8F or less", {{0x8, 4}, {0x7F, 7}, {0x1, 2}},
         {0xFF, 0x8F, 0xFF}, 0x0, 1},
        {"seven ones ending the stream after a byte above 0x8F are a byte", {{0x9, 4}, {0x7F, 7}},
         {0xFF, 0x9F, 0x7F}, 0, 0},
    };
    for (const Case& c : cases) {
        std::uint8_t buffer[32], out[32];
        VlcWriter writer(buffer, sizeof buffer);
        for (auto [bits, count] : c.puts) writer.put(bits, count);
        // finish() writes only the completed bytes; an unfinished byte stays pending and is
        // checked next.
        const std::size_t size = writer.finish(out);
        EXPECT_EQ(ByteList(out, out + size), c.written) << c.name;
        EXPECT_EQ(writer.pending_count(), c.pending_count) << c.name;
        // A pending count of 0 makes the mask 0, so such cases expect 0.
        EXPECT_EQ(writer.pending_bits() & ((1u << writer.pending_count()) - 1), c.pending) << c.name;
    }
}

// The VLC stuffing pass over long streams against a bit-at-a-time model.
TEST(VlcWriter, LongStreamsMatchABitAtATimeModel) {
    std::mt19937 rng(23);
    for (int round = 0; round < 200; ++round) {
        const std::vector<std::uint8_t> bits = random_runs(rng, 12);
        // The model: the writer's first byte 0xFF and Scup's four 1 bits, then
        // the bits; a byte after one above 0x8F stops at 7 bits when those are all 1.
        ByteList expected = {0xFF};
        // Mirrors the writer's start: the Scup nibble's four 1 bits already fill the first byte,
        // and the byte before it is the 0xFF.
        unsigned current = 0xF, filled = 4;
        bool after_big = true;
        // Checked after every bit, so a byte can end at 7 bits only when those 7 bits are all ones
        // and the previous byte is above 0x8F.
        const auto stuffs = [&] { return after_big && filled == 7 && current == 0x7F; };
        for (const std::uint8_t bit : bits) {
            current |= unsigned{bit} << filled;
            ++filled;
            if (filled == 8 || stuffs()) {
                expected.push_back(static_cast<std::uint8_t>(current));
                after_big = current > 0x8F;
                current = filled = 0;
            }
        }

        std::vector<std::uint8_t> buffer(bits.size() / 8 + 32);
        VlcWriter writer(buffer.data(), buffer.size());
        ASSERT_EQ(put_in_pieces(writer, bits, rng), expected) << round;
        // Unlike MagSgn, the model does not pad here; the bits left unwritten must match the
        // writer's pending state exactly.
        EXPECT_EQ(writer.pending_count(), filled) << round;
        EXPECT_EQ(writer.pending_bits(), current) << round;
    }
}

TEST(CloseMelAndVlc, TerminatesFusesAndReverses) {
    struct Case {
        const char* name;
        std::vector<int> mel_symbols;
        Puts vlc_puts;
        ByteList mel;
        ByteList vlc;  // segment order
    };
    // Worked example, "disjoint bits share one byte": MEL 0xE8 uses the high bits, and the 3
    // pending VLC ones fill the low bits, giving the single byte 0xEF.
    const Case cases[] = {
        {"no fusion before the nibble byte is complete", {0}, {}, {0x80}, {0x0F, 0xFF}},
        {"empty VLC byte fuses into MEL", {1}, {{0x6, 4}}, {0x00}, {0x6F, 0xFF}},
        {"finished run adds nothing", {0, 0, 0}, {{0x6, 4}}, {0xE0}, {0x6F, 0xFF}},
        {"unfinished run ends with a 1", {0, 0, 0, 0}, {{0x6, 4}}, {0xF0}, {0x6F, 0xFF}},
        {"run length bits after a 0", {0, 0, 0, 0, 1}, {{0x6, 4}}, {0xE8}, {0x6F, 0xFF}},
        {"disjoint bits share one byte", {0, 0, 0, 0, 1}, {{0x6, 4}, {0x7, 3}}, {0xEF},
         {0x6F, 0xFF}},
        {"overlapping bits that disagree keep two bytes", {0, 0, 0, 0, 1, 1},
         {{0x6, 4}, {0x7, 3}}, {0xE8}, {0x07, 0x6F, 0xFF}},
        {"a fused 0xFF is not allowed", {0, 0, 0, 0, 0, 0, 0}, {{0x6, 4}, {0x7, 3}}, {0xF8},
         {0x07, 0x6F, 0xFF}},
        {"nothing pending on either side", {1, 1, 1, 1, 1, 1, 1, 1}, {{0x6, 4}}, {0x00},
         {0x6F, 0xFF}},
        {"the stuffed bit after a MEL 0xFF still takes a byte",
         std::vector<int>(17, 0), {{0x6, 4}}, {0xFF, 0x00}, {0x6F, 0xFF}},
    };
    for (const Case& c : cases) {
        std::uint8_t mel_buffer[16], vlc_buffer[32], vlc_bytes[32];
        MelEncoder mel(mel_buffer, sizeof mel_buffer);
        VlcWriter vlc(vlc_buffer, sizeof vlc_buffer);
        for (int symbol : c.mel_symbols) mel.encode(symbol != 0);
        for (auto [bits, count] : c.vlc_puts) vlc.put(bits, count);
        const std::size_t vlc_size = close_mel_and_vlc(mel, vlc, vlc_bytes);
        EXPECT_EQ(to_list(mel.bytes()), c.mel) << c.name;
        // vlc_bytes is in writing order, 0xFF first; reversing it gives segment order, in which
        // that byte comes last.
        EXPECT_EQ(ByteList(std::make_reverse_iterator(vlc_bytes + vlc_size), std::make_reverse_iterator(vlc_bytes)),
                  c.vlc)
            << c.name;
    }
}

TEST(JoinCleanupSegment, PlacesScupAndChecksItsRange) {
    const ByteList magsgn = {0x12, 0x34};
    for (std::size_t scup : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4079},
                             std::size_t{4080}}) {
        // MEL and VLC together take exactly Scup bytes, split between them so that both are
        // present once Scup is 2 or more.
        const ByteList mel(scup / 2, 0xA5);
        const ByteList vlc(scup - scup / 2, 0xC3);
        auto segment = join_cleanup_segment(magsgn, mel, vlc);
        // 1 and 4080 lie just outside the accepted range of 2 to 4079; for example, 4079 = 0xFEF.
        if (scup < 2 || scup > 4079) {
            ASSERT_FALSE(segment.has_value()) << scup;
            EXPECT_EQ(segment.error(),
                      CodecError::invalid_argument("cleanup segment suffix out of range (Scup)"));
            continue;
        }
        ASSERT_TRUE(segment.has_value()) << scup;
        const ByteList& s = *segment;
        ASSERT_EQ(s.size(), magsgn.size() + scup);
        EXPECT_EQ(s[0], 0x12);
        EXPECT_EQ(s[1], 0x34);
        // The last byte holds Scup >> 4; for 4079 that is 0xFE.
        EXPECT_EQ(s.back(), scup >> 4);
        // The byte before last comes from MEL when VLC has only one byte (Scup 2), and from VLC
        // otherwise. Only its high nibble survives, and the low nibble becomes Scup & 0xF.
        const std::uint8_t before_last = scup - 2 < mel.size() ? 0xA5 : 0xC3;
        EXPECT_EQ(s[s.size() - 2], (before_last & 0xF0) | (scup & 0xF)) << scup;
        if (scup > 3) {
            EXPECT_EQ(s[2], 0xA5);
        }
    }
}

}  // namespace
}  // namespace quarvel

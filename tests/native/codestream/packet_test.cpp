/*
 * Tests the packet code: `encode_packet` writes a header for each subband's included code-blocks
 * followed by their bytes, and `decode_packet_header` reads one back against each subband's grid
 * size and K_max bound, optionally skipping SOP and requiring EPH. Fixed cases pin exact header
 * bits, every accepted header form and each error with its offset. A seeded random round trip
 * checks that every encoded packet decodes back and that cuts fail where they fall. Random bytes
 * check that whatever decodes stays within the decoder's limits.
 */
#include "codestream/packet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "codestream/bit_strings.hpp"

namespace quarvel {
namespace {

using testing::bits;
using testing::concat;

// An included code-block whose bytes are `fill` repeated Lcup + Lref times.
CodeBlockContribution block(std::uint32_t lcup, std::uint8_t missing = 0, std::uint8_t passes = 1,
                            std::uint32_t lref = 0, std::uint8_t fill = 0xA7) {
    // Fields run data, Lcup, Lref, missing planes, passes; the data holds Lcup + Lref bytes, so
    // block(5, 0, 2, 3) holds 8 bytes.
    return {Bytes(std::size_t{lcup} + lref, fill), lcup, lref, missing, passes};
}
// No data means not included: the encoder codes it as absent and `body_of` skips it.
CodeBlockContribution absent() { return {}; }

// Blocks are listed row by row; the round trip reads block i at x = i % w, y = i / w.
PacketSubband grid(std::uint64_t w, std::uint64_t h, std::vector<CodeBlockContribution> blocks) {
    return {std::move(blocks), w, h};
}

// Expected body: the included blocks' bytes in subband order, then block order, which is where
// `encode_packet` must put them after the header.
Bytes body_of(const std::vector<PacketSubband>& subbands) {
    Bytes body;
    for (const auto& s : subbands) {
        for (const auto& b : s.code_blocks) {
            if (b.data) {
                body.insert(body.end(), b.data->begin(), b.data->end());
            }
        }
    }
    return body;
}

// Bit strings in the comments are read left to right into bytes, so 1 1 1 0 0 101 is 11100101,
// which is 0xE5.
TEST(EncodePacket, WritesKnownHeaders) {
    const struct {
        const char* name;
        std::vector<PacketSubband> subbands;
        Bytes header;
    } cases[] = {
        // 1 1 1 0 0 101: packet, included, no missing planes, one pass,
        // Lblock 3, Lcup 5.
        {"one block", {grid(1, 1, {block(5)})}, {0xE5}},
        {"no subbands", {}, {0x00}},
        {"nothing included", {grid(2, 1, {absent(), absent()}), grid(1, 1, {absent()})}, {0x00}},
        {"empty grids", {grid(0, 3, {}), grid(4, 0, {})}, {0x00}},
        // An empty grid takes no bits.
        {"empty grid first", {grid(0, 0, {}), grid(1, 1, {block(5)})}, {0xE5}},
        // 1 | 0 | 1 1 0 0 101: a subband without included blocks costs one 0.
        {"silent subband", {grid(2, 1, {absent(), absent()}), grid(1, 1, {block(5)})}, {0xB2, 0x80}},
        // Lcup 8 takes 4 bits: one Lblock increment (1 0).
        {"Lcup 8", {grid(1, 1, {block(8)})}, {0xEA, 0x00}},
        // Missing planes 2: 001.
        {"missing 2", {grid(1, 1, {block(5, 2)})}, {0xC9, 0x40}},
        // Two passes: 10, Lref 3 in Lblock bits.
        {"two passes", {grid(1, 1, {block(5, 0, 2, 3)})}, {0xF2, 0xB0}},
        // Three passes: 1100; Lref 1000 has 10 bits, so Lblock = 9 (six
        // increments) and Lref is written in 10 bits.
        {"three passes", {grid(1, 1, {block(5, 0, 3, 1000)})}, {0xF9, 0xF8, 0x0B, 0xF4, 0x00}},
        // 1110 1111 | 1111 0111 | 1111 1111: the header's last byte is 0xFF,
        // so a 0x00 follows it.
        {"ends in 0xFF", {grid(1, 1, {block(2047)})}, {0xEF, 0xF7, 0xFF, 0x00}},
        // Both of a 2 x 1 grid, missing planes 0 and 2: the shared parent is
        // coded once in each tree.
        {"two blocks", {grid(2, 1, {block(5, 0, 1, 0, 1), block(6, 2, 1, 0, 2)})}, {0xF9, 0x64, 0xC0}},
    };
    // The expected packet is the header bytes followed by the body.
    for (const auto& c : cases) {
        EXPECT_EQ(encode_packet(c.subbands), concat({c.header, body_of(c.subbands)})) << c.name;
    }
}

// Fields run subband index, x, y, Lcup, Lref, missing planes, passes.
DecodedBlock decoded(std::uint64_t subband, std::uint64_t x, std::uint64_t y, std::uint32_t lcup,
                     std::uint32_t lref, std::uint8_t missing, std::uint8_t passes) {
    return {subband, x, y, lcup, lref, missing, passes};
}

// A six-byte SOP segment; the decoder skips it without checking its fields.
const Bytes sop = {0xFF, 0x91, 0x00, 0x04, 0x12, 0x34};
const Bytes eph = {0xFF, 0x92};
const Bytes trailing = {0xAB, 0xCD};  // packet body or the next packet

TEST(DecodePacketHeader, AcceptsEveryHeaderFormOfOneLayer) {
    // One 1 x 1 grid with K_max 60, room for every missing-plane count the cases use.
    const std::vector<PacketSubbandBound> one = {{1, 1, 60}};
    const struct {
        const char* name;
        Bytes data;
        std::vector<PacketSubbandBound> bounds;
        bool sop_allowed, eph_required;
        std::vector<DecodedBlock> blocks;
        std::uint64_t header_length;
    } cases[] = {
        {"one block", concat({{0xE5}, trailing}), one, false, false, {decoded(0, 0, 0, 5, 0, 0, 1)}, 1},
        {"empty packet", {0x00, 0xAB}, one, false, false, {}, 1},
        {"empty packet with 1 padding", {0x7F}, one, false, false, {}, 1},
        {"all grids empty", {0x00, 0xAB}, {{0, 4, 9}, {4, 0, 9}}, false, false, {}, 1},
        {"all grids empty, no data", {}, {{0, 0, 9}}, false, false, {}, 0},
        {"no subbands, EPH", {0x00, 0xFF, 0x92}, {}, false, true, {}, 3},
        // Empty grids still count in subband_index.
        {"index counts empty grids", {0xE5}, {{0, 5, 9}, {1, 1, 9}}, false, false, {decoded(1, 0, 0, 5, 0, 0, 1)}, 1},
        {"two blocks", {0xF9, 0x64, 0xC0}, {{2, 1, 2}}, false, false,
         {decoded(0, 0, 0, 5, 0, 0, 1), decoded(0, 1, 0, 6, 0, 2, 1)}, 3},
        // Z = 2: Lref in Lblock bits; Z = 3: in Lblock + 1 bits.
        {"Z 2", bits("1 1 1 10 0 101 011"), one, false, false, {decoded(0, 0, 0, 5, 3, 0, 2)}, 2},
        {"Z 3", bits("1 1 1 1100 0 101 0011"), one, false, false, {decoded(0, 0, 0, 5, 3, 0, 3)}, 2},
        {"Lref 0 with F 2", bits("1 1 1 10 0 101 000"), one, false, false, {decoded(0, 0, 0, 5, 0, 0, 2)}, 2},
        // Z = 4: one placeholder set (missing + 1), Lcup in Lblock + 2 bits.
        {"Z 4", bits("1 1 001 1101 0 00101"), {{1, 1, 3}}, false, false, {decoded(0, 0, 0, 5, 0, 3, 1)}, 2},
        {"Z 5", bits("1 1 1 1110 0 00101 011"), one, false, false, {decoded(0, 0, 0, 5, 3, 1, 2)}, 2},
        {"Z 6", bits("1 1 1 1111 00000 0 00101 0011"), one, false, false, {decoded(0, 0, 0, 5, 3, 1, 3)}, 3},
        // Z = 36: 11 sets, F = 3, Lcup in Lblock + 5 bits.
        {"Z 36", bits("1 1 1 1111 11110 0 00000101 0011"), one, false, false, {decoded(0, 0, 0, 5, 3, 11, 3)}, 4},
        {"Z 37", bits("1 1 1 1111 11111 0000000 0 00000101"), one, false, false, {decoded(0, 0, 0, 5, 0, 12, 1)}, 4},
        // Z = 164: 54 sets, F = 2, Lcup in Lblock + 7 bits.
        {"Z 164", bits("1 1 01 1111 11111 1111111 0 0000000101 011"), one, false, false,
         {decoded(0, 0, 0, 5, 3, 55, 2)}, 5},
        {"Z 164 at K_max", bits("1 1 1 1111 11111 1111111 0 0000000101 011"), {{1, 1, 54}}, false, false,
         {decoded(0, 0, 0, 5, 3, 54, 2)}, 5},
        // Limits that still pass.
        {"missing at K_max", bits("1 1 0001 0 0 101"), {{1, 1, 3}}, false, false, {decoded(0, 0, 0, 5, 0, 3, 1)}, 2},
        {"Lcup 2", bits("1 1 1 0 0 010"), one, false, false, {decoded(0, 0, 0, 2, 0, 0, 1)}, 1},
        {"Lblock 24, Lcup 65534",
         bits("1 1 1 0 " + std::string(21, '1') + "0 00000000 1111111111111110"), one, false, false,
         {decoded(0, 0, 0, 65534, 0, 0, 1)}, 7},
        {"Lref 2046", bits("1 1 1 1100 1111111 0 0000000101 11111111110"), one, false, false,
         {decoded(0, 0, 0, 5, 2046, 0, 3)}, 5},
        // SOP skipped when allowed and present; its fields are not checked.
        {"SOP", concat({sop, {0xE5}, trailing}), one, true, false, {decoded(0, 0, 0, 5, 0, 0, 1)}, 7},
        {"SOP allowed, absent", {0xE5}, one, true, false, {decoded(0, 0, 0, 5, 0, 0, 1)}, 1},
        // Fewer than 6 bytes: no skip; the lone empty-packet byte is 0xFF.
        {"short SOP", {0xFF, 0x91, 0x00, 0x04, 0x00}, {}, true, false, {}, 1},
        {"EPH", concat({{0xE5}, eph, trailing}), one, false, true, {decoded(0, 0, 0, 5, 0, 0, 1)}, 3},
        {"SOP and EPH", concat({sop, {0xE5}, eph}), one, true, true, {decoded(0, 0, 0, 5, 0, 0, 1)}, 9},
        {"empty packet, EPH", {0x00, 0xFF, 0x92}, one, false, true, {}, 3},
        // A header ending in 0xFF owns the stuffed byte after it, when present.
        {"ends in 0xFF", concat({{0xEF, 0xF7, 0xFF, 0x00}, trailing}), one, false, false,
         {decoded(0, 0, 0, 2047, 0, 0, 1)}, 4},
        {"ends in 0xFF at data end", {0xEF, 0xF7, 0xFF}, one, false, false, {decoded(0, 0, 0, 2047, 0, 0, 1)}, 3},
        {"ends in 0xFF, EPH", concat({{0xEF, 0xF7, 0xFF, 0x00}, eph}), one, false, true,
         {decoded(0, 0, 0, 2047, 0, 0, 1)}, 6},
    };
    for (const auto& c : cases) {
        // The base only shifts error offsets, so any value serves for accepted headers.
        auto got = decode_packet_header(c.data, c.bounds, c.sop_allowed, c.eph_required, 500);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
        EXPECT_EQ(got->blocks, c.blocks) << c.name;
        // `header_length` counts SOP, EPH and a stuffed byte: "SOP and EPH" gives 6 + 1 + 2 = 9.
        EXPECT_EQ(got->header_length, c.header_length) << c.name;
    }
}

TEST(DecodePacketHeader, RejectsMalformedHeaders) {
    const std::vector<PacketSubbandBound> one = {{1, 1, 60}};
    // Added to every expected offset, so an offset counted from the data start alone would be
    // caught.
    constexpr std::uint64_t base = 1000;
    const struct {
        const char* name;
        Bytes data;
        std::vector<PacketSubbandBound> bounds;
        bool sop_allowed, eph_required;
        const char* message;
        std::uint64_t offset;
    } cases[] = {
        {"no data", {}, one, false, false, "packet header truncated", base},
        {"cut in zero planes", {0xC0}, one, false, false, "packet header truncated", base + 1},
        {"cut in Lcup", {0xEA}, one, false, false, "packet header truncated", base + 1},
        {"cut after SOP", sop, one, true, false, "packet header truncated", base + 6},
        {"cut after 0xFF", {0xEF, 0xF7, 0xFF}, {{1, 1, 60}, {1, 1, 60}}, false, false, "packet header truncated",
         base + 3},
        {"missing over K_max", bits("1 1 0001 0 0 101"), {{1, 1, 2}}, false, false,
         "missing MSBs exceed the QCD K_max bound", base},
        {"placeholder over K_max", bits("1 1 1 1101 0 00101"), {{1, 1, 0}}, false, false,
         "missing MSBs exceed the QCD K_max bound", base},
        {"Z 164 over K_max", bits("1 1 1 1111 11111 1111111 0 0000000101 011"), {{1, 1, 53}}, false, false,
         "missing MSBs exceed the QCD K_max bound", base},
        {"Lblock 25", bits("1 1 1 0 " + std::string(22, '1')), one, false, false,
         "packet header Lblock exceeds the length bound", base},
        {"Lcup 0", bits("1 1 1 0 0 000"), one, false, false, "HT cleanup segment length out of range", base},
        {"Lcup 1", bits("1 1 1 0 0 001"), one, false, false, "HT cleanup segment length out of range", base},
        {"Lcup 65535", bits("1 1 1 0 " + std::string(13, '1') + "0 " + std::string(16, '1')), one, false, false,
         "HT cleanup segment length out of range", base},
        {"Lref 2047, F 3", bits("1 1 1 1100 1111111 0 0000000101 11111111111"), one, false, false,
         "HT refinement segment length out of range", base},
        {"Lref 2047, F 2", bits("1 1 1 10 11111111 0 00000000101 11111111111"), one, false, false,
         "HT refinement segment length out of range", base},
        {"EPH absent", {0xE5}, one, false, true, "expected EPH after packet header", base + 1},
        {"EPH cut", {0xE5, 0xFF}, one, false, true, "expected EPH after packet header", base + 1},
        {"EPH wrong", {0xE5, 0xFF, 0x93}, one, false, true, "expected EPH after packet header", base + 1},
        {"EPH after SOP", concat({sop, {0xE5}}), one, true, true, "expected EPH after packet header", base + 7},
        {"EPH, no data", {}, {}, false, true, "expected EPH after packet header", base},
        // Grids beyond any precinct's reach are refused before allocation.
        {"grid too large", {0x80}, {{8192, 8193, 9}}, false, false, "packet code-block grid exceeds 2^26 code-blocks",
         base},
        {"grid product wraps", {0x80}, {{std::numeric_limits<std::uint64_t>::max(), 2, 9}}, false, false,
         "packet code-block grid exceeds 2^26 code-blocks", base},
    };
    for (const auto& c : cases) {
        auto got = decode_packet_header(c.data, c.bounds, c.sop_allowed, c.eph_required, base);
        ASSERT_FALSE(got.has_value()) << c.name;
        // The offset is the base plus the byte where decoding stopped: "cut after SOP" fails at
        // base + 6 because SOP is six bytes, and "EPH after SOP" fails at base + 7, after SOP and
        // the one header byte.
        EXPECT_EQ(got.error(), CodecError::malformed(c.offset, c.message)) << c.name;
    }
}

// Random packets of random grids: every encoded packet decodes back to its
// included blocks, its header length and its body.
TEST(PacketRoundTrip, RandomPacketsDecodeToTheirBlocks) {
    // A fixed seed, so every run draws the same packets.
    std::mt19937_64 rng(0x51A7);
    // Bounds are inclusive at both ends.
    const auto uniform = [&](std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
    };
    // Lengths spread over every bit width; all-ones values push headers
    // towards a final 0xFF byte.
    const auto length = [&](unsigned min_bits, unsigned max_bits, std::uint64_t lo, std::uint64_t hi) {
        // Draws a bit width, then either that width's all-ones value (one time in four) or a value
        // with its top bit set, and clamps it to [lo, hi]: width 16 all-ones is 65535, which
        // clamps to 65534.
        const unsigned width = static_cast<unsigned>(uniform(min_bits, max_bits));
        std::uint64_t v = uniform(0, 3) == 0 ? (std::uint64_t{1} << width) - 1
                                             : uniform(std::uint64_t{1} << (width - 1), (std::uint64_t{1} << width) - 1);
        return static_cast<std::uint32_t>(std::clamp(v, lo, hi));
    };
    // Counts cuts that dropped only the stuffed byte after a final 0xFF and still decoded.
    int stuffed_final = 0;  // headers whose last bit sits in a final 0xFF
    // Rounds whose packet includes at least one block.
    int with_blocks = 0;
    for (int round = 0; round < 2500; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Zero to four subbands; zero subbands tests the packet with no subbands.
        std::vector<PacketSubband> subbands(uniform(0, 4));
        std::vector<PacketSubbandBound> bounds;
        std::vector<DecodedBlock> expected;
        std::uint8_t fill = 0;
        for (std::size_t s = 0; s < subbands.size(); ++s) {
            // A quarter of widths and heights are zero, giving empty grids that take no header
            // bits.
            const std::uint64_t w = uniform(0, 3) == 0 ? 0 : uniform(1, 6);
            const std::uint64_t h = uniform(0, 3) == 0 ? 0 : uniform(1, 6);
            // K_max is mostly up to 40 and one time in four up to 255.
            const auto kmax = static_cast<std::uint8_t>(uniform(0, 3) == 0 ? uniform(0, 255) : uniform(0, 40));
            // Each subband draws its own inclusion probability, so grids run from nearly empty to
            // nearly full.
            const double p = std::uniform_real_distribution<double>(0, 1)(rng);
            subbands[s].cbx_count = w;
            subbands[s].cby_count = h;
            for (std::uint64_t i = 0; i < w * h; ++i) {
                if (!std::bernoulli_distribution(p)(rng)) {
                    subbands[s].code_blocks.push_back(absent());
                    continue;
                }
                const auto passes = static_cast<std::uint8_t>(uniform(1, 3));
                // Missing planes never exceed the subband's K_max, so the decoder must accept
                // them.
                const auto missing = static_cast<std::uint8_t>(uniform(0, kmax));
                // Lcup stays within 2..65534, the range the decoder accepts.
                const std::uint32_t lcup = length(2, 16, 2, 65534);
                // Lref is 0 for a single pass and one time in six otherwise, else within 1..2046.
                const std::uint32_t lref = passes == 1 ? 0 : uniform(0, 5) == 0 ? 0 : length(1, 11, 1, 2046);
                // A distinct fill per block makes a body in the wrong order fail the comparison;
                // being a byte, the fill wraps after 255 blocks.
                subbands[s].code_blocks.push_back(block(lcup, missing, passes, lref, ++fill));
                expected.push_back({s, i % w, i / w, lcup, lref, missing, passes});
            }
            bounds.push_back({w, h, kmax});
        }
        const Bytes packet = encode_packet(subbands);
        const Bytes body = body_of(subbands);
        ASSERT_GT(packet.size(), body.size());
        const std::size_t header_length = packet.size() - body.size();
        ASSERT_TRUE(std::equal(body.begin(), body.end(), packet.begin() + static_cast<std::ptrdiff_t>(header_length)));
        // A header whose last byte is 0xFF is followed by its stuffed byte, so that 0xFF sits
        // second to last.
        const bool ends_in_ff = header_length >= 2 && packet[header_length - 2] == 0xFF;
        with_blocks += !expected.empty();

        // Read back as it comes, with trailing data, or wrapped in SOP/EPH.
        const bool wrapped = round % 3 == 0;
        const Bytes header(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(header_length));
        // Every third round wraps the header in SOP and EPH with both flags on; the other rounds
        // append trailing bytes the decoder must not read as header.
        const Bytes data = wrapped ? concat({sop, header, eph, body}) : concat({packet, trailing});
        // A random base checks that error offsets shift with it.
        const std::uint64_t base = uniform(0, 1u << 20);
        auto got = decode_packet_header(data, bounds, wrapped, wrapped, base);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(got->blocks, expected);
        // Wrapping adds six SOP bytes and two EPH bytes.
        EXPECT_EQ(got->header_length, header_length + (wrapped ? 8 : 0));

        // Every cut inside the header fails at the cut, except dropping the
        // stuffed byte after a final 0xFF, which only shortens the header.
        // (A 0x00 after 0xFF may also hold real bits: then the cut fails.)
        const bool any_grid = std::ranges::any_of(bounds, [](const auto& b) { return b.cbx_count * b.cby_count > 0; });
        // With every grid empty the header needs no bits, so even empty input decodes and no cut
        // can fail.
        if (!any_grid) {
            continue;
        }
        // One random cut inside the header and the cut that drops only its last byte;
        // `header_length` is at least one by the assert above.
        for (const std::size_t cut : {static_cast<std::size_t>(uniform(0, header_length - 1)), header_length - 1}) {
            auto short_got = decode_packet_header(std::span(packet).first(cut), bounds, false, false, base);
            // Dropping the stuffed byte after a final 0xFF can leave a complete header one byte
            // shorter.
            if (cut == header_length - 1 && ends_in_ff && short_got.has_value()) {
                EXPECT_EQ(short_got->header_length, cut);
                EXPECT_EQ(short_got->blocks, expected);
                ++stuffed_final;
            } else {
                ASSERT_FALSE(short_got.has_value()) << "cut " << cut;
                // Truncation is reported exactly at the cut.
                EXPECT_EQ(short_got.error(), CodecError::malformed(base + cut, "packet header truncated"));
            }
        }
    }
    // The generator must reach the cases that matter.
    EXPECT_GE(stuffed_final, 5);
    // At least 1000 of the 2500 rounds must include a block, so the checks are not run only on
    // empty packets.
    EXPECT_GE(with_blocks, 1000);
}

// Arbitrary bytes never read out of bounds; what decodes stays within the
// limits the decoder promises.
TEST(DecodePacketHeader, HostileBytesStayInBounds) {
    // A fixed seed, so the same byte strings are tried on every run.
    std::mt19937_64 rng(99);
    const auto uniform = [&](std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
    };
    // Every error `decode_packet_header` may give for these inputs; the grid-size error is left
    // out because grids here are at most 5 x 5.
    const std::vector<std::string> messages = {
        "packet header truncated", "missing MSBs exceed the QCD K_max bound",
        "packet header Lblock exceeds the length bound", "HT cleanup segment length out of range",
        "HT refinement segment length out of range", "expected EPH after packet header"};
    int decoded_blocks = 0;
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Exactly sized heap copy so that ASan sees any over-read.
        std::vector<std::uint8_t> data(uniform(0, 24));
        for (auto& b : data) {
            // One byte in three is 0xFF, so the SOP, EPH and stuffing paths are reached often.
            b = uniform(0, 2) == 0 ? 0xFF : static_cast<std::uint8_t>(uniform(0, 255));
        }
        // Zero to three subbands, grids up to 5 x 5 including empty ones, and any K_max.
        std::vector<PacketSubbandBound> bounds(uniform(0, 3));
        for (auto& b : bounds) {
            b = {uniform(0, 5), uniform(0, 5), static_cast<std::uint8_t>(uniform(0, 255))};
        }
        const bool sop_allowed = uniform(0, 1) == 1;
        const bool eph_required = uniform(0, 1) == 1;
        const std::uint64_t base = 77;
        auto got = decode_packet_header(data, bounds, sop_allowed, eph_required, base);
        if (!got) {
            EXPECT_NE(std::ranges::find(messages, got.error().message), messages.end()) << got.error().message;
            // Error offsets stay within the data, from the base up to the base plus its length.
            EXPECT_GE(got.error().offset, base);
            EXPECT_LE(got.error().offset, base + data.size());
            continue;
        }
        // A decoded header never claims more bytes than it was given.
        EXPECT_LE(got->header_length, data.size());
        for (const DecodedBlock& b : got->blocks) {
            // Each block must name a subband that exists and sit inside that subband's grid.
            ASSERT_LT(b.subband_index, bounds.size());
            EXPECT_LT(b.x, bounds[b.subband_index].cbx_count);
            EXPECT_LT(b.y, bounds[b.subband_index].cby_count);
            EXPECT_LE(b.missing_msbs, bounds[b.subband_index].kmax);
            EXPECT_GE(b.passes, 1);
            EXPECT_LE(b.passes, 3);
            // The same limits the accepting cases pin: Lcup 2..65534, Lref up to 2046, passes
            // 1..3.
            EXPECT_GE(b.cleanup_length, 2u);
            EXPECT_LE(b.cleanup_length, 65534u);
            EXPECT_LE(b.refinement_length, 2046u);
            ++decoded_blocks;
        }
    }
    // Blocks must decode often enough that the limit checks above actually run.
    EXPECT_GT(decoded_blocks, 50);
}

}  // namespace
}  // namespace quarvel

/*
 * Checks `build_packet_index`, which maps PLT packet lengths, and TLM tile-part lengths when
 * present, onto the packets of the progression walk. One test hand-builds codestreams that
 * contradict themselves and expects each refusal with its exact offset and message. One builds
 * four tile-parts of two components whose expected entries follow the RPCL walk across tile-part
 * boundaries. One checks that the writer's own codestreams index as one contiguous packet per
 * component and resolution in the chosen order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codestream/codestream_builder.hpp"
#include "codestream/main_header.hpp"
#include "codestream/packet_index.hpp"
#include "codestream/reader_fixture.hpp"
#include "codestream/writer.hpp"
#include "common/codec_error.hpp"

namespace quarvel {
namespace {

using namespace quarvel::testing;

Result<CodestreamHeader> parse(const Bytes& codestream) { return parse_main_header(codestream); }

TEST(BuildPacketIndex, RefusesInconsistentIndexes) {
    // Offset of the first SOT, since `kMain` is the whole main header.
    const std::uint64_t t = kMain.size();
    // A tile-part whose PLT lists two one-byte packets; the reference size for the offsets below.
    const Bytes one = tile_part(plt_segment({1, 1}), kEmptyPackets);
    // Two one-packet tile-parts of the same content, together carrying the two packets that `one`
    // carries alone.
    const Bytes half_a = tile_part(plt_segment({1}), raw({0x00}));
    const Bytes half_b = tile_part(plt_segment({1}), raw({0x00}));
    const auto tlm = [](std::vector<std::uint32_t> lengths) { return segment(marker::TLM, write_tlm(lengths)); };
    // Main header, then a TLM with the given lengths, the parts and EOC; the lengths need not
    // match the parts, which is what the TLM cases rely on.
    const auto with_tlm = [&](std::vector<std::uint32_t> lengths, std::initializer_list<Bytes> parts) {
        Bytes out = concat({kMain, tlm(lengths)});
        for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
        return concat({out, eoc()});
    };
    // True length of one half tile-part, the correct first TLM entry.
    const std::uint32_t a = static_cast<std::uint32_t>(half_a.size());
    // First SOT offset once a two-entry TLM follows the main header; the zero lengths only size
    // the segment.
    const std::uint64_t t_tlm = t + tlm({0, 0}).size();
    // `one` ends with its two body bytes, so its size minus two is where its packet data begins.
    const std::uint64_t data_start = t + one.size() - 2;  // with a two-length PLT
    // Two layers with an otherwise valid tile-part, so the layer refusal must come before any PLT
    // check.
    CodInfo two_layers = kCod;
    two_layers.layers = 2;
    const struct {
        const char* name;
        Bytes codestream;
        CodecError error;
    } cases[] = {
        {"profile first", concat({main_header(kSiz, two_layers), one, eoc()}), unsupported("multiple quality layers")},
        {"no PLT", concat({kMain, tile_part({}, kEmptyPackets), eoc()}), unsupported("codestream has no PLT index")},
        {"one tile-part without PLT", concat({kMain, half_a, tile_part({}, raw({0x00})), eoc()}),
         unsupported("codestream has no PLT index")},
        {"TLM lists more tile-parts", with_tlm({a, 9}, {half_a}),
         malformed(t_tlm + a, "TLM lists more tile-parts than found")},
        {"TLM one byte short", with_tlm({a - 1, 9}, {half_a, half_b}),
         malformed(t_tlm + a - 1, "TLM offsets disagree with SOT positions")},
        {"PLT lists a packet too many", concat({kMain, tile_part(plt_segment({1, 1, 1}), raw({0, 0, 0})), eoc()}),
         malformed(data_start + 1 + 2, "PLT lists more packets than expected")},
        {"PLT one byte short of the body", concat({kMain, tile_part(plt_segment({1, 1}), raw({0, 0, 0})), eoc()}),
         malformed(data_start + 2, "PLT lengths do not cover the tile-part body")},
        {"PLT past the body", concat({kMain, tile_part(plt_segment({1, 2}), raw({0, 0})), eoc()}),
         malformed(data_start + 3, "PLT lengths do not cover the tile-part body")},
        {"PLT covers one packet of two", concat({kMain, tile_part(plt_segment({2}), raw({0, 0})), eoc()}),
         malformed(t + one.size() - 1 + 2, "PLT covers fewer packets than expected")},
    };
    // Every codestream here parses, so the refusal must come from `build_packet_index`. For
    // example, "TLM one byte short" sets the first entry to a - 1, so the second SOT is expected
    // at t_tlm + a - 1, one byte before where it really is.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = parse(c.codestream);
        ASSERT_TRUE(header.has_value()) << header.error().display();
        const auto index = build_packet_index(*header);
        ASSERT_FALSE(index.has_value());
        EXPECT_EQ(index.error(), c.error);
    }
}

TEST(BuildPacketIndex, LocatesEveryPacketOfTheWalk) {
    // Two components, RPCL, two precincts across resolution 1, four tile-parts.
    const SizInfo siz = make_siz(4, 4, 2);
    CodInfo cod = make_cod(1);
    cod.scod = kScodExplicitPrecincts;
    cod.precincts = {{15, 15}, {1, 15}};
    const Bytes main = main_header(siz, cod);
    // The PLT lengths 1, 2 | 3 | 1, 4 | 1 are given in turn to the six packets of the walk,
    // crossing tile-part boundaries: resolution 0 has one packet per component, and resolution 1
    // has two precincts of two components, precinct before component in RPCL. `p3` splits its
    // lengths over two PLT segments.
    const Bytes p1 = tile_part(plt_segment({1, 2}), raw({0, 0, 0}));
    const Bytes p2 = tile_part(plt_segment({3}), raw({0, 0, 0}));
    const Bytes p3 = tile_part(concat({plt_segment({1}), plt_segment({4})}), raw({0, 0, 0, 0, 0}));
    const Bytes p4 = tile_part(plt_segment({1}), raw({0}));
    // Two TLM entries for four tile-parts; the last entry is never compared
    // with anything, so a wrong value there goes unnoticed.
    const Bytes tlm = segment(marker::TLM, write_tlm(std::vector<std::uint32_t>{
                                                static_cast<std::uint32_t>(p1.size()), 12345}));
    const Bytes codestream = concat({main, tlm, p1, p2, p3, p4, eoc()});
    const auto header = parse(codestream);
    ASSERT_TRUE(header.has_value()) << header.error().display();
    const auto index = build_packet_index(*header);
    ASSERT_TRUE(index.has_value()) << index.error().display();

    // Body start of each tile-part; the expected offsets count from these.
    const std::uint64_t s1 = header->tile_parts[0].data_start;
    const std::uint64_t s2 = header->tile_parts[1].data_start;
    const std::uint64_t s3 = header->tile_parts[2].data_start;
    const std::uint64_t s4 = header->tile_parts[3].data_start;
    // {precinct_x, precinct_y, component, offset, length, resolution}
    const std::vector<PacketIndexEntry> expected = {
        {0, 0, 0, s1, 1, 0}, {0, 0, 1, s1 + 1, 2, 0}, {0, 0, 0, s2, 3, 1},
        {0, 0, 1, s3, 1, 1}, {1, 0, 0, s3 + 1, 4, 1}, {1, 0, 1, s4, 1, 1},
    };
    EXPECT_EQ(*index, expected);
}

// Two random 40 x 30 10-bit planes; two levels give resolutions 0, 1 and 2, one precinct each.
TEST(BuildPacketIndex, WriterIndexHasOnePacketPerComponentAndResolution) {
    const auto planes = random_planes(40 * 30, 10, false, 99);
    std::vector<ComponentSamples> components;
    for (const auto& plane : planes) components.push_back(*ComponentSamples::create(plane, 40, 30));
    // RPCL puts resolution outermost and CPRL puts component outermost, as the two expected lists
    // show.
    for (const ProgressionOrder order : {ProgressionOrder::RPCL, ProgressionOrder::CPRL}) {
        CodingParams params;
        params.levels = 2;
        params.progression = order;
        const auto codestream = encode_codestream(components, 10, false, params);
        ASSERT_TRUE(codestream.has_value()) << codestream.error();
        const auto header = parse_main_header(*codestream);
        ASSERT_TRUE(header.has_value()) << header.error();
        const auto index = build_packet_index(*header);
        ASSERT_TRUE(index.has_value()) << index.error();
        ASSERT_EQ(header->tile_parts.size(), 1u);
        std::vector<std::pair<std::uint64_t, std::uint8_t>> order_seen;
        // Each entry must start where the previous one ended, beginning at the body start.
        std::uint64_t next = header->tile_parts[0].data_start;
        for (const PacketIndexEntry& entry : *index) {
            EXPECT_EQ(entry.precinct_x, 0u);
            EXPECT_EQ(entry.precinct_y, 0u);
            EXPECT_EQ(entry.offset, next);
            next += entry.length;
            order_seen.emplace_back(entry.component, entry.resolution);
        }
        // Together the packets cover the whole body, with no gap and no overrun.
        EXPECT_EQ(next, header->tile_parts[0].data_end);
        const std::vector<std::pair<std::uint64_t, std::uint8_t>> expected =
            order == ProgressionOrder::RPCL
                ? std::vector<std::pair<std::uint64_t, std::uint8_t>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}}
                : std::vector<std::pair<std::uint64_t, std::uint8_t>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}};
        EXPECT_EQ(order_seen, expected);
    }
}

}  // namespace
}  // namespace quarvel

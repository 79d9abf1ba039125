/*
 * Exercises the codestream reader on bytes assembled with the builder helpers. parse_main_header
 * must frame the main header and every tile-part, or report a malformed error at the right byte
 * offset. check_profile refuses features the decoder lacks, and build_packet_index turns PLT
 * lengths into per-packet offsets checked against TLM and the expected packet count.
 * decode_codestream and decode_single_component turn packets back into samples. The later tests
 * feed encode_codestream output through the same path, so the writer and reader are checked
 * against each other. Expected offsets are computed from the sizes of the pieces rather than
 * written as fixed numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codestream/codestream_builder.hpp"
#include "codestream/packet.hpp"
#include "codestream/reader.hpp"
#include "codestream/writer.hpp"
#include "htj2k/block/decode.hpp"
#include "htj2k/dwt/dwt53.hpp"
#include "common/codec_error.hpp"

namespace quarvel {
namespace {

using namespace quarvel::testing;

// Shorthands for the expected errors that the tables below compare with EXPECT_EQ.
CodecError malformed(std::uint64_t offset, const char* message) { return CodecError::malformed(offset, message); }
CodecError unsupported(const char* message) { return CodecError::unsupported(message); }

Bytes raw(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

// A 4 x 4 8-bit plane with one level: two packets, here both empty.
const SizInfo kSiz = make_siz(4, 4);
const CodInfo kCod = make_cod(1);
const Bytes kMain = main_header(kSiz, kCod);
// One zero byte per empty packet: the one-level kCod gives two resolutions, hence two packets.
const Bytes kEmptyPackets = {0x00, 0x00};

// Each row is a codestream the parser must reject, with its exact error. Offsets point at the
// offending structure: a bad segment length is reported at its marker (2), and errors inside SIZ
// or CAP keep the position of their segment. A missing SIZ, COD or QCD is reported where the main
// header ended, and SIZ is named first when several are missing.
TEST(ParseMainHeader, RefusesBrokenFraming) {
    const std::uint64_t t = kMain.size();  // where the first SOT stands
    // An SOT segment is 12 bytes: marker, Lsot of 10, and eight payload bytes. That is why the
    // tile-part header errors below sit at t + 12, and why Lsot 11 or a shorter body is refused.
    const Bytes sot = segment(marker::SOT, write_sot(SotInfo{}));
    const Bytes no_siz = concat({bare_marker(marker::SOC), segment(marker::COD, write_cod(kCod)), qcd_segment(1, 8)});
    const Bytes no_cod = concat({bare_marker(marker::SOC), segment(marker::SIZ, write_siz(kSiz)), qcd_segment(1, 8)});
    const Bytes no_qcd = concat({bare_marker(marker::SOC), segment(marker::SIZ, write_siz(kSiz)),
                                 segment(marker::COD, write_cod(kCod))});
    const Bytes only_cod = concat({bare_marker(marker::SOC), segment(marker::COD, write_cod(kCod))});
    // An empty-header tile-part is 14 header bytes (SOT plus SOD) plus the two empty packets, 16
    // bytes in all.
    const Bytes tile = tile_part({}, kEmptyPackets);
    // For the Psot rows: 19 overruns the 18 bytes of tile-part plus EOC, and 13 ends inside the
    // 14-byte tile-part header. Psot 0 takes the tile-part up to the last two bytes, so those
    // bytes must be EOC.
    const struct {
        const char* name;
        Bytes codestream;
        CodecError error;
    } cases[] = {
        {"empty", {}, malformed(0, "unexpected end of codestream")},
        {"one byte", raw({0xFF}), malformed(0, "unexpected end of codestream")},
        {"SOC alone", raw({0xFF, 0x4F}), malformed(2, "unexpected end of codestream")},
        {"no SOC", raw({0xFF, 0x4E, 0xFF, 0x51}), malformed(0, "missing SOC")},
        {"marker without length", raw({0xFF, 0x4F, 0xFF, 0x51}), malformed(4, "unexpected end of codestream")},
        {"not a marker", raw({0xFF, 0x4F, 0x00, 0x00}), malformed(2, "expected a marker in the main header")},
        {"length below 2", raw({0xFF, 0x4F, 0xFF, 0x64, 0x00, 0x01, 0x00, 0x00}),
         malformed(2, "marker segment length out of bounds")},
        {"length past the end", raw({0xFF, 0x4F, 0xFF, 0x64, 0x00, 0x05, 0x00, 0x00}),
         malformed(2, "marker segment length out of bounds")},
        {"ends after a segment", raw({0xFF, 0x4F, 0xFF, 0x64, 0x00, 0x02}),
         malformed(6, "unexpected end of codestream")},
        {"ends one byte into a marker", raw({0xFF, 0x4F, 0xFF, 0x64, 0x00, 0x02, 0xFF}),
         malformed(6, "unexpected end of codestream")},
        {"main header only", kMain, malformed(t, "unexpected end of codestream")},
        {"missing SIZ", concat({no_siz, tile, eoc()}), malformed(no_siz.size(), "missing SIZ")},
        {"missing SIZ and QCD", concat({only_cod, tile, eoc()}), malformed(only_cod.size(), "missing SIZ")},
        {"missing COD", concat({no_cod, tile, eoc()}), malformed(no_cod.size(), "missing COD")},
        {"missing QCD", concat({no_qcd, tile, eoc()}), malformed(no_qcd.size(), "missing QCD")},
        {"SIZ error keeps its offset",
         concat({bare_marker(marker::SOC), segment(marker::SIZ, Bytes(20, 0)), tile, eoc()}),
         malformed(2, "SIZ too short")},
        {"CAP too short", concat({kMain, segment(marker::CAP, Bytes(5, 0)), tile, eoc()}),
         malformed(t, "CAP too short")},
        {"COC", concat({kMain, segment(marker::COC, Bytes(4, 0)), tile, eoc()}),
         unsupported("per-component COC/QCC overrides")},
        {"QCC", concat({kMain, segment(marker::QCC, Bytes(4, 0)), tile, eoc()}),
         unsupported("per-component COC/QCC overrides")},
        {"SOT without length", concat({kMain, raw({0xFF, 0x90, 0x00})}),
         malformed(t + 2, "unexpected end of codestream")},
        {"SOT length 11", concat({kMain, raw({0xFF, 0x90, 0x00, 0x0B}), Bytes(20, 0)}),
         malformed(t, "SOT with unexpected length")},
        {"SOT cut short", concat({kMain, raw({0xFF, 0x90, 0x00, 0x0A, 0, 0, 0, 0})}),
         malformed(t, "truncated SOT segment")},
        {"no SOD", concat({kMain, sot}), malformed(t + 12, "unexpected end of codestream")},
        {"tile-part segment too long", concat({kMain, sot, raw({0xFF, 0x58, 0x00, 0x20, 0x00})}),
         malformed(t + 12, "tile-part marker length out of bounds")},
        {"tile-part segment length 1", concat({kMain, sot, raw({0xFF, 0x58, 0x00, 0x01, 0xFF, 0x93})}),
         malformed(t + 12, "tile-part marker length out of bounds")},
        {"PLT error keeps its offset", concat({kMain, tile_part(segment(marker::PLT, raw({0x00, 0x81})), {}), eoc()}),
         malformed(t + 12, "PLT ends mid-varint")},
        {"QCD in a tile-part", concat({kMain, tile_part(qcd_segment(1, 8), kEmptyPackets), eoc()}),
         unsupported("tile-part coding-style overrides")},
        {"COD in a tile-part", concat({kMain, tile_part(segment(marker::COD, write_cod(kCod)), kEmptyPackets), eoc()}),
         unsupported("tile-part coding-style overrides")},
        {"Psot past the end", concat({kMain, tile_part({}, kEmptyPackets, 14 + 2 + 3), eoc()}),
         malformed(t, "Psot out of bounds")},
        {"Psot inside the tile-part header", concat({kMain, tile_part({}, kEmptyPackets, 13), eoc()}),
         malformed(t, "Psot out of bounds")},
        {"no EOC", concat({kMain, tile}), malformed(t + tile.size(), "unexpected end of codestream")},
        {"bytes instead of SOT or EOC", concat({kMain, tile, raw({0x00, 0x00})}),
         malformed(t + tile.size(), "expected SOT or EOC")},
        {"Psot 0 without a final EOC", concat({kMain, tile_part({}, kEmptyPackets, 0), raw({0x12, 0x34})}),
         malformed(t + tile.size(), "expected SOT or EOC")},
    };
    // Failure is asserted before error() is read, so a row that wrongly parses stops here instead
    // of touching an empty result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = parse_main_header(c.codestream);
        ASSERT_FALSE(header.has_value());
        EXPECT_EQ(header.error(), c.error);
    }
}

// One well-formed codestream that uses most header features, to check what parse_main_header
// keeps. The last COM wins, and POC and a main-header PLT are skipped. Two TLM segments join in
// order, and PLT segments in one tile-part header join around a skipped segment. The tail after
// EOC starts with another EOC.
TEST(ParseMainHeader, CollectsEverySegmentItReads) {
    CodInfo cod = kCod;
    cod.scod = scod_sop | scod_eph;
    const Bytes main = concat({bare_marker(marker::SOC), segment(marker::SIZ, write_siz(kSiz)),
                               segment(marker::CAP, write_cap(0x0003)), segment(marker::COM, write_com("first")),
                               segment(marker::COD, write_cod(cod)), segment(marker::COM, write_com("second")),
                               segment(0xFF5F, raw({1, 2, 3, 4, 5, 6, 7})),  // POC: skipped
                               plt_segment({9, 9}),                         // PLT in the main header: skipped
                               qcd_segment(1, 8)});
    const std::vector<std::uint32_t> ptlm_a = {31, 5};
    const std::vector<std::uint32_t> ptlm_b = {7};
    const Bytes tlm = concat({segment(marker::TLM, write_tlm(ptlm_a)), segment(marker::TLM, write_tlm(ptlm_b))});
    const Bytes first = tile_part(concat({plt_segment({1}), segment(0xFF64, raw({0, 1})), plt_segment({2})}),
                                  raw({0x00, 0xAA, 0xBB}));
    const Bytes second = tile_part({}, raw({0x00}));
    const Bytes codestream = concat({main, tlm, first, second, eoc()});
    const Bytes with_tail = concat({codestream, raw({0xFF, 0xD9, 0x01})});

    const auto header = parse_main_header(with_tail);
    ASSERT_TRUE(header.has_value()) << header.error().display();
    EXPECT_EQ(header->siz, kSiz);
    EXPECT_EQ(header->cod, cod);
    EXPECT_EQ(header->qcd, *make_quantization(1, 8));
    EXPECT_EQ(header->comment, "second");
    EXPECT_TRUE(header->cap_present);
    EXPECT_EQ(header->ccap15, 0x0003);
    // The TLM lists 31, 5 and 7 come from two segments and are kept in codestream order.
    EXPECT_EQ(header->tlm_lengths, (std::vector<std::uint32_t>{31, 5, 7}));
    const std::uint64_t t = main.size() + tlm.size();
    EXPECT_EQ(header->first_sot, t);
    // length and data span the whole buffer, tail included, while end stops just past the EOC that
    // follows the last tile-part.
    EXPECT_EQ(header->length, with_tail.size());
    // The header refers to the caller's buffer: data points at the same bytes, not at a copy.
    EXPECT_EQ(header->data.data(), with_tail.data());
    EXPECT_EQ(header->end, codestream.size());
    ASSERT_EQ(header->tile_parts.size(), 2u);
    const TilePart& a = header->tile_parts[0];
    EXPECT_EQ(a.sot_offset, t);
    EXPECT_EQ(a.sot.psot, first.size());
    EXPECT_EQ(a.plt_lengths, (std::vector<std::uint32_t>{1, 2}));
    // The first tile-part's body is three bytes, so its data starts three bytes before the
    // tile-part ends.
    EXPECT_EQ(a.data_start, t + first.size() - 3);
    EXPECT_EQ(a.data_end, t + first.size());
    const TilePart& b = header->tile_parts[1];
    EXPECT_EQ(b.sot_offset, t + first.size());
    EXPECT_TRUE(b.plt_lengths.empty());
    // The second tile-part has no header segments: 14 bytes of SOT and SOD, then a one-byte body
    // that ends before the two-byte EOC.
    EXPECT_EQ(b.data_start, t + first.size() + 14);
    EXPECT_EQ(b.data_end, codestream.size() - 2);
}

// Psot 0 stretches the only tile-part up to the final EOC. With no COM or CAP, comment is empty
// and cap_present is false.
TEST(ParseMainHeader, ZeroPsotRunsToTheFinalEoc) {
    const Bytes codestream = concat({kMain, tile_part({}, kEmptyPackets, 0), eoc()});
    const auto header = parse_main_header(codestream);
    ASSERT_TRUE(header.has_value()) << header.error().display();
    ASSERT_EQ(header->tile_parts.size(), 1u);
    EXPECT_EQ(header->tile_parts[0].data_end, codestream.size() - 2);
    EXPECT_EQ(header->end, codestream.size());
    EXPECT_FALSE(header->comment.has_value());
    EXPECT_FALSE(header->cap_present);
}

Result<CodestreamHeader> parse(const Bytes& codestream) { return parse_main_header(codestream); }

// Every row must parse; check_profile then accepts it (null message) or refuses it with the named
// feature. Tiles narrower than the 4 x 4 image and any image or tile offset count as multi-tile. A
// tile size far beyond the image is a single tile and passes. The expounded QCD is refused under
// the 9/7 message even though COD keeps the reversible transform. Explicit precincts are refused
// only with progressions 3 and 4.
TEST(CheckProfile, RefusesWhatTheDecoderDoesNotHandle) {
    const auto with_siz = [](auto edit) {
        SizInfo siz = kSiz;
        edit(siz);
        return concat({main_header(siz, kCod), tile_part({}, kEmptyPackets), eoc()});
    };
    const auto with_cod = [](auto edit) {
        CodInfo cod = kCod;
        edit(cod);
        return concat({main_header(kSiz, cod), tile_part({}, kEmptyPackets), eoc()});
    };
    const Bytes expounded_qcd = concat({bare_marker(marker::SOC), segment(marker::SIZ, write_siz(kSiz)),
                                        segment(marker::COD, write_cod(kCod)),
                                        segment(marker::QCD, raw({0x22, 0x48, 0x00, 0x50, 0x00})),
                                        tile_part({}, kEmptyPackets), eoc()});
    // One precinct-size pair for each of kCod's two resolutions.
    const std::vector<PrecinctSize> precincts = {{15, 15}, {6, 6}};
    const struct {
        const char* name;
        Bytes codestream;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"two tile columns", with_siz([](SizInfo& s) { s.xtsiz = 3; }), "multi-tile or offset-canvas codestreams"},
        {"two tile rows", with_siz([](SizInfo& s) { s.ytsiz = 2; }), "multi-tile or offset-canvas codestreams"},
        {"image offset", with_siz([](SizInfo& s) { s.xosiz = 1; s.xsiz = 5; s.xtsiz = 5; }),
         "multi-tile or offset-canvas codestreams"},
        {"tile offset", with_siz([](SizInfo& s) { s.yosiz = s.ytosiz = 1; }),
         "multi-tile or offset-canvas codestreams"},
        {"oversized tile", with_siz([](SizInfo& s) { s.xtsiz = 0xFFFFFFFF; }), nullptr},
        {"subsampling", with_siz([](SizInfo& s) { s.components[0].yrsiz = 2; }), "component subsampling"},
        {"legacy block coding", with_cod([](CodInfo& c) { c.style = 0x08; }), "non-HT (legacy J2K-1) block coding"},
        {"9/7 transform", with_cod([](CodInfo& c) { c.transform = 0; }), "irreversible (9/7) codestreams"},
        {"expounded quantization", expounded_qcd, "irreversible (9/7) codestreams"},
        {"two layers", with_cod([](CodInfo& c) { c.layers = 2; }), "multiple quality layers"},
        {"PCRL with precincts",
         with_cod([&](CodInfo& c) { c.progression = 3; c.scod = scod_explicit_precincts; c.precincts = precincts; }),
         "PCRL/CPRL with explicit precinct sizes"},
        {"CPRL with precincts",
         with_cod([&](CodInfo& c) { c.progression = 4; c.scod = scod_explicit_precincts; c.precincts = precincts; }),
         "PCRL/CPRL with explicit precinct sizes"},
        {"RPCL with precincts",
         with_cod([&](CodInfo& c) { c.scod = scod_explicit_precincts; c.precincts = precincts; }), nullptr},
        {"CPRL, SOP, EPH, mixed and causal styles",
         with_cod([](CodInfo& c) { c.progression = 4; c.scod = scod_sop | scod_eph; c.style = 0xC8; c.mct = 1; }),
         nullptr},
    };
    // Parsing is asserted to succeed so that every refusal comes from check_profile alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = parse(c.codestream);
        ASSERT_TRUE(header.has_value()) << header.error().display();
        const auto verdict = check_profile(*header);
        if (c.message == nullptr) {
            EXPECT_TRUE(verdict.has_value()) << verdict.error().display();
        } else {
            ASSERT_FALSE(verdict.has_value());
            EXPECT_EQ(verdict.error(), unsupported(c.message));
        }
    }
}

// These rows parse but cannot be indexed. The profile check runs first, so two layers are reported
// even with a sound PLT. Every tile-part needs a PLT. TLM lengths are walked from the first SOT,
// and each one must land on the next SOT. The PLT lengths must account for exactly the two packets
// of kCod and end exactly at the end of the tile-part body.
TEST(BuildPacketIndex, RefusesInconsistentIndexes) {
    const std::uint64_t t = kMain.size();
    const Bytes one = tile_part(plt_segment({1, 1}), kEmptyPackets);
    const Bytes half_a = tile_part(plt_segment({1}), raw({0x00}));
    const Bytes half_b = tile_part(plt_segment({1}), raw({0x00}));
    const auto tlm = [](std::vector<std::uint32_t> lengths) { return segment(marker::TLM, write_tlm(lengths)); };
    const auto with_tlm = [&](std::vector<std::uint32_t> lengths, std::initializer_list<Bytes> parts) {
        Bytes out = concat({kMain, tlm(lengths)});
        for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
        return concat({out, eoc()});
    };
    // a is the size of a one-packet tile-part. A TLM entry of a points just past half_a: with only
    // half_a present nothing is there, and a - 1 lands one byte before half_b's SOT.
    const std::uint32_t a = static_cast<std::uint32_t>(half_a.size());
    // TLM entries count from t_tlm, the first SOT once the TLM segment sits between the main
    // header and the tile-parts.
    const std::uint64_t t_tlm = t + tlm({0, 0}).size();
    const std::uint64_t data_start = t + one.size() - 2;  // with a two-length PLT
    CodInfo two_layers = kCod;
    two_layers.layers = 2;
    // PLT {1, 1, 1} is one PLT byte longer, so its body starts at data_start + 1 and the third
    // packet at + 2. With {1, 1} over a three-byte body, the uncovered byte sits at data_start +
    // 2. With {1, 2} over two bytes, the second packet would end at data_start + 3.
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = parse(c.codestream);
        ASSERT_TRUE(header.has_value()) << header.error().display();
        const auto index = build_packet_index(*header);
        ASSERT_FALSE(index.has_value());
        EXPECT_EQ(index.error(), c.error);
    }
}

// Resolution 0 has one precinct per component, resolution 1 has two side by side, and RPCL visits
// precinct position before component within a resolution. PLT lengths run on across tile-part
// boundaries, a tile-part may carry several PLT segments, and offsets restart at each tile-part's
// data_start. For example, p3 holds packets of 1 and 4 bytes at s3 and s3 + 1.
TEST(BuildPacketIndex, LocatesEveryPacketOfTheWalk) {
    // Two components, RPCL, two precincts across resolution 1, four tile-parts.
    const SizInfo siz = make_siz(4, 4, 2);
    CodInfo cod = make_cod(1);
    cod.scod = scod_explicit_precincts;
    cod.precincts = {{15, 15}, {1, 15}};
    const Bytes main = main_header(siz, cod);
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

// Parses, then decodes down to max_levels, passing a parse error through unchanged.
Result<DecodedImage> decode(const Bytes& codestream, std::uint8_t max_levels) {
    auto header = parse_main_header(codestream);
    if (!header) return fail(header.error());
    return decode_codestream(*header, max_levels);
}

// A 5 x 3, two-component, two-level image whose packets are all empty must decode to the DC level.
// That level is 2^(B-1) for unsigned samples and 0 for signed: 128 at 8 bits, 2048 at 12, 1 at 1
// bit, 2^30 at 31. max_levels picks the resolution, each level halving the size with rounding up:
// 2 gives 5 x 3, 1 gives 3 x 2, 0 gives 2 x 1, and 9 is held to the full size.
TEST(DecodeCodestream, EmptyPacketsDecodeToTheDcLevelAtTheRequestedResolution) {
    const struct {
        std::uint8_t depth;
        bool is_signed;
        std::uint8_t max_levels;
        std::uint64_t width, height;
        std::int32_t value;
    } cases[] = {
        {8, false, 2, 5, 3, 128}, {8, false, 1, 3, 2, 128}, {8, false, 0, 2, 1, 128},
        {8, false, 9, 5, 3, 128}, {8, true, 2, 5, 3, 0},     {12, false, 2, 5, 3, 2048},
        {1, false, 2, 5, 3, 1},   {31, false, 1, 3, 2, 1 << 30}, {32, true, 2, 5, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + (c.is_signed ? " signed" : " unsigned") + ", max_levels " +
                     std::to_string(c.max_levels));
        // The six zero bytes below are the six empty packets: two components times three
        // resolutions.
        const SizInfo siz = make_siz(5, 3, 2, c.depth, c.is_signed);
        // Bytes after the last packet of the tile-part are ignored.
        const Bytes codestream =
            concat({main_header(siz, make_cod(2), 8), tile_part({}, concat({Bytes(6, 0x00), raw({0xAB, 0xCD})})),
                    eoc()});
        const auto image = decode(codestream, c.max_levels);
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        ASSERT_EQ(image->components.size(), 2u);
        for (const auto& samples : image->components) {
            EXPECT_EQ(samples, std::vector<std::int32_t>(c.width * c.height, c.value));
        }
    }
}

// Refusals raised before any decoding: unsigned samples deeper than 31 bits, and component x
// height x width totals above 2^30. 65536 x 32768 is 2^31, and three planes of 2^29 make 1.5 x
// 2^30. The last row's product overflows 64 bits, yet the message must still show its true
// factors, so a wrapped product cannot slip under the limit.
TEST(DecodeCodestream, RefusesImagesItCannotHold) {
    // One empty-packet byte per component, which is all NL = 0 needs.
    const auto codestream = [](SizInfo siz) {
        return concat({main_header(siz, make_cod(0), 8), tile_part({}, Bytes(siz.components.size(), 0x00)), eoc()});
    };
    const struct {
        const char* name;
        Bytes codestream;
        std::string message;
    } cases[] = {
        {"unsigned 32-bit", codestream(make_siz(4, 4, 1, 32)), "unsigned components deeper than 31 bits"},
        {"2^31 samples", codestream(make_siz(65536, 32768)),
         "image of 1x32768x65536 samples exceeds the decoder's limit of 1073741824"},
        {"three components of 2^29", codestream(make_siz(32768, 16384, 3)),
         "image of 3x16384x32768 samples exceeds the decoder's limit of 1073741824"},
        {"product beyond 64 bits", codestream(make_siz(0xFFFFFFFF, 0xFFFFFFFF, 2)),
         "image of 2x4294967295x4294967295 samples exceeds the decoder's limit of 1073741824"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = decode(c.codestream, 0);
        ASSERT_FALSE(image.has_value());
        EXPECT_EQ(image.error(), CodecError::unsupported(c.message));
    }
}

// One packet whose first subband holds a single included block of `data`.
Bytes packet_with_block(std::size_t subbands, Bytes data, std::uint8_t missing_msbs) {
    std::vector<PacketSubband> bands(subbands, PacketSubband{{CodeBlockContribution{}}, 1, 1});
    const auto length = static_cast<std::uint32_t>(data.size());
    bands[0].code_blocks[0] = CodeBlockContribution{std::move(data), length, 0, missing_msbs, 1};
    return encode_packet(bands);
}

// Each codestream drops bytes from the block body. The error offset is where that block's data
// starts, counted in packet data only. For NL = 1 the one-byte empty resolution-0 packet comes
// first, hence 1 + r1_header_length. Cutting all five body bytes leaves the same offset.
TEST(DecodeCodestream, BodyShorterThanItsBlocksIsTruncated) {
    // NL = 0: one packet. NL = 1: an empty packet in one tile-part, then the
    // resolution-1 packet in the next; offsets count packet data, not codestream.
    const Bytes whole = packet_with_block(1, Bytes(5, 0x11), 7);
    const std::uint64_t header_length = whole.size() - 5;
    const Bytes cut(whole.begin(), whole.end() - 1);
    const Bytes r1_whole = packet_with_block(3, Bytes(5, 0x11), 7);
    const Bytes r1_cut(r1_whole.begin(), r1_whole.end() - 1);
    const std::uint64_t r1_header_length = r1_whole.size() - 5;
    const struct {
        const char* name;
        Bytes codestream;
        std::uint64_t offset;
    } cases[] = {
        {"one packet", concat({main_header(kSiz, make_cod(0)), tile_part({}, cut), eoc()}), header_length},
        {"second tile-part",
         concat({kMain, tile_part({}, raw({0x00})), tile_part({}, r1_cut), eoc()}), 1 + r1_header_length},
        {"body ends at the header", concat({kMain, tile_part({}, raw({0x00})),
                                            tile_part({}, Bytes(r1_whole.begin(), r1_whole.end() - 5)), eoc()}),
         1 + r1_header_length},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = decode(c.codestream, 1);
        ASSERT_FALSE(image.has_value());
        EXPECT_EQ(image.error(), malformed(c.offset, "packet body truncated"));
    }
}

TEST(DecodeCodestream, HigherResolutionPacketsBeforeTheLastNeededOneAreWalkedNotDecoded) {
    // CPRL: c0 r0, c0 r1, c1 r0, c1 r1. The c0 r1 block is not a valid HT
    // segment; c1 r1 is missing altogether.
    const Bytes bad_segment = {0x00, 0x00};
    // The resolution-0 packets are single zero bytes. The resolution-1 packet has three subbands,
    // and its first block holds the invalid segment.
    const Bytes body = concat({raw({0x00}), packet_with_block(3, bad_segment, 7), raw({0x00})});
    const Bytes codestream = concat(
        {main_header(make_siz(4, 4, 2), make_cod(1, ProgressionOrder::CPRL)), tile_part({}, body), eoc()});

    // Decoding only resolution 0 in CPRL still walks c0 r1 to reach c1 r0, so that packet's header
    // is parsed but its bad block is never decoded. c1 r1 comes after the last needed packet and
    // need not exist.
    const auto low = decode(codestream, 0);
    ASSERT_TRUE(low.has_value()) << low.error();
    EXPECT_EQ(low->width, 2u);
    EXPECT_EQ(low->height, 2u);
    EXPECT_EQ(low->components, (std::vector<std::vector<std::int32_t>>(2, std::vector<std::int32_t>(4, 128))));

    // At full resolution the block decoder's own error comes back unchanged.
    std::vector<std::uint32_t> words(4);
    // Runs the block decoder directly on the same bytes to get the error that decode_codestream
    // must return unchanged.
    const auto direct = ht_decode_block(bad_segment, words, 2, 2, 2, 7,
                                        HtBlockLengths{2, 0, 1}, false);
    ASSERT_FALSE(direct.has_value());
    const auto full = decode(codestream, 1);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), direct.error());
}

// Two components of `depth`-bit samples spanning the whole range.
std::vector<std::vector<std::int32_t>> random_planes(std::size_t count, std::uint8_t depth, bool is_signed,
                                                     std::uint32_t seed) {
    // low shifts the range for signed depths, e.g. to -128..127 at 8 bits. Every fifth sample is
    // span - 1, so each non-empty plane holds the top value. The rest come from the LCG state,
    // mixed and reduced modulo span. seed keeps advancing across both planes, so the two planes
    // differ.
    const std::int64_t low = is_signed ? -(std::int64_t{1} << (depth - 1)) : 0;
    const std::uint64_t span = std::uint64_t{1} << depth;
    std::vector<std::vector<std::int32_t>> planes(2);
    for (auto& plane : planes) {
        for (std::size_t i = 0; i < count; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const std::uint64_t pick = (std::uint64_t{seed} << 8 ^ seed >> 3) % span;
            plane.push_back(static_cast<std::int32_t>(low + static_cast<std::int64_t>(i % 5 == 0 ? span - 1 : pick)));
        }
    }
    return planes;
}

// Round-trips writer output through the reader at several depths and level counts, for each
// progression order 0 to 4. The levels reach 32 on a 13 x 7 image. Each order also switches a
// writer option: order 1 uses 4 x 8 code-blocks, order 2 vertically causal coding, and even orders
// write the index. seed advances per case, so every case codes fresh planes, and a full-level
// decode must return them exactly.
TEST(DecodeCodestream, WriterOutputDecodesExactly) {
    const std::uint64_t width = 13, height = 7;
    const struct {
        std::uint8_t depth;
        bool is_signed;
    } depths[] = {{1, false}, {8, false}, {8, true}, {12, true}, {16, false}, {25, false}, {25, true}};
    const std::uint8_t level_counts[] = {0, 1, 3, 5, 32};
    std::uint32_t seed = 1;
    for (const auto& d : depths) {
        for (std::uint8_t levels : level_counts) {
            if (d.depth + 3 > 30 && levels > 5) continue;  // beyond the writer's K_max bound
            for (std::uint8_t order = 0; order <= 4; ++order) {
                SCOPED_TRACE(std::to_string(d.depth) + (d.is_signed ? " signed" : " unsigned") + ", " +
                             std::to_string(levels) + " levels, progression " + std::to_string(order));
                const auto planes = random_planes(width * height, d.depth, d.is_signed, ++seed);
                std::vector<ComponentSamples> components;
                for (const auto& plane : planes) components.push_back(*ComponentSamples::create(plane, width, height));
                CodingParams params;
                params.levels = levels;
                params.progression = static_cast<ProgressionOrder>(order);
                params.cblk_width = order == 1 ? 4 : 64;
                params.cblk_height = order == 1 ? 8 : 64;
                params.vertically_causal = order == 2;
                params.write_index = order % 2 == 0;
                const auto codestream = encode_codestream(components, d.depth, d.is_signed, params);
                ASSERT_TRUE(codestream.has_value()) << codestream.error();
                const auto image = decode(*codestream, levels);
                ASSERT_TRUE(image.has_value()) << image.error();
                EXPECT_EQ(image->width, width);
                EXPECT_EQ(image->height, height);
                EXPECT_EQ(image->components, planes);
            }
        }
    }
}

TEST(DecodeCodestream, ReducedResolutionIsTheForwardTransformsLowBand) {
    // Lossless coding keeps every band exact, so decoding down to resolution
    // r gives the low band of levels - r forward levels, level-shifted back.
    const std::uint64_t width = 29, height = 19;
    const std::uint8_t levels = 4;
    const auto planes = random_planes(width * height, 9, false, 5);
    std::vector<ComponentSamples> components;
    for (const auto& plane : planes) components.push_back(*ComponentSamples::create(plane, width, height));
    CodingParams params;
    params.levels = levels;
    params.cblk_width = 8;
    params.cblk_height = 4;
    const auto codestream = encode_codestream(components, 9, false, params);
    ASSERT_TRUE(codestream.has_value()) << codestream.error();
    // Covers resolutions 0 through levels - 1; the full-resolution decode is covered by the
    // round-trip test.
    for (std::uint8_t r = 0; r < levels; ++r) {
        SCOPED_TRACE("resolution " + std::to_string(r));
        const auto image = decode(*codestream, r);
        ASSERT_TRUE(image.has_value()) << image.error();
        // The size after levels - r halvings, each rounding up. For 29 x 19 at r = 0 that is (28
        // >> 4) + 1 = 2 by (18 >> 4) + 1 = 2; at r = 3 it is 15 by 10.
        const std::uint64_t w = ((width - 1) >> (levels - r)) + 1;
        const std::uint64_t h = ((height - 1) >> (levels - r)) + 1;
        ASSERT_EQ(image->width, w);
        ASSERT_EQ(image->height, h);
        for (std::size_t c = 0; c < planes.size(); ++c) {
            std::vector<std::int32_t> plane = planes[c];
            // The 9-bit unsigned level shift: subtract 2^8 before the forward transform and add it
            // back afterwards.
            for (std::int32_t& v : plane) v -= 256;
            // The loop below expects the transform to work in place, leaving the low band in the
            // top-left w x h corner with row stride width.
            ASSERT_TRUE(dwt53_forward(plane, width, height, static_cast<std::uint8_t>(levels - r)).has_value());
            std::vector<std::int32_t> expected;
            for (std::uint64_t y = 0; y < h; ++y) {
                for (std::uint64_t x = 0; x < w; ++x) {
                    // Shifts back and clamps to the 9-bit range 0..511 before comparing with the
                    // decoder's samples.
                    expected.push_back(std::clamp(plane[y * width + x] + 256, 0, 511));
                }
            }
            EXPECT_EQ(image->components[c], expected) << "component " << c;
        }
    }
}

// Decodes into storage pre-filled with 0x5A5A5A5A and compares the result with decode_codestream's
// for the same header. Any sample the decoder fails to write shows up as the fill pattern. Setting
// 700 wherever x < 20 or y > 12 makes flat regions whose code-blocks have nothing to code.
TEST(DecodeSingleComponent, OverwritesReusedStorageWithTheUnshiftedSamples) {
    // Flat areas leave whole code-blocks out of their packets; their samples
    // must still come out zero in storage that held something else.
    const std::uint64_t width = 37, height = 23;
    std::vector<std::int32_t> plane = random_planes(width * height, 10, false, 11)[0];
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            if (x < 20 || y > 12) plane[y * width + x] = 700;
        }
    }
    const std::vector<ComponentSamples> one{*ComponentSamples::create(plane, width, height)};
    CodingParams params;
    params.levels = 2;
    params.cblk_width = 4;
    params.cblk_height = 4;
    const auto codestream = encode_codestream(one, 10, false, params);
    ASSERT_TRUE(codestream.has_value()) << codestream.error();
    const auto header = parse_main_header(*codestream);
    ASSERT_TRUE(header.has_value()) << header.error();
    const auto expected = decode_codestream(*header, params.levels, false);
    ASSERT_TRUE(expected.has_value()) << expected.error();

    PlaneStorage storage;
    storage.samples.reset(new std::int32_t[width * height]);
    storage.size = width * height;
    std::fill_n(storage.samples.get(), storage.size, 0x5A5A5A5A);
    const auto samples = decode_single_component(*header, storage);
    ASSERT_TRUE(samples.has_value()) << samples.error();
    EXPECT_EQ(std::vector<std::int32_t>(samples->begin(), samples->end()), expected->components[0]);

    // A two-component codestream built from the same plane must be refused with InvalidArgument,
    // reusing the same storage.
    const std::vector<ComponentSamples> two{one[0], one[0]};
    const auto pair = encode_codestream(two, 10, false, params);
    ASSERT_TRUE(pair.has_value()) << pair.error();
    EXPECT_EQ(decode_single_component(*parse_main_header(*pair), storage).error().kind, ErrorKind::InvalidArgument);
}

// With no explicit precincts every packet is precinct (0, 0). Two levels give three resolutions,
// so two components give six packets. These must fill the single tile-part body back to back, from
// data_start to data_end. RPCL lists resolution before component, and CPRL lists component before
// resolution.
TEST(BuildPacketIndex, WriterIndexHasOnePacketPerComponentAndResolution) {
    const auto planes = random_planes(40 * 30, 10, false, 99);
    std::vector<ComponentSamples> components;
    for (const auto& plane : planes) components.push_back(*ComponentSamples::create(plane, 40, 30));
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
        // next starts at the body and advances by each length, so a gap or overlap between packets
        // fails the offset check.
        std::uint64_t next = header->tile_parts[0].data_start;
        for (const PacketIndexEntry& entry : *index) {
            EXPECT_EQ(entry.precinct_x, 0u);
            EXPECT_EQ(entry.precinct_y, 0u);
            EXPECT_EQ(entry.offset, next);
            next += entry.length;
            order_seen.emplace_back(entry.component, entry.resolution);
        }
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

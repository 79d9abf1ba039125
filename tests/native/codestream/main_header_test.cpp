/*
 * Drives parse_main_header, parse_codestream_prefix, check_profile and position_walk_of over
 * codestreams built from the builder helpers, so each expected offset can be counted from the
 * pieces the stream was made of. parse_main_header must refuse every broken frame with a malformed
 * or unsupported error that points at the offending marker. Otherwise it must record the header
 * segments, the TLM lengths and one TilePart per tile-part with its body bounds.
 * parse_codestream_prefix reads a truncated buffer the same way but ends the last body at the cut.
 * check_profile and position_walk_of take an already parsed header, so each of their cases has to
 * parse first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "codestream/codestream_builder.hpp"
#include "codestream/main_header.hpp"
#include "codestream/reader_fixture.hpp"
#include "common/codec_error.hpp"

namespace quarvel {
namespace {

using namespace quarvel::testing;

// Each case pairs a codestream with the exact error expected, offset included. Offsets name the
// start of the marker or segment at fault. For example, "ends after a segment" reports 6: SOC
// takes 2 bytes and an empty COM segment takes 4 more. "length below 2" reports 2, where that
// segment's marker begins, not where its length field is.
TEST(ParseMainHeader, RefusesBrokenFraming) {
    const std::uint64_t t = kMain.size();  // where the first SOT stands
    // A SOT segment is 12 bytes (marker 2, length 2, payload 8), so t + 12 in the cases below is
    // the first byte of a tile-part header, where tile-part header errors are reported.
    const Bytes sot = segment(marker::SOT, write_sot(SotInfo{}));
    // Each of these main headers lacks one required segment. The error lands at the header's own
    // size, the offset where the first SOT stands, so a segment's presence is judged only once the
    // main header ends.
    const Bytes no_siz = concat({bare_marker(marker::SOC), segment(marker::COD, write_cod(kCod)), qcd_segment(1, 8)});
    const Bytes no_cod = concat({bare_marker(marker::SOC), segment(marker::SIZ, write_siz(kSiz)), qcd_segment(1, 8)});
    const Bytes no_qcd = concat({bare_marker(marker::SOC), segment(marker::SIZ, write_siz(kSiz)),
                                 segment(marker::COD, write_cod(kCod))});
    // Lacks both SIZ and QCD; its case expects "missing SIZ", so SIZ is reported ahead of QCD.
    const Bytes only_cod = concat({bare_marker(marker::SOC), segment(marker::COD, write_cod(kCod))});
    // A tile-part with an empty header, placed between the header under test and the EOC so that
    // only the varied piece is wrong.
    const Bytes tile = tile_part({}, kEmptyPackets);
    // The error field carries an offset as well as a message. The cases named "keeps its offset"
    // therefore check that errors from the inner segment parsers surface at that segment's
    // position in the codestream.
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
        // Segments that would change the samples or the packet order are
        // refused by name; codes nothing defines, as unknown.
        {"MCT", concat({kMain, segment(0xFF74, Bytes(6, 0)), tile, eoc()}),
         unsupported("multiple component transformations (MCT)")},
        {"CBD in a tile-part", concat({kMain, tile_part(segment(0xFF78, Bytes(3, 0)), kEmptyPackets), eoc()}),
         unsupported("component bit depth definitions (CBD)")},
        {"SEC", concat({kMain, segment(0xFF65, Bytes(4, 0)), tile, eoc()}),
         unsupported("JPSEC protected codestreams (SEC)")},
        {"unknown code", concat({kMain, segment(0xFF6A, Bytes(2, 0)), tile, eoc()}),
         unsupported("unknown marker 0xFF6A in the main header")},
        {"unknown code in a tile-part", concat({kMain, tile_part(segment(0xFF30, {}), kEmptyPackets), eoc()}),
         unsupported("unknown marker 0xFF30 in a tile-part header")},
        // Markers without a segment: what follows them is no length.
        {"SOD in the main header", concat({kMain, raw({0xFF, 0x93, 0x00, 0x02}), tile, eoc()}),
         malformed(t, "unexpected SOD in the main header")},
        {"SOP in the main header", concat({kMain, segment(0xFF91, raw({0, 0})), tile, eoc()}),
         malformed(t, "unexpected SOP in the main header")},
        {"SOT in a tile-part header", concat({kMain, tile_part(segment(marker::SOT, write_sot({})), {}), eoc()}),
         malformed(t + 12, "unexpected SOT in a tile-part header")},
        {"EOC in a tile-part header", concat({kMain, sot, raw({0xFF, 0xD9, 0x00, 0x02, 0xFF, 0x93})}),
         malformed(t + 12, "unexpected EOC in a tile-part header")},
        {"PPM without its index", concat({kMain, segment(marker::PPM, {}), tile, eoc()}), malformed(t, "PPM too short")},
        {"PPT without its index", concat({kMain, tile_part(segment(marker::PPT, {}), {}), eoc()}),
         malformed(t + 12, "PPT too short")},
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
    // SCOPED_TRACE tags any failure with the case name. A parse that unexpectedly succeeds stops
    // the case at ASSERT_FALSE, before error() is read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = parse_main_header(c.codestream);
        ASSERT_FALSE(header.has_value());
        EXPECT_EQ(header.error(), c.error);
    }
}

// Every segment kind the parser reads or tolerates appears once, so the test pins what is kept.
// The last COM wins ("second"), CAP sets cap_present and ccap15, and the lengths from both TLM
// segments are joined in order as {31, 5, 7}. The CRG, PLM, PRF, CPF, EPB and main-header PLT
// segments leave no trace in the checked fields.
TEST(ParseMainHeader, CollectsEverySegmentItReads) {
    CodInfo cod = kCod;
    // Scod with SOP and EPH set must come back unchanged in header->cod.
    cod.scod = kScodSop | kScodEph;
    const Bytes main = concat({bare_marker(marker::SOC), segment(marker::SIZ, write_siz(kSiz)),
                               segment(marker::CAP, write_cap(0x0003)), segment(marker::COM, write_com("first")),
                               segment(marker::COD, write_cod(cod)), segment(marker::COM, write_com("second")),
                               // Skipped: none changes the samples or the packet order.
                               segment(marker::CRG, raw({0, 1, 0, 1})), segment(marker::PLM, raw({0, 1, 5})),
                               segment(marker::PRF, raw({0, 1})), segment(marker::CPF, raw({0, 1})),
                               segment(0xFF66, raw({0, 0, 0, 0})),  // EPB
                               plt_segment({9, 9}),
                               qcd_segment(1, 8)});
    const std::vector<std::uint32_t> ptlm_a = {31, 5};
    const std::vector<std::uint32_t> ptlm_b = {7};
    const Bytes tlm = concat({segment(marker::TLM, write_tlm(ptlm_a)), segment(marker::TLM, write_tlm(ptlm_b))});
    // This tile-part header interleaves its PLTs with a COM (0xFF64) and a TLM. plt_lengths still
    // gathers both PLTs as {1, 2}, so the other segments are stepped over without breaking the
    // collection.
    const Bytes first = tile_part(concat({plt_segment({1}), segment(0xFF64, raw({0, 1})), segment(marker::TLM, raw({0, 0})),
                                          plt_segment({2})}),
                                  raw({0x00, 0xAA, 0xBB}));
    // A one-byte body, used to locate the second part's data_start and data_end exactly.
    const Bytes second = tile_part({}, raw({0x00}));
    const Bytes codestream = concat({main, tlm, first, second, eoc()});
    // Bytes after the first EOC: length covers them, but end stops at the EOC.
    const Bytes with_tail = concat({codestream, raw({0xFF, 0xD9, 0x01})});

    const auto header = parse_main_header(with_tail);
    // display() puts the parse error into the failure message.
    ASSERT_TRUE(header.has_value()) << header.error().display();
    EXPECT_EQ(header->siz, kSiz);
    EXPECT_EQ(header->cod, cod);
    EXPECT_EQ(header->qcd, *make_quantization(1, 8));
    EXPECT_EQ(header->comment, "second");
    EXPECT_TRUE(header->cap_present);
    EXPECT_EQ(header->ccap15, 0x0003);
    EXPECT_EQ(header->tlm_lengths, (std::vector<std::uint32_t>{31, 5, 7}));
    // The first SOT follows the main header and both TLM segments.
    const std::uint64_t t = main.size() + tlm.size();
    EXPECT_EQ(header->first_sot, t);
    EXPECT_EQ(header->length, with_tail.size());
    // Pointer equality shows the header views the caller's buffer rather than holding its own
    // bytes.
    EXPECT_EQ(header->data.data(), with_tail.data());
    EXPECT_EQ(header->end, codestream.size());
    ASSERT_EQ(header->tile_parts.size(), 2u);
    const TilePart& a = header->tile_parts[0];
    EXPECT_EQ(a.sot_offset, t);
    EXPECT_EQ(a.sot.psot, first.size());
    EXPECT_EQ(a.plt_lengths, (std::vector<std::uint32_t>{1, 2}));
    // The first body is the 3 bytes 00 AA BB, so it starts 3 bytes before the tile-part's end.
    EXPECT_EQ(a.data_start, t + first.size() - 3);
    EXPECT_EQ(a.data_end, t + first.size());
    const TilePart& b = header->tile_parts[1];
    EXPECT_EQ(b.sot_offset, t + first.size());
    EXPECT_TRUE(b.plt_lengths.empty());
    // With an empty tile-part header the body starts 14 bytes after SOT: 12 for the SOT segment
    // and 2 for SOD.
    EXPECT_EQ(b.data_start, t + first.size() + 14);
    // The last body ends where the 2-byte EOC starts.
    EXPECT_EQ(b.data_end, codestream.size() - 2);
}

// Psot 0 gives the tile-part no length of its own, so its body must stop at the EOC's offset. With
// no COM or CAP present, comment stays empty and cap_present stays false.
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

// A prefix, as a reader of the lower resolutions fetches it: the headers it
// holds are read, the body it cuts ends with it, and the EOC is not looked for.
TEST(ParseCodestreamPrefix, BodiesEndWhereThePrefixDoes) {
    const Bytes first = tile_part({}, raw({0x00, 0xAA, 0xBB, 0xCC}));
    const Bytes second = tile_part({}, raw({0x00}));
    // Psot 0, so the prefix parser has no length to stop at and must use the cut or the buffer's
    // end.
    const Bytes zero_psot = tile_part({}, raw({0x00, 0xAA, 0xBB, 0xCC}), 0);
    const Bytes two_parts = concat({kMain, first, second, eoc()});
    const std::uint64_t t = kMain.size();
    // A tile-part whose SOT lies at or past the cut is not listed, so a cut at exactly t +
    // first.size() ends the first body there with no second part. With Psot 0 and the whole stream
    // held, the body runs to t + zero_psot.size() + 2 and takes in the two EOC bytes.
    const struct {
        const char* name;
        Bytes codestream;
        std::uint64_t length;
        std::vector<std::uint64_t> data_ends;  // of the tile-parts found
    } cases[] = {
        {"cut inside the first body", two_parts, t + first.size() - 2, {t + first.size() - 2}},
        {"cut where the second tile-part starts", two_parts, t + first.size(), {t + first.size()}},
        {"cut inside the second body", two_parts, t + first.size() + second.size() - 1,
         {t + first.size(), t + first.size() + second.size() - 1}},
        {"the whole codestream", two_parts, two_parts.size(), {t + first.size(), t + first.size() + second.size()}},
        {"Psot 0, cut", concat({kMain, zero_psot, eoc()}), t + zero_psot.size() - 1, {t + zero_psot.size() - 1}},
        {"Psot 0, EOC held", concat({kMain, zero_psot, eoc()}), t + zero_psot.size() + 2, {t + zero_psot.size() + 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // first(length) hands the parser only the first length bytes of the same buffer.
        const auto header = parse_codestream_prefix(std::span(c.codestream).first(c.length));
        ASSERT_TRUE(header.has_value()) << header.error().display();
        std::vector<std::uint64_t> data_ends;
        for (const TilePart& part : header->tile_parts) data_ends.push_back(part.data_end);
        EXPECT_EQ(data_ends, c.data_ends);
        // SIZ must come through for every cut, since the main header is whole in each case.
        EXPECT_EQ(header->siz, kSiz);
    }
    // Headers must be whole: a prefix that cuts the main header or a
    // tile-part header fails as a cut codestream does.
    EXPECT_EQ(parse_codestream_prefix(std::span(two_parts).first(t - 1)).error().message,
              "marker segment length out of bounds");
    // The second SOT starts at t + first.size(). Six bytes hold its marker, its length and two
    // payload bytes, so the error names the SOT's start and calls it truncated.
    EXPECT_EQ(parse_codestream_prefix(std::span(two_parts).first(t + first.size() + 6)).error(),
              malformed(t + first.size(), "truncated SOT segment"));
}

// Short name for parse_main_header in the tests below.
Result<CodestreamHeader> parse(const Bytes& codestream) { return parse_main_header(codestream); }

// Every codestream here parses. The verdict then comes from check_profile alone: either
// acceptance, or an unsupported error with the given message.
TEST(CheckProfile, RefusesWhatTheDecoderDoesNotHandle) {
    // with_siz and with_cod build a whole codestream from a copy of kSiz or kCod after the edit,
    // so each case differs from the baseline only in the fields its lambda sets.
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
    // A hand-built main header whose QCD has style byte 0x22 instead of the helper's segment. The
    // COD is kCod unchanged, yet the case expects refusal as an irreversible codestream.
    const Bytes expounded_qcd = concat({bare_marker(marker::SOC), segment(marker::SIZ, write_siz(kSiz)),
                                        segment(marker::COD, write_cod(kCod)),
                                        segment(marker::QCD, raw({0x22, 0x48, 0x00, 0x50, 0x00})),
                                        tile_part({}, kEmptyPackets), eoc()});
    const std::vector<PrecinctSize> precincts = {{15, 15}, {6, 6}};
    // "oversized tile" shows that one tile larger than the image is still accepted. "image offset"
    // also sets xsiz and xtsiz to 5 so the origin stays below the size and only the offset is at
    // fault. Rsiz 0x4123 passes where 0xC010 is refused, and the refused value is echoed in the
    // message.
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
        {"Part-2 capabilities", with_siz([](SizInfo& s) { s.rsiz = 0xC010; }), "Part-2 extensions (Rsiz 0xC010)"},
        {"Part-15 capabilities and a profile", with_siz([](SizInfo& s) { s.rsiz = 0x4123; }), nullptr},
        {"legacy block coding", with_cod([](CodInfo& c) { c.style = 0x08; }), "non-HT (legacy J2K-1) block coding"},
        {"9/7 transform", with_cod([](CodInfo& c) { c.transform = 0; }), "irreversible (9/7) codestreams"},
        {"expounded quantization", expounded_qcd, "irreversible (9/7) codestreams"},
        {"two layers", with_cod([](CodInfo& c) { c.layers = 2; }), "multiple quality layers"},
        {"code-block partition bits", with_cod([](CodInfo& c) { c.scod = 0x18 | kScodSop; }),
         "COD coding style bits 0x18"},
        {"array-based component transform", with_cod([](CodInfo& c) { c.mct = 2; }),
         "COD multiple component transform 2"},
        {"PCRL with precincts",
         with_cod([&](CodInfo& c) { c.progression = 3; c.scod = kScodExplicitPrecincts; c.precincts = precincts; }),
         nullptr},
        {"CPRL with precincts",
         with_cod([&](CodInfo& c) { c.progression = 4; c.scod = kScodExplicitPrecincts; c.precincts = precincts; }),
         nullptr},
        {"RPCL with precincts",
         with_cod([&](CodInfo& c) { c.scod = kScodExplicitPrecincts; c.precincts = precincts; }), nullptr},
        {"CPRL, SOP, EPH, mixed and causal styles",
         with_cod([](CodInfo& c) { c.progression = 4; c.scod = kScodSop | kScodEph; c.style = 0xC8; c.mct = 1; }),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = parse(c.codestream);
        ASSERT_TRUE(header.has_value()) << header.error().display();
        const auto verdict = check_profile(*header);
        // nullptr means check_profile must accept; if it does not, display() shows why.
        if (c.message == nullptr) {
            EXPECT_TRUE(verdict.has_value()) << verdict.error().display();
        } else {
            ASSERT_FALSE(verdict.has_value());
            EXPECT_EQ(verdict.error(), unsupported(c.message));
        }
    }
}

// Only PCRL codestreams (progression 3) are built. Among these cases, resolution_first is expected
// only with kCodestreamComment and no explicit precincts. Every other row, including a missing or
// foreign comment, expects position_first.
TEST(PositionWalkOf, OnlyTheEarlierWritersCommentWithMaximalPrecinctsWalksResolutionFirst) {
    const auto with = [](std::optional<std::string_view> comment, bool explicit_precincts) {
        CodInfo cod = kCod;
        cod.progression = 3;
        if (explicit_precincts) {
            cod.scod = kScodExplicitPrecincts;
            // One precinct size per resolution, levels + 1 entries, each with exponent 15 both
            // ways.
            cod.precincts.assign(std::size_t{cod.levels} + 1, PrecinctSize{15, 15});
        }
        Bytes head = main_header(kSiz, cod);
        // The COM is appended after main_header's output but still before the first SOT, so it
        // belongs to the main header.
        if (comment) head = concat({head, segment(marker::COM, write_com(*comment))});
        return concat({head, tile_part({}, kEmptyPackets), eoc()});
    };
    const struct {
        const char* name;
        Bytes codestream;
        PositionWalk walk;
    } cases[] = {
        {"earlier writer", with(kCodestreamComment, false), PositionWalk::resolution_first},
        {"current writer", with(kPositionFirstComment, false), PositionWalk::position_first},
        {"no comment", with(std::nullopt, false), PositionWalk::position_first},
        {"another comment", with("quarvel", false), PositionWalk::position_first},
        {"explicit precincts", with(kCodestreamComment, true), PositionWalk::position_first},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = parse(c.codestream);
        ASSERT_TRUE(header.has_value()) << header.error().display();
        EXPECT_EQ(position_walk_of(*header), c.walk);
    }
}

}  // namespace
}  // namespace quarvel

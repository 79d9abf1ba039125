/*
 * Checks the marker-segment writers and parsers against exact bytes and against each other. The
 * writers turn SizInfo, CodInfo, SotInfo, TLM and PLT lists, CAP values and COM text into
 * payloads, and append_marker_segment frames them with a marker and length. Each parser takes a
 * payload plus its segment's offset and returns either the record or a malformed error that
 * carries that offset unchanged. The failure tables pin which check fires first and with which
 * message, and the boundary tests show which extreme values are still accepted.
 */
#include "codestream/markers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "codestream/hex_fixture.hpp"
#include "codestream/quant.hpp"

namespace quarvel {
namespace {

using test::concat;
using test::hex;

// Arbitrary offset passed to every parser in ParseFailures. Each expected error carries it back,
// so parsers report the caller's offset rather than a position inside the payload.
constexpr std::uint64_t kOffset = 1234;

// A one-tile, zero-origin SIZ with one unsigned 8-bit component at 1 x 1 sampling. Its payload has
// 2 (Rsiz) + 8 x 4 (sizes and origins) + 2 (Csiz) = 36 bytes before the component list, so byte 36
// is the first component's depth byte that the tests below patch.
SizInfo plane_siz(std::uint32_t width, std::uint32_t height) {
    SizInfo siz;
    siz.rsiz = 0x4000;
    siz.xsiz = siz.xtsiz = width;
    siz.ysiz = siz.ytsiz = height;
    siz.components = {{false, 8, 1, 1}};
    return siz;
}

// The main header of a 64 x 32 unsigned 8-bit plane, NL = 2, RPCL, 64 x 64 blocks.
TEST(Markers, ExampleMainHeaderBytes) {
    // xcb = ycb = 4 stand for 64 x 64 blocks because the stored exponents count from 2: 2^(4+2) =
    // 64.
    CodInfo cod;
    cod.scod = 0;
    cod.progression = static_cast<std::uint8_t>(ProgressionOrder::RPCL);
    cod.levels = 2;
    cod.xcb = cod.ycb = 4;
    const auto quant = make_quantization(2, 8);
    ASSERT_TRUE(quant.has_value());

    Bytes header;
    append_marker(header, marker::SOC);
    const Bytes siz_payload = write_siz(plane_siz(64, 32));
    const Bytes cod_payload = write_cod(cod);
    // Segments are appended in SIZ, COD, QCD, CAP, COM order. Each append must succeed, since
    // every payload is far below the 65533-byte limit.
    for (const auto& [code, payload] :
         {std::pair{marker::SIZ, siz_payload}, {marker::COD, cod_payload}, {marker::QCD, write_qcd(*quant)},
          {marker::CAP, write_cap(magb_code(*quant))}, {marker::COM, write_com(kCodestreamComment)}}) {
        ASSERT_TRUE(append_marker_segment(header, code, payload).has_value());
    }

    const Bytes comment(kCodestreamComment.begin(), kCodestreamComment.end());
    // Length fields count themselves: SIZ 0x29 = 2 + 36 + 3 for one component, COD 0x0C = 2 + 10,
    // QCD 0x0A = 2 + 8 (a style byte plus 3 x NL + 1 = 7 bytes for NL = 2), CAP 2 + 6, and COM
    // 0x1E = 2 + 2 (Rcom) + 26 text bytes.
    const Bytes expected = concat({
        hex("FF 4F"),
        hex("FF 51 00 29 40 00 00 00 00 40 00 00 00 20 00 00 00 00 00 00 00 00 00 00 00 40 00 00 00 20"
            "00 00 00 00 00 00 00 00 00 01 07 01 01"),
        hex("FF 52 00 0C 00 02 00 01 00 02 04 04 40 01"),
        hex("FF 5C 00 0A 20 48 50 50 50 48 48 48"),
        hex("FF 50 00 08 00 02 00 00 00 02"),
        hex("FF 64 00 1E 00 01"),
        comment,
    });
    EXPECT_EQ(header, expected);
    EXPECT_EQ(comment.size(), 26u);

    // And the parsers read the same records back from those bytes.
    const auto siz = parse_siz(siz_payload, 2);
    ASSERT_TRUE(siz.has_value());
    EXPECT_EQ(*siz, plane_siz(64, 32));
    const auto cod_back = parse_cod(cod_payload, 45);
    ASSERT_TRUE(cod_back.has_value());
    EXPECT_EQ(*cod_back, cod);
    // The six CAP bytes are a 4-byte Pcap word followed by the 2-byte Ccap value, read back as 2.
    const auto ccap = parse_cap(hex("00 02 00 00 00 02"), 0);
    ASSERT_TRUE(ccap.has_value());
    EXPECT_EQ(*ccap, 2);
}

// The 16-bit length counts its own two bytes, so 65533 is the largest payload and is written as FF
// FF. One more byte is refused as invalid_argument and leaves the buffer as it was. An empty
// payload still gets length 2.
TEST(Markers, SegmentFramingLimit) {
    Bytes buffer = hex("AB");
    ASSERT_TRUE(append_marker_segment(buffer, marker::COM, Bytes(65533, 0x5A)).has_value());
    ASSERT_EQ(buffer.size(), 1u + 4 + 65533);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), hex("AB FF 64 FF FF"));
    EXPECT_EQ(buffer.back(), 0x5A);

    const Bytes before = buffer;
    const auto refused = append_marker_segment(buffer, marker::COM, Bytes(65534, 0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), CodecError::invalid_argument("marker segment payload exceeds 65533 bytes"));
    EXPECT_EQ(buffer, before);

    Bytes empty;
    ASSERT_TRUE(append_marker_segment(empty, marker::PLT, {}).has_value());
    EXPECT_EQ(empty, hex("FF 58 00 02"));
}

TEST(Markers, RecordsRoundTrip) {
    // Extremes such as width 0xFFFFFFFF, a signed 38-bit component and sampling factors 255 and 0
    // must survive a write then parse unchanged.
    SizInfo siz = plane_siz(0xFFFFFFFF, 7);
    siz.rsiz = 0x1234;
    siz.xosiz = 3;
    siz.yosiz = 5;
    siz.xtosiz = 1;
    siz.ytosiz = 2;
    siz.xtsiz = 9;
    siz.ytsiz = 0x80000000;
    siz.components = {{true, 38, 1, 1}, {false, 1, 2, 3}, {true, 16, 255, 0}};
    const auto siz_back = parse_siz(write_siz(siz), 0);
    ASSERT_TRUE(siz_back.has_value());
    EXPECT_EQ(*siz_back, siz);

    CodInfo cod;
    cod.scod = kScodExplicitPrecincts | kScodSop | kScodEph;
    cod.progression = 4;
    cod.layers = 0x0102;
    cod.mct = 1;
    cod.levels = 2;
    cod.xcb = 2;
    cod.ycb = 6;
    cod.style = 0x48;
    cod.transform = 0;
    cod.precincts = {{0, 0}, {15, 1}, {3, 9}};
    const Bytes cod_payload = write_cod(cod);
    // Byte by byte: Scod 07, progression 04, layers 01 02, MCT 01, levels 02, xcb 02, ycb 06,
    // style 48, transform 00. Then comes one byte per resolution, with the first field in the low
    // nibble and the second in the high one: {15, 1} becomes 1F and {3, 9} becomes 93.
    EXPECT_EQ(cod_payload, hex("07 04 01 02 01 02 02 06 48 00 00 1F 93"));
    const auto cod_back = parse_cod(cod_payload, 0);
    ASSERT_TRUE(cod_back.has_value());
    EXPECT_EQ(*cod_back, cod);

    const SotInfo sot{0xBEEF, 0x01020304, 5, 6};
    // Isot, Psot, TPsot and TNsot, each big-endian and with no padding.
    EXPECT_EQ(write_sot(sot), hex("BE EF 01 02 03 04 05 06"));
    const auto sot_back = parse_sot(write_sot(sot), 0);
    ASSERT_TRUE(sot_back.has_value());
    EXPECT_EQ(*sot_back, sot);

    const std::vector<std::uint32_t> ptlm{0x12345678, 0};
    // Ztlm 00, then Stlm 0x40, the form with no tile index and 4-byte lengths, so the parsed
    // entries carry no tile index.
    EXPECT_EQ(write_tlm(ptlm), hex("00 40 12 34 56 78 00 00 00 00"));
    const auto tlm_back = parse_tlm(write_tlm(ptlm), 0);
    ASSERT_TRUE(tlm_back.has_value());
    EXPECT_EQ(*tlm_back, (std::vector<TlmEntry>{{std::nullopt, 0x12345678}, {std::nullopt, 0}}));
}

// Precinct bytes depend on Scod bit 0 alone. With it clear, nothing is written and trailing bytes
// are ignored on parse. With it set, {1, 2} and {3, 4} become 21 and 43.
TEST(Markers, CodPrecinctBytesFollowScod) {
    CodInfo cod;
    cod.levels = 1;
    cod.precincts = {{1, 2}, {3, 4}};
    EXPECT_EQ(write_cod(cod).size(), 10u);  // Scod bit 0 clear: no precinct bytes
    const auto back = parse_cod(concat({write_cod(cod), hex("21 43")}), 0);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->precincts.empty());
    cod.scod = kScodExplicitPrecincts;
    EXPECT_EQ(write_cod(cod), hex("01 02 00 01 00 01 04 04 40 01 21 43"));
}

// Each length is written as 7-bit groups, most significant first, with the high bit set on every
// byte but the last. For example, 300 = 2 x 128 + 44 gives 82 2C, and 0xFFFFFFFF needs five
// groups, the first holding only four bits (8F). The leading 05 is the Zplt byte, passed through
// as given.
TEST(Markers, PltVarints) {
    const std::vector<std::pair<std::uint32_t, const char*>> cases{
        {0, "00"}, {127, "7F"}, {128, "81 00"}, {300, "82 2C"}, {16384, "81 80 00"},
        {4294967295u, "8F FF FF FF 7F"},
    };
    std::vector<std::uint32_t> all;
    Bytes all_payload = hex("05");
    for (const auto& [value, bytes] : cases) {
        const Bytes payload = concat({hex("05"), hex(bytes)});
        EXPECT_EQ(write_plt(5, std::vector<std::uint32_t>{value}), payload) << value;
        const auto back = parse_plt(payload, 0);
        ASSERT_TRUE(back.has_value()) << value;
        EXPECT_EQ(*back, std::vector<std::uint32_t>{value});
        all.push_back(value);
        all_payload = concat({all_payload, hex(bytes)});
    }
    EXPECT_EQ(write_plt(5, all), all_payload);
    EXPECT_EQ(parse_plt(all_payload, 0), all);
    EXPECT_EQ(parse_plt(hex("00 81 00 7F"), 0), (std::vector<std::uint32_t>{128, 127}));
    // Zplt alone yields an empty list.
    EXPECT_EQ(parse_plt(hex("FF"), 0), std::vector<std::uint32_t>{});
    // Leading zero groups are redundant but not wrong.
    EXPECT_EQ(parse_plt(hex("00 80 80 80 80 80 01"), 0), std::vector<std::uint32_t>{1});
}

// The cases tie Stlm to the entry shape: 0x00 gives 2-byte lengths, 0x40 gives 4-byte lengths,
// 0x10 adds a 1-byte tile index, and 0x20 or 0x60 add a 2-byte index. An 0x60 entry is therefore 2
// + 4 = 6 bytes. A payload of only Ztlm and Stlm yields no entries.
TEST(Markers, TlmEntryShapes) {
    struct Case {
        const char* payload;
        std::vector<TlmEntry> entries;
    };
    const std::vector<Case> cases{
        {"00 40", {}},
        {"07 00 0A 0B 0C 00", {{std::nullopt, 0x0A0B}, {std::nullopt, 0x0C00}}},  // ST 0, 2-byte Ptlm
        {"00 10 01 00 20", {{1, 0x20}}},                                         // ST 1
        {"00 60 00 01 00 00 01 00 00 02 00 00 00 05",                            // ST 2, 4-byte Ptlm
         {{1, 256}, {2, 5}}},
        {"00 20 00 03 FF FF", {{3, 0xFFFF}}},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_tlm(hex(c.payload), 0);
        ASSERT_TRUE(parsed.has_value()) << c.payload;
        EXPECT_EQ(*parsed, c.entries) << c.payload;
    }
}

enum class Segment { SIZ, COD, TLM, PLT, SOT, CAP };

// Runs the parser for the given segment kind at kOffset and returns its error, or nothing when the
// payload parsed.
std::optional<CodecError> parse_error(Segment segment, const Bytes& payload) {
    const auto check = [](const auto& result) -> std::optional<CodecError> {
        if (result.has_value()) return std::nullopt;
        return result.error();
    };
    switch (segment) {
        case Segment::SIZ: return check(parse_siz(payload, kOffset));
        case Segment::COD: return check(parse_cod(payload, kOffset));
        case Segment::TLM: return check(parse_tlm(payload, kOffset));
        case Segment::PLT: return check(parse_plt(payload, kOffset));
        case Segment::SOT: return check(parse_sot(payload, kOffset));
        case Segment::CAP: return check(parse_cap(payload, kOffset));
    }
    return std::nullopt;
}

Bytes siz_with(const std::function<void(SizInfo&)>& edit) {
    SizInfo siz = plane_siz(64, 32);
    edit(siz);
    return write_siz(siz);
}

// Returns a copy of bytes truncated to size.
Bytes cut(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// Returns a copy with one byte overwritten; at must lie inside the payload.
Bytes patched(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

TEST(Markers, ParseFailures) {
    struct Case {
        Segment segment;
        Bytes payload;
        const char* message;
    };
    // The second component's depth byte sits at 36 + 3 = 39, and cutting at 41 leaves it one byte
    // short.
    const Bytes two_components = siz_with([](SizInfo& s) { s.components.push_back({true, 12, 1, 1}); });
    // SIZ: cutting at 35 falls below the 36-byte fixed part, while cutting at 36 or setting Csiz 0
    // reads as a truncated list. Depth byte 0x26 means 39, one past the limit. For COD, order 200
    // is reported although levels 0x21 = 33 and exponents 9/9 are also wrong. Exponent pairs 08
    // 01, 09 00, 00 09 and 05 05 fail while 08 00 and 04 04 pass. A zero precinct nibble fails
    // above resolution 0.
    const std::vector<Case> cases{
        {Segment::SIZ, cut(siz_with([](SizInfo&) {}), 35), "SIZ too short"},
        {Segment::SIZ, siz_with([](SizInfo& s) { s.components.clear(); }), "SIZ component list truncated"},
        {Segment::SIZ, cut(siz_with([](SizInfo&) {}), 36), "SIZ component list truncated"},
        {Segment::SIZ, cut(two_components, 41), "SIZ component list truncated"},
        {Segment::SIZ, patched(siz_with([](SizInfo&) {}), 36, 0x26), "SIZ component depth outside 1..=38"},
        {Segment::SIZ, patched(two_components, 39, 0xFF), "SIZ component depth outside 1..=38"},
        // Depth is checked before the tile size.
        {Segment::SIZ, patched(siz_with([](SizInfo& s) { s.xtsiz = 0; }), 36, 0x7F),
         "SIZ component depth outside 1..=38"},
        {Segment::SIZ, siz_with([](SizInfo& s) { s.xtsiz = 0; }), "SIZ with a zero tile dimension"},
        {Segment::SIZ, siz_with([](SizInfo& s) { s.ytsiz = 0; s.xosiz = 64; }),
         "SIZ with a zero tile dimension"},
        {Segment::SIZ, siz_with([](SizInfo& s) { s.xosiz = 64; }), "SIZ canvas origin at or past its size"},
        {Segment::SIZ, siz_with([](SizInfo& s) { s.yosiz = 33; }), "SIZ canvas origin at or past its size"},
        {Segment::SIZ, siz_with([](SizInfo& s) { s.xtosiz = 1; }), "SIZ tile origin past the canvas origin"},
        {Segment::SIZ, siz_with([](SizInfo& s) { s.yosiz = 4; s.ytosiz = 5; }),
         "SIZ tile origin past the canvas origin"},

        {Segment::COD, hex("00 02 00 01 00 02 04 04 40"), "COD too short"},
        // Codes above CPRL (4) are undefined; the order is checked first.
        {Segment::COD, hex("00 05 00 01 00 02 04 04 40 01"), "COD with undefined progression order 5"},
        {Segment::COD, hex("00 C8 00 01 00 21 09 09 40 01"), "COD with undefined progression order 200"},
        {Segment::COD, hex("00 02 00 01 00 21 04 04 40 01"), "COD with more than 32 decomposition levels"},
        {Segment::COD, hex("01 02 00 01 00 FF 09 09 40 01"), "COD with more than 32 decomposition levels"},
        {Segment::COD, hex("00 02 00 01 00 02 08 01 40 01"), "COD code-block exponents out of range"},
        {Segment::COD, hex("00 02 00 01 00 02 09 00 40 01"), "COD code-block exponents out of range"},
        {Segment::COD, hex("00 02 00 01 00 02 00 09 40 01"), "COD code-block exponents out of range"},
        {Segment::COD, hex("01 02 00 01 00 02 05 05 40 01 00 FF 1F"),
         "COD code-block exponents out of range"},
        {Segment::COD, hex("01 02 00 01 00 02 04 04 40 01 00 FF"), "COD precinct list truncated"},
        {Segment::COD, hex("01 02 00 01 00 00 04 04 40 01"), "COD precinct list truncated"},
        {Segment::COD, hex("01 02 00 01 00 02 04 04 40 01 00 FF F0"),
         "COD precinct exponent 0 above resolution 0"},
        {Segment::COD, hex("01 02 00 01 00 02 04 04 40 01 00 0F FF"),
         "COD precinct exponent 0 above resolution 0"},

        {Segment::TLM, hex("00"), "TLM too short"},
        {Segment::TLM, hex("00 30 00 00 00"), "invalid TLM ST field"},
        {Segment::TLM, hex("00 70"), "invalid TLM ST field"},
        {Segment::TLM, hex("00 40 00 00 00"), "TLM entries truncated"},
        {Segment::TLM, hex("00 60 00 01 00 00 00"), "TLM entries truncated"},
        {Segment::TLM, hex("00 10 01"), "TLM entries truncated"},

        {Segment::PLT, hex(""), "PLT too short"},
        {Segment::PLT, hex("00 81"), "PLT ends mid-varint"},
        {Segment::PLT, hex("00 05 FF"), "PLT ends mid-varint"},
        {Segment::PLT, hex("00 90 80 80 80 00"), "PLT packet length exceeds 32 bits"},
        {Segment::PLT, hex("00 81 80 80 80 80 00"), "PLT packet length exceeds 32 bits"},

        {Segment::SOT, hex("00 00 00 00 00 0E 00"), "truncated SOT segment"},

        {Segment::CAP, hex("00 02 00 00 00"), "CAP too short"},
        {Segment::CAP, hex("00 00 00 00 00 00"), "CAP without the Part-15 (Pcap^15) bit"},
        {Segment::CAP, hex("FF FD FF FF 00 00"), "CAP without the Part-15 (Pcap^15) bit"},
    };
    // Every case must fail as malformed at kOffset; the index identifies the case. For PLT, a top
    // group of 0x10 in 90 80 80 80 00 pushes the value past 32 bits. For CAP, Pcap 0x00020000
    // carries the Part-15 bit, and 0xFFFDFFFF, every bit but that one, is refused.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto error = parse_error(cases[i].segment, cases[i].payload);
        ASSERT_TRUE(error.has_value()) << "case " << i;
        EXPECT_EQ(*error, CodecError::malformed(kOffset, cases[i].message)) << "case " << i;
    }
}

TEST(Markers, ParseAcceptsBoundaryValues) {
    // 0xA5 decodes as signed with depth 0x25 + 1 = 38 (high bit for sign, low seven bits for depth
    // minus one), the largest accepted depth. Byte 0x00 gives depth 1.
    const auto deep = parse_siz(patched(siz_with([](SizInfo&) {}), 36, 0xA5), 0);
    ASSERT_TRUE(deep.has_value());
    EXPECT_EQ(deep->components[0], (ComponentInfo{true, 38, 1, 1}));

    const auto shallow = parse_siz(patched(siz_with([](SizInfo&) {}), 36, 0x00), 0);
    ASSERT_TRUE(shallow.has_value());
    EXPECT_EQ(shallow->components[0].depth, 1);

    // Origins of 63 and 31 sit one below the 64 x 32 size, with each tile origin equal to its
    // image origin, and are still valid.
    const auto origin = parse_siz(siz_with([](SizInfo& s) {
                                      s.xosiz = s.xtosiz = 63;
                                      s.yosiz = s.ytosiz = 31;
                                  }),
                                  0);
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(origin->xtosiz, 63u);

    // Bytes after the component list are ignored.
    EXPECT_TRUE(parse_siz(concat({siz_with([](SizInfo&) {}), hex("99 99")}), 0).has_value());

    // Levels 0x20 = 32 is the largest accepted. The last payload carries layers FFFF, MCT 07,
    // style 00 and transform 05, plus a trailing byte, and still parses.
    for (const char* payload : {"00 02 00 01 00 02 04 04 40 01",      // 64 x 64
                                "00 02 00 01 00 20 04 04 40 01",      // 32 levels
                                "00 02 00 01 00 02 08 00 40 01",      // 1024 x 4
                                "00 04 FF FF 07 02 00 08 00 05 EE"}) {  // odd fields stored as read
        EXPECT_TRUE(parse_cod(hex(payload), 0).has_value()) << payload;
    }
    // Two levels take three precinct bytes and the fourth (77) is ignored. A 00 byte is allowed
    // only at resolution 0.
    const auto explicit_cod = parse_cod(hex("01 02 00 01 00 02 04 04 40 01 00 FF 1F 77"), 0);
    ASSERT_TRUE(explicit_cod.has_value());
    EXPECT_EQ(explicit_cod->precincts, (std::vector<PrecinctSize>{{0, 0}, {15, 15}, {15, 1}}));
}

// The first two bytes (Rcom) are skipped, and shorter payloads give empty text. Invalid UTF-8
// becomes U+FFFD. A valid start of a sequence that is cut short collapses to one replacement.
// Bytes that cannot start or continue a valid form, as in an overlong lead, a surrogate or a code
// point above U+10FFFF, each get their own.
TEST(Markers, CommentText) {
    struct Case {
        const char* payload;
        std::string text;
    };
    const std::vector<Case> cases{
        {"", ""},
        {"00", ""},
        {"00 01", ""},
        {"12 34 68 69", "hi"},                                   // Rcom not validated
        {"00 01 C3 A9 E2 82 AC F0 9F 98 80", "\u00e9\u20ac\U0001F600"},
        {"00 01 61 FF 62", "a\uFFFDb"},                         // byte that never starts a sequence
        {"00 01 C0 AF", "\uFFFD\uFFFD"},                        // overlong lead
        {"00 01 E2 82 41", "\uFFFDA"},                          // truncated 3-byte form: one U+FFFD
        {"00 01 ED A0 80", "\uFFFD\uFFFD\uFFFD"},               // surrogate
        {"00 01 F4 90 80 80", "\uFFFD\uFFFD\uFFFD\uFFFD"},      // above U+10FFFF
        {"00 01 F0 9F 98", "\uFFFD"},                           // cut at the end
    };
    for (const Case& c : cases) EXPECT_EQ(parse_com(hex(c.payload)), c.text) << c.payload;
    EXPECT_EQ(parse_com(write_com(kCodestreamComment)), kCodestreamComment);
}

// Names map both ways and only as exact uppercase. Lowercase, truncated, extended and empty names
// are refused, and so is the permutation LRPC.
TEST(Markers, ProgressionNames) {
    const std::vector<std::pair<const char*, ProgressionOrder>> names{
        {"LRCP", ProgressionOrder::LRCP}, {"RLCP", ProgressionOrder::RLCP}, {"RPCL", ProgressionOrder::RPCL},
        {"PCRL", ProgressionOrder::PCRL}, {"CPRL", ProgressionOrder::CPRL}};
    for (const auto& [name, order] : names) {
        EXPECT_EQ(progression_from_name(name), order);
        EXPECT_EQ(progression_name(order), name);
    }
    for (const char* bad : {"rpcl", "RPC", "RPCLX", "", "LRPC"}) {
        EXPECT_FALSE(progression_from_name(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace quarvel

/*
 * Tests the codestream writer by taking its output apart: fixed header bytes, marker order,
 * tile-part lengths and PLT packet lengths are checked against what each case must produce. walk
 * steps through the marker segments up to SOD into a Layout and decodes the 7-bit PLT length
 * groups, so tests can compare packet lengths per resolution, component and progression. Other
 * tests pin down parameter and sample-range refusals with their exact messages. They also check
 * that encoding from a DwtRowSource of level-shifted rows gives the same bytes as encoding the
 * plane itself. The last test ties the writer's size bound to the reader's limit.
 */
#include "codestream/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "codestream/main_header.hpp"
#include "codestream/markers.hpp"
#include "codestream/decoded_size.hpp"

namespace quarvel {

// Failures show the error as the host would.
inline void PrintTo(const CodecError& error, std::ostream* out) { *out << error.display(); }

namespace {

// A single-component image whose samples the test owns.
struct Image {
    // Row-major samples; component() dereferences create's result unchecked, so the count must
    // equal width * height.
    std::vector<std::int32_t> samples;
    std::uint64_t width;
    std::uint64_t height;

    ComponentSamples component() const { return *ComponentSamples::create(samples, width, height); }
};

Image ramp(std::uint64_t width, std::uint64_t height, std::int32_t modulus, std::int32_t bias = 0) {
    Image image{std::vector<std::int32_t>(width * height), width, height};
    for (std::size_t i = 0; i < image.samples.size(); ++i) {
        // A deterministic pattern in bias..bias + modulus - 1. For width 64 and modulus 256,
        // sample 65 (row 1) is (65 * 37 + 11) % 256 = 112.
        image.samples[i] = static_cast<std::int32_t>((i * 37 + i / width * 11) % modulus) + bias;
    }
    return image;
}

// Sets only progression, levels and whether the TLM/PLT index is written; every other field keeps
// its CodingParams default.
CodingParams params_with(ProgressionOrder order, std::uint8_t levels, bool index) {
    CodingParams params;
    params.progression = order;
    params.levels = levels;
    params.write_index = index;
    return params;
}

Result<Bytes> encode_one(const Image& image, std::uint8_t depth, bool is_signed,
                         const CodingParams& params) {
    const ComponentSamples components[] = {image.component()};
    return encode_codestream(components, depth, is_signed, params);
}

// Reads a 32-bit big-endian value, the byte order of the codestream's marker fields.
std::uint32_t be32(const Bytes& bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// The segments of a written codestream, found by walking the length fields
// up to SOD; the packet lengths are decoded from the PLT payloads.
struct Layout {
    std::vector<std::uint16_t> markers;  // in order, SOC first
    // Byte positions of the SOT and SOD markers.
    std::size_t sot = 0;
    std::size_t sod = 0;
    // Psot, the tile-part length taken from the SOT segment.
    std::uint32_t psot = 0;
    // Values read four bytes at a time from the TLM segment.
    std::vector<std::uint32_t> tlm;
    // The first payload byte of each PLT segment, in order.
    std::vector<std::uint8_t> zplt;
    std::vector<std::size_t> plt_counts;  // lengths per PLT segment
    // Packet lengths from all PLT segments, concatenated.
    std::vector<std::uint32_t> packet_lengths;
    // The COD payload byte that the vertically_causal setting changes.
    std::uint8_t cod_style = 0;
};

// Starts after the two-byte SOC and moves from segment to segment by each length field. The length
// counts itself but not the marker, so the next marker sits at p + 2 + length. The walk stops at
// SOD, since packet data has no length field to follow.
Layout walk(const Bytes& cs) {
    Layout layout;
    layout.markers.push_back(static_cast<std::uint16_t>(cs[0] << 8 | cs[1]));
    std::size_t p = 2;
    // Four bytes are needed for a marker and its length; a stream that ends sooner simply ends the
    // walk.
    while (p + 4 <= cs.size()) {
        const auto code = static_cast<std::uint16_t>(cs[p] << 8 | cs[p + 1]);
        layout.markers.push_back(code);
        if (code == marker::SOD) {
            layout.sod = p;
            break;
        }
        const std::size_t length = cs[p + 2] << 8 | cs[p + 3];
        const std::size_t payload = p + 4;
        if (code == marker::SOT) {
            layout.sot = p;
            // Psot follows the two-byte tile index in the SOT payload.
            layout.psot = be32(cs, payload + 2);
        } else if (code == marker::TLM) {
            // Entries start two bytes into the payload and are read four at a time up to the
            // segment's end.
            for (std::size_t i = payload + 2; i + 4 <= p + 2 + length; i += 4) {
                layout.tlm.push_back(be32(cs, i));
            }
        } else if (code == marker::PLT) {
            layout.zplt.push_back(cs[payload]);
            const std::size_t before = layout.packet_lengths.size();
            std::uint32_t value = 0;
            // Each length is a run of 7-bit groups, high group first, and a set top bit means more
            // groups follow: 0x81 0x05 gives (1 << 7) | 5 = 133. A run cut off by the segment end
            // is dropped.
            for (std::size_t i = payload + 1; i < p + 2 + length; ++i) {
                value = value << 7 | (cs[i] & 0x7F);
                if ((cs[i] & 0x80) == 0) {
                    layout.packet_lengths.push_back(value);
                    value = 0;
                }
            }
            // Records how many lengths this segment held, to check how packets are split across
            // PLT segments.
            layout.plt_counts.push_back(layout.packet_lengths.size() - before);
        } else if (code == marker::COD) {
            layout.cod_style = cs[payload + 8];
        }
        p += 2 + length;
    }
    return layout;
}

TEST(EncodeCodestream, MainHeaderOfA64By32PlaneIsByteExact) {
    const Image image = ramp(64, 32, 256);
    const Result<Bytes> cs = encode_one(image, 8, false, params_with(ProgressionOrder::RPCL, 2, false));
    ASSERT_TRUE(cs.has_value()) << cs.error().display();

    // The COM payload text. The table below plus this text and the SOT head are compared byte for
    // byte from the start of the stream.
    const std::string comment = "quarvel quarvel-codestream";
    Bytes expected = {
        0xFF, 0x4F,  // SOC
        0xFF, 0x51, 0x00, 0x29, 0x40, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x20,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00,
        0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x07, 0x01,
        0x01,  // SIZ
        0xFF, 0x50, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02,  // CAP
        0xFF, 0x52, 0x00, 0x0C, 0x00, 0x02, 0x00, 0x01, 0x00, 0x02, 0x04, 0x04, 0x40, 0x01,  // COD
        0xFF, 0x5C, 0x00, 0x0A, 0x20, 0x48, 0x50, 0x50, 0x50, 0x48, 0x48, 0x48,  // QCD
        0xFF, 0x64, 0x00, 0x1E, 0x00, 0x01,  // COM
    };
    expected.insert(expected.end(), comment.begin(), comment.end());
    const Bytes sot_head = {0xFF, 0x90, 0x00, 0x0A, 0x00, 0x00};
    expected.insert(expected.end(), sot_head.begin(), sot_head.end());

    // There must be room for the eight bytes checked after the table.
    ASSERT_GT(cs->size(), expected.size() + 8);
    EXPECT_EQ(Bytes(cs->begin(), cs->begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    // sot is where the SOT marker starts, six bytes before the table's end.
    const std::size_t sot = expected.size() - sot_head.size();
    // Psot runs from SOT to the end of the packets, just before EOC.
    EXPECT_EQ(be32(*cs, sot + 6), cs->size() - sot - 2);
    // The four fixed bytes after Psot are checked one by one, then the stream's final two bytes.
    EXPECT_EQ((*cs)[sot + 10], 0x00);
    EXPECT_EQ((*cs)[sot + 11], 0x01);
    EXPECT_EQ((*cs)[sot + 12], 0xFF);
    EXPECT_EQ((*cs)[sot + 13], 0x93);
    EXPECT_EQ((*cs)[cs->size() - 2], 0xFF);
    EXPECT_EQ((*cs)[cs->size() - 1], 0xD9);
}

TEST(EncodeCodestream, IndexAddsTlmAndPltThatDescribeTheTilePart) {
    const Image image = ramp(70, 45, 4096);
    // The same image is encoded without and with the index, so the Psot check holds in both forms.
    for (const bool index : {false, true}) {
        const Result<Bytes> cs = encode_one(image, 12, false, params_with(ProgressionOrder::LRCP, 3, index));
        ASSERT_TRUE(cs.has_value()) << cs.error().display();
        const Layout layout = walk(*cs);
        // The six main-header segments come first in both forms; with the index, TLM is the
        // seventh.
        const std::vector<std::uint16_t> head(layout.markers.begin(), layout.markers.begin() + 6);
        EXPECT_EQ(head, (std::vector<std::uint16_t>{marker::SOC, marker::SIZ, marker::CAP,
                                                    marker::COD, marker::QCD, marker::COM}));
        EXPECT_EQ(layout.psot, cs->size() - layout.sot - 2);
        if (!index) {
            EXPECT_TRUE(layout.tlm.empty());
            EXPECT_TRUE(layout.zplt.empty());
            // Without PLT, the tile-part length is 14 bytes from SOT through SOD, plus the packet
            // data: everything after SOD's two bytes except EOC's two.
            EXPECT_EQ(layout.psot, 14 + (cs->size() - layout.sod - 4));
            continue;
        }
        EXPECT_EQ(layout.markers[6], marker::TLM);
        // One tile-part, so TLM has a single entry equal to its Psot.
        EXPECT_EQ(layout.tlm, std::vector<std::uint32_t>{layout.psot});
        ASSERT_EQ(layout.packet_lengths.size(), 4u);  // one per resolution
        const std::uint64_t body = std::accumulate(layout.packet_lengths.begin(),
                                                   layout.packet_lengths.end(), std::uint64_t{0});
        // The packet data fills exactly the bytes between SOD and the two-byte EOC.
        EXPECT_EQ(layout.sod + 2 + body + 2, cs->size());
    }
}

TEST(EncodeCodestream, EmptyBandsAndZeroPlanesGiveOneByteEmptyPackets) {
    struct Case {
        const char* name;
        Image image;
        std::uint8_t depth;
        bool is_signed;
        std::uint8_t levels;
        std::size_t packets;
    };
    // Each case's samples are zero after the level shift: 128 at 8 bits unsigned, 0 signed, and 8
    // at 4 bits unsigned. The packet count is levels + 1, one per resolution of the single
    // component.
    const Case cases[] = {
        {"1x1 zero-valued after level shift", {{128}, 1, 1}, 8, false, 5, 6},
        {"signed all-zero", {std::vector<std::int32_t>(40 * 9, 0), 40, 9}, 3, true, 2, 3},
        {"unsigned at mid-range", {std::vector<std::int32_t>(17 * 5, 8), 17, 5}, 4, false, 4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<Bytes> cs = encode_one(c.image, c.depth, c.is_signed,
                                            params_with(ProgressionOrder::RPCL, c.levels, true));
        ASSERT_TRUE(cs.has_value()) << cs.error().display();
        const Layout layout = walk(*cs);
        EXPECT_EQ(layout.packet_lengths, std::vector<std::uint32_t>(c.packets, 1));
        // The body is nothing but 0x00 packet headers.
        EXPECT_EQ(Bytes(cs->begin() + static_cast<std::ptrdiff_t>(layout.sod + 2), cs->end() - 2),
                  Bytes(c.packets, 0x00));
    }
    // A non-zero 1x1 plane still has empty high-pass bands at every level.
    const Result<Bytes> cs = encode_one({{200}, 1, 1}, 8, false, params_with(ProgressionOrder::RPCL, 5, true));
    // A 1x1 plane puts its one coefficient in resolution 0, whose packet is longer than one byte;
    // the five higher resolutions have no samples in their high-pass bands.
    ASSERT_TRUE(cs.has_value());
    const Layout layout = walk(*cs);
    ASSERT_EQ(layout.packet_lengths.size(), 6u);
    EXPECT_GT(layout.packet_lengths[0], 1u);
    EXPECT_EQ(std::vector<std::uint32_t>(layout.packet_lengths.begin() + 1, layout.packet_lengths.end()),
              std::vector<std::uint32_t>(5, 1));
}

// Component 0 is zero as a signed 7-bit plane, and the ramp's -50..49 fits in -64..63. Two levels
// and two components give six packets.
TEST(EncodeCodestream, PacketsFollowTheProgressionAcrossComponents) {
    // Component 0 is all zero (every packet one byte), component 1 is not.
    const Image zero{std::vector<std::int32_t>(16 * 16, 0), 16, 16};
    const Image busy = ramp(16, 16, 100, -50);
    const ComponentSamples components[] = {zero.component(), busy.component()};
    std::vector<std::uint32_t> by_resolution;
    for (const ProgressionOrder order : {ProgressionOrder::RPCL, ProgressionOrder::LRCP,
                                         ProgressionOrder::RLCP, ProgressionOrder::CPRL,
                                         ProgressionOrder::PCRL}) {
        SCOPED_TRACE(static_cast<int>(order));
        const Result<Bytes> cs = encode_codestream(components, 7, true, params_with(order, 2, true));
        ASSERT_TRUE(cs.has_value()) << cs.error().display();
        const std::vector<std::uint32_t> lengths = walk(*cs).packet_lengths;
        ASSERT_EQ(lengths.size(), 6u);
        std::vector<std::uint32_t> zeros;
        std::vector<std::uint32_t> busy_lengths;
        // With one precinct per resolution, the position-first orders reduce to component-first.
        // The other orders go resolution-first, with the components alternating.
        if (order == ProgressionOrder::CPRL || order == ProgressionOrder::PCRL) {
            // (c0, r0..r2) then (c1, r0..r2)
            zeros.assign(lengths.begin(), lengths.begin() + 3);
            busy_lengths.assign(lengths.begin() + 3, lengths.end());
        } else {
            // (c0, r0), (c1, r0), (c0, r1), ...
            for (std::size_t i = 0; i < 6; ++i) (i % 2 == 0 ? zeros : busy_lengths).push_back(lengths[i]);
        }
        EXPECT_EQ(zeros, std::vector<std::uint32_t>(3, 1));
        for (const std::uint32_t length : busy_lengths) EXPECT_GT(length, 1u);
        // The first order's busy lengths become the reference, and every later order must give the
        // same three.
        if (by_resolution.empty()) by_resolution = busy_lengths;
        EXPECT_EQ(busy_lengths, by_resolution);  // the same packets, reordered
    }
}

TEST(EncodeCodestream, CommentTellsPositionFirstOrderWhereItDiffers) {
    // Only PCRL and CPRL with several precincts in two resolutions or more
    // are walked otherwise than releases up to 0.2.5 walked them; split
    // precincts in the finest resolution alone come last either way.
    const struct {
        ProgressionOrder order;
        std::uint64_t width, height;
        std::string_view comment;
    } cases[] = {
        {ProgressionOrder::PCRL, 70000, 2, kPositionFirstComment},
        {ProgressionOrder::CPRL, 1, 70000, kPositionFirstComment},
        {ProgressionOrder::PCRL, 65536, 2, kCodestreamComment},
        {ProgressionOrder::CPRL, 40000, 2, kCodestreamComment},
        {ProgressionOrder::RPCL, 70000, 2, kCodestreamComment},
        {ProgressionOrder::LRCP, 2, 70000, kCodestreamComment},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        // One level, with maximal precincts of at most 32768 samples a side. At 70000 wide,
        // resolution 0 is 35000 wide with two precincts and resolution 1 has three, so two
        // resolutions are split. At 65536 or 40000 wide, only resolution 1 is split. RPCL and LRCP
        // are not position-first.
        const Result<Bytes> coded = encode_one(ramp(c.width, c.height, 256), 8, false, params_with(c.order, 1, false));
        ASSERT_TRUE(coded.has_value()) << coded.error().display();
        const auto header = parse_main_header(*coded);
        ASSERT_TRUE(header.has_value()) << header.error().display();
        EXPECT_EQ(header->comment, c.comment);
    }
}

TEST(EncodeCodestream, ManyPacketsSpreadOverNumberedPltSegments) {
    // 2000 one-sample components at 32 levels: 66000 packets of one byte,
    // more than one PLT payload holds.
    const Image pixel{{0}, 1, 1};
    const std::vector<ComponentSamples> components(2000, pixel.component());
    const Result<Bytes> cs = encode_codestream(components, 1, true, params_with(ProgressionOrder::RPCL, 32, true));
    ASSERT_TRUE(cs.has_value()) << cs.error().display();
    const Layout layout = walk(*cs);
    // Zplt numbers the segments 0 and 1, and 64999 + 1001 = 66000, so every packet is listed once.
    EXPECT_EQ(layout.zplt, (std::vector<std::uint8_t>{0, 1}));
    // A payload stops at 65000 bytes: Zplt and 64999 one-byte lengths.
    EXPECT_EQ(layout.plt_counts, (std::vector<std::size_t>{64999, 1001}));
}

TEST(EncodeCodestream, CodeBlockStyleAndSides) {
    const Image image = ramp(20, 20, 16);
    struct Case {
        std::uint16_t width;
        std::uint16_t height;
        bool accepted;
    };
    // The refused cases each break a rule. 128 x 64 and 1024 x 8 both give an area of 8192, over
    // 4096. Sides of 2 and 2048 fall outside 4..1024, 48 is not a power of two, and 0 breaks all
    // three.
    const Case cases[] = {{64, 64, true},    {1024, 4, true},  {4, 1024, true}, {4, 4, true},
                          {128, 64, false},  {2, 4, false},    {48, 64, false}, {2048, 2, false},
                          {1024, 8, false},  {0, 64, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        CodingParams params = params_with(ProgressionOrder::RPCL, 2, true);
        params.cblk_width = c.width;
        params.cblk_height = c.height;
        const Result<Bytes> cs = encode_one(image, 4, false, params);
        if (c.accepted) {
            EXPECT_TRUE(cs.has_value());
        } else {
            ASSERT_FALSE(cs.has_value());
            EXPECT_EQ(cs.error(), CodecError::invalid_argument(
                                      "code-block sides must be powers of two in 4..=1024, area <= 4096"));
        }
    }
    for (const bool causal : {false, true}) {
        CodingParams params = params_with(ProgressionOrder::RPCL, 1, false);
        params.vertically_causal = causal;
        const Result<Bytes> cs = encode_one(image, 4, false, params);
        ASSERT_TRUE(cs.has_value());
        // The causal option must show up in the COD code-block style byte.
        EXPECT_EQ(walk(*cs).cod_style, causal ? 0x48 : 0x40);
    }
}

TEST(EncodeCodestream, RefusesRequestsOutsideTheProfile) {
    const Image image = ramp(8, 8, 256);
    const Image other = ramp(8, 9, 256);
    const std::vector<std::int32_t> none;
    const CodingParams base = params_with(ProgressionOrder::RPCL, 2, true);
    // Copies base and applies one change, so each case differs from base in a single setting.
    const auto with = [&](auto change) {
        CodingParams params = base;
        change(params);
        return params;
    };
    struct Case {
        const char* name;
        std::vector<ComponentSamples> components;
        std::uint8_t depth;
        bool is_signed;
        CodingParams params;
        CodecError error;
    };
    // Each case breaks one rule, and the whole CodecError, kind and message, is compared.
    const Case cases[] = {
        {"no component", {}, 8, false, base, CodecError::invalid_argument("at least one component required")},
        {"empty image", {*ComponentSamples::create(none, 0, 5)}, 8, false, base,
         CodecError::invalid_argument("empty image")},
        {"sizes differ", {image.component(), other.component()}, 8, false, base,
         CodecError::invalid_argument("all components must have identical dimensions")},
        {"irreversible", {image.component()}, 8, false, with([](CodingParams& p) { p.irreversible = true; }),
         CodecError::unsupported("writer is lossless (5/3) only")},
        {"layers", {image.component()}, 8, false, with([](CodingParams& p) { p.layers = 2; }),
         CodecError::unsupported("writer emits a single quality layer")},
        {"precincts", {image.component()}, 8, false,
         with([](CodingParams& p) { p.precincts = {PrecinctSize{}}; }),
         CodecError::unsupported("writer uses maximal precincts")},
        {"depth 0", {image.component()}, 0, false, base,
         CodecError::invalid_argument("declared bit depth must be in 1..=38")},
        {"depth 39", {image.component()}, 39, false, base,
         CodecError::invalid_argument("declared bit depth must be in 1..=38")},
        {"34 levels", {image.component()}, 8, false, with([](CodingParams& p) { p.levels = 34; }),
         CodecError::invalid_argument("more than 33 decomposition levels")},
        {"depth 38 unsigned", {image.component()}, 38, false, with([](CodingParams& p) { p.levels = 0; }),
         CodecError::invalid_argument("bit depth + wavelet gain exceeds the 38-bit J2K bound")},
        {"K_max 31", {image.component()}, 28, false, with([](CodingParams& p) { p.levels = 6; }),
         CodecError::unsupported("bit depth exceeds the 32-bit HT datapath (K_max > 30)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<Bytes> cs = encode_codestream(c.components, c.depth, c.is_signed, c.params);
        ASSERT_FALSE(cs.has_value());
        EXPECT_EQ(cs.error(), c.error);
    }
}

TEST(EncodeCodestream, DeclaredRangeBoundsAreInclusive) {
    struct Case {
        std::vector<std::int32_t> samples;
        std::uint8_t depth;
        bool is_signed;
        std::uint8_t levels;
        bool accepted;
    };
    // Each pair is the lowest and highest sample of a 2x1 image. The ranges are 0..2^depth - 1
    // unsigned and -2^(depth-1)..2^(depth-1) - 1 signed, ends included, so 0..255 and -128..127
    // pass at 8 bits. Beyond those ends, 256 and -1 fail unsigned, and -129 and 128 fail signed.
    const Case cases[] = {
        {{0, 255}, 8, false, 2, true},     {{0, 256}, 8, false, 2, false},
        {{-1, 0}, 8, false, 2, false},     {{-128, 127}, 8, true, 2, true},
        {{-129, 0}, 8, true, 2, false},    {{0, 128}, 8, true, 2, false},
        {{0, (1 << 28) - 1}, 28, false, 5, true},
        {{0, (1 << 30) - 1}, 30, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples[0]) + ".." + std::to_string(c.samples[1]));
        const Image image{c.samples, 2, 1};
        const Result<Bytes> cs = encode_one(image, c.depth, c.is_signed,
                                            params_with(ProgressionOrder::RPCL, c.levels, true));
        EXPECT_EQ(cs.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(cs.error(), CodecError::invalid_argument("sample outside the declared dtype range"));
        }
    }
}

// Rows of a level-shifted plane the test holds.
class ShiftedRows final : public DwtRowSource {
public:
    // Holds a plane whose samples already have the level shift taken off; read_row copies count
    // samples of one row from column onward.
    explicit ShiftedRows(std::vector<std::int32_t> plane, std::uint64_t width) : plane_(std::move(plane)), width_(width) {}

    void read_row(std::uint64_t row, std::uint64_t column, std::size_t count, std::int32_t* out) override {
        std::copy_n(plane_.begin() + static_cast<std::ptrdiff_t>(row * width_ + column), count, out);
    }

private:
    std::vector<std::int32_t> plane_;
    std::uint64_t width_;
};

// Encodes from row sources into a CodedCodestream and writes it into a buffer one byte longer than
// its size. The extra byte is a 0xA5 guard, so a changed guard means write_to wrote too far.
Result<Bytes> encode_rows(ShiftedRows& rows, std::uint64_t width, std::uint64_t height, std::uint8_t depth,
                          bool is_signed, const CodingParams& params) {
    DwtRowSource* const components[] = {&rows};
    // Returns the encoder's error from encode_rows unchanged.
    QV_ASSIGN_OR_RETURN(CodedCodestream coded, encode_codestream(components, width, height, depth, is_signed, params));
    Bytes out(coded.size() + 1, 0xA5);
    coded.write_to(out.data());
    EXPECT_EQ(out.back(), 0xA5) << "wrote past its size";
    out.pop_back();
    return out;
}

TEST(EncodeShiftedRows, GivesTheBytesOfTheUnshiftedPlane) {
    struct Case {
        Image image;
        std::uint8_t depth;
        bool is_signed;
        CodingParams params;
    };
    const Case cases[] = {
        {ramp(67, 45, 256), 8, false, params_with(ProgressionOrder::RPCL, 3, true)},
        {ramp(130, 7, 4096, -2048), 12, true, params_with(ProgressionOrder::CPRL, 5, false)},
        {ramp(1, 1, 2), 1, false, params_with(ProgressionOrder::LRCP, 0, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.image.width) + "x" + std::to_string(c.image.height));
        const Result<Bytes> expected = encode_one(c.image, c.depth, c.is_signed, c.params);
        ASSERT_TRUE(expected.has_value()) << expected.error().display();
        std::vector<std::int32_t> plane = c.image.samples;
        // Unsigned samples are shifted by 2^(depth - 1), 128 at 8 bits, and signed ones are not.
        // The rows therefore hold the values encode_codestream would compute itself from the
        // samples.
        const std::int32_t offset = c.is_signed ? 0 : std::int32_t{1} << (c.depth - 1);
        for (std::int32_t& sample : plane) sample -= offset;
        ShiftedRows rows(plane, c.image.width);
        const Result<Bytes> shifted = encode_rows(rows, c.image.width, c.image.height, c.depth, c.is_signed, c.params);
        ASSERT_TRUE(shifted.has_value()) << shifted.error().display();
        EXPECT_EQ(*shifted, *expected);
    }
}

TEST(EncodeShiftedRows, RefusesWhatEncodeCodestreamRefuses) {
    ShiftedRows six(std::vector<std::int32_t>(6, 0), 3);
    const CodingParams base = params_with(ProgressionOrder::RPCL, 2, false);
    CodingParams layered = base;
    layered.layers = 2;
    // An empty span of sources is refused with the same message as an empty component list.
    EXPECT_EQ(encode_codestream(std::span<DwtRowSource* const>(), 3, 2, 8, false, base).error(),
              CodecError::invalid_argument("at least one component required"));
    // Width 0 must be refused as an empty image even though the source holds six samples.
    EXPECT_EQ(encode_rows(six, 0, 5, 8, false, base).error(), CodecError::invalid_argument("empty image"));
    EXPECT_EQ(encode_rows(six, 3, 2, 8, false, layered).error(),
              CodecError::unsupported("writer emits a single quality layer"));
    EXPECT_EQ(encode_rows(six, 3, 2, 39, false, base).error(),
              CodecError::invalid_argument("declared bit depth must be in 1..=38"));
    CodingParams deep = base;
    deep.levels = 6;
    EXPECT_EQ(encode_rows(six, 3, 2, 28, false, deep).error(),
              CodecError::unsupported("bit depth exceeds the 32-bit HT datapath (K_max > 30)"));
}

// create compares the sample count with width * height: 6 matches 3 x 2 but not 4 x 2.
TEST(ComponentSamples, CountMustMatchTheArea) {
    const std::vector<std::int32_t> six(6, 0);
    EXPECT_TRUE(ComponentSamples::create(six, 3, 2).has_value());
    EXPECT_EQ(ComponentSamples::create(six, 4, 2).error(),
              CodecError::invalid_argument("plane length 6 != width 4 * height 2"));
    // The product saturates instead of wrapping to a matching count.
    EXPECT_EQ(ComponentSamples::create(six, std::uint64_t{1} << 63, 4).error(),
              CodecError::invalid_argument("plane length 6 != width 9223372036854775808 * height 4"));
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

// The writer refuses what the reader would refuse for its size, so every
// codestream it writes reads back; the bound is 2^30 samples over all components.
TEST(WriterSizeBound, MatchesTheReadersLimit) {
    // 32768 x 32768 and 4 x 16384 x 16384 are both exactly 2^30 and pass; one more row goes over.
    EXPECT_TRUE(check_decoded_size(1, 32768, 32768).has_value());
    EXPECT_TRUE(check_decoded_size(4, 16384, 16384).has_value());
    EXPECT_EQ(check_decoded_size(1, 32768, 32769).error(),
              CodecError::unsupported("image of 1x32768x32769 samples exceeds the decoder's limit of 1073741824"));
    // 3 x 2^32 x 2^32 overflows a 64-bit product, and the check must still refuse it.
    EXPECT_FALSE(check_decoded_size(3, 1ull << 32, 1ull << 32).has_value());  // product overflows
}

}  // namespace
}  // namespace quarvel

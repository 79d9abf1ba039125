// Codestreams whose packet headers stand in PPM or PPT segments, or whose
// packet order or samples other segments would change: made at test time
// from our own codestreams (no encoder at hand writes them). Each decodes
// as OpenJPEG's opj_decompress decodes it, or is refused by name.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codestream/codestream_builder.hpp"
#include "codestream/header_packing.hpp"
#include "codestream/main_header.hpp"
#include "codestream/packet_index.hpp"
#include "codestream/reader_fixture.hpp"
#include "codestream/peer_tools.hpp"
#include "codestream/tile_decoder.hpp"
#include "codestream/writer.hpp"

namespace quarvel {
namespace {

using namespace quarvel::testing;
using namespace peer_tools;

// Pairs a test image with the coding parameters used to encode it; the test reuses `params.levels`
// to pick the full and the one-level-reduced decode.
struct Source {
    Image image;
    CodingParams params;
};

// Sets only the decomposition levels, the progression order and a square code-block size (16 gives
// 16 x 16 blocks); every other coding parameter keeps its default.
Source source(Image image, std::uint8_t levels, ProgressionOrder order, std::uint16_t block) {
    CodingParams params;
    params.levels = levels;
    params.progression = order;
    params.cblk_width = params.cblk_height = block;
    return {std::move(image), params};
}

// 0: four packets; 1: many code-blocks, so long headers; 2: three components;
// 3: signed 16-bit.
const Source kSources[] = {
    source(make_image(61, 47, 8), 3, ProgressionOrder::RPCL, 16),
    source(make_image(100, 70, 12), 4, ProgressionOrder::LRCP, 8),
    source(make_image(45, 33, 8, false, 3), 2, ProgressionOrder::CPRL, 16),
    source(make_image(40, 24, 16, true), 5, ProgressionOrder::RLCP, 32),
};

Bytes encode(const Source& s) {
    const Image& image = s.image;
    // Samples are held planar, so component c starts at c * width * height: for the 45 x 33
    // three-component source, plane is 1485 and component 2 starts at sample 2970.
    const std::size_t plane = std::size_t{image.width} * image.height;
    std::vector<ComponentSamples> components;
    for (std::uint32_t c = 0; c < image.components; ++c) {
        // The result of `create` is dereferenced without a check, so every shape in kSources has
        // to be one it accepts.
        components.push_back(*ComponentSamples::create(std::span(image.samples).subspan(c * plane, plane), image.width,
                                                       image.height));
    }
    const auto codestream = encode_codestream(components, image.depth, image.is_signed, s.params);
    // ASSERT cannot be used in a function that returns a value, so a failed encode is recorded
    // with EXPECT and an empty codestream is returned in its place.
    EXPECT_TRUE(codestream.has_value()) << codestream.error();
    return codestream.value_or(Bytes{});
}

// Parses the main header and decodes with `max_levels` passed through; the test calls it with the
// source's level count and with one fewer for a reduced image.
Result<DecodedImage> decode(const Bytes& codestream, std::uint8_t max_levels) {
    auto header = parse_main_header(codestream);
    if (!header) return fail(header.error());
    return decode_codestream(*header, max_levels);
}

// opj_decompress's samples of `codestream`, components one after another;
// empty when it refuses the codestream.
std::vector<std::int32_t> openjpeg_decode(const ScratchDir& dir, const Bytes& codestream, const Image& shape) {
    // Fixed file names inside the scratch directory, so each call overwrites the previous case's
    // files.
    const std::string in = dir.file("packed.j2k");
    const std::string out = dir.file("packed.rawl");
    write_file(in, codestream);
    std::error_code ignored;
    // Clears the previous call's output first, so an earlier case's samples cannot be read back as
    // this one's; the error is ignored because the file may not exist.
    fs::remove(out, ignored);
    // Any tool failure gives an empty vector, which the test reads as opj_decompress refusing the
    // codestream.
    if (!encode_with_tool("opj_decompress -i {in} -o {out}", in, out)) return {};
    // Planar little-endian samples, two bytes each above 8 bits.
    const Bytes raw = read_file(out);
    // Samples are two bytes wide above 8 bits and one byte otherwise, so the 12-bit and signed
    // 16-bit sources are read two bytes at a time.
    const std::size_t width = shape.depth > 8 ? 2 : 1;
    std::vector<std::int32_t> samples;
    // Only whole samples are read; a trailing odd byte in a two-byte file would be dropped.
    for (std::size_t at = 0; at + width <= raw.size(); at += width) {
        // Little-endian: bytes 0x34 then 0x12 give 0x1234.
        std::int32_t v = width == 2 ? raw[at] | raw[at + 1] << 8 : raw[at];
        // Sign-extends from the top bit of the sample width: with one byte, 0xFF is 255 with its
        // top bit set, so 256 is subtracted to give -1; with two bytes, 0x8000 becomes -32768;
        // values with the top bit clear stay as they are.
        if (shape.is_signed) v -= (v >> (8 * width - 1)) << (8 * width);
        samples.push_back(v);
    }
    return samples;
}

// Joins the decoded components one after another, the same planar layout as `Image::samples` and
// as the samples read back from opj_decompress, so the three can be compared directly.
std::vector<std::int32_t> joined(const DecodedImage& image) {
    std::vector<std::int32_t> out;
    for (const auto& component : image.components) out.insert(out.end(), component.begin(), component.end());
    return out;
}

// Totals the packed header bytes over every tile-part of the plan as it stands after a case's
// edit, so the expected offsets track whatever the edit removed or added.
std::uint64_t headers_size(const HeaderPacking& plan) {
    std::uint64_t total = 0;
    for (const PackedTilePart& part : plan.parts) total += packing_detail::headers_of(part).size();
    return total;
}

// Fixed segments that only serve to put a POC or an RGN marker into a main or tile-part header;
// the cases that use them expect just the matching unsupported-feature error.
Bytes poc_segment() { return segment(marker::POC, raw({0, 0, 0x00, 0x01, 2, 1, 0})); }
Bytes rgn_segment() { return segment(marker::RGN, raw({0, 0, 7})); }

// What a case's packed codestream must decode to; for `openjpeg` and `source` the decoded image
// must also equal the source image exactly.
enum class Expect {
    openjpeg,  // opj_decompress's image, which is also the source's
    source,    // the source's image; opj_decompress refuses the codestream
    // Decoding must fail with exactly the error the case's error function builds.
    error,
};

TEST(PackedHeaders, ReproducersDecodeLikeOpenJpegOrAreRefused) {
    using Edit = std::function<void(HeaderPacking&)>;
    using Error = std::function<CodecError(const HeaderPacking&, const PackedCodestream&)>;
    // Edit for cases that write the plan as `plan_packing` made it.
    const auto none = [](HeaderPacking&) {};
    // An empty error function; only cases expecting `Expect::error` call theirs.
    const auto no_error = Error{};
    // Each case repacks kSources[source] with the given header site, tile-part count and SOP/EPH
    // flags, then applies `edit` to the plan before it is written. The error function takes both
    // the edited plan and the written codestream because the expected offsets depend on sizes in
    // the one and positions in the other.
    const struct {
        const char* name;
        std::size_t source;
        HeaderSite site;
        std::size_t tile_parts;
        bool sop, eph;
        Edit edit;
        Expect expect;
        Error error;
    } cases[] = {
        {"headers in the packets, two tile-parts", 0, HeaderSite::packets, 2, false, false, none, Expect::openjpeg,
         no_error},
        {"PPT, one tile-part", 0, HeaderSite::ppt, 1, false, false, none, Expect::openjpeg, no_error},
        {"PPT, three tile-parts of several segments", 1, HeaderSite::ppt, 3, false, false,
         [](HeaderPacking& p) { p.segment_bytes = 7; }, Expect::openjpeg, no_error},
        {"PPT segments in reverse index order", 0, HeaderSite::ppt, 2, false, false,
         [](HeaderPacking& p) { p.segment_bytes = 5; p.reverse_segments = true; }, Expect::openjpeg, no_error},
        {"PPT with SOP and EPH, three components", 2, HeaderSite::ppt, 2, true, true, none, Expect::openjpeg,
         no_error},
        {"PPT with EPH, signed 16-bit", 3, HeaderSite::ppt, 2, false, true, none, Expect::openjpeg, no_error},
        {"PPM, one tile-part", 0, HeaderSite::ppm, 1, false, false, none, Expect::openjpeg, no_error},
        {"PPM over four tile-parts and several segments", 1, HeaderSite::ppm, 4, false, false,
         [](HeaderPacking& p) { p.segment_bytes = 9; }, Expect::openjpeg, no_error},
        {"PPM with SOP, three components", 2, HeaderSite::ppm, 2, true, false, none, Expect::openjpeg, no_error},
        {"PPM with SOP and EPH, segments in reverse order", 3, HeaderSite::ppm, 3, true, true,
         [](HeaderPacking& p) { p.segment_bytes = 11; p.reverse_segments = true; }, Expect::openjpeg, no_error},
        {"PPM with a tile-part of no packets", 0, HeaderSite::ppm, 5, false, false, none, Expect::openjpeg, no_error},
        // OpenJPEG counts Zppt over the whole tile and wants a PPT to hold
        // at least one byte; the tile-part by tile-part reading is plain.
        {"PPT indices restart in each tile-part", 1, HeaderSite::ppt, 3, false, false,
         [](HeaderPacking& p) { p.segment_bytes = 7; p.restart_ppt_index = true; }, Expect::source, no_error},
        {"PPT with a tile-part of no packets", 0, HeaderSite::ppt, 5, false, false, none, Expect::source, no_error},

        {"PPT headers end before the last packet", 0, HeaderSite::ppt, 2, false, false,
         [](HeaderPacking& p) { p.parts.back().packets.pop_back(); }, Expect::error,
         [](const HeaderPacking& p, const PackedCodestream&) {
             // With the last packet dropped from the plan, the packed headers run out where the
             // decoder still needs a header, at the total header size.
             return malformed(headers_size(p), "packed packet headers end before the last packet");
         }},
        {"PPT header bytes after the last packet", 0, HeaderSite::ppt, 2, false, false,
         [](HeaderPacking& p) { p.parts.back().extra_headers = {0x00}; }, Expect::error,
         [](const HeaderPacking& p, const PackedCodestream&) {
             // `headers_size` includes the added extra byte, so subtracting one points at that
             // byte, the first one left over.
             return malformed(headers_size(p) - 1, "packed packet headers left over after the last packet");
         }},
        {"PPM header bytes after the last packet", 0, HeaderSite::ppm, 2, false, false,
         [](HeaderPacking& p) { p.parts.back().extra_headers = {0x00}; }, Expect::error,
         [](const HeaderPacking& p, const PackedCodestream&) {
             // The offset counts the two Nppm fields too.
             return malformed(8 + headers_size(p) - 1, "packed packet headers left over after the last packet");
         }},
        {"body bytes after a tile-part's packets", 0, HeaderSite::ppt, 2, false, false,
         [](HeaderPacking& p) { p.parts[0].extra_body = {0x00}; }, Expect::error,
         [](const HeaderPacking& p, const PackedCodestream&) {
             // The body size includes the added extra byte, so subtracting one points at it, the
             // first byte past the tile-part's packets.
             return malformed(packing_detail::body_of(p.parts[0], p.site).size() - 1,
                              "tile-part body longer than its packets");
         }},
        {"PPT missing from a tile-part", 0, HeaderSite::ppt, 2, false, false,
         [](HeaderPacking& p) { p.parts[1].headers_written = false; }, Expect::error,
         [](const HeaderPacking&, const PackedCodestream& c) {
             // Reported at the SOT of the second tile-part, the one whose headers were not
             // written.
             return malformed(c.sot_offsets[1], "PPT missing from a tile-part");
         }},
        {"PPT index repeated in a tile-part", 1, HeaderSite::ppt, 1, false, false,
         [](HeaderPacking& p) { p.segment_bytes = 7; p.index_step = 0; }, Expect::error,
         [](const HeaderPacking&, const PackedCodestream& c) {
             // With `index_step` 0 every PPT segment carries index 0, so the second packed segment
             // is the first to repeat it.
             return malformed(c.packed_offsets[1], "PPT segment index 0 repeated");
         }},
        {"PPT indices against the tile-part order", 0, HeaderSite::ppt, 2, false, false,
         [](HeaderPacking& p) { p.parts[0].first_index = 1; p.parts[1].first_index = 0; }, Expect::error,
         [](const HeaderPacking&, const PackedCodestream& c) {
             // Tile-part 0 carries index 1 and tile-part 1 carries index 0, so the order breaks at
             // the second packed segment.
             return malformed(c.packed_offsets[1], "PPT segment indices out of tile-part order");
         }},
        {"PPT and PPM", 0, HeaderSite::ppt, 1, false, false,
         [](HeaderPacking& p) { p.main = concat({p.main, segment(marker::PPM, raw({0, 0, 0, 0, 0}))}); },
         Expect::error,
         [](const HeaderPacking&, const PackedCodestream& c) {
             // The PPM is appended to the main header, so the very first PPT segment already
             // conflicts with it.
             return malformed(c.packed_offsets[0], "PPT in a codestream with PPM");
         }},
        {"PPT in the main header", 0, HeaderSite::ppt, 1, false, false,
         [](HeaderPacking& p) { p.main = concat({p.main, segment(marker::PPT, raw({0, 0}))}); }, Expect::error,
         [](const HeaderPacking&, const PackedCodestream& c) {
             // `find_marker` searches from the start of the codestream, so it reaches the PPT
             // appended to the main header before any tile-part's PPT.
             return malformed(find_marker(c.bytes, marker::PPT), "PPT in the main header");
         }},
        {"PPM in a tile-part header", 0, HeaderSite::ppm, 1, false, false,
         [](HeaderPacking& p) { p.parts[0].segments = segment(marker::PPM, raw({0, 0, 0, 0, 0})); }, Expect::error,
         [](const HeaderPacking&, const PackedCodestream& c) {
             // An SOT segment is 12 bytes (marker, Lsot, Isot, Psot, TPsot, TNsot), so the PPM
             // placed in tile-part 0's header starts 12 bytes after that SOT.
             return malformed(c.sot_offsets[0] + 12, "PPM in a tile-part header");
         }},
        {"PPM without the headers of a tile-part", 0, HeaderSite::ppm, 2, false, false,
         [](HeaderPacking& p) { p.parts[1].headers_written = false; }, Expect::error,
         [](const HeaderPacking&, const PackedCodestream& c) {
             // Reported at the SOT of the second tile-part, whose headers are absent from the PPM
             // data.
             return malformed(c.sot_offsets[1], "PPM lacks the packet headers of a tile-part");
         }},
        {"Nppm past the PPM data", 0, HeaderSite::ppm, 2, false, false,
         [](HeaderPacking& p) {
             // One byte more than the second tile-part's headers, so its Nppm reaches past the end
             // of the PPM data.
             p.parts[1].nppm = static_cast<std::uint32_t>(packing_detail::headers_of(p.parts[1]).size() + 1);
         },
         Expect::error,
         [](const HeaderPacking&, const PackedCodestream& c) {
             // Reported at the SOT of the tile-part whose headers the PPM data cannot supply.
             return malformed(c.sot_offsets[1], "PPM packet headers of a tile-part run past the PPM data");
         }},
        {"PPM entry beyond the last tile-part", 0, HeaderSite::ppm, 2, false, false,
         [](HeaderPacking& p) { p.ppm_tail = {0, 0, 0, 0}; }, Expect::error,
         [](const HeaderPacking&, const PackedCodestream& c) {
             // The four bytes appended after the last tile-part's entry are reported at the first
             // PPM segment, not at the bytes themselves.
             return malformed(c.packed_offsets[0], "PPM holds packet headers beyond the last tile-part");
         }},
        {"POC in the main header", 0, HeaderSite::packets, 1, false, false,
         [](HeaderPacking& p) { p.main = concat({p.main, poc_segment()}); }, Expect::error,
         [](const HeaderPacking&, const PackedCodestream&) { return unsupported("progression order changes (POC)"); }},
        {"POC in a tile-part header", 0, HeaderSite::ppt, 2, false, false,
         [](HeaderPacking& p) { p.parts[1].segments = poc_segment(); }, Expect::error,
         [](const HeaderPacking&, const PackedCodestream&) { return unsupported("progression order changes (POC)"); }},
        {"RGN in the main header", 0, HeaderSite::packets, 1, false, false,
         [](HeaderPacking& p) { p.main = concat({p.main, rgn_segment()}); }, Expect::error,
         [](const HeaderPacking&, const PackedCodestream&) { return unsupported("region of interest (RGN)"); }},
        {"RGN in a tile-part header", 0, HeaderSite::ppm, 1, false, false,
         [](HeaderPacking& p) { p.parts[0].segments = rgn_segment(); }, Expect::error,
         [](const HeaderPacking&, const PackedCodestream&) { return unsupported("region of interest (RGN)"); }},
        {"progression order 200", 0, HeaderSite::packets, 1, false, false,
         [](HeaderPacking& p) { p.main[find_marker(p.main, marker::COD) + 5] = 200; }, Expect::error,
         [](const HeaderPacking&, const PackedCodestream& c) {
             // The edit writes the progression byte 5 bytes past the COD marker (marker 2, Lcod 2,
             // Scod 1); the error is reported at the COD marker itself.
             return malformed(find_marker(c.bytes, marker::COD), "COD with undefined progression order 200");
         }},
    };
    // Each source is encoded once; these unpacked codestreams feed every `plan_packing` call and
    // are the reference for the reduced-resolution check.
    std::vector<Bytes> originals;
    for (const Source& s : kSources) originals.push_back(encode(s));
    ScratchDir dir;
    // The scratch directory holds the files handed to opj_decompress, so without it no comparison
    // can run.
    ASSERT_TRUE(dir.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Source& s = kSources[c.source];
        // Plans the original codestream split into `tile_parts` tile-parts with its packet headers
        // at `site` and SOP/EPH as flagged; only the plan is edited, never the original.
        auto plan = plan_packing(originals[c.source], c.site, c.tile_parts, c.sop, c.eph);
        ASSERT_TRUE(plan.has_value());
        // The edit runs before writing, so the written offsets and the later error function both
        // see the edited plan.
        c.edit(*plan);
        const PackedCodestream packed = write_packing(*plan);
        const auto image = decode(packed.bytes, s.params.levels);
        if (c.expect == Expect::error) {
            ASSERT_FALSE(image.has_value());
            // Built from the edited plan and the written codestream, whose offsets agree with each
            // other.
            EXPECT_EQ(image.error(), c.error(*plan, packed));
            continue;
        }
        ASSERT_TRUE(image.has_value()) << image.error();
        // Only cases that decode reach opj_decompress, and it gets the same packed bytes.
        const std::vector<std::int32_t> peer = openjpeg_decode(dir, packed.bytes, s.image);
        if (c.expect == Expect::openjpeg) {
            EXPECT_EQ(joined(*image), peer);
        } else {
            // The `source` cases record that opj_decompress refuses these codestreams; if it ever
            // decodes one, the case should move to `Expect::openjpeg`.
            EXPECT_TRUE(peer.empty()) << "OpenJPEG now decodes it: compare with its image";
        }
        // Both decodable kinds must also give back the source samples exactly, so a case cannot
        // pass by agreeing with opj_decompress on a wrong image.
        EXPECT_EQ(joined(*image), s.image.samples);
        // Lower resolutions read only the packets they need.
        const auto reduced = decode(packed.bytes, s.params.levels - 1);
        ASSERT_TRUE(reduced.has_value()) << reduced.error();
        // Compared with the unpacked original at the same reduction, so packing must not change
        // which packets feed the lower resolutions; the original's decode is dereferenced
        // unchecked.
        EXPECT_EQ(reduced->components, decode(originals[c.source], s.params.levels - 1)->components);
        // Codestreams with packed headers must be refused by `build_packet_index` with a named
        // unsupported error; headers left in the packets are not checked here.
        if (c.site != HeaderSite::packets) {
            const auto header = parse_main_header(packed.bytes);
            EXPECT_EQ(build_packet_index(*header).error(), unsupported("packet index of packed packet headers (PPM/PPT)"));
        }
    }
}

}  // namespace
}  // namespace quarvel

/*
 * Tests the tile decoder on codestreams assembled from main_header, tile_part and eoc pieces, and
 * on codestreams written by encode_codestream. In the assembled codestreams each empty packet is a
 * single zero byte, so a body of N zero bytes is N empty packets. decode_codestream returns whole
 * images at a chosen resolution, and decode_single_component hands rows to a DwtRowSink callback.
 * The sink tests count how often each sample arrives and check the row order. Error cases compare
 * exact CodecError values, including packet-data offsets. Round-trip cases require exact samples,
 * and reduced resolutions must match the low band of a forward 5/3 transform.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codestream/codestream_builder.hpp"
#include "codestream/geometry.hpp"
#include "codestream/main_header.hpp"
#include "codestream/packet.hpp"
#include "codestream/reader_fixture.hpp"
#include "codestream/tile_decoder.hpp"
#include "codestream/writer.hpp"
#include "htj2k/block/decode.hpp"
#include "htj2k/dwt/dwt53.hpp"
#include "common/codec_error.hpp"

namespace quarvel {
namespace {

using namespace quarvel::testing;

// Parses the main header and decodes up to resolution max_levels. A header error is returned
// unchanged, so callers see parser and decoder faults through the same Result.
Result<DecodedImage> decode(const Bytes& codestream, std::uint8_t max_levels) {
    auto header = parse_main_header(codestream);
    if (!header) return fail(header.error());
    return decode_codestream(*header, max_levels);
}

// Each case is 5x3 with two components and two levels. max_levels picks the resolution, and a
// value above the level count (9) still gives full size. Each level dropped halves the size,
// rounding up as ((n - 1) >> k) + 1: one level takes 5x3 to 3x2, and two take it to 2x1. The
// expected value is the level shift 2^(depth - 1) for unsigned depths (128 at 8 bits, 1 << 30 at
// 31) and 0 for signed ones.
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
        // Two levels and two components give 3 x 2 = 6 packets, so the six zero bytes are six
        // empty packets and the two bytes after them are trailing data the decoder must step past.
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

// A few bytes of empty packets that declare a plane of 2^22 samples, thin,
// tall or wider than a precinct: every sample is handed over once, from
// windows of columns or, for one column, as its transpose.
TEST(DecodeSingleComponent, LargePlanesOfEmptyPacketsComeOutWhole) {
    // Pairs are (height, width), in that order, as the structured binding below reads them. So 1 x
    // 2^22 is one row and 2^22 x 1 is one column, while the others are a few rows high and far
    // wider than 32768 columns.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {1, 1u << 22}, {1u << 22, 1}, {16, 1u << 18}, {3, 40000}, {2, 1u << 21}};
    for (const auto& [height, width] : sizes) {
        SCOPED_TRACE(std::to_string(height) + "x" + std::to_string(width));
        const SizInfo siz = make_siz(width, height);
        const CodInfo cod = make_cod(5);
        // One zero byte per packet makes every packet empty, so the body is exactly packet_count
        // bytes for the five levels.
        const auto packets = packet_count(siz, cod);
        ASSERT_TRUE(packets.has_value()) << packets.error();
        const Bytes codestream = concat({main_header(siz, cod), tile_part({}, Bytes(*packets, 0x00)), eoc()});
        // times counts deliveries per sample, so both a missed sample and a repeated one show up.
        // nonzero counts delivered values other than zero.
        struct Seen {
            std::vector<std::uint8_t> times;
            std::uint64_t width;
            std::uint64_t nonzero = 0;
        } seen{std::vector<std::uint8_t>(std::size_t{width} * height, 0), width};
        const DwtRowSink sink{[](void* context, std::size_t index, std::size_t column, const std::int32_t* samples,
                                 std::size_t count) {
                                  auto& s = *static_cast<Seen*>(context);
                                  // Each call hands over count consecutive samples of row index
                                  // starting at column, so they land at index * width + column in
                                  // the row-major plane.
                                  const std::uint64_t at = index * s.width + column;
                                  // Stops a stray row or column from writing past the plane; a
                                  // failed ASSERT here returns from the lambda only, and the
                                  // failure is still recorded for the test.
                                  ASSERT_LE(at + count, s.times.size());
                                  for (std::size_t i = 0; i < count; ++i) {
                                      ++s.times[at + i];
                                      s.nonzero += samples[i] != 0;
                                  }
                              },
                              &seen};
        const auto decoded = decode_single_component(*parse_main_header(codestream), sink);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        // Empty packets leave every coefficient zero, and this path delivers samples without the
        // level shift, so any nonzero value is a fault.
        EXPECT_EQ(seen.nonzero, 0u);
        EXPECT_EQ(std::count(seen.times.begin(), seen.times.end(), 1), static_cast<std::ptrdiff_t>(seen.times.size()));
    }
}

TEST(DecodeCodestream, RefusesImagesItCannotHold) {
    // Zero levels make one resolution, so each component has a single packet and the body needs
    // one zero byte per component.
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
    // The limit is 2^30 samples over all components. The last case shows that an overflowing
    // product is still reported with its true factors, not a wrapped 64-bit value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = decode(c.codestream, 0);
        ASSERT_FALSE(image.has_value());
        EXPECT_EQ(image.error(), CodecError::unsupported(c.message));
    }
}

TEST(DecodeCodestream, PacketFaultsComeBeforeAnyPlaneIsSized) {
    // 2^30 samples, within the bound, and a body that ends inside the first
    // packet header: the fault is found before a 4 GiB plane is sized.
    const Bytes codestream =
        concat({main_header(make_siz(32768, 32768), make_cod(0)), tile_part({}, raw({0xFF})), eoc()});
    const auto header = parse_main_header(codestream);
    ASSERT_TRUE(header.has_value()) << header.error();
    // The body is one byte, so the packet header runs out at offset 1. Both decode entry points
    // must report this same error.
    const CodecError expected = malformed(1, "packet header truncated");
    const auto image = decode_codestream(*header, 0);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), expected);
    // Counts sink calls; a row handed over before the error would mean a plane was set up before
    // the packets were checked.
    std::size_t rows = 0;
    const DwtRowSink count_rows{[](void* context, std::size_t, std::size_t, const std::int32_t*, std::size_t) {
                                    ++*static_cast<std::size_t*>(context);
                                },
                                &rows};
    const auto samples = decode_single_component(*header, count_rows);
    ASSERT_FALSE(samples.has_value());
    EXPECT_EQ(samples.error(), expected);
    EXPECT_EQ(rows, 0u);
}

// One packet whose first subband holds a single included block of `data`.
Bytes packet_with_block(std::size_t subbands, Bytes data, std::uint8_t missing_msbs) {
    // Every subband starts with one default contribution. Only the first band's block is replaced,
    // with the data, its length and the given missing MSB count.
    std::vector<PacketSubband> bands(subbands, PacketSubband{{CodeBlockContribution{}}, 1, 1});
    const auto length = static_cast<std::uint32_t>(data.size());
    bands[0].code_blocks[0] = CodeBlockContribution{std::move(data), length, 0, missing_msbs, 1};
    return encode_packet(bands);
}

TEST(DecodeCodestream, BodyShorterThanItsBlocksIsTruncated) {
    // NL = 0: one packet. NL = 1: an empty packet in one tile-part, then the
    // resolution-1 packet in the next; offsets count packet data, not codestream.
    const Bytes whole = packet_with_block(1, Bytes(5, 0x11), 7);
    // The five data bytes follow the packet header, so the header length is the packet size minus
    // five. A truncated body is reported at that offset, where the body starts.
    const std::uint64_t header_length = whole.size() - 5;
    const Bytes cut(whole.begin(), whole.end() - 1);
    // Three subbands, as a resolution above 0 carries; its header length is found the same way.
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
        // max_levels 1 reaches full resolution in all three cases, so every packet body has to be
        // read.
        const auto image = decode(c.codestream, 1);
        ASSERT_FALSE(image.has_value());
        EXPECT_EQ(image.error(), malformed(c.offset, "packet body truncated"));
    }
}

TEST(DecodeCodestream, HigherResolutionPacketsBeforeTheLastNeededOneAreWalkedNotDecoded) {
    // CPRL: c0 r0, c0 r1, c1 r0, c1 r1. The c0 r1 block is not a valid HT
    // segment; c1 r1 is missing altogether.
    const Bytes bad_segment = {0x00, 0x00};
    // Packets in stream order: an empty c0 r0, the c0 r1 packet holding the bad block, then an
    // empty c1 r0. The body ends there.
    const Bytes body = concat({raw({0x00}), packet_with_block(3, bad_segment, 7), raw({0x00})});
    const Bytes codestream = concat(
        {main_header(make_siz(4, 4, 2), make_cod(1, ProgressionOrder::CPRL)), tile_part({}, body), eoc()});

    // Resolution 0 needs only r0 packets, and the last of them is c1 r0. The c0 r1 packet sits
    // before it, so its header is read to step over its data, but its block is never decoded, and
    // the absent c1 r1 is never reached.
    const auto low = decode(codestream, 0);
    ASSERT_TRUE(low.has_value()) << low.error();
    EXPECT_EQ(low->width, 2u);
    EXPECT_EQ(low->height, 2u);
    EXPECT_EQ(low->components, (std::vector<std::vector<std::int32_t>>(2, std::vector<std::int32_t>(4, 128))));

    // At full resolution the block decoder's own error comes back unchanged.
    std::vector<std::uint32_t> words(4);
    // Decodes the same segment straight through the HT block decoder, to obtain the exact error
    // the tile decoder has to pass through.
    const auto direct = ht_decode_block(bad_segment, words, 2, 2, 2, 7,
                                        HtBlockLengths{2, 0, 1}, false);
    ASSERT_FALSE(direct.has_value());
    // Full resolution decodes c0 r1 before anything else fails, so its block error comes back
    // before the missing c1 r1 matters.
    const auto full = decode(codestream, 1);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), direct.error());
}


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
            // The progression number also sets block size, causal mode and index flag, so those
            // options vary across the loop without multiplying the cases.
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
    for (std::uint8_t r = 0; r < levels; ++r) {
        SCOPED_TRACE("resolution " + std::to_string(r));
        const auto image = decode(*codestream, r);
        ASSERT_TRUE(image.has_value()) << image.error();
        // Each level not decoded halves the size, rounding up. With 4 levels and r = 0, width 29
        // gives (28 >> 4) + 1 = 2 and height 19 gives 2; r = 3 gives 15 x 10.
        const std::uint64_t w = ((width - 1) >> (levels - r)) + 1;
        const std::uint64_t h = ((height - 1) >> (levels - r)) + 1;
        ASSERT_EQ(image->width, w);
        ASSERT_EQ(image->height, h);
        for (std::size_t c = 0; c < planes.size(); ++c) {
            std::vector<std::int32_t> plane = planes[c];
            // Unsigned 9-bit samples are shifted down by 2^8 = 256 before the transform and
            // shifted back afterwards.
            for (std::int32_t& v : plane) v -= 256;
            // The transform works in place over the full-width plane, so the low band of levels -
            // r levels sits in its top-left w x h corner, read below with stride width.
            ASSERT_TRUE(dwt53_forward(plane, width, height, static_cast<std::uint8_t>(levels - r)).has_value());
            std::vector<std::int32_t> expected;
            for (std::uint64_t y = 0; y < h; ++y) {
                for (std::uint64_t x = 0; x < w; ++x) {
                    // The decoder clamps reconstruction to the declared 0..511 range, so the
                    // expected low band is clamped the same way.
                    expected.push_back(std::clamp(plane[y * width + x] + 256, 0, 511));
                }
            }
            EXPECT_EQ(image->components[c], expected) << "component " << c;
        }
    }
}

// Pieces of rows placed into a plane; within a window, each row's piece
// follows the one before it.
struct Pieces {
    std::vector<std::int32_t> samples;
    std::uint64_t width = 0;
    std::uint64_t next = 0;  // samples handed over
    std::uint64_t last_row = 0;
    std::uint64_t last_column = 0;

    // DwtRowSink callback that copies count samples of row index into place at column. When a
    // piece starts in the same column as the previous one, it must come from a later row, so rows
    // within one column window arrive top to bottom.
    static void take(void* context, std::size_t index, std::size_t column, const std::int32_t* samples,
                     std::size_t count) {
        auto& p = *static_cast<Pieces*>(context);
        const std::uint64_t at = index * p.width + column;
        ASSERT_LE(at + count, p.samples.size());
        // next is zero before the first piece, so the first call has nothing to compare against.
        if (p.next != 0 && column == p.last_column) {
            EXPECT_GT(index, p.last_row);
        }
        std::copy_n(samples, count, p.samples.begin() + static_cast<std::ptrdiff_t>(at));
        p.next += count;
        p.last_row = index;
        p.last_column = column;
    }
};

TEST(DecodeSingleComponent, HandsOverEveryRowOfTheUnshiftedSamples) {
    // Flat areas leave whole code-blocks out of their packets; their
    // coefficients must still come out zero from strips that held others.
    // Narrow column windows split every band's block rows; a plane of one
    // column runs as its transpose.
    const struct {
        std::uint64_t width, height;
        std::uint8_t levels;
    } cases[] = {{37, 23, 2}, {1, 53, 3}, {61, 1, 3}, {2, 29, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        std::vector<std::int32_t> plane = random_planes(c.width * c.height, 10, false, 11)[0];
        // Setting the left half of the columns and every row past 12 to 700 makes flat regions
        // whose high-pass coefficients are zero, so their 4x4 code-blocks are left out of the
        // packets.
        for (std::uint64_t y = 0; y < c.height; ++y) {
            for (std::uint64_t x = 0; x < c.width; ++x) {
                if (x < c.width / 2 || y > 12) plane[y * c.width + x] = 700;
            }
        }
        const std::vector<ComponentSamples> one{*ComponentSamples::create(plane, c.width, c.height)};
        CodingParams params;
        params.levels = c.levels;
        params.cblk_width = 4;
        params.cblk_height = 4;
        const auto codestream = encode_codestream(one, 10, false, params);
        ASSERT_TRUE(codestream.has_value()) << codestream.error();
        const auto header = parse_main_header(*codestream);
        ASSERT_TRUE(header.has_value()) << header.error();
        // The checked form of the header is what the windowed overload of decode_single_component
        // takes.
        const auto checked = DecodableCodestream::check(*header);
        ASSERT_TRUE(checked.has_value()) << checked.error();

        std::vector<std::int32_t> unshifted = plane;
        for (std::int32_t& sample : unshifted) sample -= 512;
        // With false the result equals the plane minus 512, which is the unshifted form the sink
        // path delivers, so this serves as its reference.
        const auto expected = decode_codestream(*header, params.levels, false);
        ASSERT_TRUE(expected.has_value()) << expected.error();
        EXPECT_EQ(expected->components[0], unshifted);

        // Lower resolutions come from the same strips, rows of the reduced
        // width; windows (0: as wide as the budget allows) change nothing.
        for (std::uint8_t target = 0; target <= params.levels; ++target) {
            const auto reduced = decode_codestream(*header, target, false);
            ASSERT_TRUE(reduced.has_value()) << reduced.error();
            for (const std::uint64_t window : {0, 1, 3, 8}) {
                // The marker fill 0x5A5A5A5A exposes any sample the sink never received, and next
                // counts samples delivered.
                Pieces pieces{std::vector<std::int32_t>(reduced->width * reduced->height, 0x5A5A5A5A),
                              reduced->width};
                const auto decoded = decode_single_component(*checked, target, DwtRowSink{Pieces::take, &pieces},
                                                             static_cast<std::uint64_t>(window));
                ASSERT_TRUE(decoded.has_value()) << decoded.error();
                // Together with the content check, an equal count rules out both gaps and repeats:
                // a repeat plus a gap would keep the count but leave a marker value in the plane.
                EXPECT_EQ(pieces.next, pieces.samples.size()) << "resolution " << int{target} << ", window " << window;
                EXPECT_EQ(pieces.samples, reduced->components[0])
                    << "resolution " << int{target} << ", window " << window;
            }
        }
    }

    // Two identical 12x5 components must be refused as an invalid argument. pieces has an empty
    // plane, so any sink call would also fail its bound check.
    const std::vector<std::int32_t> plane(12 * 5, 3);
    const std::vector<ComponentSamples> two(2, *ComponentSamples::create(plane, 12, 5));
    const auto pair = encode_codestream(two, 10, false, CodingParams{});
    ASSERT_TRUE(pair.has_value()) << pair.error();
    Pieces pieces;
    EXPECT_EQ(decode_single_component(*parse_main_header(*pair), DwtRowSink{Pieces::take, &pieces}).error().kind,
              ErrorKind::InvalidArgument);
}

}  // namespace
}  // namespace quarvel

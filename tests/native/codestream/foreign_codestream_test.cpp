// Codestreams of other HTJ2K encoders: the small vertically causal one kept
// in tests/data/htj2k (no encoder at hand writes that mode), and three-component
// ones that ojph_compress and grk_compress make here from a PPM written here.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codestream/codestream_builder.hpp"
#include "codestream/peer_tools.hpp"
#include "codestream/main_header.hpp"
#include "codestream/packet_index.hpp"
#include "codestream/tile_decoder.hpp"
#include "isa_levels.hpp"

namespace quarvel {
namespace {

// Every instruction-set level's kernels decode these alike.
class ForeignCodestream : public IsaLevelTest {};
QUARVEL_INSTANTIATE_ISA_LEVELS(ForeignCodestream);

using namespace peer_tools;

// Fixtures are read from QUARVEL_TEST_DATA_DIR/htj2k. An unreadable file is recorded as a test
// failure, and the empty bytes are returned.
Bytes read_fixture(const std::string& name) {
    const std::string path = std::string(QUARVEL_TEST_DATA_DIR) + "/htj2k/" + name;
    const Bytes bytes = read_file(path);
    EXPECT_FALSE(bytes.empty()) << "cannot read " << path;
    return bytes;
}

// A header parse error is returned as is; otherwise decoding runs with the COD level count as its
// level argument.
Result<DecodedImage> decode_all(const Bytes& codestream) {
    auto header = parse_main_header(codestream);
    if (!header) return fail(header.error());
    return decode_codestream(*header, header->cod.levels);
}

TEST_P(ForeignCodestream, VerticallyCausalWithExplicitPrecinctsDecodesExactly) {
    const Bytes expected = read_fixture("byte_20x20.u8");
    const Bytes codestream = read_fixture("byte_causal.jhc");
    const auto header = parse_main_header(codestream);
    ASSERT_TRUE(header.has_value()) << header.error();
    // The fixture must really set the vertically causal code-block style, or the test would not
    // exercise that mode.
    EXPECT_NE(header->cod.style & kCblkStyleVerticallyCausal, 0);
    const auto image = decode_all(codestream);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->width, 20u);
    EXPECT_EQ(image->height, 20u);
    ASSERT_EQ(image->components.size(), 1u);
    // The .u8 fixture holds one byte per sample, 20 × 20 of them, each compared as an int32 value.
    EXPECT_EQ(image->components[0], std::vector<std::int32_t>(expected.begin(), expected.end()));
}

// RGB through the reversible colour transform, as both encoders write it by
// default for three components.
TEST_P(ForeignCodestream, ThreeComponentsWithColourTransformDecodeExactly) {
    const struct {
        const char* name;
        std::string command;
        Image image;
    } cases[] = {
        {"ojph RPCL 64x64 blocks", "ojph_compress -i {in} -o {out} -reversible true -colour_trans true",
         make_image(160, 120, 8, false, 3)},
        {"ojph 12-bit LRCP", "ojph_compress -i {in} -o {out} -reversible true -num_decomps 3 -prog_order LRCP",
         make_image(75, 49, 12, false, 3)},
        {"grk RPCL SOP EPH", "grk_compress -i {in} -o {out} -M 64 -p RPCL -S -E", make_image(130, 97, 8, false, 3)},
        {"grk RLCP precincts", "grk_compress -i {in} -o {out} -M 64 -p RLCP -n 4 -c [32,32] -b 16,16",
         make_image(70, 66, 8, false, 3)},
    };
    // One scratch directory serves every case, and the test stops if it could not be made.
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes codestream = encode_image(dir, c.command, c.image);
        const auto header = parse_main_header(codestream);
        ASSERT_TRUE(header.has_value()) << header.error();
        // mct 1 confirms the reversible colour transform path is exercised, not three independent
        // components.
        ASSERT_EQ(header->cod.mct, 1) << "the encoder wrote no colour transform";
        expect_decodes_to(codestream, c.image);
    }
}

// Irreversible codestreams must still parse, so the refusal comes from decode_codestream as an
// unsupported error, not a malformed header.
TEST_P(ForeignCodestream, IrreversibleCodestreamParsesAndIsRefused) {
    const Image image = make_image(96, 80, 8, false, 3);
    const char* commands[] = {
        "ojph_compress -i {in} -o {out} -num_decomps 4",
        "grk_compress -i {in} -o {out} -M 64 -I -p RPCL",
    };
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        const Bytes codestream = encode_image(dir, command, image);
        const auto header = parse_main_header(codestream);
        ASSERT_TRUE(header.has_value()) << header.error();
        EXPECT_EQ(header->siz.components.size(), 3u);
        const auto decoded = decode_codestream(*header, header->cod.levels);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), CodecError::unsupported("irreversible (9/7) codestreams"));
    }
}

TEST_P(ForeignCodestream, CorruptedCopiesFailCleanly) {
    // Random byte damage and truncation: every outcome must be an image or an
    // error value; header errors point inside the bytes they were given.
    const Bytes original = read_fixture("byte_causal.jhc");
    ASSERT_FALSE(original.empty());
    std::mt19937 random(20261215);
    int decoded = 0;
    // Each round damages a fresh copy: 1 to 4 random bytes, about a third of them set to 0xFF to
    // imitate marker bytes.
    for (int round = 0; round < 600; ++round) {
        Bytes damaged = original;
        for (int hits = 1 + static_cast<int>(random() % 4); hits > 0; --hits) {
            const std::size_t at = random() % damaged.size();
            damaged[at] = random() % 3 == 0 ? 0xFF : static_cast<std::uint8_t>(random());
        }
        // One round in five is also cut to a random length below the original size, possibly zero.
        if (random() % 5 == 0) damaged.resize(random() % damaged.size());
        const auto header = parse_main_header(damaged);
        if (!header) {
            // Only malformed errors carry an offset to check; it may equal the size, pointing at
            // the end of the data.
            if (header.error().kind == ErrorKind::Malformed) {
                EXPECT_LE(header.error().offset, damaged.size());
            }
            continue;
        }
        (void)build_packet_index(*header);
        const auto image = decode_codestream(*header, header->cod.levels);
        if (image) {
            ++decoded;
            // A decoded image must hold one sample vector per component, each width × height long.
            EXPECT_EQ(image->components.size(), header->siz.components.size());
            for (const auto& samples : image->components) EXPECT_EQ(samples.size(), image->width * image->height);
        }
    }
    EXPECT_GT(decoded, 0);  // damage to packet bodies mostly still decodes
}

}  // namespace
}  // namespace quarvel

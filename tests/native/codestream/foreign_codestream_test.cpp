#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codestream/codestream_builder.hpp"
#include "codestream/main_header.hpp"
#include "codestream/packet_index.hpp"
#include "codestream/tile_decoder.hpp"

namespace quarvel {
namespace {

Bytes read_fixture(const std::string& name) {
    const std::string path = std::string(QUARVEL_SHARED_DIR) + "/fixtures/htj2k/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Result<DecodedImage> decode_all(const Bytes& codestream) {
    auto header = parse_main_header(codestream);
    if (!header) return fail(header.error());
    return decode_codestream(*header, header->cod.levels);
}

TEST(ForeignCodestream, VerticallyCausalWithExplicitPrecinctsDecodesExactly) {
    const Bytes expected = read_fixture("byte_20x20.u8");
    const auto image = decode_all(read_fixture("byte_causal.jhc"));
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->width, 20u);
    EXPECT_EQ(image->height, 20u);
    ASSERT_EQ(image->components.size(), 1u);
    EXPECT_EQ(image->components[0], std::vector<std::int32_t>(expected.begin(), expected.end()));
}

TEST(ForeignCodestream, ThreeComponentsWithColourTransformDecodeExactly) {
    const Bytes ppm = read_fixture("Bretagne1.ppm");
    const std::string magic = "P6\n640 480\n255\n";
    ASSERT_GE(ppm.size(), magic.size());
    ASSERT_EQ(std::string(ppm.begin(), ppm.begin() + magic.size()), magic);
    const std::size_t pixels = 640 * 480;
    ASSERT_EQ(ppm.size(), magic.size() + 3 * pixels);

    const auto image = decode_all(read_fixture("Bretagne1_ht.j2k"));
    ASSERT_TRUE(image.has_value()) << image.error();
    ASSERT_EQ(image->components.size(), 3u);
    EXPECT_EQ(image->width, 640u);
    EXPECT_EQ(image->height, 480u);
    std::size_t mismatches = 0;
    for (std::size_t c = 0; c < 3; ++c) {
        ASSERT_EQ(image->components[c].size(), pixels);
        for (std::size_t i = 0; i < pixels; ++i) {
            mismatches += image->components[c][i] != ppm[magic.size() + 3 * i + c] ? 1 : 0;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(ForeignCodestream, IrreversibleCodestreamParsesAndIsRefused) {
    const Bytes codestream = read_fixture("Bretagne1_ht_lossy.j2k");
    const auto header = parse_main_header(codestream);
    ASSERT_TRUE(header.has_value()) << header.error();
    const auto image = decode_codestream(*header, header->cod.levels);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), CodecError::unsupported("irreversible (9/7) codestreams"));
}

TEST(ForeignCodestream, CorruptedCopiesFailCleanly) {
    // Random byte damage and truncation: every outcome must be an image or an
    // error value; header errors point inside the bytes they were given.
    const Bytes original = read_fixture("byte_causal.jhc");
    ASSERT_FALSE(original.empty());
    std::mt19937 random(20261215);
    int decoded = 0;
    for (int round = 0; round < 600; ++round) {
        Bytes damaged = original;
        for (int hits = 1 + static_cast<int>(random() % 4); hits > 0; --hits) {
            const std::size_t at = random() % damaged.size();
            damaged[at] = random() % 3 == 0 ? 0xFF : static_cast<std::uint8_t>(random());
        }
        if (random() % 5 == 0) damaged.resize(random() % damaged.size());
        const auto header = parse_main_header(damaged);
        if (!header) {
            if (header.error().kind == ErrorKind::Malformed) {
                EXPECT_LE(header.error().offset, damaged.size());
            }
            continue;
        }
        (void)build_packet_index(*header);
        const auto image = decode_codestream(*header, header->cod.levels);
        if (image) {
            ++decoded;
            EXPECT_EQ(image->components.size(), header->siz.components.size());
            for (const auto& samples : image->components) EXPECT_EQ(samples.size(), image->width * image->height);
        }
    }
    EXPECT_GT(decoded, 0);  // damage to packet bodies mostly still decodes
}

}  // namespace
}  // namespace quarvel

// Running other HTJ2K encoders (OpenJPH's ojph_compress, Grok's grk_compress)
// from the tests: scratch folders, images made here and written as PGM, PPM
// or raw files, and the check that a codestream decodes to those samples.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codestream/codestream_builder.hpp"
#include "codestream/main_header.hpp"
#include "codestream/tile_decoder.hpp"

namespace quarvel::peer_tools {

namespace fs = std::filesystem;

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "quarvel-tools-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    bool ok() const { return !path_.empty(); }

private:
    fs::path path_;
};

struct Image {
    std::uint32_t width = 0, height = 0;
    std::uint8_t depth = 8;
    bool is_signed = false;
    std::uint32_t components = 1;
    std::vector<std::int32_t> samples;  // component after component, row-major
};

// A gradient with noise that reaches both ends of the range.
inline Image make_image(std::uint32_t width, std::uint32_t height, std::uint8_t depth, bool is_signed = false,
                        std::uint32_t components = 1) {
    Image image{width, height, depth, is_signed, components, {}};
    const std::int64_t low = is_signed ? -(std::int64_t{1} << (depth - 1)) : 0;
    const std::int64_t span = std::int64_t{1} << depth;
    std::uint32_t state = 12345u + width * 7 + height;
    for (std::uint32_t c = 0; c < components; ++c) {
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                state = state * 1664525u + 1013904223u;
                const std::int64_t smooth = (std::int64_t{x + 2 * y + 5 * c} * span) / (width + 2 * height + 1);
                const std::int64_t noise = (state >> 16) % (span / 8 + 1);
                std::int64_t value = (smooth + noise) % span;
                if ((x + y + c) % 17 == 0) value = ((x + y) % 2 == 0) ? 0 : span - 1;
                image.samples.push_back(static_cast<std::int32_t>(low + value));
            }
        }
    }
    return image;
}

inline void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Binary PGM of one component, or PPM of three (samples interleaved per
// pixel): one byte per sample up to maxval 255, else two big-endian bytes.
inline Bytes pgm(const Image& image) {
    EXPECT_TRUE(image.components == 1 || image.components == 3);
    const std::uint32_t maxval = (1u << image.depth) - 1;
    const std::string head = std::string(image.components == 3 ? "P6\n" : "P5\n") + std::to_string(image.width) +
                             " " + std::to_string(image.height) + "\n" + std::to_string(maxval) + "\n";
    Bytes out(head.begin(), head.end());
    const std::size_t plane = std::size_t{image.width} * image.height;
    for (std::size_t i = 0; i < plane; ++i) {
        for (std::uint32_t c = 0; c < image.components; ++c) {
            const std::int32_t v = image.samples[c * plane + i];
            if (maxval > 255) out.push_back(static_cast<std::uint8_t>(v >> 8));
            out.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return out;
}

// Planar raw samples, little-endian, one byte up to 8 bits, else two.
inline Bytes raw_le(const Image& image) {
    Bytes out;
    for (std::int32_t v : image.samples) {
        out.push_back(static_cast<std::uint8_t>(v));
        if (image.depth > 8) out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return out;
}

inline std::string replace_all(std::string text, const std::string& key, const std::string& value) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
    }
    return text;
}

// Runs `command` with {in} and {out} filled in; a missing tool fails the test.
inline ::testing::AssertionResult encode_with_tool(const std::string& command, const std::string& in,
                                                   const std::string& out) {
    const std::string line = replace_all(replace_all(command, "{in}", in), "{out}", out) + " >/dev/null 2>&1";
    const int status = std::system(line.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return ::testing::AssertionFailure() << "`" << line << "` failed with status " << status;
    }
    return ::testing::AssertionSuccess();
}

// Writes `image` (PGM or PPM), encodes it with `command` and returns the
// codestream; empty when the tool failed, which fails the test.
inline Bytes encode_image(const ScratchDir& dir, const std::string& command, const Image& image) {
    const std::string in = dir.file(image.components == 3 ? "in.ppm" : "in.pgm");
    const std::string out = dir.file("out.j2k");
    write_file(in, pgm(image));
    std::error_code ignored;
    fs::remove(out, ignored);
    const auto encoded = encode_with_tool(command, in, out);
    EXPECT_TRUE(encoded);
    return encoded ? read_file(out) : Bytes{};
}

// Position of the first main-header segment with this marker code.
inline std::uint64_t find_marker(const Bytes& codestream, std::uint16_t code) {
    std::uint64_t p = 2;
    while (p + 4 <= codestream.size()) {
        const std::uint16_t here = static_cast<std::uint16_t>(codestream[p] << 8 | codestream[p + 1]);
        if (here == code) return p;
        p += 2 + (codestream[p + 2] << 8 | codestream[p + 3]);
    }
    return codestream.size();
}

inline void expect_decodes_to(const Bytes& codestream, const Image& image) {
    const auto header = parse_main_header(codestream);
    ASSERT_TRUE(header.has_value()) << header.error();
    const auto decoded = decode_codestream(*header, header->cod.levels);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, image.width);
    EXPECT_EQ(decoded->height, image.height);
    ASSERT_EQ(decoded->components.size(), image.components);
    const std::size_t plane = std::size_t{image.width} * image.height;
    for (std::uint32_t c = 0; c < image.components; ++c) {
        const std::vector<std::int32_t> expected(image.samples.begin() + c * plane,
                                                 image.samples.begin() + (c + 1) * plane);
        EXPECT_EQ(decoded->components[c], expected) << "component " << c;
    }
}

}  // namespace quarvel::peer_tools

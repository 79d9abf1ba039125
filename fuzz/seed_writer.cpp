// Writes the fuzz targets' starting corpora: inputs made by our own encoders
// (some rewritten with packet headers in PPM or PPT segments) and codestreams
// of OpenJPH's ojph_compress and Grok's grk_compress (with SOP, EPH, PLT, TLM,
// precincts, tile-parts, colour transform, 9/7), from images made here. A
// missing or failing encoder is an error.
//
//   seed_writer OUT_DIR TEST_DATA_DIR
// makes OUT_DIR/{htj2k_chunk,codestream,ht_block,zfp}/. Some seeds are large
// (hundreds of kilobytes, or a few bytes that declare planes of 2^24
// samples), so that the decoders' large-input paths are fuzzed too.
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "chunk/htj2k_chunk.hpp"
#include "codestream/container.hpp"
#include "codestream/geometry.hpp"
#include "codestream/header_packing.hpp"
#include "codestream/main_header.hpp"
#include "codestream/markers.hpp"
#include "codestream/quant.hpp"
#include "codestream/packet_index.hpp"
#include "codestream/tile_decoder.hpp"
#include "codestream/writer.hpp"
#include "fuzz_inputs.hpp"
#include "htj2k/block/encode.hpp"
#include "zfp/zfp_chunk.hpp"

namespace {

using namespace quarvel;
namespace fs = std::filesystem;

// Prints the message to stderr with the tool's prefix and ends the process with status 1, so any
// failed step makes the whole run fail instead of leaving a partial corpus that looks finished.
[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "seed_writer: %s\n", message.c_str());
    std::exit(1);
}

// Unwraps a Result or dies. The message starts with `what` and ends with the error's display text,
// and the value is moved out of the by-value argument.
template <class T>
T must(Result<T> result, const std::string& what) {
    if (!result) die(what + ": " + result.error().display());
    return std::move(*result);
}

// Does the same as must for calls that return no value.
void must_do(Result<void> result, const std::string& what) {
    if (!result) die(what + ": " + result.error().display());
}

// Opens in binary mode, which truncates any earlier file. One stream check after the write covers
// both a failed open and a failed write, because writing to a stream whose open failed does
// nothing and leaves it failed.
void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) die("cannot write " + path.string());
}

// Reads the whole file as raw bytes. Binary mode and istreambuf_iterator keep every byte as it is,
// with no newline translation.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gradient plus noise over `depth` bits, components after each other.
std::vector<std::uint32_t> image(std::uint32_t width, std::uint32_t height, unsigned depth, unsigned components,
                                 std::uint32_t seed) {
    // The caller passes the seed, so the same arguments always give the same samples and the
    // corpus can be rebuilt byte for byte.
    std::mt19937 random(seed);
    // Holds the largest sample value, for example 255 at depth 8; depth must stay below 32 for the
    // shift.
    const std::uint32_t top = (1u << depth) - 1;
    std::vector<std::uint32_t> samples;
    for (unsigned c = 0; c < components; ++c) {
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                // A ramp over x, 2y and 7c, scaled by a denominator larger than any index sum. For
                // a 45 x 33 8-bit image at x = 44, y = 32, c = 0 this is 108 * 255 / 118 = 233.
                const std::uint64_t smooth = std::uint64_t{x + 2 * y + 7 * c} * top / (width + 2 * height + 7);
                // Adds noise from 0 to top/8, then wraps modulo top + 1 so the value stays inside
                // `depth` bits. For example, 233 + 31 = 264 becomes 8, so bright corners can turn
                // dark.
                samples.push_back(static_cast<std::uint32_t>((smooth + random() % (top / 8 + 1)) % (top + 1)));
            }
        }
    }
    return samples;
}

// Binary PGM (one component) or PPM (three), big-endian above 8 bits.
Bytes netpbm(const std::vector<std::uint32_t>& samples, std::uint32_t width, std::uint32_t height, unsigned depth,
             unsigned components) {
    // P6 for three components and P5 otherwise. The maxval is 2^depth - 1, and a maxval above 255
    // tells readers that each sample takes two bytes.
    const std::string head = std::string(components == 3 ? "P6\n" : "P5\n") + std::to_string(width) + " " +
                             std::to_string(height) + "\n" + std::to_string((1u << depth) - 1) + "\n";
    Bytes out(head.begin(), head.end());
    // The input is planar, with component c at c * plane + i. The loops write it interleaved per
    // pixel, high byte first when depth is above 8.
    const std::size_t plane = std::size_t{width} * height;
    for (std::size_t i = 0; i < plane; ++i) {
        for (unsigned c = 0; c < components; ++c) {
            const std::uint32_t v = samples[c * plane + i];
            if (depth > 8) out.push_back(static_cast<std::uint8_t>(v >> 8));
            out.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return out;
}

// Holds the output and test-data directories and counts seeds. Every seed is written through add,
// so count() is the number of add calls.
class Seeds {
public:
    // Creates the four target directories up front so that add never writes into a missing
    // directory. A directory that already exists is left as it is.
    Seeds(fs::path out, fs::path data) : out_(std::move(out)), data_(std::move(data)) {
        for (const char* target : {"htj2k_chunk", "codestream", "ht_block", "zfp"}) fs::create_directories(out_ / target);
    }

    // The file name is the seed name under the target's directory, and a second add with the same
    // target and name replaces the file.
    void add(const char* target, const std::string& name, std::span<const std::uint8_t> input) {
        write_file(out_ / target / name, input);
        ++count_;
    }

    // A peer codestream goes to the reader as it is and, with one component,
    // to the chunk decoder behind a container header without plane index.
    void add_codestream(const std::string& name, const Bytes& codestream) {
        // Every peer codestream reaches the reader target. The parse must succeed, or the run dies
        // with the seed's name.
        add("codestream", name, codestream);
        const auto header = must(parse_main_header(codestream), name);
        // Codestreams with more than one component go only to the codestream target.
        if (header.siz.components.size() != 1) return;
        // Height comes first, then width, the same order as the {height, width} shapes the other
        // chunk seeds use.
        const std::uint32_t extents[] = {header.siz.ysiz, header.siz.xsiz};
        // Writes the container header with no plane index and with the level count from COD.
        Bytes container = write_chunk_header(extents, std::nullopt, header.cod.levels);
        container.insert(container.end(), codestream.begin(), codestream.end());
        // The element type follows the first component's depth, so a 12-bit or 16-bit codestream
        // decodes into U16 elements and anything up to 8 bits into U8.
        const auto type = header.siz.components[0].depth > 8 ? Htj2kElementType::U16 : Htj2kElementType::U8;
        add("htj2k_chunk", name, fuzz::write_chunk_input(type, fuzz::ShapeMode::Declared, container));
    }

    // Writes a synthetic picture, runs the external encoder on it through the shell, and adds the
    // resulting codestream. The temporary paths are fixed, so calls must not overlap.
    void peer(const std::string& name, const std::string& command, std::uint32_t width, std::uint32_t height,
              unsigned depth, unsigned components = 1) {
        const fs::path in = out_ / (components == 3 ? "peer.ppm" : "peer.pgm");
        const fs::path coded = out_ / "peer.j2k";
        // Seeds the image from its size, for example 45 * 31 + 33 = 1428, so each peer seed's
        // picture is reproducible.
        write_file(in, netpbm(image(width, height, depth, components, width * 31 + height), width, height, depth,
                              components));
        // Removes any output left from an earlier command. This way, an encoder that exits with 0
        // but writes nothing makes read_file die instead of silently reusing a stale codestream.
        fs::remove(coded);
        const std::string line = command + " -i " + in.string() + " -o " + coded.string() + " >/dev/null 2>&1";
        const int status = std::system(line.c_str());
        // A status of -1 means no shell could be started, and a status that is not WIFEXITED means
        // the command was ended by a signal. Both, like a nonzero exit code, end the run.
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("`" + line + "` failed");
        add_codestream(name, read_file(coded));
        // Removes the temporaries so that only seeds remain in the output directory.
        fs::remove(in);
        fs::remove(coded);
    }

    // Returns the test-data directory, from which peer_seeds reads a stored codestream.
    fs::path data() const { return data_; }
    int count() const { return count_; }

private:
    fs::path out_;
    fs::path data_;
    int count_ = 0;
};

// Encodes one chunk per case with the codec's own chunk encoder. Each case is added at level 0 and
// at its deepest level, some 2-D cases also as bare codestreams, and one extra seed has a shape
// that does not match.
void chunk_seeds(Seeds& seeds) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> shape;
        Htj2kElementType type;
        std::uint8_t levels;
        const char* progression;
        bool index;
    };
    // Together the cases cover all six element types, all five progression orders, 2 to 4
    // dimensions, 0 to 6 levels, a 1 x 1 plane, and chunks with and without a plane index.
    const Case cases[] = {
        {"u8-17x23-rpcl", {17, 23}, Htj2kElementType::U8, 5, "RPCL", true},
        {"i8-2x9x33-lrcp", {2, 9, 33}, Htj2kElementType::I8, 2, "LRCP", true},
        {"u16-3x12x19-pcrl", {3, 12, 19}, Htj2kElementType::U16, 3, "PCRL", true},
        {"i16-40x27-cprl", {40, 27}, Htj2kElementType::I16, 4, "CPRL", false},
        {"u32-2x2x8x8-rlcp", {2, 2, 8, 8}, Htj2kElementType::U32, 1, "RLCP", true},
        {"i32-5x70-rpcl", {5, 70}, Htj2kElementType::I32, 0, "RPCL", false},
        {"u8-1x1", {1, 1}, Htj2kElementType::U8, 5, "RPCL", true},
        {"u16-64x64-deep", {64, 64}, Htj2kElementType::U16, 6, "RPCL", true},
    };
    // Uses a fixed seed so the chunks are the same on every run.
    std::mt19937 random(7);
    for (const Case& c : cases) {
        // The byte count is the element size times the extents, for example 2 * 3 * 12 * 19 = 1368
        // for the u16 case.
        std::uint64_t bytes = element_size(c.type);
        for (std::uint64_t extent : c.shape) bytes *= extent;
        Bytes chunk(bytes);
        // A ramp with noise, 20 bits at most: wider 32-bit samples outgrow the datapath.
        const std::size_t size = element_size(c.type);
        // memcpy copies the first `size` bytes of v. On a little-endian host these are the low
        // bytes, so U8 samples wrap the ramp modulo 256.
        for (std::size_t i = 0; i < chunk.size() / size; ++i) {
            const std::uint32_t v = static_cast<std::uint32_t>(i * 5 + random() % 9) & 0xFFFFF;
            std::memcpy(&chunk[i * size], &v, size);
        }
        const Htj2kOptions options{c.progression, true, c.index, c.levels};
        const Bytes container = must(htj2k_encode_chunk(chunk, c.shape, c.type, options), c.name);
        seeds.add("htj2k_chunk", std::string("ours-") + c.name, fuzz::write_chunk_input(c.type, fuzz::ShapeMode::Declared, container));
        // The same chunk read at its deepest level, from the prefixes.
        seeds.add("htj2k_chunk", std::string("ours-level-") + c.name,
                  fuzz::write_chunk_input(c.type, fuzz::ShapeMode::Declared, container, std::min<std::uint8_t>(c.levels, 7)));
        // Only i16-40x27-cprl and i32-5x70-rpcl meet this test. The subspan skips the 8 fixed
        // header bytes ("qvht", version, flags, levels, ndim) and the two 32-bit extents.
        if (c.shape.size() == 2 && !c.index) {
            // Without an index a 2-D chunk is its header and one codestream.
            seeds.add("codestream", std::string("ours-") + c.name, std::span(container).subspan(8 + 4 * 2));
        }
    }
    // Encodes a 12 x 5 U8 chunk of all 3s, then asks for 12 x 6 through LastExtentPlusOne, so the
    // decoder's shape check has a seed that must fail.
    seeds.add("htj2k_chunk", "ours-mismatched-shape",
              fuzz::write_chunk_input(Htj2kElementType::U8, fuzz::ShapeMode::LastExtentPlusOne,
                                      must(htj2k_encode_chunk(Bytes(12 * 5, 3), std::vector<std::uint64_t>{12, 5},
                                                              Htj2kElementType::U8, {}),
                                           "mismatched")));
}

// A one-component 8-bit codestream of a height x width plane with 5 levels
// whose packets are all empty: a few bytes that make a decoder restore a
// large plane.
Bytes empty_plane_codestream(std::uint32_t height, std::uint32_t width) {
    // Builds the main header by hand, with a single tile that covers the whole image.
    SizInfo siz;
    siz.rsiz = 0x4000;
    siz.xsiz = siz.xtsiz = width;
    siz.ysiz = siz.ytsiz = height;
    siz.components = {ComponentInfo{}};
    CodInfo cod;
    cod.levels = 5;
    // The quantization is made for the same 5 levels that COD declares.
    const QuantInfo quant = must(make_quantization(cod.levels, 8), "quantization");
    Bytes out;
    append_marker(out, marker::SOC);
    must_do(append_marker_segment(out, marker::SIZ, write_siz(siz)), "SIZ");
    must_do(append_marker_segment(out, marker::COD, write_cod(cod)), "COD");
    must_do(append_marker_segment(out, marker::QCD, write_qcd(quant)), "QCD");
    must_do(append_marker_segment(out, marker::SOT, write_sot(SotInfo{})), "SOT");  // Psot 0: up to EOC
    append_marker(out, marker::SOD);
    // Writes one zero byte per packet. In JPEG 2000 a packet header whose first bit is 0 marks an
    // empty packet, so each byte stands for a whole packet.
    out.resize(out.size() + must(packet_count(siz, cod), "packet count"), 0x00);
    append_marker(out, marker::EOC);
    return out;
}

// Planes of 2^16 to 2^24 samples, flat, thin or tall: our chunks of a smooth
// plane with sparse noise, and chunks of empty packets, so that the fuzzer
// reaches the column windows, the transposed one-column path and the strips
// of wide bands.
void large_plane_seeds(Seeds& seeds) {
    // Gives each encoded case 2^16 samples, as one row, one column, 16 rows or 2 rows.
    struct Case {
        std::uint32_t height, width;
        Htj2kElementType type;
    };
    const Case ours[] = {{1, 1u << 16, Htj2kElementType::U8},
                         {1u << 16, 1, Htj2kElementType::U16},
                         {16, 1u << 14, Htj2kElementType::U8},
                         {2, 1u << 15, Htj2kElementType::I16}};
    std::mt19937 random(17);
    for (const Case& c : ours) {
        const std::size_t size = element_size(c.type);
        const std::size_t count = std::size_t{c.height} * c.width;
        Bytes chunk(count * size);
        for (std::size_t i = 0; i < count; ++i) {
            // The base value steps through 0 to 99, rising by one every 64 samples. About one
            // sample in 64 also gets a spike of up to 49, so the largest value, 148, fits both U8
            // and I16.
            const std::uint32_t v = static_cast<std::uint32_t>(i / 64 % 100 + (random() % 64 == 0 ? random() % 50 : 0));
            std::memcpy(&chunk[i * size], &v, size);
        }
        const std::vector<std::uint64_t> shape{c.height, c.width};
        Htj2kOptions options;
        // Turns the index off so the container is just its header plus one codestream, which lets
        // the bytes after the header serve as a codestream seed too.
        options.index = false;
        const Bytes container = must(htj2k_encode_chunk(chunk, shape, c.type, options), "large plane");
        const std::string name = std::string(element_name(c.type)) + "-" + std::to_string(c.height) + "x" +
                                 std::to_string(c.width);
        seeds.add("htj2k_chunk", "ours-" + name, fuzz::write_chunk_input(c.type, fuzz::ShapeMode::Declared, container));
        // Without an index a 2-D chunk is its header and one codestream.
        seeds.add("codestream", "ours-" + name, std::span(container).subspan(8 + 4 * 2));
    }
    // Outputs up to the chunk target's bound; the codestream target decodes
    // up to 2^22 samples.
    const std::pair<std::uint32_t, std::uint32_t> empty[] = {
        {1, 1u << 24}, {1u << 24, 1}, {64, 1u << 18}, {1, 1u << 22}, {1u << 22, 1}, {3, 1u << 20}};
    // Each empty plane is 8-bit with one byte per U8 sample, so even 1 x 2^24 stays within the
    // chunk target's 2^24-byte output bound.
    for (const auto& [height, width] : empty) {
        const std::string name = "empty-" + std::to_string(height) + "x" + std::to_string(width);
        const Bytes codestream = empty_plane_codestream(height, width);
        // Planes above 2^22 samples are left out of the codestream corpus, because that target
        // skips decoding above that size. For example, 64 x 2^18 = 2^24 goes only to the chunk
        // target, while 3 x 2^20 goes to both.
        if (std::uint64_t{height} * width <= (1u << 22)) seeds.add("codestream", name, codestream);
        const std::uint32_t extents[] = {height, width};
        // Declares 5 levels, matching the COD segment of empty_plane_codestream.
        Bytes container = write_chunk_header(extents, std::nullopt, 5);
        container.insert(container.end(), codestream.begin(), codestream.end());
        seeds.add("htj2k_chunk", name,
                  fuzz::write_chunk_input(Htj2kElementType::U8, fuzz::ShapeMode::Declared, container));
    }
}

// Each call runs an external encoder, so a missing tool stops the run. The option strings pick
// progression orders, precincts, marker segments, tile-parts, colour transform and depths.
void peer_seeds(Seeds& seeds) {
    const std::string ojph = "ojph_compress -reversible true";
    const std::string grk = "grk_compress -M 64";
    seeds.peer("ojph-rpcl", ojph + " -num_decomps 5", 45, 33, 8);
    seeds.peer("ojph-lrcp-32x32", ojph + " -num_decomps 3 -block_size '{32,32}' -prog_order LRCP", 70, 41, 8);
    seeds.peer("ojph-precincts", ojph + " -num_decomps 4 -precincts '{64,64},{32,32}'", 150, 90, 12);
    seeds.peer("ojph-cprl-16bit", ojph + " -num_decomps 2 -prog_order CPRL -block_size '{16,64}'", 29, 40, 16);
    seeds.peer("ojph-mct", ojph + " -num_decomps 3", 40, 30, 8, 3);
    // The reversible flag is left out here, so this seed exercises the irreversible path.
    seeds.peer("ojph-irreversible", "ojph_compress -num_decomps 3", 40, 30, 8);
    seeds.peer("grk-sop-eph-plt", grk + " -S -E -L -n 4", 61, 40, 8);
    seeds.peer("grk-precincts-rpcl", grk + " -L -S -p RPCL -n 4 -c [32,32],[16,16]", 100, 70, 8);
    seeds.peer("grk-tlm-tileparts", grk + " -L -X -u R -p RLCP -n 4", 48, 61, 12);
    seeds.peer("grk-tileparts-sop-eph", grk + " -S -E -u R -p CPRL -b 16,16 -n 3", 30, 50, 8);
    seeds.peer("grk-pcrl-precincts", grk + " -L -p PCRL -n 3 -c [32,32]", 64, 64, 8);
    seeds.peer("grk-mct-sop", grk + " -S -E -L -p RPCL -n 3", 33, 21, 8, 3);
    seeds.peer("grk-irreversible", grk + " -I -n 3", 40, 30, 8);
    // A plane 1 sample wide and 19 high, which reaches the decoder's one-column path.
    seeds.peer("grk-16bit-one-column", grk + " -L -n 3", 1, 19, 16);
    // Reads a stored codestream from the test-data directory, and it must parse like the others.
    seeds.add_codestream("causal-precincts", read_file(seeds.data() / "htj2k" / "byte_causal.jhc"));
}

// Our codestreams with their packet headers moved into PPT or PPM segments.
void packed_header_seeds(Seeds& seeds) {
    using testing::HeaderSite;
    struct Case {
        const char* name;
        HeaderSite site;
        std::size_t tile_parts;
        bool sop, eph;
        std::size_t segment_bytes;
        unsigned components;
    };
    const Case cases[] = {
        {"ppt-sop-eph", HeaderSite::ppt, 2, true, true, 7, 1},
        {"ppt-three-components", HeaderSite::ppt, 1, false, false, 65532, 3},
        {"ppm-tileparts", HeaderSite::ppm, 3, false, true, 9, 1},
        {"ppm-sop", HeaderSite::ppm, 1, true, false, 65532, 1},
    };
    // Odd sizes, so that 16 x 16 code-blocks and 3 levels leave partial blocks and bands.
    const std::uint32_t width = 37, height = 29;
    for (const Case& c : cases) {
        // The image seed is width plus component count: 38 for one component and 40 for three.
        const std::vector<std::uint32_t> samples = image(width, height, 8, c.components, width + c.components);
        const std::vector<std::int32_t> values(samples.begin(), samples.end());
        std::vector<ComponentSamples> components;
        for (unsigned i = 0; i < c.components; ++i) {
            // Each component's plane is a width * height slice of the planar sample vector.
            const auto plane = std::span(values).subspan(std::size_t{i} * width * height, std::size_t{width} * height);
            components.push_back(must(ComponentSamples::create(plane, width, height), c.name));
        }
        CodingParams params;
        params.levels = 3;
        params.cblk_width = params.cblk_height = 16;
        const Bytes codestream = must(encode_codestream(components, 8, false, params), c.name);
        // If no plan is made, the run dies. The plan's segment size is then replaced by the case's
        // value before writing.
        auto plan = testing::plan_packing(codestream, c.site, c.tile_parts, c.sop, c.eph);
        if (!plan) die(std::string("cannot pack the headers of ") + c.name);
        plan->segment_bytes = c.segment_bytes;
        // Goes through add_codestream, so the one-component packed codestreams also reach the
        // chunk target.
        seeds.add_codestream(std::string("packed-") + c.name, testing::write_packing(*plan).bytes);
    }
}

void block_seeds(Seeds& seeds) {
    // Magnitudes of `depth` bits, no more than the missing_msbs + 1 coded planes.
    struct Case {
        std::uint32_t width, height, missing_msbs, depth;
    };
    // The last: a dense block of deep samples, a segment of some 10 KB.
    const Case cases[] = {{4, 4, 20, 8},    {64, 64, 24, 5}, {32, 128, 16, 12}, {1, 1, 29, 1},
                          {1024, 4, 22, 6}, {3, 17, 10, 11}, {64, 32, 0, 1},    {7, 9, 25, 3},
                          {64, 64, 21, 22}};
    std::mt19937 random(11);
    for (const Case& c : cases) {
        // Half the samples zero, most others small, a few at full depth.
        std::vector<std::uint32_t> words(std::size_t{c.width} * c.height);
        const std::uint32_t top = (1u << c.depth) - 1;
        for (std::uint32_t& w : words) {
            // Half the samples are zero. Of the rest, 15 in 16 are 0 to 3 and 1 in 16 is a full
            // random draw; all are masked to `depth` bits.
            const std::uint32_t magnitude = random() % 2 ? 0 : (random() % 16 ? random() % 4 : random()) & top;
            // The sign bit is set on about half of the nonzero magnitudes. The shift of 30 -
            // missing_msbs places magnitudes below bit 31 in every case; for example, in {64, 64,
            // 21, 22} the 22 bits land at bits 9 to 30.
            w = (magnitude == 0 || random() % 2 ? 0 : 0x80000000u) | magnitude << (30 - c.missing_msbs);
        }
        // Uses a stride equal to the width, so the words are packed with no row padding.
        const Bytes cleanup = must(ht_encode_block(words, c.width, c.height, c.width, c.missing_msbs),
                                   "block " + std::to_string(c.width) + "x" + std::to_string(c.height));
        fuzz::BlockInput b;
        b.width = c.width;
        b.height = c.height;
        b.missing_msbs = c.missing_msbs;
        // K_max is missing_msbs + 1, capped at 31; the case with 29 gives 30. The prefix keeps
        // kmax modulo 33, so these values survive the round trip.
        b.kmax = std::min<std::uint32_t>(c.missing_msbs + 1, 31);
        b.segments = cleanup;
        const std::string name =
            std::to_string(c.width) + "x" + std::to_string(c.height) + "-" + std::to_string(c.depth) + "bit";
        seeds.add("ht_block", "cleanup-" + name, fuzz::write_block_input(b));
        // The same cleanup with refinement bytes behind it, for SigProp and MagRef.
        Bytes both = cleanup;
        // Appends 24 random bytes after the cleanup segment. With lref 24, the reader takes Lcup
        // as the cleanup length and the 24 bytes as the refinement segment.
        for (int i = 0; i < 24; ++i) both.push_back(static_cast<std::uint8_t>(random()));
        b.segments = both;
        b.lref = 24;
        b.passes = 3;
        // Causal mode is used only for the odd widths 1, 3 and 7, so three of the nine refined
        // seeds are causal.
        b.causal = c.width % 2 == 1;
        seeds.add("ht_block", "refined-" + name, fuzz::write_block_input(b));
    }
}

// Smooth values of the element type; floats get finite numbers.
Bytes smooth_zfp_chunk(ZfpElementType type, std::span<const std::uint64_t> shape, std::mt19937& random) {
    // The element count is the product of the extents, and it is 1 for an empty shape.
    std::uint64_t count = 1;
    for (std::uint64_t extent : shape) count *= extent;
    const std::size_t size = element_size(type);
    Bytes chunk(count * size);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (type == ZfpElementType::F64) {
            const double v = 0.01 * static_cast<double>(i) + 1e-3 * (random() % 100);
            std::memcpy(&chunk[i * size], &v, size);
        } else if (type == ZfpElementType::F32) {
            const float v = 0.5f * static_cast<float>(i) - static_cast<float>(random() % 5);
            std::memcpy(&chunk[i * size], &v, size);
        } else {
            // Integer types take the first `size` bytes of a 64-bit ramp of step 3. On a
            // little-endian host narrow types wrap it.
            const std::uint64_t v = i * 3 + random() % 4;
            std::memcpy(&chunk[i * size], &v, size);
        }
    }
    return chunk;
}

void zfp_seeds(Seeds& seeds) {
    struct Case {
        ZfpElementType type;
        std::vector<std::uint64_t> shape;
        unsigned dims;
    };
    // Shapes run from 1-D to 4-D. A dims value of 0 leaves options.dims unset, and the other
    // values set it explicitly.
    const Case cases[] = {
        {ZfpElementType::F64, {9, 7}, 0},          {ZfpElementType::F32, {3, 4, 5}, 0},
        {ZfpElementType::I32, {33}, 0},            {ZfpElementType::I64, {2, 3, 4, 5}, 0},
        {ZfpElementType::U8, {6, 6}, 2},           {ZfpElementType::I8, {1, 10, 1, 3}, 3},
        {ZfpElementType::U16, {5, 1, 8}, 2},       {ZfpElementType::I16, {17, 3}, 4},
    };
    std::mt19937 random(13);
    for (const Case& c : cases) {
        const Bytes chunk = smooth_zfp_chunk(c.type, c.shape, random);
        for (unsigned mode = 0; mode < 4; ++mode) {
            ZfpOptions options;
            options.mode = fuzz::kZfpModes[mode];
            if (c.dims != 0) options.dims = static_cast<std::uint8_t>(c.dims);
            std::uint64_t parameter = 0;
            // Fixed rate uses 12 and fixed accuracy uses a tolerance of 1e-3. Either number's
            // double bits go into the prefix parameter, which read_zfp_input copies back into a
            // double.
            const double real = mode == 1 ? 12.0 : 1e-3;
            if (mode == 1) options.rate = real;
            if (mode == 3) options.tolerance = real;
            if (mode == 1 || mode == 3) std::memcpy(&parameter, &real, sizeof real);
            // The precision of 20 goes into the low 32 bits of the parameter, the bits
            // read_zfp_input takes for fixed precision.
            if (mode == 2) options.precision = static_cast<std::uint32_t>(parameter = 20);
            const auto stream = zfp_encode_chunk(chunk, c.shape, c.type, options);
            // Unlike every other generator, this one skips a refused encode instead of dying.
            if (!stream) continue;  // a mode the type does not take
            seeds.add("zfp", std::string(element_name(c.type)) + "-" + options.mode + "-" + std::to_string(c.shape.size()),
                      fuzz::write_zfp_input(c.type, mode, c.dims, c.shape, parameter, *stream));
        }
    }
}

// Streams over 64 KiB, longer than the zfp decoder's first read window.
void large_zfp_seeds(Seeds& seeds) {
    struct Case {
        ZfpElementType type;
        std::vector<std::uint64_t> shape;
        double rate;
    };
    // At these rates the streams come to about 16384 * 40 / 8 = 81920 bytes and 16384 * 48 / 8 =
    // 98304 bytes, both above 64 KiB.
    const Case cases[] = {{ZfpElementType::F64, {128, 128}, 40.0}, {ZfpElementType::I32, {1u << 14}, 48.0}};
    std::mt19937 random(19);
    for (const Case& c : cases) {
        ZfpOptions options;
        options.mode = fuzz::kZfpModes[1];
        options.rate = c.rate;
        const Bytes stream =
            must(zfp_encode_chunk(smooth_zfp_chunk(c.type, c.shape, random), c.shape, c.type, options), "large zfp");
        // Dies if the stream is not longer than 64 KiB, since such a seed would not reach past the
        // first read window.
        if (stream.size() <= (std::size_t{1} << 16)) {
            die("large zfp seed of only " + std::to_string(stream.size()) + " bytes");
        }
        std::uint64_t parameter = 0;
        // Copies the rate's double bits into the fixed-rate parameter, the field read_zfp_input
        // decodes as a double.
        std::memcpy(&parameter, &c.rate, sizeof parameter);
        seeds.add("zfp", std::string("large-") + std::string(element_name(c.type)) + "-fixed_rate",
                  fuzz::write_zfp_input(c.type, 1, 0, c.shape, parameter, stream));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) die("usage: seed_writer OUT_DIR TEST_DATA_DIR");
    // The constructor creates the target directories before any generator writes. Any generator
    // failure exits with status 1 before the summary line is printed.
    Seeds seeds(argv[1], argv[2]);
    chunk_seeds(seeds);
    large_plane_seeds(seeds);
    peer_seeds(seeds);
    packed_header_seeds(seeds);
    block_seeds(seeds);
    zfp_seeds(seeds);
    large_zfp_seeds(seeds);
    std::printf("seed_writer: %d seeds in %s\n", seeds.count(), argv[1]);
    return 0;
}

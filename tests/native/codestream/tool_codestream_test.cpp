// Codestreams made at test time by other HTJ2K encoders (OpenJPH's
// ojph_compress, Grok's grk_compress) from images written here: each must
// decode to exactly those samples, and those with PLT segments must index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codestream/codestream_builder.hpp"
#include "codestream/container.hpp"
#include "codestream/geometry.hpp"
#include "codestream/peer_tools.hpp"
#include "codestream/main_header.hpp"
#include "codestream/packet_index.hpp"
#include "codestream/tile_decoder.hpp"
#include "isa_levels.hpp"

namespace quarvel {
namespace {

// Every instruction-set level's kernels decode these alike.
class ToolCodestream : public IsaLevelTest {};
// Runs each TEST_P below once per instruction-set level.
QUARVEL_INSTANTIATE_ISA_LEVELS(ToolCodestream);

using namespace peer_tools;

// The PLT index must list every packet of the walk; with SOP markers each
// indexed packet must start with one.
void expect_indexes(const Bytes& codestream, bool sop) {
    const auto header = parse_main_header(codestream);
    ASSERT_TRUE(header.has_value()) << header.error();
    ASSERT_FALSE(header->tile_parts.empty());
    // Only the first tile-part is checked for PLT lengths, so an encoder that wrote none fails
    // here with a clear message instead of later inside build_packet_index.
    ASSERT_FALSE(header->tile_parts[0].plt_lengths.empty()) << "the encoder wrote no PLT";
    const auto index = build_packet_index(*header);
    ASSERT_TRUE(index.has_value()) << index.error();
    // packet_count walks the same geometry the decoder uses, so an index that drops or adds a
    // packet fails here.
    EXPECT_EQ(index->size(), *packet_count(header->siz, header->cod));
    if (sop) {
        for (const PacketIndexEntry& entry : *index) {
            ASSERT_LT(entry.offset + 1, codestream.size());
            // With SOP, each indexed offset must point at the two SOP marker bytes, so an offset
            // that is off by even one byte fails.
            EXPECT_EQ(codestream[entry.offset], 0xFF) << "packet at " << entry.offset;
            EXPECT_EQ(codestream[entry.offset + 1], 0x91) << "packet at " << entry.offset;
        }
    }
    const auto entry = plane_index_entry(*header, 0);
    ASSERT_TRUE(entry.has_value()) << entry.error();
    // One prefix length per resolution, levels + 1 in all, for entry 0.
    EXPECT_EQ(entry->prefix_lengths.size(), std::size_t{header->cod.levels} + 1);
    // The full-resolution prefix needs all the packet data, so it must end where the last
    // tile-part's data ends.
    EXPECT_EQ(entry->prefix_lengths.back(), header->tile_parts.back().data_end);
}

// What a case's PLT lets build_packet_index do. none means no PLT and a refusal; indexed means a
// complete index; first_part means several tile-parts whose only PLT is in the first, which is
// also refused.
enum class Plt { none, indexed, first_part };

TEST_P(ToolCodestream, OtherEncodersOutputDecodesExactly) {
    // Base commands; {in} and {out} stand for the paths passed to encode_with_tool, and each case
    // appends its own options.
    const std::string ojph = "ojph_compress -i {in} -o {out} -reversible true";
    const std::string grk = "grk_compress -i {in} -o {out} -M 64";
    const struct {
        const char* name;
        std::string command;
        Image image;
        Plt plt;
        bool sop;
    } cases[] = {
        {"ojph RPCL 32x32 blocks", ojph + " -num_decomps 3 -block_size '{32,32}'", make_image(37, 23, 8), Plt::none,
         false},
        {"ojph LRCP", ojph + " -prog_order LRCP", make_image(70, 45, 8), Plt::none, false},
        {"ojph RLCP", ojph + " -prog_order RLCP -num_decomps 2", make_image(33, 65, 8), Plt::none, false},
        {"ojph PCRL", ojph + " -prog_order PCRL -num_decomps 4", make_image(41, 17, 8), Plt::none, false},
        {"ojph CPRL", ojph + " -prog_order CPRL", make_image(16, 16, 8), Plt::none, false},
        {"ojph explicit precincts", ojph + " -num_decomps 3 -precincts '{64,64},{32,32}'", make_image(150, 90, 8),
         Plt::none, false},
        {"ojph 12-bit", ojph + " -num_decomps 4", make_image(29, 31, 12), Plt::none, false},
        {"ojph 16-bit", ojph + " -num_decomps 5", make_image(40, 24, 16), Plt::none, false},
        {"ojph no decomposition", ojph + " -num_decomps 0", make_image(13, 9, 8), Plt::none, false},
        {"ojph 16x64 blocks", ojph + " -num_decomps 2 -block_size '{16,64}'", make_image(90, 50, 8), Plt::none, false},
        {"grk SOP EPH PLT", grk + " -S -E -L", make_image(61, 40, 8), Plt::indexed, true},
        {"grk 64x64 precincts PLT RPCL", grk + " -L -p RPCL -n 4 -c [64,64]", make_image(200, 130, 8), Plt::indexed,
         false},
        {"grk precincts PLT RPCL", grk + " -L -S -p RPCL -n 4 -c [32,32],[16,16]", make_image(100, 70, 8),
         Plt::indexed, true},
        {"grk tile-parts per resolution", grk + " -L -p RPCL -u R", make_image(64, 64, 8), Plt::first_part, false},
        {"grk tile-parts with SOP EPH", grk + " -L -S -E -u R -n 3", make_image(27, 35, 8), Plt::first_part, true},
        {"grk CPRL 16x16 blocks", grk + " -L -p CPRL -b 16,16", make_image(50, 30, 8), Plt::indexed, false},
        {"grk one column", grk + " -L -n 3", make_image(1, 9, 8), Plt::indexed, false},
        {"grk one sample", grk + " -L -n 2", make_image(1, 1, 8), Plt::indexed, false},
        {"grk 16-bit", grk + " -L -S -n 5", make_image(45, 33, 16), Plt::indexed, true},
        {"grk no decomposition", grk + " -L -n 1", make_image(10, 6, 8), Plt::indexed, false},
        // Position-first progressions over several precincts per resolution:
        // explicit precincts, and maximal ones on planes past 32768 samples.
        {"ojph PCRL precincts", ojph + " -prog_order PCRL -num_decomps 4 -precincts '{32,32},{16,16},{64,64}' -block_size '{16,16}'",
         make_image(203, 77, 8), Plt::none, false},
        {"ojph CPRL precincts", ojph + " -prog_order CPRL -num_decomps 2 -precincts '{128,32},{64,16},{32,8}' -block_size '{32,8}'",
         make_image(300, 33, 8), Plt::none, false},
        {"ojph PCRL 70000 wide", ojph + " -prog_order PCRL -num_decomps 5", make_image(70000, 3, 8), Plt::none, false},
        {"ojph CPRL 70000 tall", ojph + " -prog_order CPRL -num_decomps 1", make_image(2, 70000, 8), Plt::none, false},
        {"grk PCRL precincts", grk + " -L -p PCRL -n 4 -c [64,64]", make_image(64, 64, 8), Plt::indexed, false},
        {"grk CPRL precincts", grk + " -L -S -p CPRL -n 3 -c [32,32],[16,16]", make_image(170, 100, 8), Plt::indexed,
         true},
        {"grk PCRL 70000 wide", grk + " -L -p PCRL -n 2", make_image(70000, 3, 8), Plt::indexed, false},
    };
    // One scratch directory serves every case, and the same in and out paths are reused each time.
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file("in.pgm");
        const std::string out = dir.file("out.j2k");
        write_file(in, pgm(c.image));
        // Removing the previous output first stops a tool run that writes nothing from leaving the
        // last case's codestream to be decoded. A missing file is not a problem, so the error code
        // is ignored.
        std::error_code ignored;
        fs::remove(out, ignored);
        // ASSERT ends the whole test, not just this case, since all cases share one loop.
        ASSERT_TRUE(encode_with_tool(c.command, in, out));
        const Bytes codestream = read_file(out);
        // Every case must decode to exactly the samples written, whatever its PLT.
        expect_decodes_to(codestream, c.image);
        if (c.plt == Plt::indexed) expect_indexes(codestream, c.sop);
        // Without PLT, the index builder must refuse with this exact message instead of working
        // out packet offsets some other way.
        if (c.plt == Plt::none) {
            const auto header = parse_main_header(codestream);
            ASSERT_TRUE(header.has_value()) << header.error();
            EXPECT_EQ(build_packet_index(*header).error(), CodecError::unsupported("codestream has no PLT index"));
        }
        if (c.plt == Plt::first_part) {
            // Grok lists every packet in the first tile-part's PLT, which
            // leaves the later tile-parts without an index of their own.
            const auto header = parse_main_header(codestream);
            ASSERT_TRUE(header.has_value()) << header.error();
            ASSERT_GT(header->tile_parts.size(), 1u);
            EXPECT_EQ(build_packet_index(*header).error(), CodecError::unsupported("codestream has no PLT index"));
        }
    }
}

// Raw little-endian input lets the tests feed signed and multi-component images. The format option
// repeats each image's width, height, component count, depth and sign.
TEST_P(ToolCodestream, SignedAndMultiComponentRawInput) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string in = dir.file("in.rawl");
    const std::string out = dir.file("out.j2k");

    const Image signed12 = make_image(19, 11, 12, true);
    write_file(in, raw_le(signed12));
    ASSERT_TRUE(encode_with_tool("grk_compress -i {in} -o {out} -M 64 -L -n 3 -F 19,11,1,12,s", in, out));
    const Bytes signed_codestream = read_file(out);
    expect_decodes_to(signed_codestream, signed12);
    expect_indexes(signed_codestream, false);

    // PCRL interleaves the components at each precinct position.
    const Image pair = make_image(41, 23, 8, false, 2);
    write_file(in, raw_le(pair));
    ASSERT_TRUE(encode_with_tool("grk_compress -i {in} -o {out} -M 64 -L -p PCRL -n 2 -c [16,16] -F 41,23,2,8,u", in,
                                 out));
    const Bytes pcrl = read_file(out);
    expect_decodes_to(pcrl, pair);
    expect_indexes(pcrl, false);

    // With two components an MCT byte of 1 applies no colour transform.
    const Image two = make_image(19, 11, 8, false, 2);
    write_file(in, raw_le(two));
    ASSERT_TRUE(encode_with_tool("grk_compress -i {in} -o {out} -M 64 -n 3 -F 19,11,2,8,u", in, out));
    // Copied into a mutable buffer so the COD segment can be patched below.
    Bytes codestream = read_file(out);
    const auto header = parse_main_header(codestream);
    ASSERT_TRUE(header.has_value()) << header.error();
    // The tool wrote MCT 0. The patch sets it to 1, and decoding must still give the untouched
    // planes.
    ASSERT_EQ(header->cod.mct, 0);
    const std::uint64_t cod_at = find_marker(codestream, marker::COD);
    // The marker must fall before the first SOT, so that it is the main header's COD that gets
    // patched and not one in a tile-part header.
    ASSERT_LT(cod_at, header->first_sot);
    codestream[cod_at + 4 + 4] = 1;  // marker, length, Scod, progression, layers, then MCT
    expect_decodes_to(codestream, two);
}

TEST_P(ToolCodestream, ReconstructionIsClampedToTheDeclaredDepth) {
    // An 8-bit codestream whose SIZ claims 4 bits: the coefficients are
    // sample - 128, the level shift adds 8, and the result is clamped to 0..15.
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const Image image = make_image(23, 17, 8);
    write_file(dir.file("in.pgm"), pgm(image));
    ASSERT_TRUE(encode_with_tool("ojph_compress -i {in} -o {out} -reversible true -num_decomps 2", dir.file("in.pgm"),
                                 dir.file("out.j2c")));
    Bytes codestream = read_file(dir.file("out.j2c"));
    const std::uint64_t siz_at = find_marker(codestream, marker::SIZ);
    // The 8-bit input must be declared with Ssiz 7, depth minus one, before it is overwritten with
    // 3 to claim 4 bits.
    ASSERT_EQ(codestream[siz_at + 4 + 36], 7);  // Ssiz of the only component
    codestream[siz_at + 4 + 36] = 3;
    Image clamped = image;
    clamped.depth = 4;
    // For example, a sample of 200 gives 200 - 128 + 8 = 80, clamped to 15, and a sample of 100
    // gives -20, clamped to 0.
    for (std::int32_t& v : clamped.samples) v = std::clamp(v - 128 + 8, 0, 15);
    expect_decodes_to(codestream, clamped);
}

}  // namespace
}  // namespace quarvel

// The codestream reader on any bytes: main header, packet index and tile
// decode. Malformed headers point inside the bytes, indexed packets lie in
// the codestream, decoded images have the shape SIZ gives them.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "codestream/main_header.hpp"
#include "codestream/packet_index.hpp"
#include "codestream/tile_decoder.hpp"

namespace {

using namespace quarvel;

// Above this many samples the image is not decoded: its planes are sized
// from SIZ before any packet is read, up to max_decoded_samples.
constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 22;

void check(bool holds) {
    if (!holds) std::abort();
}

// Every call into the reader is here.
void read_codestream(std::span<const std::uint8_t> bytes) {
    const Result<CodestreamHeader> header = parse_main_header(bytes);
    if (!header) {
        check(header.error().kind != ErrorKind::Malformed || header.error().offset <= bytes.size());
        return;
    }
    if (const auto index = build_packet_index(*header)) {
        for (const PacketIndexEntry& entry : *index) check(entry.offset + entry.length <= bytes.size());
    }
    const SizInfo& siz = header->siz;
    if (std::uint64_t{siz.xsiz} * siz.ysiz * siz.components.size() > kMaxSamples) return;
    // Full resolution, then one level down, which walks fewer packets.
    for (unsigned drop = 0; drop <= 1 && drop <= header->cod.levels; ++drop) {
        const auto image = decode_codestream(*header, static_cast<std::uint8_t>(header->cod.levels - drop));
        if (!image) return;
        check(image->components.size() == siz.components.size());
        for (const auto& samples : image->components) check(samples.size() == image->width * image->height);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    read_codestream({data, size});
    return 0;
}

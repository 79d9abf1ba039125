// The codestream reader on any bytes: main header, packet index and tile
// decode. Malformed headers point inside the bytes, indexed packets lie in
// the codestream, decoded images have the shape SIZ gives them, and a
// one-component image decoded in narrow column windows is the same image.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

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

// Pieces of rows placed into a plane, each sample once.
struct Pieces {
    std::vector<std::int32_t> samples;
    std::vector<std::uint8_t> times;
    std::uint64_t width;

    static void take(void* context, std::size_t index, std::size_t column, const std::int32_t* samples,
                     std::size_t count) {
        auto& p = *static_cast<Pieces*>(context);
        const std::uint64_t at = index * p.width + column;
        check(at <= p.samples.size() && count <= p.samples.size() - at);
        std::copy_n(samples, count, p.samples.begin() + static_cast<std::ptrdiff_t>(at));
        for (std::size_t i = 0; i < count; ++i) check(++p.times[at + i] == 1);
    }
};

// Decodes the one component again in windows of 1 to 64 columns, or in 64
// windows when that makes them wider (a plane one column wide runs along
// its height).
bool windows_agree(const CodestreamHeader& header, std::uint8_t level, std::span<const std::uint8_t> bytes,
                   const DecodedImage& image) {
    const auto checked = DecodableCodestream::check(header);
    if (!checked) return false;
    const std::size_t count = image.components[0].size();
    Pieces pieces{std::vector<std::int32_t>(count), std::vector<std::uint8_t>(count), image.width};
    const std::uint64_t length = std::max(image.width, image.height);
    const std::uint64_t window = std::max<std::uint64_t>(1 + bytes[bytes.size() / 2] % 64, (length + 63) / 64);
    if (!decode_single_component(*checked, level, DwtRowSink{Pieces::take, &pieces}, window)) return false;
    return pieces.samples == image.components[0] &&
           std::all_of(pieces.times.begin(), pieces.times.end(), [](std::uint8_t t) { return t == 1; });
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
        const auto level = static_cast<std::uint8_t>(header->cod.levels - drop);
        const auto image = decode_codestream(*header, level, false);
        if (!image) return;
        check(image->components.size() == siz.components.size());
        for (const auto& samples : image->components) check(samples.size() == image->width * image->height);
        // Column windows as narrow as the bytes pick must give the same samples.
        if (siz.components.size() == 1) check(windows_agree(*header, level, bytes, *image));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    read_codestream({data, size});
    return 0;
}

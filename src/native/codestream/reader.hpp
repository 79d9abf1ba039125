// Reading a codestream held in memory: the main header and tile-part headers,
// the check of the profile the decoder supports, the packet index built from
// PLT (and TLM) segments, and the tile decoder. Offsets count from the codestream's first byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codestream/markers.hpp"
#include "codestream/quant.hpp"
#include "common/codec_error.hpp"
#include "htj2k/dwt/dwt53.hpp"

namespace quarvel {

struct TilePart {
    std::vector<std::uint32_t> plt_lengths;  // all PLT segments, in order
    SotInfo sot;
    std::uint64_t sot_offset = 0;
    std::uint64_t data_start = 0;  // just after SOD
    std::uint64_t data_end = 0;    // just after the tile-part's last byte
};

// Refers to the codestream bytes, which the caller keeps alive.
struct CodestreamHeader {
    SizInfo siz;
    CodInfo cod;
    QuantInfo qcd;
    std::vector<std::uint32_t> tlm_lengths;
    std::vector<TilePart> tile_parts;
    std::optional<std::string> comment;
    std::span<const std::uint8_t> data;
    std::uint64_t length = 0;
    std::uint64_t end = 0;        // just past EOC
    std::uint64_t first_sot = 0;  // also the main header's length
    bool cap_present = false;
    std::uint16_t ccap15 = 0;
};

struct PacketIndexEntry {
    std::uint64_t precinct_x = 0;
    std::uint64_t precinct_y = 0;
    std::uint64_t component = 0;
    std::uint64_t offset = 0;  // of the packet's first byte
    std::uint64_t length = 0;  // header and body
    std::uint8_t resolution = 0;

    bool operator==(const PacketIndexEntry&) const = default;
};

Result<CodestreamHeader> parse_main_header(std::span<const std::uint8_t> codestream);

// Whether the decoder handles this codestream; refusals are unsupported errors.
Result<void> check_profile(const CodestreamHeader& header);

// Every packet's position from the PLT lengths, without reading packet data.
Result<std::vector<PacketIndexEntry>> build_packet_index(const CodestreamHeader& header);

// Samples of a decoded codestream, one row-major width x height plane per SIZ
// component.
struct DecodedImage {
    std::vector<std::vector<std::int32_t>> components;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The most samples, over all components, one codestream may decode to; the
// coefficient planes are sized from SIZ before any packet is read.
inline constexpr std::uint64_t max_decoded_samples = std::uint64_t{1} << 30;

// Refuses an image of more than max_decoded_samples samples; the writer asks
// it too, so that every codestream it writes can be read back.
Result<void> check_decoded_size(std::uint64_t components, std::uint64_t height, std::uint64_t width);

// Rebuilds resolution min(NL, max_levels) of every component by walking the
// packets of the tile-part bodies. With level_shift false, unsigned components
// are left before the DC level shift and its clamp to [0, 2^B - 1], for a
// caller that folds both into its own pass over the samples.
Result<DecodedImage> decode_codestream(const CodestreamHeader& header, std::uint8_t max_levels,
                                       bool level_shift = true);

// Reusable sample storage for decode_single_component; its content means
// nothing between calls.
struct PlaneStorage {
    std::unique_ptr<std::int32_t[]> samples;
    std::uint64_t size = 0;
};

// decode_codestream at full resolution for a single-component codestream,
// with level_shift false, into `storage` (grown when too small, never
// cleared): the xsiz * ysiz samples, row-major. A codestream with other than
// one component is an invalid argument. A `sink` gets every row as soon as
// it is restored, while it is still in cache.
Result<std::span<std::int32_t>> decode_single_component(const CodestreamHeader& header, PlaneStorage& storage,
                                                        const DwtRowSink* sink = nullptr);

}  // namespace quarvel

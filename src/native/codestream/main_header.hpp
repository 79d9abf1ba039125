// The main header and tile-part headers of a codestream held in memory, and
// the check of the profile the decoder supports. Offsets count from the
// codestream's first byte. Marker segments that would change the samples or
// the packet order and that the decoder does not apply are refused by name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codestream/geometry.hpp"
#include "codestream/markers.hpp"
#include "codestream/quant.hpp"
#include "common/codec_error.hpp"

namespace quarvel {

struct TilePart {
    std::vector<std::uint32_t> plt_lengths;  // all PLT segments, in order
    SotInfo sot;
    std::uint64_t sot_offset = 0;
    std::uint64_t data_start = 0;  // just after SOD
    std::uint64_t data_end = 0;    // just after the tile-part's last byte
    // With packed packet headers, the headers of this tile-part's packets:
    // bytes [packed_start, packed_end) of CodestreamHeader::packed_headers.
    std::uint64_t packed_start = 0;
    std::uint64_t packed_end = 0;
};

// Where the packet headers stand.
enum class PacketHeaderSite : std::uint8_t {
    packets,  // each at the head of its packet, in the tile-part bodies
    ppm,      // packed into PPM segments of the main header
    ppt,      // packed into PPT segments of the tile-part headers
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
    PacketHeaderSite header_site = PacketHeaderSite::packets;
    // Packed packet headers: the payloads of the PPM segments (in Zppm order)
    // or of every tile-part's PPT segments (tile-part by tile-part, each in
    // Zppt order) after their index byte, back to back. Errors in packed
    // headers carry offsets into these bytes.
    Bytes packed_headers;
};

Result<CodestreamHeader> parse_main_header(std::span<const std::uint8_t> codestream);

// The same over the first bytes of a codestream, as much of it as a reader
// of the lower resolutions fetches: the headers must be whole, the last
// tile-part body ends where the bytes do, no EOC is looked for, and `end` is
// the prefix's length. Packets cut off by the end fail when decoded.
Result<CodestreamHeader> parse_codestream_prefix(std::span<const std::uint8_t> prefix);

// Whether the decoder handles this codestream; refusals are unsupported errors.
Result<void> check_profile(const CodestreamHeader& header);

// The walk of a PCRL or CPRL codestream: resolution first in what releases
// up to 0.2.5 wrote (known by their comment and maximal precincts), position
// first in every other.
PositionWalk position_walk_of(const CodestreamHeader& header);

}  // namespace quarvel

// The packet index of a codestream: every packet's position, built from the
// PLT (and TLM) segments without reading packet data.
#pragma once

#include <cstdint>
#include <vector>

#include "codestream/main_header.hpp"
#include "common/codec_error.hpp"

namespace quarvel {

struct PacketIndexEntry {
    std::uint64_t precinct_x = 0;
    std::uint64_t precinct_y = 0;
    std::uint64_t component = 0;
    std::uint64_t offset = 0;  // of the packet's first byte
    std::uint64_t length = 0;  // header and body
    std::uint8_t resolution = 0;

    bool operator==(const PacketIndexEntry&) const = default;
};

// Every packet's position from the PLT lengths, without reading packet data.
// Checks the profile first; a codestream with packed packet headers has no
// such index.
Result<std::vector<PacketIndexEntry>> build_packet_index(const CodestreamHeader& header);

}  // namespace quarvel

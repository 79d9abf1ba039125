// Packet headers packed out of the packets: into PPM segments of the main
// header, or into PPT segments of each tile-part header. This lays them out
// back to back and finds each tile-part's share; the packet walk reads them
// from there while it takes the bodies from the tile-part data.
#pragma once

#include <span>
#include <vector>

#include "codestream/main_header.hpp"
#include "codestream/markers.hpp"
#include "common/codec_error.hpp"

namespace quarvel {

// Fills header.header_site, header.packed_headers and every tile-part's
// packed_start and packed_end from the main header's PPM segments, or from
// ppt[i] for tile-part i (ppt has one entry per tile-part). Without any
// segment the headers stay in the packets and nothing changes.
Result<void> gather_packed_headers(CodestreamHeader& header, std::span<const PackedHeaderSegment> ppm,
                                   std::span<const std::vector<PackedHeaderSegment>> ppt);

}  // namespace quarvel

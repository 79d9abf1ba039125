#include "codestream/packet_index.hpp"

#include "codestream/geometry.hpp"

namespace quarvel {

Result<std::vector<PacketIndexEntry>> build_packet_index(const CodestreamHeader& header) {
    QV_TRY(check_profile(header));
    // PLT lengths then count the bodies alone, and a packet is no longer one
    // byte range.
    if (header.header_site != PacketHeaderSite::packets) {
        return fail(CodecError::unsupported("packet index of packed packet headers (PPM/PPT)"));
    }
    std::uint64_t listed = 0;
    for (const TilePart& part : header.tile_parts) {
        if (part.plt_lengths.empty()) return fail(CodecError::unsupported("codestream has no PLT index"));
        listed += part.plt_lengths.size();
    }
    // The writer's single TLM entry is never compared with anything.
    std::uint64_t predicted = header.first_sot;
    for (std::size_t i = 0; i < header.tlm_lengths.size(); ++i) {
        if (i >= header.tile_parts.size()) {
            return fail(CodecError::malformed(predicted, "TLM lists more tile-parts than found"));
        }
        if (header.tile_parts[i].sot_offset != predicted) {
            return fail(CodecError::malformed(predicted, "TLM offsets disagree with SOT positions"));
        }
        predicted += header.tlm_lengths[i];
    }

    // A walk longer than the PLT lists fails below whatever it holds, so it
    // is only counted; otherwise its size is bounded by the codestream's.
    QV_ASSIGN_OR_RETURN(const std::uint64_t expected, packet_count(header.siz, header.cod));
    std::vector<PacketId> walk;
    const bool materialized = expected <= listed;
    if (materialized) {
        QV_ASSIGN_OR_RETURN(walk, packet_order(header.siz, header.cod, position_walk_of(header)));
    }

    std::vector<PacketIndexEntry> index;
    index.reserve(walk.size());
    std::uint64_t k = 0;
    for (const TilePart& part : header.tile_parts) {
        std::uint64_t f = part.data_start;
        for (std::uint32_t length : part.plt_lengths) {
            if (k >= expected) return fail(CodecError::malformed(f, "PLT lists more packets than expected"));
            if (materialized) {
                const PacketId& packet = walk[k];
                index.push_back({packet.px, packet.py, packet.component, f, length, packet.resolution});
            }
            f += length;  // at most 2^32 per length: no wrap for any real input
            ++k;
        }
        if (f != part.data_end) {
            return fail(CodecError::malformed(f, "PLT lengths do not cover the tile-part body"));
        }
    }
    if (k != expected) return fail(CodecError::malformed(header.length, "PLT covers fewer packets than expected"));
    return index;
}

}  // namespace quarvel

// Moves the packet headers of one of our own codestreams (one tile-part with
// PLT, as the writer makes it) out of the packets, into PPT segments of its
// tile-parts or PPM segments of the main header, as other encoders may
// write them; or leaves them in the packets, shared out over tile-parts.
// The plan in between can be edited to make faulty variants. Used by the
// tests and by the fuzz seed writer, so it needs no test framework.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codestream/geometry.hpp"
#include "codestream/main_header.hpp"
#include "codestream/markers.hpp"
#include "codestream/packet.hpp"

namespace quarvel::testing {

enum class HeaderSite { packets, ppt, ppm };

struct PackedPacket {
    Bytes sop;     // empty without SOP segments
    Bytes header;  // EPH included
    Bytes body;
};

struct PackedTilePart {
    std::vector<PackedPacket> packets;
    Bytes segments;                    // other tile-part header segments, before any PPT
    bool headers_written = true;       // its PPT segments, or its Nppm entry in PPM
    std::optional<std::uint32_t> nppm;  // default: the size of its headers
    std::optional<std::uint8_t> first_index;  // of its PPT segments
    Bytes extra_headers;               // after its packets' headers
    Bytes extra_body;                  // after its packets' bodies
};

struct HeaderPacking {
    HeaderSite site = HeaderSite::ppt;
    Bytes main;  // SOC and the main header's segments (TLM left out, COD set for SOP/EPH)
    std::vector<PackedTilePart> parts;
    std::size_t segment_bytes = 65532;  // packed bytes per segment at most, besides its index
    // Segment k of the PPM, or of the tile's PPT, gets the index k * index_step.
    // PPT indices run on over the tile-parts unless they restart in each.
    std::uint8_t index_step = 1;
    bool restart_ppt_index = false;
    bool reverse_segments = false;  // segments stand in their header last index first
    Bytes ppm_tail;                     // after the last Nppm entry
};

namespace packing_detail {

inline std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

inline void put_be32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Marker, length and payload; the payload fits a segment.
inline void append_segment(Bytes& out, std::uint16_t code, std::span<const std::uint8_t> payload) {
    out.push_back(static_cast<std::uint8_t>(code >> 8));
    out.push_back(static_cast<std::uint8_t>(code));
    const std::size_t length = payload.size() + 2;
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    append(out, payload);
}

// Code-block grids of the subbands of a packet, as the packet header codes them.
inline std::vector<PacketSubbandBound> bounds_of(const CodestreamHeader& header, const PacketId& packet) {
    const PrecinctSize precinct = precinct_size_of(header.cod.precincts, packet.resolution);
    std::vector<PacketSubbandBound> bounds;
    for (const SubbandRect& band :
         subbands_of_resolution(header.siz.xsiz, header.siz.ysiz, header.cod.levels, packet.resolution)) {
        const CodeBlockRange range =
            precinct_code_blocks(band, packet.px, packet.py, precinct, header.cod.xcb + 2, header.cod.ycb + 2);
        bounds.push_back({range.columns, range.rows, 255});
    }
    return bounds;
}

// `data` cut into segments of `code` with at most `size` bytes each besides
// the index; a cut never falls inside the ranges [first, last) of `whole`.
inline Bytes packed_segments(std::uint16_t code, const Bytes& data, const HeaderPacking& plan, std::size_t& next_index,
                             const std::vector<std::pair<std::size_t, std::size_t>>& whole = {}) {
    std::vector<Bytes> pieces;
    const std::size_t most = std::min(plan.segment_bytes, kMaxSegmentPayload - 1);
    for (std::size_t at = 0; at < data.size() || pieces.empty();) {
        std::size_t cut = std::min(data.size(), at + most);
        for (const auto& [first, last] : whole) {
            if (first < cut && cut < last) cut = first > at ? first : last;
        }
        pieces.emplace_back(data.begin() + at, data.begin() + cut);
        at = cut;
    }
    Bytes out;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const std::size_t i = plan.reverse_segments ? pieces.size() - 1 - k : k;
        Bytes payload{static_cast<std::uint8_t>((next_index + i) * plan.index_step)};
        append(payload, pieces[i]);
        append_segment(out, code, payload);
    }
    next_index += pieces.size();
    return out;
}

inline Bytes headers_of(const PackedTilePart& part) {
    Bytes out;
    for (const PackedPacket& packet : part.packets) append(out, packet.header);
    append(out, part.extra_headers);
    return out;
}

// The tile-part's data after SOD.
inline Bytes body_of(const PackedTilePart& part, HeaderSite site) {
    Bytes out;
    for (const PackedPacket& packet : part.packets) {
        append(out, packet.sop);
        if (site == HeaderSite::packets) append(out, packet.header);
        append(out, packet.body);
    }
    append(out, part.extra_body);
    return out;
}

}  // namespace packing_detail

// The plan of `codestream` with its packets shared out over `tile_parts`
// tile-parts (evenly, in walk order), SOP segments before the bodies and
// EPH markers after the packed headers when asked. Empty when the
// codestream is not one the writer made with an index.
inline std::optional<HeaderPacking> plan_packing(const Bytes& codestream, HeaderSite site, std::size_t tile_parts,
                                                 bool sop = false, bool eph = false) {
    using namespace packing_detail;
    const auto header = parse_main_header(codestream);
    if (!header || header->tile_parts.size() != 1) return std::nullopt;
    const auto walk = packet_order(header->siz, header->cod);
    const TilePart& only = header->tile_parts.front();
    if (!walk || walk->size() != only.plt_lengths.size() || tile_parts == 0) return std::nullopt;

    HeaderPacking plan;
    plan.site = site;
    for (std::size_t p = 0; p < header->first_sot;) {
        const std::uint16_t code = be16(codestream, p);
        const std::size_t size = code == marker::SOC ? 2 : 2 + be16(codestream, p + 2);
        if (code != marker::TLM) plan.main.insert(plan.main.end(), codestream.begin() + p, codestream.begin() + p + size);
        if (code == marker::COD) {
            std::uint8_t& scod = plan.main[plan.main.size() - size + 4];
            scod |= (sop ? kScodSop : 0) | (eph ? kScodEph : 0);
        }
        p += size;
    }
    plan.parts.resize(tile_parts);
    std::uint64_t at = only.data_start;
    for (std::size_t k = 0; k < walk->size(); ++k) {
        const auto bytes = std::span<const std::uint8_t>(codestream).subspan(at, only.plt_lengths[k]);
        const auto packet_header = decode_packet_header(bytes, bounds_of(*header, (*walk)[k]), false, false, 0);
        if (!packet_header) return std::nullopt;
        PackedPacket packet;
        packet.header.assign(bytes.begin(), bytes.begin() + packet_header->header_length);
        if (eph) packet.header.insert(packet.header.end(), {0xFF, 0x92});
        if (sop) packet.sop = {0xFF, 0x91, 0x00, 0x04, static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)};
        packet.body.assign(bytes.begin() + packet_header->header_length, bytes.end());
        plan.parts[k * tile_parts / walk->size()].packets.push_back(std::move(packet));
        at += only.plt_lengths[k];
    }
    return plan;
}

struct PackedCodestream {
    Bytes bytes;
    std::vector<std::uint64_t> sot_offsets;
    std::vector<std::uint64_t> packed_offsets;  // of the PPM and PPT segments written, in codestream order
};

inline PackedCodestream write_packing(const HeaderPacking& plan) {
    using namespace packing_detail;
    PackedCodestream out{plan.main, {}, {}};
    // Offsets of the segments that `segments`, appended at `base`, holds.
    const auto note_segments = [&](const Bytes& segments, std::uint64_t base) {
        for (std::size_t at = 0; at + 4 <= segments.size(); at += 2 + be16(segments, at + 2)) {
            out.packed_offsets.push_back(base + at);
        }
    };
    if (plan.site == HeaderSite::ppm) {
        Bytes data;
        std::vector<std::pair<std::size_t, std::size_t>> nppm_fields;
        for (const PackedTilePart& part : plan.parts) {
            if (!part.headers_written) continue;
            const Bytes headers = headers_of(part);
            nppm_fields.emplace_back(data.size(), data.size() + 4);
            put_be32(data, part.nppm.value_or(static_cast<std::uint32_t>(headers.size())));
            data.insert(data.end(), headers.begin(), headers.end());
        }
        data.insert(data.end(), plan.ppm_tail.begin(), plan.ppm_tail.end());
        std::size_t first_index = 0;
        const Bytes segments = packed_segments(marker::PPM, data, plan, first_index, nppm_fields);
        note_segments(segments, out.bytes.size());
        append(out.bytes, segments);
    }
    std::size_t ppt_index = 0;
    for (std::size_t i = 0; i < plan.parts.size(); ++i) {
        const PackedTilePart& part = plan.parts[i];
        Bytes segments = part.segments;
        const std::uint64_t ppt_at = out.bytes.size() + 12 + segments.size();
        if (plan.site == HeaderSite::ppt && part.headers_written) {
            if (plan.restart_ppt_index) ppt_index = 0;
            ppt_index = part.first_index.value_or(ppt_index);
            const Bytes ppt = packed_segments(marker::PPT, headers_of(part), plan, ppt_index);
            note_segments(ppt, ppt_at);
            append(segments, ppt);
        }
        const Bytes body = body_of(part, plan.site);
        const SotInfo sot{0, static_cast<std::uint32_t>(14 + segments.size() + body.size()), static_cast<std::uint8_t>(i),
                          static_cast<std::uint8_t>(plan.parts.size())};
        out.sot_offsets.push_back(out.bytes.size());
        append_segment(out.bytes, marker::SOT, write_sot(sot));
        append(out.bytes, segments);
        append_marker(out.bytes, marker::SOD);
        append(out.bytes, body);
    }
    append_marker(out.bytes, marker::EOC);
    return out;
}

}  // namespace quarvel::testing

#include "codestream/packed_headers.hpp"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <string>

#include "common/allocation.hpp"

namespace quarvel {

namespace {

// Segments of one header in index order. The index orders them whatever
// order they stand in; two with the same index leave the order undefined.
Result<std::vector<PackedHeaderSegment>> in_index_order(std::span<const PackedHeaderSegment> segments,
                                                        const char* name) {
    std::vector<PackedHeaderSegment> sorted(segments.begin(), segments.end());
    std::ranges::stable_sort(sorted, {}, &PackedHeaderSegment::index);
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i].index == sorted[i - 1].index) {
            const std::uint64_t later = std::max(sorted[i].offset, sorted[i - 1].offset);
            return fail(CodecError::malformed(
                later, std::string(name) + " segment index " + std::to_string(sorted[i].index) + " repeated"));
        }
    }
    return sorted;
}

std::uint64_t byte_count(std::span<const PackedHeaderSegment> segments) {
    std::uint64_t total = 0;
    for (const PackedHeaderSegment& segment : segments) total += segment.bytes.size();
    return total;
}

// Room for `size` bytes of packed headers; they lie in the codestream, so
// only a machine short of memory refuses.
Result<Bytes> packed_storage(std::uint64_t size) {
    QV_ASSIGN_OR_RETURN(Bytes storage, allocate_vector<std::uint8_t>(size, [&] {
                            return CodecError::unsupported("not enough memory for " + std::to_string(size) +
                                                           " bytes of packed packet headers");
                        }));
    storage.clear();  // keeps the capacity
    return storage;
}

void append(Bytes& out, std::span<const PackedHeaderSegment> segments) {
    for (const PackedHeaderSegment& segment : segments) out.insert(out.end(), segment.bytes.begin(), segment.bytes.end());
}

// The PPM data is a list of (Nppm, Nppm bytes of headers), one per tile-part
// in codestream order; an entry may run on from one segment into the next.
Result<void> split_ppm(CodestreamHeader& header, std::span<const PackedHeaderSegment> segments) {
    QV_ASSIGN_OR_RETURN(const std::vector<PackedHeaderSegment> sorted, in_index_order(segments, "PPM"));
    QV_ASSIGN_OR_RETURN(header.packed_headers, packed_storage(byte_count(sorted)));
    append(header.packed_headers, sorted);
    const Bytes& data = header.packed_headers;
    std::uint64_t at = 0;
    for (TilePart& part : header.tile_parts) {
        if (data.size() - at < 4) {
            return fail(CodecError::malformed(part.sot_offset, "PPM lacks the packet headers of a tile-part"));
        }
        const std::uint32_t nppm = std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 |
                                   std::uint32_t{data[at + 2]} << 8 | data[at + 3];
        at += 4;
        if (nppm > data.size() - at) {
            return fail(CodecError::malformed(part.sot_offset, "PPM packet headers of a tile-part run past the PPM data"));
        }
        part.packed_start = at;
        part.packed_end = at + nppm;
        at += nppm;
    }
    if (at != data.size()) {
        // Point at the segment holding the first byte left over.
        std::uint64_t start = 0;
        for (const PackedHeaderSegment& segment : sorted) {
            start += segment.bytes.size();
            if (start > at) {
                return fail(CodecError::malformed(segment.offset, "PPM holds packet headers beyond the last tile-part"));
            }
        }
    }
    header.header_site = PacketHeaderSite::ppm;
    return {};
}

// Readers differ on whether Zppt counts within a tile-part or within the
// tile. Both read the same headers when the indices rise from tile-part to
// tile-part, and only the first reading applies when an index repeats in
// the tile; when neither holds the two readings disagree.
Result<void> check_ppt_order(std::span<const std::vector<PackedHeaderSegment>> sorted) {
    std::bitset<256> seen;
    const PackedHeaderSegment* out_of_order = nullptr;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        for (const PackedHeaderSegment& segment : sorted[i]) {
            if (seen.test(segment.index)) return {};
            seen.set(segment.index);
        }
        if (i > 0 && out_of_order == nullptr && sorted[i].front().index < sorted[i - 1].back().index) {
            out_of_order = &sorted[i].front();
        }
    }
    if (out_of_order == nullptr) return {};
    return fail(CodecError::malformed(out_of_order->offset, "PPT segment indices out of tile-part order"));
}

// Each tile-part's PPT data holds the headers of its own packets.
Result<void> join_ppt(CodestreamHeader& header, std::span<const std::vector<PackedHeaderSegment>> ppt) {
    std::uint64_t total = 0;
    std::vector<std::vector<PackedHeaderSegment>> sorted;
    sorted.reserve(ppt.size());
    for (std::size_t i = 0; i < ppt.size(); ++i) {
        if (ppt[i].empty()) {
            return fail(CodecError::malformed(header.tile_parts[i].sot_offset, "PPT missing from a tile-part"));
        }
        QV_ASSIGN_OR_RETURN(sorted.emplace_back(), in_index_order(ppt[i], "PPT"));
        total += byte_count(ppt[i]);
    }
    QV_TRY(check_ppt_order(sorted));
    QV_ASSIGN_OR_RETURN(header.packed_headers, packed_storage(total));
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        TilePart& part = header.tile_parts[i];
        part.packed_start = header.packed_headers.size();
        append(header.packed_headers, sorted[i]);
        part.packed_end = header.packed_headers.size();
    }
    header.header_site = PacketHeaderSite::ppt;
    return {};
}

}  // namespace

Result<void> gather_packed_headers(CodestreamHeader& header, std::span<const PackedHeaderSegment> ppm,
                                   std::span<const std::vector<PackedHeaderSegment>> ppt) {
    const auto with_ppt = std::ranges::find_if(ppt, [](const auto& segments) { return !segments.empty(); });
    if (with_ppt == ppt.end()) {
        return ppm.empty() ? Result<void>{} : split_ppm(header, ppm);
    }
    // Both would give some packets two headers.
    if (!ppm.empty()) return fail(CodecError::malformed(with_ppt->front().offset, "PPT in a codestream with PPM"));
    return join_ppt(header, ppt);
}

}  // namespace quarvel

/*
 * Writes and reads the header of an htj2k chunk. write_chunk_header lays out magic, version,
 * flags, xy_levels, ndim, extents and the optional plane index as little-endian fields, and
 * plane_index_entry derives one index entry from a written codestream's packet index. A reader
 * first asks chunk_header_extent how many leading bytes to fetch, then calls parse_chunk_header,
 * which checks each field in file order and reports the byte offset of the first bad one. Writer
 * and parser both size the header with first_codestream_offset.
 */
#include "codestream/container.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

#include "codestream/main_header.hpp"
#include "codestream/packet_index.hpp"

namespace quarvel {

namespace {

// The four magic bytes at offset 0, which parse_chunk_header compares before anything else.
constexpr std::uint8_t kMagic[4] = {'q', 'v', 'h', 't'};

// Appends the low `bytes` bytes of value, least significant first; any higher bits are dropped.
void put_le(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads a little-endian value of `bytes` bytes at `at`; callers check beforehand that the span
// reaches that far.
std::uint64_t get_le(std::span<const std::uint8_t> in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{in[at + i]} << (8 * i);
    return value;
}

}  // namespace

// Example: extents {4, 64, 64}, xy_levels 2 and four index entries give 8 prefix bytes, 12 extent
// bytes and 4 × (16 + 4 × 2) = 96 index bytes, 116 in all, exactly the reserve.
Bytes write_chunk_header(std::span<const std::uint32_t> extents,
                         const std::optional<std::vector<PlaneIndexEntry>>& plane_index,
                         std::uint8_t xy_levels, bool position_first_precincts) {
    assert(extents.size() >= 2 && extents.size() <= 32 && xy_levels <= 32);
    const std::size_t size = first_codestream_offset(extents.size(), plane_index ? plane_index->size() : 0,
                                                     plane_index.has_value(), xy_levels);
    Bytes out;
    out.reserve(size);
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
    out.push_back(kContainerVersion);
    // Value 1 marks the index and value 2 marks position-first precincts; both lie in
    // kKnownContainerFlags, so the parser accepts either.
    out.push_back(static_cast<std::uint8_t>((plane_index ? kFlagPlaneIndex : 0) |
                                            (position_first_precincts ? kFlagPositionFirstPrecincts : 0)));
    out.push_back(xy_levels);
    out.push_back(static_cast<std::uint8_t>(extents.size()));
    for (std::uint32_t extent : extents) put_le(out, extent, 4);
    if (plane_index) {
        for (const PlaneIndexEntry& entry : *plane_index) {
            // An entry with another prefix count would no longer span plane_index_entry_size
            // bytes, and the parser would misread it and every entry after it.
            assert(entry.prefix_lengths.size() == std::size_t{xy_levels} + 1);
            put_le(out, entry.offset, 8);
            put_le(out, entry.length, 4);
            for (std::uint32_t prefix : entry.prefix_lengths) put_le(out, prefix, 4);
        }
    }
    return out;
}

// Builds the codestream's packet index and keeps the furthest end of any packet for each
// resolution; length is header.end. Everything must fit 32 bits, because the container stores
// length and prefixes in four bytes.
Result<PlaneIndexEntry> plane_index_entry(const CodestreamHeader& header, std::uint64_t offset) {
    QV_ASSIGN_OR_RETURN(const std::vector<PacketIndexEntry> packets, build_packet_index(header));
    constexpr std::uint64_t kBound = std::numeric_limits<std::uint32_t>::max();
    const auto too_large = [] { return CodecError::unsupported("codestream exceeds the 4 GiB plane index bound"); };
    if (header.end > kBound) return fail(too_large());

    // Packets of a resolution need not follow each other (RPCL interleaves
    // precincts), so each prefix is the furthest end of any packet at or below it.
    std::vector<std::uint64_t> furthest(std::size_t{header.cod.levels} + 1, 0);
    for (const PacketIndexEntry& packet : packets) {
        const std::uint64_t packet_end = packet.offset + packet.length;
        if (packet_end > kBound) return fail(too_large());
        auto& slot = furthest[packet.resolution];
        slot = std::max(slot, packet_end);
    }
    PlaneIndexEntry entry{offset, static_cast<std::uint32_t>(header.end), {}};
    entry.prefix_lengths.reserve(furthest.size());
    std::uint64_t prefix = 0;
    // This is a running maximum over resolutions, so the prefixes never decrease, as the parser
    // requires. Example: furthest ends {120, 90, 400} give prefixes {120, 120, 400}.
    for (std::uint64_t end : furthest) {
        prefix = std::max(prefix, end);
        entry.prefix_lengths.push_back(static_cast<std::uint32_t>(prefix));
    }
    return entry;
}

// Example: a 20-byte head with flags 1, xy_levels 2, ndim 3 and a first extent of 4 gives 20 + 4 ×
// 24 = 116. Without the index flag it gives 20, the end of the extents.
std::uint64_t chunk_header_extent(std::span<const std::uint8_t> head) {
    if (head.size() < kChunkPrefixSize) return kChunkPrefixSize;
    const std::uint8_t flags = head[5];
    const std::uint8_t xy_levels = head[6];
    const std::uint8_t ndim = head[7];
    // The parser stops at the prefix for these; the magic and version are
    // its first refusals, and it reads nothing more before them either.
    if ((flags & ~kKnownContainerFlags) != 0 || xy_levels > 32 || ndim < 2 || ndim > 32) return kChunkPrefixSize;
    const std::uint64_t extents_end = chunk_extents_end(ndim);
    if (head.size() < extents_end || (flags & kFlagPlaneIndex) == 0) return extents_end;
    // The planes are the product of every extent but the last two. A zero or over-bound product
    // stops at the extents, which the parser then refuses.
    std::uint64_t planes = 1;
    for (std::size_t i = 0; i + 2 < ndim; ++i) {
        planes *= get_le(head, kChunkPrefixSize + 4 * i, 4);
        if (planes > kMaxContainerPlanes || planes == 0) return extents_end;
    }
    return first_codestream_offset(ndim, planes, true, xy_levels);
}

Result<ChunkLayout> parse_chunk_header(std::span<const std::uint8_t> chunk) {
    const std::uint64_t size = chunk.size();
    if (size < kChunkPrefixSize) return fail(CodecError::malformed(0, "chunk header prefix too short"));
    if (!std::equal(std::begin(kMagic), std::end(kMagic), chunk.begin())) {
        return fail(CodecError::malformed(0, "not an htj2k chunk (bad magic)"));
    }
    if (chunk[4] != kContainerVersion) {
        return fail(CodecError::malformed(4, "unsupported htj2k chunk container version"));
    }
    const std::uint8_t flags = chunk[5];
    if ((flags & ~kKnownContainerFlags) != 0) {
        return fail(CodecError::malformed(5, "unknown htj2k chunk container flags"));
    }
    const std::uint8_t xy_levels = chunk[6];
    if (xy_levels > 32) {
        return fail(CodecError::malformed(6, "xy_levels exceeds the 32-level J2K bound (T.800 SPcod)"));
    }
    const std::uint8_t ndim = chunk[7];
    if (ndim < 2 || ndim > 32) return fail(CodecError::malformed(7, "chunk ndim outside 2..=32"));
    const std::uint64_t extents_end = chunk_extents_end(ndim);
    if (size < extents_end) return fail(CodecError::malformed(size, "truncated chunk header"));

    ChunkLayout layout;
    layout.xy_levels = xy_levels;
    layout.extents.reserve(ndim);
    for (std::size_t i = 0; i < ndim; ++i) {
        // Exactly four bytes are read, so the cast loses nothing.
        const auto extent = static_cast<std::uint32_t>(get_le(chunk, kChunkPrefixSize + 4 * i, 4));
        if (extent == 0) return fail(CodecError::malformed(kChunkPrefixSize + 4 * i, "zero chunk dimension"));
        layout.extents.push_back(extent);
    }
    // The running product stops at the bound, so it never overflows.
    std::uint64_t planes = 1;
    for (std::size_t i = 0; i + 2 < ndim; ++i) {
        planes *= layout.extents[i];
        if (planes > kMaxContainerPlanes) {
            return fail(CodecError::malformed(kChunkPrefixSize, "chunk declares more planes than supported"));
        }
    }
    // planes <= 2^24 and the entry size <= 144, so this cannot overflow.
    const bool indexed = (flags & kFlagPlaneIndex) != 0;
    // Without the index flag, first_codestream is simply the end of the extents.
    layout.first_codestream = first_codestream_offset(ndim, planes, indexed, xy_levels);
    if (!indexed) return layout;

    const std::uint64_t esize = plane_index_entry_size(xy_levels);
    const std::uint64_t index_end = layout.first_codestream;
    // One size check covers the whole index, so every get_le below stays inside the chunk.
    if (size < index_end) return fail(CodecError::malformed(size, "truncated coefficient-plane index"));

    std::vector<PlaneIndexEntry> index;
    index.reserve(planes);
    // end is where the previous plane's bytes stop, starting at the index end. Offsets must
    // therefore rise without overlapping, though gaps are allowed. Example: an entry at 116 of
    // length 500 moves end to 616.
    std::uint64_t end = index_end;
    for (std::uint64_t j = 0; j < planes; ++j) {
        const std::uint64_t at = extents_end + j * esize;
        PlaneIndexEntry entry;
        entry.offset = get_le(chunk, at, 8);
        entry.length = static_cast<std::uint32_t>(get_le(chunk, at + 8, 4));
        entry.prefix_lengths.reserve(std::size_t{xy_levels} + 1);
        for (std::size_t r = 0; r <= xy_levels; ++r) {
            entry.prefix_lengths.push_back(static_cast<std::uint32_t>(get_le(chunk, at + 12 + 4 * r, 4)));
        }
        if (entry.offset < end) {
            return fail(CodecError::malformed(at, "plane offsets overlap or precede the index"));
        }
        // Prefixes must not decrease across resolutions, and the last one, covering every
        // resolution, may not exceed the plane's length.
        for (std::size_t r = 1; r < entry.prefix_lengths.size(); ++r) {
            if (entry.prefix_lengths[r] < entry.prefix_lengths[r - 1]) {
                return fail(CodecError::malformed(at, "plane prefix lengths are inconsistent"));
            }
        }
        if (entry.prefix_lengths.back() > entry.length) {
            return fail(CodecError::malformed(at, "plane prefix lengths are inconsistent"));
        }
        // length is 32-bit, so the sum overflows only for offsets near 2^64.
        if (entry.offset > UINT64_MAX - entry.length) {
            return fail(CodecError::malformed(at, "plane byte range overflows"));
        }
        end = entry.offset + entry.length;
        index.push_back(std::move(entry));
    }
    layout.plane_index = std::move(index);
    return layout;
}

}  // namespace quarvel

// The htj2k chunk container: an 8-byte header, the chunk's extents, an
// optional plane index, then one codestream per (y, x) plane back to back.
// All container integers are little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"

namespace quarvel {

struct CodestreamHeader;

// Where one plane's codestream lies in the chunk and how many of its bytes
// hold resolutions 0..r, for r = 0..xy_levels.
struct PlaneIndexEntry {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::vector<std::uint32_t> prefix_lengths;

    bool operator==(const PlaneIndexEntry&) const = default;
};

struct ChunkLayout {
    std::vector<std::uint32_t> extents;
    std::optional<std::vector<PlaneIndexEntry>> plane_index;
    std::uint8_t xy_levels = 0;
    std::uint64_t first_codestream = 0;  // just past the header and index
};

inline constexpr std::uint8_t kContainerVersion = 1;

// Bits of the flags byte. Readers of releases up to 0.2.5 refuse any bit
// but the index's, so the second keeps them from walking position-first
// PCRL/CPRL codestreams resolution first; the walk of each codestream is
// still told by its comment. Other bits are refused.
inline constexpr std::uint8_t kFlagPlaneIndex = 1;
inline constexpr std::uint8_t kFlagPositionFirstPrecincts = 2;
inline constexpr std::uint8_t kKnownContainerFlags = kFlagPlaneIndex | kFlagPositionFirstPrecincts;
inline constexpr std::uint64_t kMaxContainerPlanes = std::uint64_t{1} << 24;

// Sizes and offsets of the container's parts, in bytes: the prefix (magic,
// version, flags, xy_levels, ndim), 4 bytes per extent, then one index entry
// per plane (offset, length, one prefix length per resolution).
inline constexpr std::uint64_t kChunkPrefixSize = 8;
constexpr std::uint64_t chunk_extents_end(std::uint64_t ndim) { return kChunkPrefixSize + 4 * ndim; }
constexpr std::uint64_t plane_index_entry_size(std::uint8_t xy_levels) { return 16 + 4 * std::uint64_t{xy_levels}; }
constexpr std::uint64_t first_codestream_offset(std::uint64_t ndim, std::uint64_t planes, bool indexed,
                                                std::uint8_t xy_levels) {
    return chunk_extents_end(ndim) + (indexed ? planes * plane_index_entry_size(xy_levels) : 0);
}

// Header, extents and (when given) the index. The caller guarantees 2..32
// extents and xy_levels <= 32, and appends the codestreams;
// `position_first_precincts` when a codestream carries kPositionFirstComment.
Bytes write_chunk_header(std::span<const std::uint32_t> extents,
                         const std::optional<std::vector<PlaneIndexEntry>>& plane_index,
                         std::uint8_t xy_levels, bool position_first_precincts = false);

// Index entry of a freshly written codestream that will stand at `offset`.
Result<PlaneIndexEntry> plane_index_entry(const CodestreamHeader& header, std::uint64_t offset);

// How many of a chunk's first bytes parse_chunk_header reads, as far as
// `head` (those bytes) tells: a head too short to tell asks for the next
// part (the 8-byte prefix, then the extents); a header the parser refuses
// asks for no more than the parser needs to say so.
std::uint64_t chunk_header_extent(std::span<const std::uint8_t> head);

// Reads and validates header, extents and index; the codestreams are not
// looked at, nor whether the index ranges lie inside the chunk.
Result<ChunkLayout> parse_chunk_header(std::span<const std::uint8_t> chunk);

}  // namespace quarvel

// The one reader of htj2k chunks. A read asks for some planes of a chunk at
// a resolution level; the planner says which bytes of the chunk it needs
// (the header and index first, then each plane's codestream or, below full
// resolution, the prefix of it that holds the lower resolutions), and the
// decoder decodes the planes from those bytes. Decoding a whole chunk is the
// read of every plane at level 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"
#include "common/output_buffer.hpp"

namespace quarvel {

// Bytes [start, end) of a chunk.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    std::uint64_t size() const { return end - start; }
    bool operator==(const ByteRange&) const = default;
};

// What a read wants: the chunk's full shape, the planes (ascending plane
// numbers; every plane when absent) and the level. Level 0 is full
// resolution; level k halves y and x k times, rounding up, and decodes only
// resolutions 0 to NL - k of each plane.
struct PlaneRead {
    std::span<const std::uint64_t> shape;
    std::optional<std::span<const std::uint64_t>> planes;
    std::uint8_t level = 0;
};

struct ReadPlan {
    // Non-zero when the head is too short to plan from: plan again with the
    // chunk's first head_needed bytes.
    std::uint64_t head_needed = 0;
    // The bytes the read needs, ascending, merged where they touch; the
    // whole chunk for a chunk without a plane index.
    std::vector<ByteRange> ranges;
};

// Plans a read of a chunk of `chunk_size` bytes from its first bytes,
// `head`. Every range is checked against the chunk's size, and the index as
// the decoder checks it, before the plan is given.
Result<ReadPlan> plan_plane_read(std::span<const std::uint8_t> head, std::uint64_t chunk_size,
                                 const PlaneRead& read);

// Decodes a read from the head it was planned with and the bytes of the
// plan's ranges (`parts`, in order): the planes wanted, in order, each of
// ceil(y / 2^k) x ceil(x / 2^k) elements of `type`.
Result<void> decode_plane_read(std::span<const std::uint8_t> head, std::uint64_t chunk_size,
                               std::span<const std::span<const std::uint8_t>> parts, const PlaneRead& read,
                               Htj2kElementType type, OutputBuffer& out);

// The same with the whole chunk at hand.
Result<void> decode_chunk_read(std::span<const std::uint8_t> chunk, const PlaneRead& read, Htj2kElementType type,
                               OutputBuffer& out);

// The same, returning the result in a vector (for callers inside C++).
inline Result<Bytes> decode_chunk_read(std::span<const std::uint8_t> chunk, const PlaneRead& read,
                                       Htj2kElementType type) {
    return collect_output([&](OutputBuffer& out) { return decode_chunk_read(chunk, read, type, out); });
}

}  // namespace quarvel

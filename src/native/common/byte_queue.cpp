/*
 * Keeps appended byte strings in a growing list of releasable blocks, each string whole inside one
 * block. append returns a string's position, copy reads it back through that position, and
 * release_before frees the blocks the reader has passed.
 */
#include "common/byte_queue.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace quarvel {
namespace {

// Blocks grow from this size to kMaxBlock, so a small plane costs little and
// a large one few blocks.
constexpr std::size_t kFirstBlock = std::size_t{2} << 10;

}  // namespace

Result<ByteQueue::Position> ByteQueue::append(std::span<const std::uint8_t> bytes) {
    // A string never spans blocks: when the last block lacks room a new one opens. Sizes double
    // from 2 KiB (2, 4, 8 KiB and so on) up to kMaxBlock, and a longer string gets a block of
    // exactly its size.
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < bytes.size()) {
        const std::size_t grown = blocks_.empty() ? kFirstBlock : std::min(2 * blocks_.back().capacity, kMaxBlock);
        const std::size_t capacity = std::max(grown, bytes.size());
        QV_ASSIGN_OR_RETURN(ReleasableBytes storage, allocate_releasable(capacity, [&] {
            return CodecError::unsupported("no memory for " + std::to_string(capacity) + " bytes of coded segments");
        }));
        if (blocks_.empty()) blocks_.reserve(8);
        blocks_.push_back({std::move(storage), capacity, 0});
    }
    Block& block = blocks_.back();
    if (!bytes.empty()) std::memcpy(block.storage.get() + block.used, bytes.data(), bytes.size());
    // Taken before used advances, so the position points at the string's first byte.
    const Position at{static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(block.used)};
    block.used += bytes.size();
    return at;
}

void ByteQueue::copy(Position at, std::size_t size, std::uint8_t* out) const {
    if (size != 0) std::memcpy(out, blocks_[at.block].storage.get() + at.offset, size);
}

void ByteQueue::release_before(Position at) {
    // released_ keeps the progress, so each block is reset once and an earlier position frees
    // nothing.
    for (; released_ < at.block; ++released_) blocks_[released_].storage.reset();
}

}  // namespace quarvel

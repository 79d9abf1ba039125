// Byte strings appended one after another and copied out later, each block
// of storage freed as soon as the reading has passed it: a coded stream kept
// until its place in the result is known then costs its own size once, not
// twice, while the result is being filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/allocation.hpp"
#include "common/codec_error.hpp"

namespace quarvel {

class ByteQueue {
public:
    // Where an appended string lies: its block and its offset in the block.
    struct Position {
        std::uint32_t block = 0;
        std::uint32_t offset = 0;
    };

    // Appends `bytes` (at most kMaxBlock) in one piece; fails with
    // OutOfMemory.
    Result<Position> append(std::span<const std::uint8_t> bytes);
    // Copies `size` bytes appended at `at` to `out`; their block must not have
    // been released.
    void copy(Position at, std::size_t size, std::uint8_t* out) const;
    // Frees every block before the one of `at`: nothing there is read again.
    void release_before(Position at);

    static constexpr std::size_t kMaxBlock = std::size_t{1} << 20;

private:
    struct Block {
        ReleasableBytes storage;
        std::size_t capacity = 0;
        std::size_t used = 0;
    };
    std::vector<Block> blocks_;
    std::size_t released_ = 0;  // blocks before this index are freed
};

}  // namespace quarvel

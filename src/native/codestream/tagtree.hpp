// Tag trees over a subband's code-block grid: the quad-tree code of packet
// headers for code-block inclusion (single layer, threshold 1) and for the
// number of missing bit-planes. One tree per subband per packet, never reused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codestream/bitio.hpp"
#include "common/codec_error.hpp"

namespace quarvel {

// Largest grid a tree is built for: a precinct spans at most 2^15 band samples
// per side and a code-block at least 4, so 2^13 x 2^13 code-blocks.
inline constexpr std::uint64_t kTagTreeMaxLeaves = std::uint64_t{1} << 26;

class TagTree {
public:
    // width, height >= 1 and width * height <= kTagTreeMaxLeaves. Leaves
    // start at `fill`, inner nodes at 0, nothing known.
    TagTree(std::size_t width, std::size_t height, std::uint8_t fill);
    // The node arrays may live inside the object.
    TagTree(const TagTree&) = delete;
    TagTree& operator=(const TagTree&) = delete;

    // L: levels 0 (leaves) .. L - 1 (the root) plus level L, a constant-0
    // node above the root so that the root is coded like any other node.
    unsigned levels() const { return levels_; }
    std::size_t level_width(unsigned k) const { return widths_[k]; }
    std::size_t level_height(unsigned k) const { return heights_[k]; }
    // Value of the level-k node covering code-block (x, y).
    std::uint8_t value_at(unsigned k, std::size_t x, std::size_t y) const { return value_[node(k, x, y)]; }

    // Encoder side: set every leaf, then derive the inner nodes.
    void set_leaf(std::size_t x, std::size_t y, std::uint8_t v);
    void build_parents();
    // Inclusion leaves are 0 for an included code-block, 1 otherwise; every
    // leaf is coded once, in raster order.
    void encode_inclusion(PacketBitWriter& writer, std::size_t x, std::size_t y);
    void encode_value(PacketBitWriter& writer, std::size_t x, std::size_t y);

    // Decoder side, on a tree made with fill 0; each leaf is decoded once.
    Result<bool> decode_inclusion(PacketBitReader& reader, std::size_t x, std::size_t y);
    // The leaf's value; stored nodes saturate at 255, the result does not
    // (except below a node saturated by an earlier call).
    Result<std::uint64_t> decode_value(PacketBitReader& reader, std::size_t x, std::size_t y);

private:
    std::size_t node(unsigned k, std::size_t x, std::size_t y) const {
        return offsets_[k] + (x >> k) + (y >> k) * widths_[k];
    }
    // The lowest level whose node over (x, y) is decoded; L when none is.
    unsigned lowest_known(std::size_t x, std::size_t y) const;

    // L of the largest tree: ceil(log2(2^26)) + 1.
    static constexpr unsigned kMaxLevels = 27;

    unsigned levels_ = 0;
    // Trees of up to this many nodes (grids up to 13 x 13) keep their nodes
    // inside the object: a packet header builds two trees per subband, and
    // most are that small.
    static constexpr std::size_t kInlineNodes = 256;

    // Per level 0..L; offsets_ has one more entry, the total node count.
    // Entries past those are never read, so they are left unset.
    std::array<std::size_t, kMaxLevels + 1> widths_;
    std::array<std::size_t, kMaxLevels + 1> heights_;
    std::array<std::size_t, kMaxLevels + 2> offsets_;
    std::uint8_t* value_;  // per node, then known_: whether it is coded yet
    std::uint8_t* known_;
    std::array<std::uint8_t, 2 * kInlineNodes> inline_nodes_;
    std::vector<std::uint8_t> heap_nodes_;
};

}  // namespace quarvel

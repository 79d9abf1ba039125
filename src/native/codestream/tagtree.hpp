// Tag trees over a subband's code-block grid: the quad-tree code of packet
// headers for code-block inclusion (single layer, threshold 1) and for the
// number of missing bit-planes. One tree per subband per packet, never reused.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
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

    // Decoder side, on a tree made with fill 0; each leaf is decoded once,
    // in raster order.
    // A truncated header shows in reader.truncated(), which the caller checks.
    bool decode_inclusion(PacketBitReader& reader, std::size_t x, std::size_t y);
    // The leaf's value; stored nodes saturate at 255, the result does not
    // (except below a node saturated by an earlier call).
    std::uint64_t decode_value(PacketBitReader& reader, std::size_t x, std::size_t y);

private:
    std::size_t node(unsigned k, std::size_t x, std::size_t y) const {
        return offsets_[k] + (x >> k) + (y >> k) * widths_[k];
    }
    // The same; kLine when the grid is one row or one column (x or y is 0),
    // which needs no row product.
    template <bool kLine>
    std::size_t node_of(unsigned k, std::size_t x, std::size_t y) const {
        if constexpr (kLine) {
            return offsets_[k] + ((x | y) >> k);
        } else {
            return node(k, x, y);
        }
    }
    // The lowest level whose node over (x, y) is decoded; L when none is.
    template <bool kLine>
    unsigned lowest_known(std::size_t x, std::size_t y) const;
    template <bool kLine>
    bool decode_inclusion_of(PacketBitReader& reader, std::size_t x, std::size_t y);
    template <bool kLine>
    std::uint64_t decode_value_of(PacketBitReader& reader, std::size_t x, std::size_t y);

    // L of the largest tree: ceil(log2(2^26)) + 1.
    static constexpr unsigned kMaxLevels = 27;

    unsigned levels_ = 0;
    bool line_ = false;  // one row or one column of code-blocks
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

// Inline: a packet header decodes a leaf or two per code-block.
template <bool kLine>
inline unsigned TagTree::lowest_known(std::size_t x, std::size_t y) const {
    // Nodes are decoded top-down, so the known ones of a path are its
    // highest. Leaves come in raster order, so the nodes whose region this
    // leaf is the top-left one of (the levels up to the lowest set bit of x
    // and y) are not decoded yet: the search starts above them.
    // (countr_zero of 0 is 64.)
    const unsigned zeros = kLine ? static_cast<unsigned>(std::countr_zero(x | y))
                                 : static_cast<unsigned>(std::min(std::countr_zero(x), std::countr_zero(y)));
    unsigned k = std::min(zeros, levels_ - 1) + 1;
    while (k < levels_ && known_[node_of<kLine>(k, x, y)] == 0) ++k;
    return k;
}

template <bool kLine>
inline bool TagTree::decode_inclusion_of(PacketBitReader& reader, std::size_t x, std::size_t y) {
    // A known node of value 1 ends every path through it undecoded, so the
    // lowest known node tells whether the walk goes on below it.
    unsigned k = lowest_known<kLine>(x, y);
    if (k < levels_ && value_[node_of<kLine>(k, x, y)] == 1) return false;
    while (k-- > 0) {
        const std::size_t n = node_of<kLine>(k, x, y);
        const std::uint32_t bit = reader.read_bit();
        value_[n] = static_cast<std::uint8_t>(1 - bit);
        known_[n] = 1;
        if (bit == 0) return false;
    }
    return true;
}

template <bool kLine>
inline std::uint64_t TagTree::decode_value_of(PacketBitReader& reader, std::size_t x, std::size_t y) {
    // u runs down the path as the current node's value, from the lowest
    // known node (level L, which is 0, when none is). 64-bit: a run of zero
    // bits is bounded only by the data.
    unsigned k = lowest_known<kLine>(x, y);
    std::uint64_t u = k < levels_ ? value_[node_of<kLine>(k, x, y)] : 0;
    while (k-- > 0) {
        const std::size_t n = node_of<kLine>(k, x, y);
        u += reader.read_run(0, UINT64_MAX);
        value_[n] = static_cast<std::uint8_t>(std::min<std::uint64_t>(u, 255));
        known_[n] = 1;
    }
    return u;
}

inline bool TagTree::decode_inclusion(PacketBitReader& reader, std::size_t x, std::size_t y) {
    return line_ ? decode_inclusion_of<true>(reader, x, y) : decode_inclusion_of<false>(reader, x, y);
}

inline std::uint64_t TagTree::decode_value(PacketBitReader& reader, std::size_t x, std::size_t y) {
    return line_ ? decode_value_of<true>(reader, x, y) : decode_value_of<false>(reader, x, y);
}

}  // namespace quarvel

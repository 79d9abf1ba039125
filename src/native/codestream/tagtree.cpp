#include "codestream/tagtree.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <utility>

namespace quarvel {

namespace {

unsigned ceil_log2(std::size_t n) { return n <= 1 ? 0 : static_cast<unsigned>(std::bit_width(n - 1)); }

}  // namespace

TagTree::TagTree(std::size_t width, std::size_t height, std::uint8_t fill) {
    assert(width >= 1 && height >= 1);
    assert(width <= kTagTreeMaxLeaves / height);
    levels_ = std::max(ceil_log2(width), ceil_log2(height)) + 1;
    line_ = width == 1 || height == 1;
    assert(levels_ <= kMaxLevels);
    std::size_t total = 0;
    for (unsigned k = 0; k <= levels_; ++k) {
        widths_[k] = ((width - 1) >> k) + 1;
        heights_[k] = ((height - 1) >> k) + 1;
        offsets_[k] = total;
        total += widths_[k] * heights_[k];
    }
    offsets_[levels_ + 1] = total;
    if (total <= kInlineNodes) {
        value_ = inline_nodes_.data();
    } else {
        heap_nodes_.resize(2 * total);
        value_ = heap_nodes_.data();
    }
    known_ = value_ + total;
    std::fill(value_, value_ + offsets_[1], fill);
    std::fill(value_ + offsets_[1], known_ + total, std::uint8_t{0});
}

void TagTree::set_leaf(std::size_t x, std::size_t y, std::uint8_t v) { value_[node(0, x, y)] = v; }

void TagTree::build_parents() {
    for (unsigned k = 1; k < levels_; ++k) {
        const std::size_t child_width = widths_[k - 1];
        const std::size_t width = widths_[k];
        const std::uint8_t* const children = value_ + offsets_[k - 1];
        std::uint8_t* const parents = value_ + offsets_[k];
        for (std::size_t j = 0; j < heights_[k]; ++j) {
            // Where the second child row or column is missing, the first
            // stands in for it: the minimum stays the same.
            const std::uint8_t* const top = children + 2 * j * child_width;
            const std::uint8_t* const bottom = 2 * j + 1 < heights_[k - 1] ? top + child_width : top;
            std::uint8_t* const row = parents + j * width;
            for (std::size_t i = 0; i < child_width / 2; ++i) {
                row[i] = std::min(std::min(top[2 * i], top[2 * i + 1]), std::min(bottom[2 * i], bottom[2 * i + 1]));
            }
            if (child_width % 2 != 0) row[width - 1] = std::min(top[child_width - 1], bottom[child_width - 1]);
        }
    }
    value_[offsets_[levels_]] = 0;
}

void TagTree::encode_inclusion(PacketBitWriter& writer, std::size_t x, std::size_t y) {
    // Leaves are 0/1 and parents are minima, so this is the threshold-1 code:
    // a 1 per uncoded 0-node on the path, a 0 for the first uncoded 1-node.
    // The leaves come in raster order, so a node is uncoded exactly when this
    // leaf is its region's top-left one: the levels up to the lowest set bit
    // of x and y. Above them the path is coded; if it holds a 1 the leaf's
    // walk ends there, and the node just above tells (minima never decrease
    // downwards).
    const unsigned x_zeros = x == 0 ? 64u : static_cast<unsigned>(std::countr_zero(x));
    const unsigned y_zeros = y == 0 ? 64u : static_cast<unsigned>(std::countr_zero(y));
    unsigned k = std::min({x_zeros, y_zeros, levels_ - 1});
    if (value_[node(k + 1, x, y)] != 0) return;
    for (;; --k) {
        const std::size_t n = node(k, x, y);
        writer.write_bit(value_[n] == value_[node(k + 1, x, y)] ? 1 : 0);
        if (value_[n] != 0 || k == 0) return;
    }
}

void TagTree::encode_value(PacketBitWriter& writer, std::size_t x, std::size_t y) {
    // The nodes of a path not coded yet are its lowest ones (coding a node
    // codes its ancestors first): find the lowest coded one, then code the
    // rest top-down, each as its excess over its parent, in unary.
    unsigned k = 0;
    while (k < levels_ && known_[node(k, x, y)] == 0) ++k;
    while (k-- > 0) {
        const std::size_t n = node(k, x, y);
        const unsigned excess = value_[n] - value_[node(k + 1, x, y)];
        for (unsigned i = 0; i < excess; ++i) {
            writer.write_bit(0);
        }
        writer.write_bit(1);
        known_[n] = 1;
    }
}

}  // namespace quarvel

// The first half of decoding a tile: a pass over the packet headers alone,
// which finds every included code-block's segment without decoding it, so
// that nothing sized by the image is allocated before the packets have been
// read; then the decoding of any block-aligned rectangle of a band's
// code-blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "codestream/geometry.hpp"
#include "codestream/main_header.hpp"
#include "common/codec_error.hpp"
#include "common/codec_types.hpp"

namespace quarvel {

// One subband of the tile and the code-blocks it is cut into.
struct BandLayout {
    SubbandRect rect;
    std::uint8_t kmax = 0;
    std::uint8_t xe = 0;  // code-block sides 2^xe x 2^ye
    std::uint8_t ye = 0;
    std::uint64_t first_block = 0;  // number of the blocks of the component's bands before it

    std::uint64_t block_rows() const { return rect.height == 0 ? 0 : ((rect.height - 1) >> ye) + 1; }
    std::uint64_t block_columns() const { return rect.width == 0 ? 0 : ((rect.width - 1) >> xe) + 1; }
    // Band rows of code-block row `row`, band columns of code-block column `column`.
    std::uint64_t rows_of_block_row(std::uint64_t row) const {
        return std::min(rect.height - (row << ye), std::uint64_t{1} << ye);
    }
    std::uint64_t columns_of_block_column(std::uint64_t column) const {
        return std::min(rect.width - (column << xe), std::uint64_t{1} << xe);
    }
};

// Code-blocks [first, last] of a band, in code-block units.
struct BlockSpan {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// One included code-block, as its packet header describes it, in 16 bytes:
// a plane cut into small or flat code-blocks may include millions.
class BlockSegment {
public:
    // `number` places the block among all code-blocks of the tile, numbered
    // by component, resolution, band, block row and block column; a tile has
    // at most one per sample, so fewer than 2^31.
    BlockSegment(std::uint64_t number, std::uint64_t offset, std::uint32_t cleanup_length,
                 std::uint32_t refinement_length, std::uint8_t missing_msbs, std::uint8_t passes)
        : place_(number << 19 | std::uint64_t{refinement_length} << 8 | std::uint64_t{missing_msbs} << 2 | passes),
          data_(offset << 16 | cleanup_length) {}

    std::uint64_t number() const { return place_ >> 19; }
    std::uint64_t offset() const { return data_ >> 16; }  // of its first byte in the packet data
    std::uint32_t cleanup_length() const { return static_cast<std::uint32_t>(data_ & 0xFFFF); }
    std::uint32_t refinement_length() const { return static_cast<std::uint32_t>(place_ >> 8 & 0x7FF); }
    std::uint8_t missing_msbs() const { return static_cast<std::uint8_t>(place_ >> 2 & 0x3F); }
    std::uint8_t passes() const { return static_cast<std::uint8_t>(place_ & 3); }

    bool operator<(const BlockSegment& other) const { return place_ < other.place_; }

    // Lcup < 2^16, Lref < 2^11, missing MSBs up to K_max < 64 and 1 to 3
    // passes fit their fields; the offset fits up to this.
    static constexpr std::uint64_t kMaxPacketData = std::uint64_t{1} << 48;

private:
    std::uint64_t place_;  // number, Lref, missing MSBs, passes
    std::uint64_t data_;   // offset, Lcup
};
static_assert(sizeof(BlockSegment) == 16);

class PacketWalk {
public:
    // Reads the headers of the packets up to the last one of a resolution at
    // or below `target`, keeping the segments of those resolutions' blocks.
    // Errors of headers packed into PPM or PPT segments count their offsets
    // in CodestreamHeader::packed_headers, all others in the packet data.
    // The codestream must have passed DecodableCodestream::check. When a
    // packet header fails, the blocks before it are decoded first (into a
    // small scratch buffer), so that the first fault in packet order is the
    // one reported.
    static Result<PacketWalk> run(const CodestreamHeader& header, std::uint8_t target);

    PacketWalk(PacketWalk&&) = default;
    PacketWalk& operator=(PacketWalk&&) = default;

    // Band s of resolution r (0: LL; then HL, LH, HH).
    const BandLayout& band(std::uint8_t r, std::size_t s) const { return bands_[band_index(r, s)]; }
    std::size_t bands_of(std::uint8_t r) const { return r == 0 ? 1 : 3; }
    // Where that band sits in the list of a component's bands.
    static std::size_t band_index(std::uint8_t r, std::size_t s) { return r == 0 ? 0 : 3 * std::size_t{r} - 2 + s; }
    // Bytes the segment list holds.
    std::size_t bookkeeping_bytes() const { return segments_.capacity() * sizeof(BlockSegment); }

    // Decodes code-block rows `rows` and columns `columns` of band (r, s) of
    // `component`: band row j (counted from the first row of `rows`) goes to
    // target + j * stride, band column x (counted likewise) to target[x].
    // Blocks that no packet includes become zeros.
    Result<void> decode_blocks(std::uint16_t component, std::uint8_t r, std::size_t s, BlockSpan rows,
                               BlockSpan columns, std::int32_t* target, std::uint64_t stride) const;

private:
    PacketWalk() = default;

    // The band of a segment and the block row and column it holds.
    struct Place {
        const BandLayout* band = nullptr;
        std::uint64_t row = 0;
        std::uint64_t column = 0;
    };
    Place locate(const BlockSegment& segment) const;

    Result<void> decode_block(const BlockSegment& segment, const BandLayout& band, std::uint64_t row,
                              std::uint64_t column, std::int32_t* target, std::uint64_t stride) const;

    Bytes storage_;  // before data_, which may refer to it
    std::span<const std::uint8_t> data_;
    std::vector<BandLayout> bands_;  // LL, then HL, LH, HH of each resolution
    std::vector<BlockSegment> segments_;          // by number
    std::uint64_t blocks_per_component_ = 0;
    bool vertically_causal_ = false;
};

}  // namespace quarvel

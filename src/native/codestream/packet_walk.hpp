// The first half of decoding a tile: a pass over the packet headers alone,
// which finds every included code-block's segment without decoding it, so
// that nothing sized by the image is allocated before the packets have been
// read; then the decoding of a band's code-blocks one row of them at a time.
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

// One included code-block, as its packet header describes it.
struct BlockSegment {
    std::uint64_t offset = 0;  // of its first byte in the packet data
    std::uint32_t cleanup_length = 0;
    std::uint32_t refinement_length = 0;
    std::uint32_t row = 0;  // in code-blocks of the whole band
    std::uint32_t column = 0;
    std::uint16_t component = 0;
    std::uint8_t resolution = 0;
    std::uint8_t band = 0;  // index among the resolution's bands
    std::uint8_t missing_msbs = 0;
    std::uint8_t passes = 1;
};

// One subband of the tile and the code-blocks it is cut into.
struct BandLayout {
    SubbandRect rect;
    std::uint8_t kmax = 0;
    std::uint8_t xe = 0;  // code-block sides 2^xe x 2^ye
    std::uint8_t ye = 0;

    std::uint64_t block_rows() const { return rect.height == 0 ? 0 : ((rect.height - 1) >> ye) + 1; }
    std::uint64_t block_columns() const { return rect.width == 0 ? 0 : ((rect.width - 1) >> xe) + 1; }
    // Band rows of code-block row `row`.
    std::uint64_t rows_of_block_row(std::uint64_t row) const {
        return std::min(rect.height - (row << ye), std::uint64_t{1} << ye);
    }
};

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
    const BandLayout& band(std::uint8_t r, std::size_t s) const { return bands_[r][s]; }
    std::size_t bands_of(std::uint8_t r) const { return bands_[r].size(); }

    // Decodes code-block row `row` of band (r, s) of `component`: band row j
    // of the block row goes to target + j * stride, band column x to
    // target[x]. Blocks that no packet includes become zeros.
    Result<void> decode_block_row(std::uint16_t component, std::uint8_t r, std::size_t s, std::uint64_t row,
                                  std::int32_t* target, std::uint64_t stride) const;

private:
    PacketWalk() = default;

    Result<void> decode_block(const BlockSegment& segment, std::int32_t* target, std::uint64_t stride) const;

    Bytes storage_;  // before data_, which may refer to it
    std::span<const std::uint8_t> data_;
    std::vector<std::vector<BandLayout>> bands_;  // [resolution][band]
    std::vector<BlockSegment> segments_;          // by component, resolution, band, row, column
    bool vertically_causal_ = false;
};

}  // namespace quarvel

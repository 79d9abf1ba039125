#include "codestream/packet_walk.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "codestream/packet.hpp"
#include "codestream/quant.hpp"
#include "htj2k/block/decode.hpp"

namespace quarvel {
namespace {

// The tile-part bodies back to back: a packet may run from one into the next.
// A single body is used where it lies; several are gathered into `storage`.
std::span<const std::uint8_t> packet_data(const CodestreamHeader& header, Bytes& storage) {
    auto body = [&](const TilePart& part) {
        const std::uint64_t end = std::min(part.data_end, header.length);
        const std::uint64_t start = std::min(part.data_start, end);
        return header.data.subspan(start, end - start);
    };
    if (header.tile_parts.size() == 1) return body(header.tile_parts.front());
    std::uint64_t total = 0;
    for (const TilePart& part : header.tile_parts) total += body(part).size();
    storage.reserve(total);  // tile-parts do not overlap: at most the codestream's size
    for (const TilePart& part : header.tile_parts) {
        const auto bytes = body(part);
        storage.insert(storage.end(), bytes.begin(), bytes.end());
    }
    return storage;
}

std::vector<std::vector<BandLayout>> band_layouts(const CodestreamHeader& header) {
    const CodInfo& cod = header.cod;
    std::vector<std::vector<BandLayout>> layouts(std::size_t{cod.levels} + 1);
    for (unsigned r = 0; r <= cod.levels; ++r) {
        const auto res = static_cast<std::uint8_t>(r);
        const BlockExponents exponents =
            block_exponents(res, precinct_size_of(cod.precincts, res), cod.xcb + 2, cod.ycb + 2);
        for (const SubbandRect& rect : subbands_of_resolution(header.siz.xsiz, header.siz.ysiz, cod.levels, res)) {
            layouts[r].push_back({rect, kmax_of(header.qcd, res, rect.band), exponents.xe, exponents.ye});
        }
    }
    return layouts;
}

auto segment_key(const BlockSegment& s) { return std::tie(s.component, s.resolution, s.band, s.row, s.column); }

// The walk over the packet headers.
class HeaderWalk {
public:
    HeaderWalk(const CodestreamHeader& header, std::span<const std::uint8_t> data,
               const std::vector<std::vector<BandLayout>>& bands, std::uint8_t target,
               std::vector<BlockSegment>& segments)
        : header_(header), data_(data), bands_(bands), target_(target), segments_(segments) {
        ranges_.reserve(3);  // a resolution has at most three bands
        bounds_.reserve(3);
        // Every kept block has a segment of at least 2 bytes; the count of
        // one component's blocks is enough to spare most regrowth.
        const std::uint64_t most = data.size() / 2;
        std::uint64_t blocks = 0;
        for (std::size_t r = 0; r < bands.size() && r <= target; ++r) {
            for (const BandLayout& band : bands[r]) {
                const std::uint64_t rows = band.block_rows();
                const std::uint64_t columns = band.block_columns();
                const bool beyond = rows != 0 && columns > (most - blocks) / rows;
                blocks = beyond ? most : blocks + rows * columns;
            }
        }
        segments_.reserve(blocks);
    }

    Result<void> run() {
        QV_ASSIGN_OR_RETURN(const std::vector<PacketId> walk, packet_order(header_.siz, header_.cod, position_walk_of(header_)));
        // Packets after the last one of a wanted resolution are never read.
        std::size_t count = 0;
        for (std::size_t k = 0; k < walk.size(); ++k) {
            if (walk[k].resolution <= target_) count = k + 1;
        }
        for (std::size_t k = 0; k < count; ++k) QV_TRY(read_packet(walk[k]));
        return {};
    }

private:
    Result<void> read_packet(const PacketId& packet) {
        if (cursor_ > data_.size()) return fail(CodecError::malformed(cursor_, "packet body truncated"));
        const std::vector<BandLayout>& bands = bands_[packet.resolution];
        const PrecinctSize precinct = precinct_size_of(header_.cod.precincts, packet.resolution);
        const std::uint8_t xcb_exp = header_.cod.xcb + 2;
        const std::uint8_t ycb_exp = header_.cod.ycb + 2;
        ranges_.clear();
        bounds_.clear();
        for (const BandLayout& band : bands) {
            const CodeBlockRange range =
                precinct_code_blocks(band.rect, packet.px, packet.py, precinct, xcb_exp, ycb_exp);
            ranges_.push_back(range);
            bounds_.push_back({range.columns, range.rows, band.kmax});
        }
        const CodInfo& cod = header_.cod;
        QV_ASSIGN_OR_RETURN(const PacketHeaderResult packet_header,
                            decode_packet_header(data_.subspan(cursor_), bounds_, (cod.scod & kScodSop) != 0,
                                                 (cod.scod & kScodEph) != 0, cursor_));
        cursor_ += packet_header.header_length;

        const bool wanted = packet.resolution <= target_;
        for (const DecodedBlock& block : packet_header.blocks) {
            const std::uint64_t segment = std::uint64_t{block.cleanup_length} + block.refinement_length;
            if (segment > data_.size() - std::min<std::uint64_t>(cursor_, data_.size())) {
                return fail(CodecError::malformed(cursor_, "packet body truncated"));
            }
            if (wanted) {
                const CodeBlockRange& range = ranges_[block.subband_index];
                segments_.push_back({cursor_, block.cleanup_length, block.refinement_length,
                                     static_cast<std::uint32_t>(range.first_row + block.y),
                                     static_cast<std::uint32_t>(range.first_column + block.x),
                                     static_cast<std::uint16_t>(packet.component), packet.resolution,
                                     static_cast<std::uint8_t>(block.subband_index), block.missing_msbs,
                                     block.passes});
            }
            cursor_ += segment;
        }
        return {};
    }

    const CodestreamHeader& header_;
    std::span<const std::uint8_t> data_;
    const std::vector<std::vector<BandLayout>>& bands_;
    std::uint8_t target_;
    std::vector<BlockSegment>& segments_;
    std::uint64_t cursor_ = 0;
    std::vector<CodeBlockRange> ranges_;
    std::vector<PacketSubbandBound> bounds_;
};

}  // namespace

Result<PacketWalk> PacketWalk::run(const CodestreamHeader& header, std::uint8_t target) {
    PacketWalk walk;
    walk.data_ = packet_data(header, walk.storage_);
    walk.bands_ = band_layouts(header);
    walk.vertically_causal_ = (header.cod.style & kCblkStyleVerticallyCausal) != 0;
    HeaderWalk headers(header, walk.data_, walk.bands_, target, walk.segments_);
    if (Result<void> read = headers.run(); !read) {
        // The blocks before the fault, in packet order, as a decoder that
        // decodes each packet as it reads it would have met them. A block
        // holds at most 4096 coefficients.
        std::array<std::int32_t, 4096> scratch;
        for (const BlockSegment& segment : walk.segments_) {
            const BandLayout& band = walk.band(segment.resolution, segment.band);
            const std::uint64_t width = std::min(band.rect.width - (std::uint64_t{segment.column} << band.xe),
                                                 std::uint64_t{1} << band.xe);
            QV_TRY(walk.decode_block(segment, scratch.data(), width));
        }
        return fail(std::move(read).error());
    }
    std::sort(walk.segments_.begin(), walk.segments_.end(),
              [](const BlockSegment& a, const BlockSegment& b) { return segment_key(a) < segment_key(b); });
    return walk;
}

Result<void> PacketWalk::decode_block(const BlockSegment& segment, std::int32_t* target, std::uint64_t stride) const {
    const BandLayout& band = bands_[segment.resolution][segment.band];
    const std::uint64_t bx = std::uint64_t{segment.column} << band.xe;
    const std::uint64_t width = std::min(band.rect.width - bx, std::uint64_t{1} << band.xe);
    const std::uint64_t height = band.rows_of_block_row(segment.row);
    // The block decoder writes every coefficient of the block, dropping the
    // bits below the band's K_max bit-planes.
    const std::size_t words = width + stride * (height - 1);
    const std::uint64_t length = std::uint64_t{segment.cleanup_length} + segment.refinement_length;
    const HtBlockLengths lengths{segment.cleanup_length, segment.refinement_length, segment.passes};
    return ht_decode_block_coefficients(data_.subspan(segment.offset, length), std::span<std::int32_t>(target, words),
                                        width, height, stride, segment.missing_msbs, lengths, vertically_causal_,
                                        band.kmax);
}

Result<void> PacketWalk::decode_block_row(std::uint16_t component, std::uint8_t r, std::size_t s, std::uint64_t row,
                                          std::int32_t* target, std::uint64_t stride) const {
    const BandLayout& band = bands_[r][s];
    BlockSegment key;
    key.component = component;
    key.resolution = r;
    key.band = static_cast<std::uint8_t>(s);
    key.row = static_cast<std::uint32_t>(row);
    const auto less = [](const BlockSegment& a, const BlockSegment& b) {
        return std::tie(a.component, a.resolution, a.band, a.row) < std::tie(b.component, b.resolution, b.band, b.row);
    };
    auto [next, end] = std::equal_range(segments_.begin(), segments_.end(), key, less);
    const std::uint64_t height = band.rows_of_block_row(row);
    const std::uint64_t columns = band.block_columns();
    for (std::uint64_t column = 0; column < columns; ++column) {
        const std::uint64_t bx = column << band.xe;
        while (next != end && next->column < column) ++next;  // no walk lists a block twice
        if (next != end && next->column == column) {
            QV_TRY(decode_block(*next, target + bx, stride));
            ++next;
            continue;
        }
        const std::uint64_t width = std::min(band.rect.width - bx, std::uint64_t{1} << band.xe);
        for (std::uint64_t j = 0; j < height; ++j) std::fill_n(target + j * stride + bx, width, 0);
    }
    return {};
}

}  // namespace quarvel

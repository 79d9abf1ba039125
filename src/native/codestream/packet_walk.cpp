#include "codestream/packet_walk.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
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

// The bands of every resolution, each with the number of its first block.
std::vector<std::vector<BandLayout>> band_layouts(const CodestreamHeader& header, std::uint64_t& blocks) {
    const CodInfo& cod = header.cod;
    std::vector<std::vector<BandLayout>> layouts(std::size_t{cod.levels} + 1);
    blocks = 0;  // at most the samples, which the header checks bound
    for (unsigned r = 0; r <= cod.levels; ++r) {
        const auto res = static_cast<std::uint8_t>(r);
        const BlockExponents exponents =
            block_exponents(res, precinct_size_of(cod.precincts, res), cod.xcb + 2, cod.ycb + 2);
        for (const SubbandRect& rect : subbands_of_resolution(header.siz.xsiz, header.siz.ysiz, cod.levels, res)) {
            const BandLayout band{rect, kmax_of(header.qcd, res, rect.band), exponents.xe, exponents.ye, blocks};
            blocks += band.block_rows() * band.block_columns();
            layouts[r].push_back(band);
        }
    }
    return layouts;
}

// The walk over the packet headers.
class HeaderWalk {
public:
    HeaderWalk(const CodestreamHeader& header, std::span<const std::uint8_t> data,
               const std::vector<std::vector<BandLayout>>& bands, std::uint64_t blocks_per_component,
               std::uint8_t target, std::vector<BlockSegment>& segments)
        : header_(header), data_(data), bands_(bands), blocks_per_component_(blocks_per_component),
          target_(target), segments_(segments) {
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
        // Packets after the last one of a wanted resolution are never read.
        QV_ASSIGN_OR_RETURN(const std::uint64_t count,
                            packets_through_resolution(header_.siz, header_.cod, target_));
        return visit_packets(header_.siz, header_.cod, count, [this](const PacketId& id) { return read_packet(id); });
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
                const BandLayout& band = bands[block.subband_index];
                const std::uint64_t number = packet.component * blocks_per_component_ + band.first_block +
                                             (range.first_row + block.y) * band.block_columns() +
                                             range.first_column + block.x;
                segments_.emplace_back(number, cursor_, block.cleanup_length, block.refinement_length,
                                       block.missing_msbs, block.passes);
            }
            cursor_ += segment;
        }
        return {};
    }

    const CodestreamHeader& header_;
    std::span<const std::uint8_t> data_;
    const std::vector<std::vector<BandLayout>>& bands_;
    std::uint64_t blocks_per_component_;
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
    if (walk.data_.size() >= BlockSegment::kMaxPacketData) {
        return fail(CodecError::unsupported("tile data of " + std::to_string(walk.data_.size()) +
                                            " bytes exceeds the decoder's limit"));
    }
    walk.bands_ = band_layouts(header, walk.blocks_per_component_);
    walk.vertically_causal_ = (header.cod.style & kCblkStyleVerticallyCausal) != 0;
    HeaderWalk headers(header, walk.data_, walk.bands_, walk.blocks_per_component_, target, walk.segments_);
    if (Result<void> read = headers.run(); !read) {
        // The blocks before the fault, in packet order, as a decoder that
        // decodes each packet as it reads it would have met them. A block
        // holds at most 4096 coefficients.
        std::array<std::int32_t, 4096> scratch;
        for (const BlockSegment& segment : walk.segments_) {
            const auto [band, row, column] = walk.locate(segment);
            QV_TRY(walk.decode_block(segment, *band, row, column, scratch.data(),
                                     band->columns_of_block_column(column)));
        }
        return fail(std::move(read).error());
    }
    std::sort(walk.segments_.begin(), walk.segments_.end());
    return walk;
}

PacketWalk::Place PacketWalk::locate(const BlockSegment& segment) const {
    const std::uint64_t in_component = segment.number() % blocks_per_component_;
    for (const std::vector<BandLayout>& resolution : bands_) {
        for (const BandLayout& band : resolution) {
            const std::uint64_t index = in_component - band.first_block;
            if (in_component >= band.first_block && index < band.block_rows() * band.block_columns()) {
                return {&band, index / band.block_columns(), index % band.block_columns()};
            }
        }
    }
    return {};  // every number was made from a band's block
}

Result<void> PacketWalk::decode_block(const BlockSegment& segment, const BandLayout& band, std::uint64_t row,
                                      std::uint64_t column, std::int32_t* target, std::uint64_t stride) const {
    const std::uint64_t width = band.columns_of_block_column(column);
    const std::uint64_t height = band.rows_of_block_row(row);
    // The block decoder writes every coefficient of the block, dropping the
    // bits below the band's K_max bit-planes.
    const std::size_t words = width + stride * (height - 1);
    const std::uint64_t length = std::uint64_t{segment.cleanup_length()} + segment.refinement_length();
    const HtBlockLengths lengths{segment.cleanup_length(), segment.refinement_length(), segment.passes()};
    return ht_decode_block_coefficients(data_.subspan(segment.offset(), length),
                                        std::span<std::int32_t>(target, words), width, height, stride,
                                        segment.missing_msbs(), lengths, vertically_causal_, band.kmax);
}

Result<void> PacketWalk::decode_blocks(std::uint16_t component, std::uint8_t r, std::size_t s, BlockSpan rows,
                                       BlockSpan columns, std::int32_t* target, std::uint64_t stride) const {
    const BandLayout& band = bands_[r][s];
    const std::uint64_t band_columns = band.block_columns();
    const std::uint64_t base = component * blocks_per_component_ + band.first_block;
    const auto before = [](const BlockSegment& segment, std::uint64_t number) { return segment.number() < number; };
    auto next = segments_.begin();
    for (std::uint64_t row = rows.first; row <= rows.last; ++row) {
        std::int32_t* const row_target = target + ((row - rows.first) << band.ye) * stride;
        const std::uint64_t first = base + row * band_columns + columns.first;
        // Segments before `next` lie in earlier rows or columns.
        if (row == rows.first || (next != segments_.end() && next->number() < first)) {
            next = std::lower_bound(next, segments_.end(), first, before);
        }
        const std::uint64_t height = band.rows_of_block_row(row);
        for (std::uint64_t column = columns.first; column <= columns.last; ++column) {
            std::int32_t* const block_target = row_target + ((column - columns.first) << band.xe);
            if (next != segments_.end() && next->number() == first + (column - columns.first)) {
                QV_TRY(decode_block(*next, band, row, column, block_target, stride));
                ++next;
                continue;
            }
            const std::uint64_t width = band.columns_of_block_column(column);
            if (width == stride) {
                std::memset(block_target, 0, width * height * sizeof(std::int32_t));  // rows back to back
            } else {
                for (std::uint64_t j = 0; j < height; ++j) {
                    std::memset(block_target + j * stride, 0, width * sizeof(std::int32_t));
                }
            }
        }
    }
    return {};
}

}  // namespace quarvel

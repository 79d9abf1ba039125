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

std::span<const std::uint8_t> body(const CodestreamHeader& header, const TilePart& part) {
    const std::uint64_t end = std::min(part.data_end, header.length);
    const std::uint64_t start = std::min(part.data_start, end);
    return header.data.subspan(start, end - start);
}

// The tile-part bodies back to back: a packet may run from one into the next.
// A single body is used where it lies; several are gathered into `storage`.
std::span<const std::uint8_t> packet_data(const CodestreamHeader& header, Bytes& storage) {
    if (header.tile_parts.size() == 1) return body(header, header.tile_parts.front());
    std::uint64_t total = 0;
    for (const TilePart& part : header.tile_parts) total += body(header, part).size();
    storage.reserve(total);  // tile-parts do not overlap: at most the codestream's size
    for (const TilePart& part : header.tile_parts) {
        const auto bytes = body(header, part);
        storage.insert(storage.end(), bytes.begin(), bytes.end());
    }
    return storage;
}

// Where each tile-part's body starts in the packet data, and where the last ends.
std::vector<std::uint64_t> body_starts(const CodestreamHeader& header) {
    std::vector<std::uint64_t> starts{0};
    starts.reserve(header.tile_parts.size() + 1);
    for (const TilePart& part : header.tile_parts) starts.push_back(starts.back() + body(header, part).size());
    return starts;
}

// The bands of every resolution, each with the number of its first block.
std::vector<BandLayout> band_layouts(const CodestreamHeader& header, std::uint64_t& blocks) {
    const CodInfo& cod = header.cod;
    std::vector<BandLayout> layouts;
    layouts.reserve(3 * std::size_t{cod.levels} + 1);
    blocks = 0;  // at most the samples, which the header checks bound
    for (unsigned r = 0; r <= cod.levels; ++r) {
        const auto res = static_cast<std::uint8_t>(r);
        const BlockExponents exponents =
            block_exponents(res, precinct_size_of(cod.precincts, res), cod.xcb + 2, cod.ycb + 2);
        for (const SubbandRect& rect : subbands_of_resolution(header.siz.xsiz, header.siz.ysiz, cod.levels, res)) {
            const BandLayout band{rect, kmax_of(header.qcd, res, rect.band), exponents.xe, exponents.ye, blocks};
            blocks += band.block_rows() * band.block_columns();
            layouts.push_back(band);
        }
    }
    return layouts;
}

// The walk over the packet headers. Packed headers (PPM, PPT) are read
// tile-part by tile-part: a tile-part's packets are those whose headers it
// carries, and their bodies lie in its own body.
class HeaderWalk {
public:
    HeaderWalk(const CodestreamHeader& header, std::span<const std::uint8_t> data,
               std::span<const BandLayout> bands, std::uint64_t blocks_per_component,
               std::uint8_t target, std::vector<BlockSegment>& segments)
        : header_(header),
          data_(data),
          bands_(bands),
          blocks_per_component_(blocks_per_component),
          target_(target),
          segments_(segments),
          packed_(header.header_site != PacketHeaderSite::packets),
          body_end_(data.size()) {
        // Every kept block has a segment of at least 2 bytes; the count of
        // one component's blocks is enough to spare most regrowth.
        const std::uint64_t most = data.size() / 2;
        std::uint64_t blocks = 0;
        for (const BandLayout& band : bands.first(std::min(bands.size(), 3 * std::size_t{target} + 1))) {
            const std::uint64_t rows = band.block_rows();
            const std::uint64_t columns = band.block_columns();
            const bool beyond = rows != 0 && columns > (most - blocks) / rows;
            blocks = beyond ? most : blocks + rows * columns;
        }
        segments_.reserve(blocks);
        if (packed_) {
            starts_ = body_starts(header);
            enter_tile_part(0);  // a codestream has at least one
        }
    }

    Result<void> run() {
        const PositionWalk walk = position_walk_of(header_);
        // Packets after the last one of a wanted resolution are never read.
        QV_ASSIGN_OR_RETURN(const std::uint64_t total, packet_count(header_.siz, header_.cod));
        QV_ASSIGN_OR_RETURN(const std::uint64_t count,
                            packets_through_resolution(header_.siz, header_.cod, walk, target_));
        QV_TRY(visit_packets(header_.siz, header_.cod, walk, count, [this](const PacketId& id) { return read_packet(id); }));
        if (packed_ && count == total) QV_TRY(all_packed_headers_read());
        return {};
    }

private:
    std::span<const PacketSubbandBound> bounds() const { return std::span(bounds_).first(band_count_); }

    void enter_tile_part(std::size_t i) {
        part_ = i;
        packed_cursor_ = header_.tile_parts[i].packed_start;
        packed_end_ = header_.tile_parts[i].packed_end;
        cursor_ = starts_[i];
        body_end_ = starts_[i + 1];
    }

    // The next packet's header, from the packet data at the cursor or from
    // the packed headers; the cursor is left at the packet's body.
    Result<const PacketHeaderResult*> read_header() {
        const bool sop = (header_.cod.scod & kScodSop) != 0;
        const bool eph = (header_.cod.scod & kScodEph) != 0;
        PacketHeaderResult& result = packet_header_;
        if (!packed_) {
            QV_TRY(decode_packet_header(data_.subspan(cursor_), bounds(), sop, eph, cursor_, result));
            cursor_ += result.header_length;
            return &result;
        }
        while (packed_cursor_ == packed_end_) {
            if (part_ + 1 == header_.tile_parts.size()) {
                return fail(CodecError::malformed(packed_cursor_, "packed packet headers end before the last packet"));
            }
            // Bytes between a tile-part's last packet and the next tile-part
            // would sit inside the body a reader that joins the tile-parts sees.
            if (cursor_ != body_end_) return fail(CodecError::malformed(cursor_, "tile-part body longer than its packets"));
            enter_tile_part(part_ + 1);
        }
        const auto headers = std::span<const std::uint8_t>(header_.packed_headers)
                                 .subspan(packed_cursor_, packed_end_ - packed_cursor_);
        // EPH follows the packed header; SOP stays in front of the body.
        QV_TRY(decode_packet_header(headers, bounds(), false, eph, packed_cursor_, result));
        packed_cursor_ += result.header_length;
        cursor_ += sop_length(data_.subspan(cursor_, body_end_ - cursor_), sop);
        return &result;
    }

    // Packed headers the walk did not reach would belong to no packet.
    Result<void> all_packed_headers_read() const {
        const auto left = [](const TilePart& part) { return part.packed_start != part.packed_end; };
        std::uint64_t at = packed_cursor_;
        if (at == packed_end_) {
            const auto& parts = header_.tile_parts;
            const auto next = std::find_if(parts.begin() + static_cast<std::ptrdiff_t>(part_) + 1, parts.end(), left);
            if (next == parts.end()) return {};
            at = next->packed_start;
        }
        return fail(CodecError::malformed(at, "packed packet headers left over after the last packet"));
    }

    Result<void> read_packet(const PacketId& packet) {
        if (cursor_ > data_.size()) return fail(CodecError::malformed(cursor_, "packet body truncated"));
        const auto bands = bands_.subspan(PacketWalk::band_index(packet.resolution, 0), packet.resolution == 0 ? 1 : 3);
        const PrecinctSize precinct = precinct_size_of(header_.cod.precincts, packet.resolution);
        const std::uint8_t xcb_exp = header_.cod.xcb + 2;
        const std::uint8_t ycb_exp = header_.cod.ycb + 2;
        band_count_ = bands.size();
        for (std::size_t i = 0; i < bands.size(); ++i) {
            const CodeBlockRange range =
                precinct_code_blocks(bands[i].rect, packet.px, packet.py, precinct, xcb_exp, ycb_exp);
            ranges_[i] = range;
            bounds_[i] = {range.columns, range.rows, bands[i].kmax};
        }
        QV_ASSIGN_OR_RETURN(const PacketHeaderResult* const packet_header, read_header());

        const bool wanted = packet.resolution <= target_;
        for (const DecodedBlock& block : packet_header->blocks) {
            const std::uint64_t segment = std::uint64_t{block.cleanup_length} + block.refinement_length;
            if (segment > body_end_ - std::min<std::uint64_t>(cursor_, body_end_)) {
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
    std::span<const BandLayout> bands_;
    std::uint64_t blocks_per_component_;
    std::uint8_t target_;
    std::vector<BlockSegment>& segments_;
    std::uint64_t cursor_ = 0;  // in the packet data
    // The code-blocks of the packet's precinct in each band of its resolution.
    std::array<CodeBlockRange, 3> ranges_;
    std::array<PacketSubbandBound, 3> bounds_;
    std::size_t band_count_ = 0;
    PacketHeaderResult packet_header_;  // of the packet being read; its storage serves them all
    // With packed headers: the tile-part being read, its headers left and
    // where its body ends in the packet data.
    bool packed_;
    std::vector<std::uint64_t> starts_;
    std::size_t part_ = 0;
    std::uint64_t packed_cursor_ = 0;
    std::uint64_t packed_end_ = 0;
    std::uint64_t body_end_;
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
    // Packets of one precinct per resolution list their blocks in order.
    if (!std::is_sorted(walk.segments_.begin(), walk.segments_.end())) {
        std::sort(walk.segments_.begin(), walk.segments_.end());
    }
    return walk;
}

PacketWalk::Place PacketWalk::locate(const BlockSegment& segment) const {
    const std::uint64_t in_component = segment.number() % blocks_per_component_;
    for (const BandLayout& band : bands_) {
        const std::uint64_t index = in_component - band.first_block;
        if (in_component >= band.first_block && index < band.block_rows() * band.block_columns()) {
            return {&band, index / band.block_columns(), index % band.block_columns()};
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
    const BandLayout& band = this->band(r, s);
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

#include "codestream/tile_decoder.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "codestream/decoded_size.hpp"
#include "codestream/geometry.hpp"
#include "codestream/packet.hpp"
#include "common/allocation.hpp"
#include "htj2k/block/decode.hpp"

namespace quarvel {

namespace {

// One W x H plane of transformed coefficients (row stride W, rows interleaved
// as band_rows says).
using CoefficientPlane = std::vector<std::int32_t>;

// What every packet of one resolution shares.
struct ResolutionLayout {
    std::vector<SubbandRect> bands;
    std::vector<std::uint8_t> kmax;  // per band
    PrecinctSize precinct;
    BlockExponents exponents;
};

std::vector<ResolutionLayout> resolution_layouts(const CodestreamHeader& header) {
    const CodInfo& cod = header.cod;
    std::vector<ResolutionLayout> layouts(std::size_t{cod.levels} + 1);
    for (unsigned r = 0; r <= cod.levels; ++r) {
        const auto res = static_cast<std::uint8_t>(r);
        ResolutionLayout& layout = layouts[r];
        layout.bands = subbands_of_resolution(header.siz.xsiz, header.siz.ysiz, cod.levels, res);
        for (const SubbandRect& band : layout.bands) layout.kmax.push_back(kmax_of(header.qcd, res, band.band));
        layout.precinct = precinct_size_of(cod.precincts, res);
        layout.exponents = block_exponents(res, layout.precinct, cod.xcb + 2, cod.ycb + 2);
    }
    return layouts;
}

// One W x H plane of transformed coefficients (row stride W, rows interleaved
// as band_rows says).
using CoefficientPlane = std::vector<std::int32_t>;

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

// The plane rows of a band in the row-interleaved layout the inverse wavelet
// takes: at decomposition level d, low-pass rows of the level are every
// 2^d-th row from row 0, high-pass rows every 2^d-th from row 2^(d-1).
// Columns keep the band's own offset.
struct BandRows {
    std::uint64_t first;
    std::uint64_t step;
};

BandRows band_rows(std::uint8_t levels, const SubbandRect& band) {
    const unsigned d = band.resolution == 0 ? levels : levels - band.resolution + 1u;
    const bool high = band.band >= 2;  // LH, HH
    return {high ? std::uint64_t{1} << (d - 1) : 0, std::uint64_t{1} << d};
}

// Walks the packets and fills the coefficient planes.
class PacketWalker {
public:
    PacketWalker(const CodestreamHeader& header, std::span<std::int32_t* const> planes, std::uint8_t target)
        : header_(header),
          planes_(planes),
          target_(target),
          layouts_(resolution_layouts(header)),
          data_(packet_data(header, storage_)) {}

    Result<void> run() {
        QV_ASSIGN_OR_RETURN(const std::vector<PacketId> walk, packet_order(header_.siz, header_.cod));
        // Packets after the last one of a wanted resolution are never read.
        std::size_t count = 0;
        for (std::size_t k = 0; k < walk.size(); ++k) {
            if (walk[k].resolution <= target_) count = k + 1;
        }
        for (std::size_t k = 0; k < count; ++k) QV_TRY(decode_packet(walk[k]));
        return {};
    }

private:
    Result<void> decode_packet(const PacketId& packet) {
        if (cursor_ > data_.size()) return fail(CodecError::malformed(cursor_, "packet body truncated"));
        const ResolutionLayout& layout = layouts_[packet.resolution];
        const std::uint8_t xcb_exp = header_.cod.xcb + 2;
        const std::uint8_t ycb_exp = header_.cod.ycb + 2;
        ranges_.clear();
        bounds_.clear();
        for (std::size_t s = 0; s < layout.bands.size(); ++s) {
            const CodeBlockRange range =
                precinct_code_blocks(layout.bands[s], packet.px, packet.py, layout.precinct, xcb_exp, ycb_exp);
            ranges_.push_back(range);
            bounds_.push_back({range.columns, range.rows, layout.kmax[s]});
        }
        const CodInfo& cod = header_.cod;
        QV_ASSIGN_OR_RETURN(const PacketHeaderResult packet_header,
                            decode_packet_header(data_.subspan(cursor_), bounds_, (cod.scod & kScodSop) != 0,
                                                 (cod.scod & kScodEph) != 0, cursor_));
        cursor_ += packet_header.header_length;

        const bool wanted = packet.resolution <= target_;
        if (wanted) mark_blocks_uncovered();
        for (const DecodedBlock& block : packet_header.blocks) {
            const std::uint64_t segment = std::uint64_t{block.cleanup_length} + block.refinement_length;
            if (segment > data_.size() - std::min<std::uint64_t>(cursor_, data_.size())) {
                return fail(CodecError::malformed(cursor_, "packet body truncated"));
            }
            if (wanted) {
                QV_TRY(decode_block(packet, layout, block));
                covered_[first_block_[block.subband_index] + block.y * ranges_[block.subband_index].columns +
                         block.x] = 1;
            }
            cursor_ += segment;
        }
        if (wanted) clear_uncovered_blocks(packet, layout);
        return {};
    }

    // The planes are not cleared beforehand: every code-block of a wanted
    // resolution lies in exactly one of its packets, and the blocks a packet
    // leaves out are cleared here.
    void mark_blocks_uncovered() {
        first_block_.clear();
        std::uint64_t count = 0;
        for (const CodeBlockRange& range : ranges_) {
            first_block_.push_back(count);
            count += range.columns * range.rows;  // at most the packet header's own bound
        }
        covered_.assign(count, 0);
    }

    void clear_uncovered_blocks(const PacketId& packet, const ResolutionLayout& layout) {
        for (std::size_t s = 0; s < ranges_.size(); ++s) {
            const CodeBlockRange& range = ranges_[s];
            for (std::uint64_t y = 0; y < range.rows; ++y) {
                for (std::uint64_t x = 0; x < range.columns; ++x) {
                    if (covered_[first_block_[s] + y * range.columns + x] != 0) continue;
                    const BlockArea area = block_area(packet, layout, s, x, y);
                    for (std::uint64_t row = 0; row < area.height; ++row) {
                        std::fill_n(area.target + row * area.stride, area.width, 0);
                    }
                }
            }
        }
    }

    // Where code-block (x, y) of band s of the packet's precinct lies.
    struct BlockArea {
        std::int32_t* target;
        std::uint64_t width;
        std::uint64_t height;
        std::uint64_t stride;
    };

    BlockArea block_area(const PacketId& packet, const ResolutionLayout& layout, std::size_t s, std::uint64_t x,
                         std::uint64_t y) const {
        const SubbandRect& band = layout.bands[s];
        const CodeBlockRange& range = ranges_[s];
        const unsigned xe = layout.exponents.xe;
        const unsigned ye = layout.exponents.ye;
        const std::uint64_t bx = (x + range.first_column) << xe;
        const std::uint64_t by = (y + range.first_row) << ye;
        // Band row j goes to plane row first + j * step (see band_rows).
        const BandRows rows = band_rows(header_.cod.levels, band);
        const std::uint64_t stride = header_.siz.xsiz;
        return {planes_[packet.component] + (rows.first + by * rows.step) * stride + band.x0 + bx,
                std::min(bx + (std::uint64_t{1} << xe), band.width) - bx,
                std::min(by + (std::uint64_t{1} << ye), band.height) - by, rows.step * stride};
    }

    Result<void> decode_block(const PacketId& packet, const ResolutionLayout& layout, const DecodedBlock& block) {
        const BlockArea area = block_area(packet, layout, block.subband_index, block.x, block.y);
        // The block decoder writes every coefficient of the block, dropping
        // the bits below the band's K_max bit-planes.
        const std::size_t words = area.height == 0 ? 0 : area.width + area.stride * (area.height - 1);

        const std::uint64_t segment = std::uint64_t{block.cleanup_length} + block.refinement_length;
        const HtBlockLengths lengths{block.cleanup_length, block.refinement_length, block.passes};
        return ht_decode_block_coefficients(data_.subspan(cursor_, segment),
                                            std::span<std::int32_t>(area.target, words), area.width, area.height,
                                            area.stride, block.missing_msbs, lengths,
                                            (header_.cod.style & kCblkStyleVerticallyCausal) != 0,
                                            layout.kmax[block.subband_index]);
    }

    const CodestreamHeader& header_;
    std::span<std::int32_t* const> planes_;
    std::uint8_t target_;
    std::vector<ResolutionLayout> layouts_;
    Bytes storage_;  // before data_, which may refer to it
    std::span<const std::uint8_t> data_;
    std::uint64_t cursor_ = 0;
    std::vector<CodeBlockRange> ranges_;
    std::vector<PacketSubbandBound> bounds_;
    std::vector<std::uint64_t> first_block_;  // per band, into covered_
    std::vector<std::uint8_t> covered_;       // per code-block of the packet: decoded
};


// Inverse reversible component transform, in wrapping 32-bit arithmetic.
void inverse_rct(std::span<std::int32_t> c0, std::span<std::int32_t> c1, std::span<std::int32_t> c2) {
    const std::size_t n = std::min({c0.size(), c1.size(), c2.size()});
    for (std::size_t i = 0; i < n; ++i) {
        const auto y0 = static_cast<std::uint32_t>(c0[i]);
        const auto y1 = static_cast<std::uint32_t>(c1[i]);
        const auto y2 = static_cast<std::uint32_t>(c2[i]);
        const std::uint32_t g = y0 - static_cast<std::uint32_t>(static_cast<std::int32_t>(y1 + y2) >> 2);
        c0[i] = static_cast<std::int32_t>(y2 + g);
        c1[i] = static_cast<std::int32_t>(g);
        c2[i] = static_cast<std::int32_t>(y1 + g);
    }
}


// Applies `shift` (see InverseDcShift); a plain loop the compiler vectorises.
void apply_inverse_dc_shift(std::span<std::int32_t> samples, const InverseDcShift& shift) {
    if (shift == InverseDcShift{}) return;
    for (std::int32_t& sample : samples) {
        sample = std::min(std::max(sample, shift.low), shift.high) + shift.offset;
    }
}

// Keeps every step-th row's first `width` samples, `height` rows of them,
// packed at the plane's start: the region of a reduced resolution. Rows only
// ever move towards the front.
void keep_region(CoefficientPlane& plane, std::uint64_t stride, std::uint64_t step, std::uint64_t width,
                 std::uint64_t height) {
    if (width == stride && step == 1) {
        plane.resize(width * height);
        return;
    }
    for (std::uint64_t y = 1; y < height; ++y) {
        std::copy_n(plane.begin() + y * step * stride, width, plane.begin() + y * width);
    }
    plane.resize(width * height);
    plane.shrink_to_fit();
}

CodecError out_of_memory(std::uint64_t plane_samples) {
    return CodecError::unsupported("not enough memory to decode an image of " + std::to_string(plane_samples) +
                                   " samples per component");
}

}  // namespace

Result<InverseDcShift> inverse_dc_shift_of(const ComponentInfo& component) {
    if (component.is_signed) return InverseDcShift{};
    // 2^(B-1) and 2^B - 1 must fit the signed 32-bit samples.
    if (component.depth > 31) return fail(CodecError::unsupported("unsigned components deeper than 31 bits"));
    const std::int32_t offset = std::int32_t{1} << (component.depth - 1);
    return InverseDcShift{offset, -offset, offset - 1};
}

Result<void> DecodableCodestream::check_limits(const CodestreamHeader& header) {
    for (const ComponentInfo& component : header.siz.components) QV_TRY(inverse_dc_shift_of(component));
    return check_decoded_size(header.siz.components.size(), header.siz.ysiz, header.siz.xsiz);
}

Result<DecodedImage> decode_codestream(const CodestreamHeader& header, std::uint8_t max_levels, bool level_shift) {
    QV_ASSIGN_OR_RETURN(const DecodableCodestream codestream, DecodableCodestream::check(header));
    return decode_codestream(codestream, max_levels, level_shift);
}

Result<DecodedImage> decode_codestream(const DecodableCodestream& codestream, std::uint8_t max_levels,
                                       bool level_shift) {
    const CodestreamHeader& header = codestream.header();
    const SizInfo& siz = header.siz;
    const std::uint8_t levels = header.cod.levels;
    const std::uint8_t target = std::min(levels, max_levels);
    const std::uint64_t plane_samples = std::uint64_t{siz.xsiz} * siz.ysiz;  // bounded above
    const Extent2 size = resolution_size(siz.xsiz, siz.ysiz, levels, target);

    DecodedImage image;
    image.width = size.width;
    image.height = size.height;
    // Each plane becomes its component's samples: the full-size planes are
    // the output at full resolution, otherwise cut down in place.
    std::vector<CoefficientPlane> planes;
    planes.reserve(siz.components.size());
    for (std::size_t c = 0; c < siz.components.size(); ++c) {
        QV_ASSIGN_OR_RETURN(CoefficientPlane plane, allocate_vector<std::int32_t>(
                                                        plane_samples, [&] { return out_of_memory(plane_samples); }));
        planes.push_back(std::move(plane));
    }
    std::vector<std::int32_t*> starts;
    for (CoefficientPlane& plane : planes) starts.push_back(plane.data());
    PacketWalker walker(header, starts, target);
    QV_TRY(walker.run());
    for (CoefficientPlane& plane : planes) {
        keep_region(plane, siz.xsiz, std::uint64_t{1} << (levels - target), size.width, size.height);
        QV_TRY(dwt53_inverse_interleaved(plane, size.width, size.height, target));
    }
    image.components = std::move(planes);
    if (image.components.size() >= 3 && header.cod.mct == 1) {
        inverse_rct(image.components[0], image.components[1], image.components[2]);
    }
    for (std::size_t j = 0; level_shift && j < image.components.size(); ++j) {
        // check_limits has refused every component without a shift.
        apply_inverse_dc_shift(image.components[j], *inverse_dc_shift_of(siz.components[j]));
    }
    return image;
}

Result<std::span<std::int32_t>> decode_single_component(const CodestreamHeader& header, PlaneStorage& storage,
                                                        const DwtRowSink* sink) {
    QV_ASSIGN_OR_RETURN(const DecodableCodestream codestream, DecodableCodestream::check(header));
    return decode_single_component(codestream, storage, sink);
}

Result<std::span<std::int32_t>> decode_single_component(const DecodableCodestream& codestream,
                                                        PlaneStorage& storage, const DwtRowSink* sink) {
    const CodestreamHeader& header = codestream.header();
    const SizInfo& siz = header.siz;
    if (siz.components.size() != 1) {
        return fail(CodecError::invalid_argument("decode_single_component needs a single-component codestream"));
    }
    const std::uint64_t plane_samples = std::uint64_t{siz.xsiz} * siz.ysiz;  // bounded above
    if (storage.size < plane_samples) {
        storage.samples.reset();
        storage.size = 0;
        // Left uninitialised: the walker writes or clears every sample.
        QV_ASSIGN_OR_RETURN(storage.samples, allocate_uninitialized<std::int32_t>(
                                                 plane_samples, [&] { return out_of_memory(plane_samples); }));
        storage.size = plane_samples;
    }
    const std::span<std::int32_t> plane(storage.samples.get(), plane_samples);
    std::int32_t* const start = plane.data();
    PacketWalker walker(header, std::span<std::int32_t* const>(&start, 1), header.cod.levels);
    QV_TRY(walker.run());
    if (sink != nullptr) {
        QV_TRY(dwt53_inverse_interleaved(plane, siz.xsiz, siz.ysiz, header.cod.levels, *sink));
    } else {
        QV_TRY(dwt53_inverse_interleaved(plane, siz.xsiz, siz.ysiz, header.cod.levels));
    }
    return plane;
}

}  // namespace quarvel

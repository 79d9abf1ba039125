#include "codestream/tile_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "codestream/decoded_size.hpp"
#include "codestream/geometry.hpp"
#include "codestream/packet_walk.hpp"
#include "common/allocation.hpp"
#include "htj2k/dwt/dwt53_lines.hpp"

namespace quarvel {

namespace {

CodecError out_of_memory(std::uint64_t plane_samples) {
    return CodecError::unsupported("not enough memory to decode an image of " + std::to_string(plane_samples) +
                                   " samples per component");
}

// The bands of one component up to the target resolution, handed to the
// line-based inverse wavelet row by row: each band holds one row of its
// code-blocks at a time, decoded when the wavelet first reads from it, so
// the coefficients stay in cache between the block decoder and the lifting.
class BandStrips final : public DwtBandSource {
public:
    static Result<BandStrips> create(const PacketWalk& walk, std::uint8_t target, std::uint64_t plane_samples) {
        BandStrips strips(walk, target);
        std::size_t total = 0;
        for (std::uint8_t r = 0; r <= target; ++r) {
            for (std::size_t s = 0; s < walk.bands_of(r); ++s) {
                const BandLayout& band = walk.band(r, s);
                strips.strips_.push_back({total, kNoRow});
                // At most the band: the strips never outgrow the plane.
                total += band.rect.width * std::min(band.rect.height, std::uint64_t{1} << band.ye);
            }
        }
        QV_ASSIGN_OR_RETURN(strips.samples_, allocate_uninitialized<std::int32_t>(
                                                 total, [&] { return out_of_memory(plane_samples); }));
        return strips;
    }

    // Starts over with another component.
    void select(std::uint16_t component) {
        component_ = component;
        for (Strip& strip : strips_) strip.block_row = kNoRow;
    }

    Result<const std::int32_t*> read_row(std::uint8_t level, std::uint8_t band, std::uint64_t row,
                                         std::size_t) override {
        // The wavelet's level d holds resolution target - d + 1; LL is resolution 0.
        const std::uint8_t r = band == 0 ? 0 : static_cast<std::uint8_t>(target_ - level + 1);
        const std::size_t s = band == 0 ? 0 : band - 1u;
        Strip& strip = strips_[r == 0 ? 0 : 1 + 3 * (r - 1u) + s];
        const BandLayout& layout = walk_.band(r, s);
        std::int32_t* samples = samples_.get() + strip.start;
        const std::uint64_t block_row = row >> layout.ye;
        if (block_row != strip.block_row) {
            QV_TRY(walk_.decode_block_row(component_, r, s, block_row, samples, layout.rect.width));
            strip.block_row = block_row;
        }
        return samples + (row - (block_row << layout.ye)) * layout.rect.width;
    }

private:
    static constexpr std::uint64_t kNoRow = ~std::uint64_t{0};

    struct Strip {
        std::size_t start;       // in samples_
        std::uint64_t block_row;  // held now
    };

    BandStrips(const PacketWalk& walk, std::uint8_t target) : walk_(walk), target_(target) {}

    const PacketWalk& walk_;
    std::uint8_t target_;
    std::uint16_t component_ = 0;
    std::vector<Strip> strips_;  // LL, then HL, LH, HH of each resolution
    std::unique_ptr<std::int32_t[]> samples_;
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

// Copies each restored row into its place in a plane.
void store_row(void* context, std::size_t index, const std::int32_t* samples, std::size_t count) {
    std::memcpy(static_cast<std::int32_t*>(context) + index * count, samples, count * sizeof(std::int32_t));
}

}  // namespace

Result<InverseDcShift> inverse_dc_shift_of(const ComponentInfo& component) {
    if (component.is_signed) return InverseDcShift{};
    // 2^(B-1) and 2^B - 1 must fit the signed 32-bit samples.
    if (component.depth > 31) return fail(CodecError::unsupported("unsigned components deeper than 31 bits"));
    const std::int32_t offset = std::int32_t{1} << (component.depth - 1);
    return InverseDcShift{offset, -offset, offset - 1};
}

Result<InverseDcShift> reduced_dc_shift_of(const ComponentInfo& component) {
    if (!component.is_signed || component.depth >= 32) return inverse_dc_shift_of(component);
    const std::int32_t half = std::int32_t{1} << (component.depth - 1);
    return InverseDcShift{0, -half, half - 1};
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
    const std::uint8_t target = std::min(header.cod.levels, max_levels);
    const Extent2 size = resolution_size(siz.xsiz, siz.ysiz, header.cod.levels, target);
    const std::uint64_t samples = size.width * size.height;  // bounded above

    // Nothing sized by the image is allocated before every packet header
    // has been read.
    QV_ASSIGN_OR_RETURN(const PacketWalk walk, PacketWalk::run(header, target));
    QV_ASSIGN_OR_RETURN(BandStrips strips, BandStrips::create(walk, target, samples));
    DecodedImage image;
    image.width = size.width;
    image.height = size.height;
    image.components.reserve(siz.components.size());
    for (std::size_t c = 0; c < siz.components.size(); ++c) {
        QV_ASSIGN_OR_RETURN(std::vector<std::int32_t> plane,
                            allocate_vector<std::int32_t>(samples, [&] { return out_of_memory(samples); }));
        strips.select(static_cast<std::uint16_t>(c));
        QV_TRY(dwt53_inverse_lines(size.width, size.height, target, strips, DwtRowSink{store_row, plane.data()}));
        image.components.push_back(std::move(plane));
    }
    if (image.components.size() >= 3 && header.cod.mct == 1) {
        inverse_rct(image.components[0], image.components[1], image.components[2]);
    }
    for (std::size_t j = 0; level_shift && j < image.components.size(); ++j) {
        // check_limits has refused every component without a shift.
        apply_inverse_dc_shift(image.components[j], *inverse_dc_shift_of(siz.components[j]));
    }
    return image;
}

Result<void> decode_single_component(const CodestreamHeader& header, const DwtRowSink& sink) {
    QV_ASSIGN_OR_RETURN(const DecodableCodestream codestream, DecodableCodestream::check(header));
    return decode_single_component(codestream, sink);
}

Result<void> decode_single_component(const DecodableCodestream& codestream, std::uint8_t max_levels,
                                     const DwtRowSink& sink) {
    const CodestreamHeader& header = codestream.header();
    const SizInfo& siz = header.siz;
    if (siz.components.size() != 1) {
        return fail(CodecError::invalid_argument("decode_single_component needs a single-component codestream"));
    }
    const std::uint8_t target = std::min(header.cod.levels, max_levels);
    const Extent2 size = resolution_size(siz.xsiz, siz.ysiz, header.cod.levels, target);
    QV_ASSIGN_OR_RETURN(const PacketWalk walk, PacketWalk::run(header, target));
    QV_ASSIGN_OR_RETURN(BandStrips strips, BandStrips::create(walk, target, size.width * size.height));
    return dwt53_inverse_lines(size.width, size.height, target, strips, sink);
}

}  // namespace quarvel

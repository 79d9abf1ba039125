#include "codestream/tile_decoder.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "codestream/decoded_size.hpp"
#include "codestream/geometry.hpp"
#include "codestream/packet_walk.hpp"
#include "common/allocation.hpp"

namespace quarvel {

namespace {

// One W x H plane of transformed coefficients (row stride W, rows interleaved
// as band_rows says).
using CoefficientPlane = std::vector<std::int32_t>;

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

// Decodes the blocks of every wanted resolution of `component` into its
// coefficient plane (row stride xsiz, rows interleaved as band_rows says).
Result<void> fill_plane(const PacketWalk& walk, const CodestreamHeader& header, std::uint16_t component,
                        std::uint8_t target, std::int32_t* plane) {
    const std::uint64_t stride = header.siz.xsiz;
    for (std::uint8_t r = 0; r <= target; ++r) {
        for (std::size_t s = 0; s < walk.bands_of(r); ++s) {
            const BandLayout& band = walk.band(r, s);
            const BandRows rows = band_rows(header.cod.levels, band.rect);
            for (std::uint64_t row = 0; row < band.block_rows(); ++row) {
                std::int32_t* first = plane + (rows.first + (row << band.ye) * rows.step) * stride + band.rect.x0;
                QV_TRY(walk.decode_block_row(component, r, s, row, first, rows.step * stride));
            }
        }
    }
    return {};
}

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
    // Nothing sized by the image is allocated before every packet header
    // has been read.
    QV_ASSIGN_OR_RETURN(const PacketWalk walk, PacketWalk::run(header, target));
    // Each plane becomes its component's samples: the full-size planes are
    // the output at full resolution, otherwise cut down in place.
    std::vector<CoefficientPlane> planes;
    planes.reserve(siz.components.size());
    for (std::size_t c = 0; c < siz.components.size(); ++c) {
        QV_ASSIGN_OR_RETURN(CoefficientPlane plane, allocate_vector<std::int32_t>(
                                                        plane_samples, [&] { return out_of_memory(plane_samples); }));
        planes.push_back(std::move(plane));
    }
    for (std::size_t c = 0; c < planes.size(); ++c) {
        QV_TRY(fill_plane(walk, header, static_cast<std::uint16_t>(c), target, planes[c].data()));
    }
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
    QV_ASSIGN_OR_RETURN(const PacketWalk walk, PacketWalk::run(header, header.cod.levels));
    if (storage.size < plane_samples) {
        storage.samples.reset();
        storage.size = 0;
        // Left uninitialised: every sample is decoded or cleared.
        QV_ASSIGN_OR_RETURN(storage.samples, allocate_uninitialized<std::int32_t>(
                                                 plane_samples, [&] { return out_of_memory(plane_samples); }));
        storage.size = plane_samples;
    }
    const std::span<std::int32_t> plane(storage.samples.get(), plane_samples);
    QV_TRY(fill_plane(walk, header, 0, header.cod.levels, plane.data()));
    if (sink != nullptr) {
        QV_TRY(dwt53_inverse_interleaved(plane, siz.xsiz, siz.ysiz, header.cod.levels, *sink));
    } else {
        QV_TRY(dwt53_inverse_interleaved(plane, siz.xsiz, siz.ysiz, header.cod.levels));
    }
    return plane;
}

}  // namespace quarvel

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

// The decoder's own working memory (band strips and wavelet lines) for one
// column window stays within this, or, when that is more, within an eighth
// of a byte per sample less what the code-block records take; a plane too
// wide for it is restored window by window.
constexpr std::uint64_t kWindowBudget = std::uint64_t{8} << 20;

// ceil(n / 2^d)
std::uint64_t extent(std::uint64_t n, unsigned d) { return d >= 64 ? 1 : ((n - 1) >> d) + 1; }

// The bands of one component up to the target resolution, handed to the
// line-based inverse wavelet a window of columns at a time. Each band holds
// the code-blocks of one block row that the window touches, decoded when the
// wavelet first reads from it, so the coefficients stay in cache between the
// block decoder and the lifting.
//
// A plane one column wide is restored as if transposed: its wavelet is the
// same one-dimensional transform along the column, which then runs as a single
// row, its LH bands serving as that row's HL bands; the strip of such a band
// is a run of its rows, which a one-column block row holds back to back.
class BandStrips final : public DwtBandSource {
public:
    // The wavelet's plane: the target resolution, or its transpose.
    struct Shape {
        std::uint64_t width = 0;
        std::uint64_t height = 0;
        bool transposed = false;
    };

    static Shape shape_of(const Extent2& size) {
        const bool transposed = size.width == 1 && size.height > 1;
        return transposed ? Shape{size.height, 1, true} : Shape{size.width, size.height, false};
    }

    // Samples the strips and the wavelet lines of a window `columns` wide
    // may need, whatever its place in the plane.
    static std::uint64_t working_samples(const PacketWalk& walk, std::uint8_t target, const Shape& shape,
                                         std::uint64_t columns) {
        std::uint64_t total = 0;
        for_each_strip(walk, target, shape, columns, [&](std::uint64_t samples) { total += samples; });
        for (unsigned u = 0; u < target && (extent(shape.width, u) > 1 || extent(shape.height, u) > 1); ++u) {
            total += (extent(shape.height, u) > 1 ? 4 : 1) * (extent(columns, u) + 2);
        }
        return total;
    }

    static Result<BandStrips> create(const PacketWalk& walk, std::uint8_t target, const Shape& shape,
                                     std::uint64_t columns) {
        BandStrips strips(walk, target, shape.transposed);
        strips.strip_starts_.reserve(3 * std::size_t{target} + 1);
        std::size_t total = 0;
        for_each_strip(walk, target, shape, columns, [&](std::uint64_t samples) {
            strips.strip_starts_.push_back(total);
            total += samples;
        });
        QV_ASSIGN_OR_RETURN(strips.samples_, allocate_uninitialized<std::int32_t>(total, [&] {
                                return CodecError::unsupported("not enough memory for the decoder's band strips");
                            }));
        return strips;
    }

    // Starts over with another component or window.
    void restart(std::uint16_t component) { component_ = component; }

    // The rows from `row` to the end of its block row, decoded into the
    // band's strip: the wavelet asks once per block row.
    Result<DwtBandRows> read_rows(std::uint8_t level, std::uint8_t band, std::uint64_t row,
                                  DwtColumns columns) override {
        // The wavelet's level d holds resolution target - d + 1; LL is resolution 0.
        const std::uint8_t r = band == 0 ? 0 : static_cast<std::uint8_t>(target_ - level + 1);
        // Transposed, the wavelet's HL bands are the plane's LH bands.
        const std::size_t s = band == 0 ? 0 : transposed_ ? 1 : band - 1u;
        const BandLayout& layout = walk_.band(r, s);
        std::int32_t* samples = samples_.get() + strip_starts_[PacketWalk::band_index(r, s)];
        if (transposed_) {
            // Band rows `columns` of its one column, as the single row.
            const BlockSpan rows{columns.first >> layout.ye, (columns.end - 1) >> layout.ye};
            QV_TRY(walk_.decode_blocks(component_, r, s, rows, BlockSpan{0, 0}, samples, 1));
            return DwtBandRows{samples + (columns.first - (rows.first << layout.ye)), 0, 1};
        }
        const std::uint64_t block_row = row >> layout.ye;
        // The window's columns, whole blocks of them.
        const BlockSpan blocks{columns.first >> layout.xe, (columns.end - 1) >> layout.xe};
        const std::uint64_t offset = columns.first - (blocks.first << layout.xe);
        const std::uint64_t stride =
            std::min(layout.rect.width, (blocks.last + 1) << layout.xe) - (blocks.first << layout.xe);
        QV_TRY(walk_.decode_blocks(component_, r, s, BlockSpan{block_row, block_row}, blocks, samples, stride));
        const std::uint64_t top = block_row << layout.ye;
        const std::uint64_t end = std::min(layout.rect.height, top + (std::uint64_t{1} << layout.ye));
        return DwtBandRows{samples + (row - top) * stride + offset, static_cast<std::size_t>(stride), end - row};
    }

private:
    BandStrips(const PacketWalk& walk, std::uint8_t target, bool transposed)
        : walk_(walk), target_(target), transposed_(transposed) {}

    // Calls visit(samples) for LL, then HL, LH, HH of each resolution
    // up to the target, with the most samples its strip holds for a window
    // `columns` wide: a window reads at most ceil(columns / 2^d) + 3 columns
    // of a band of level d, which span at most two blocks more than they fill.
    template <class Visit>
    static void for_each_strip(const PacketWalk& walk, std::uint8_t target, const Shape& shape, std::uint64_t columns,
                               Visit&& visit) {
        for (std::uint8_t r = 0; r <= target; ++r) {
            const unsigned d = r == 0 ? target : target - r + 1u;
            const std::uint64_t read = r == 0 && target == 0 ? columns : extent(columns, d) + 3;
            for (std::size_t s = 0; s < walk.bands_of(r); ++s) {
                const BandLayout& band = walk.band(r, s);
                if (shape.transposed) {
                    const std::uint64_t rows = (((read - 1) >> band.ye) + 2) << band.ye;
                    visit(band.rect.width == 0 ? 0 : std::min(band.rect.height, rows));
                    continue;
                }
                const std::uint64_t stride = std::min(band.rect.width, (((read - 1) >> band.xe) + 2) << band.xe);
                visit(stride * std::min(band.rect.height, std::uint64_t{1} << band.ye));
            }
        }
    }

    const PacketWalk& walk_;
    std::uint8_t target_;
    bool transposed_;
    std::uint16_t component_ = 0;
    std::vector<std::size_t> strip_starts_;  // in samples_: LL, then HL, LH, HH of each resolution
    std::unique_ptr<std::int32_t[]> samples_;
};

// How wide the column windows of a plane of `samples` samples are: the whole
// width when that fits the budget, else the widest that does.
std::uint64_t window_columns(const PacketWalk& walk, std::uint8_t target, const BandStrips::Shape& shape,
                             std::uint64_t samples) {
    const std::uint64_t kept = walk.bookkeeping_bytes();
    const std::uint64_t budget = std::max(kWindowBudget, samples / 8 > kept ? samples / 8 - kept : 0) / 4;
    const auto fits = [&](std::uint64_t columns) {
        return BandStrips::working_samples(walk, target, shape, columns) <= budget;
    };
    if (fits(shape.width)) return shape.width;
    std::uint64_t low = 1;  // fits, or nothing narrower would
    std::uint64_t high = shape.width;  // does not fit
    while (high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        (fits(middle) ? low : high) = middle;
    }
    return low;
}

// Hands the pieces of a transposed plane's single row on as runs of rows of
// its one column.
struct TransposedSink {
    const DwtRowSink& sink;

    static void row(void* context, std::size_t, std::size_t column, const std::int32_t* samples, std::size_t count) {
        const DwtRowSink& sink = static_cast<TransposedSink*>(context)->sink;
        sink.row(sink.context, column, 0, samples, count);
    }
};

// Restores resolution `target` of one component after another, window by
// window.
class PlaneDecoder {
public:
    static Result<PlaneDecoder> create(const CodestreamHeader& header, std::uint8_t target,
                                       std::uint64_t max_window_columns) {
        const SizInfo& siz = header.siz;
        const Extent2 size = resolution_size(siz.xsiz, siz.ysiz, header.cod.levels, target);
        QV_ASSIGN_OR_RETURN(PacketWalk walk, PacketWalk::run(header, target));
        const BandStrips::Shape shape = BandStrips::shape_of(size);
        std::uint64_t columns = window_columns(walk, target, shape, size.width * size.height);
        if (max_window_columns != 0) columns = std::min(columns, max_window_columns);
        auto walk_ptr = std::make_unique<PacketWalk>(std::move(walk));
        QV_ASSIGN_OR_RETURN(BandStrips strips, BandStrips::create(*walk_ptr, target, shape, columns));
        return PlaneDecoder(std::move(walk_ptr), std::move(strips), target, size, shape, columns);
    }

    const Extent2& size() const { return size_; }

    Result<void> run(std::uint16_t component, const DwtRowSink& sink) {
        TransposedSink transposed{sink};
        const DwtRowSink& out = shape_.transposed ? DwtRowSink{TransposedSink::row, &transposed} : sink;
        for (std::uint64_t first = 0; first < shape_.width; first += columns_) {
            strips_.restart(component);
            const DwtColumns window{first, std::min(shape_.width, first + columns_)};
            QV_TRY(dwt53_inverse_lines(shape_.width, shape_.height, target_, window, strips_, out));
        }
        return {};
    }

private:
    PlaneDecoder(std::unique_ptr<PacketWalk> walk, BandStrips strips, std::uint8_t target, Extent2 size,
                 BandStrips::Shape shape, std::uint64_t columns)
        : walk_(std::move(walk)), strips_(std::move(strips)), target_(target), size_(size), shape_(shape),
          columns_(columns) {}

    std::unique_ptr<PacketWalk> walk_;  // the strips refer to it
    BandStrips strips_;
    std::uint8_t target_;
    Extent2 size_;
    BandStrips::Shape shape_;
    std::uint64_t columns_;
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

// Copies each restored piece into its place in a plane.
struct PlaneTarget {
    std::int32_t* plane;
    std::uint64_t width;

    static void row(void* context, std::size_t index, std::size_t column, const std::int32_t* samples,
                    std::size_t count) {
        const auto& target = *static_cast<PlaneTarget*>(context);
        std::memcpy(target.plane + index * target.width + column, samples, count * sizeof(std::int32_t));
    }
};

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
    // Nothing sized by the image is allocated before every packet header
    // has been read.
    QV_ASSIGN_OR_RETURN(PlaneDecoder decoder, PlaneDecoder::create(header, target, 0));
    const std::uint64_t samples = decoder.size().width * decoder.size().height;  // bounded above
    DecodedImage image;
    image.width = decoder.size().width;
    image.height = decoder.size().height;
    image.components.reserve(siz.components.size());
    for (std::size_t c = 0; c < siz.components.size(); ++c) {
        QV_ASSIGN_OR_RETURN(std::vector<std::int32_t> plane,
                            allocate_vector<std::int32_t>(samples, [&] { return out_of_memory(samples); }));
        PlaneTarget target_plane{plane.data(), image.width};
        QV_TRY(decoder.run(static_cast<std::uint16_t>(c), DwtRowSink{PlaneTarget::row, &target_plane}));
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
                                     const DwtRowSink& sink, std::uint64_t max_window_columns) {
    const CodestreamHeader& header = codestream.header();
    if (header.siz.components.size() != 1) {
        return fail(CodecError::invalid_argument("decode_single_component needs a single-component codestream"));
    }
    const std::uint8_t target = std::min(header.cod.levels, max_levels);
    QV_ASSIGN_OR_RETURN(PlaneDecoder decoder, PlaneDecoder::create(header, target, max_window_columns));
    return decoder.run(0, sink);
}

}  // namespace quarvel

// Decoding the single tile of a codestream: the packet walk, then strips of
// code-blocks through the line-based inverse wavelet, the inverse colour
// transform and the inverse DC level shift.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "codestream/main_header.hpp"
#include "common/codec_error.hpp"
#include "htj2k/dwt/dwt53.hpp"

namespace quarvel {

// A parsed codestream that passed every check the decoder makes of its
// headers: the profile, the component depths and the sample bound. It
// refers to the codestream bytes, which the caller keeps alive.
class DecodableCodestream {
public:
    static Result<DecodableCodestream> check(CodestreamHeader header) {
        return check(std::move(header), [](const CodestreamHeader&) -> Result<void> { return {}; });
    }

    // The same with the caller's own checks between the profile and the rest,
    // for a caller whose refusals rank there.
    template <class Check>
    static Result<DecodableCodestream> check(CodestreamHeader header, Check&& after_profile) {
        QV_TRY(check_profile(header));
        QV_TRY(after_profile(static_cast<const CodestreamHeader&>(header)));
        QV_TRY(check_limits(header));
        return DecodableCodestream(std::move(header));
    }

    const CodestreamHeader& header() const { return header_; }

private:
    explicit DecodableCodestream(CodestreamHeader header) : header_(std::move(header)) {}

    // What the sample datapath or the memory bound cannot hold.
    static Result<void> check_limits(const CodestreamHeader& header);

    CodestreamHeader header_;
};

// The inverse DC level shift of one component: an unsigned component's
// samples are clamped to [low, high] = [-2^(B-1), 2^(B-1) - 1], then offset by
// 2^(B-1), all in 32 bits; a signed component's stay as they are (the
// defaults). Unsigned components deeper than 31 bits are refused, as their
// offset does not fit.
struct InverseDcShift {
    std::int32_t offset = 0;
    std::int32_t low = INT32_MIN;
    std::int32_t high = INT32_MAX;

    bool operator==(const InverseDcShift&) const = default;
};

Result<InverseDcShift> inverse_dc_shift_of(const ComponentInfo& component);

// The shift for a resolution below the full one, where the low-pass samples
// can leave the declared depth's range: they are clamped to it for signed
// components too, as every decoder of reduced resolutions does. (Lossless
// samples at full resolution never leave it, so there signed ones are left
// alone.)
Result<InverseDcShift> reduced_dc_shift_of(const ComponentInfo& component);

// Samples of a decoded codestream, one row-major width x height plane per SIZ
// component.
struct DecodedImage {
    std::vector<std::vector<std::int32_t>> components;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// Rebuilds resolution min(NL, max_levels) of every component by walking the
// packets of the tile-part bodies. With level_shift false, unsigned components
// are left before the inverse DC level shift, for a caller that folds it into
// its own pass over the samples.
Result<DecodedImage> decode_codestream(const DecodableCodestream& codestream, std::uint8_t max_levels,
                                       bool level_shift = true);
// The same, checking the header first.
Result<DecodedImage> decode_codestream(const CodestreamHeader& header, std::uint8_t max_levels,
                                       bool level_shift = true);

// decode_codestream of a single-component codestream, with level_shift
// false, handing the rows of resolution min(NL, max_levels) to `sink` as soon
// as they are restored (while they are still in cache). Packets of higher
// resolutions are not decoded. The decoder's own memory stays a few rows and
// strips of code-blocks of the width; a plane too wide for that is restored
// in windows of columns, left to right, each handing over its pieces of every
// row in order. A plane that fits one window (any plane but a very wide one,
// or one narrower than max_window_columns when that is not 0) comes as whole
// rows in order; a plane one column wide comes in runs of rows. A codestream
// with other than one component is an invalid argument. On failure the rows
// handed over so far mean nothing.
Result<void> decode_single_component(const DecodableCodestream& codestream, std::uint8_t max_levels,
                                     const DwtRowSink& sink, std::uint64_t max_window_columns = 0);
// At full resolution.
inline Result<void> decode_single_component(const DecodableCodestream& codestream, const DwtRowSink& sink) {
    return decode_single_component(codestream, codestream.header().cod.levels, sink);
}
// The same, checking the header first.
Result<void> decode_single_component(const CodestreamHeader& header, const DwtRowSink& sink);

}  // namespace quarvel

// Codestream writer: one image of integer samples -> a complete lossless HTJ2K
// codestream (one tile, one tile-part, one quality layer, maximal precincts,
// one HT cleanup pass per code-block), optionally indexed with PLT and TLM.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "codestream/markers.hpp"
#include "common/codec_error.hpp"
#include "common/codec_types.hpp"

namespace quarvel {

// One component's samples, row-major with row stride = width; borrowed.
class ComponentSamples {
public:
    // Fails with "plane length {count} != width {width} * height {height}"
    // unless the count equals width * height (saturating).
    static Result<ComponentSamples> create(std::span<const std::int32_t> samples,
                                           std::uint64_t width, std::uint64_t height);

    std::span<const std::int32_t> samples() const { return samples_; }
    std::uint64_t width() const { return width_; }
    std::uint64_t height() const { return height_; }

private:
    ComponentSamples(std::span<const std::int32_t> samples, std::uint64_t width,
                     std::uint64_t height)
        : samples_(samples), width_(width), height_(height) {}

    std::span<const std::int32_t> samples_;
    std::uint64_t width_ = 0;
    std::uint64_t height_ = 0;
};

struct CodingParams {
    std::vector<PrecinctSize> precincts;  // must be empty: maximal precincts
    std::uint16_t cblk_width = 64;
    std::uint16_t cblk_height = 64;
    bool vertically_causal = false;
    std::uint16_t layers = 1;
    bool irreversible = false;
    bool write_index = true;  // PLT and TLM
    ProgressionOrder progression = ProgressionOrder::RPCL;
    std::uint8_t levels = 5;
};

// The writer's refusal when a wavelet coefficient needs more bit-planes than
// its subband's K_max gives it (the growth bounds are tight at small depths);
// the error carries ErrorReason::KmaxOverflow.
inline constexpr std::string_view kKmaxOverflowMessage =
    "wavelet coefficient exceeds the subband's K_max bit-planes";

// All components share the declared depth and signedness. Planes wider or
// taller than 32768 samples get one packet per precinct, in the order the
// reader walks them.
Result<Bytes> encode_codestream(std::span<const ComponentSamples> components,
                                std::uint8_t bit_depth, bool is_signed,
                                const CodingParams& params);

// encode_codestream for one component whose caller has already checked every
// sample against the declared depth and level-shifted it (unsigned samples
// less 2^(bit_depth - 1)). The plane is transformed in place, which spares a
// copy of it; the output is the one encode_codestream gives the unshifted
// samples.
Result<Bytes> encode_shifted_plane(std::span<std::int32_t> plane, std::uint64_t width,
                                   std::uint64_t height, std::uint8_t bit_depth, bool is_signed,
                                   const CodingParams& params);

}  // namespace quarvel

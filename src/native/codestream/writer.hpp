// Codestream writer: one image of integer samples -> a complete lossless HTJ2K
// codestream (one tile, one tile-part, one quality layer, maximal precincts,
// one HT cleanup pass per code-block), optionally indexed with PLT and TLM.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "codestream/markers.hpp"
#include "common/codec_error.hpp"
#include "common/codec_types.hpp"
#include "htj2k/dwt/dwt53_lines.hpp"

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

// A codestream kept as its pieces until its place in the output is known:
// the headers, and every code-block's segment where the coder left it.
class CodedCodestream {
public:
    CodedCodestream();
    CodedCodestream(CodedCodestream&&) noexcept;
    CodedCodestream& operator=(CodedCodestream&&) noexcept;
    ~CodedCodestream();

    std::uint64_t size() const;
    // Whether the packets follow the position-first PCRL/CPRL walk where it
    // differs from the resolution-first one of releases up to 0.2.5 (the
    // codestream then carries kPositionFirstComment). Until write_to.
    bool position_first_precincts() const;
    // Writes the size() bytes of the codestream to `out`, freeing the
    // segments as they are copied; once only.
    void write_to(std::uint8_t* out);

    struct Parts;

private:
    explicit CodedCodestream(std::unique_ptr<Parts> parts);
    friend Result<CodedCodestream> encode_codestream(std::span<DwtRowSource* const>, std::uint64_t,
                                                     std::uint64_t, std::uint8_t, bool, const CodingParams&);

    std::unique_ptr<Parts> parts_;
};

// Codes the components whose level-shifted rows (unsigned samples less
// 2^(bit_depth - 1)) the sources hand over, top to bottom; their caller has
// checked every sample against the declared depth. The plane goes through
// the wavelet a few rows at a time and each code-block is coded as soon as
// its rows are final, so no plane-sized buffer is made. All components share
// the size, the declared depth and the signedness. Planes wider or taller
// than 32768 samples get one packet per precinct, in the order the reader
// walks them.
Result<CodedCodestream> encode_codestream(std::span<DwtRowSource* const> components, std::uint64_t width,
                                          std::uint64_t height, std::uint8_t bit_depth, bool is_signed,
                                          const CodingParams& params);

// The same over components held whole, checked against the declared depth
// here; the result in one piece.
Result<Bytes> encode_codestream(std::span<const ComponentSamples> components,
                                std::uint8_t bit_depth, bool is_signed,
                                const CodingParams& params);

}  // namespace quarvel

// Quantization of the lossless codestreams: guard bits and per-subband
// exponents chosen from the sample depth and level count, the K_max they give
// each subband, the QCD payload and the MAGB code of the CAP segment.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"

namespace quarvel {

inline constexpr std::uint8_t kQcdStyleNone = 0;
inline constexpr std::uint8_t kQcdStyleExpounded = 2;

// Band kinds within a resolution.
inline constexpr std::uint8_t kBandLl = 0;
inline constexpr std::uint8_t kBandHl = 1;
inline constexpr std::uint8_t kBandLh = 2;
inline constexpr std::uint8_t kBandHh = 3;

struct QuantInfo {
    // One word per subband in QCD order: LL, then HL, LH, HH from the coarsest
    // level to the finest. Style 0: the exponent; style 2: exponent << 11 | mantissa.
    std::vector<std::uint16_t> entries;
    std::uint8_t guard_bits = 1;
    std::uint8_t style = kQcdStyleNone;

    bool operator==(const QuantInfo&) const = default;
};

// Exponents for reversible coding of `depth`-bit samples over `levels` levels.
Result<QuantInfo> make_quantization(std::uint8_t levels, std::uint8_t depth);

// Magnitude bit-planes of subband (resolution, band). Subbands past the end of
// a short list borrow its last entry; an empty list counts as exponent 0.
std::uint8_t kmax_of(const QuantInfo& quant, std::uint8_t resolution, std::uint8_t band);

// The largest K_max over every subband of resolutions 0..levels.
std::uint8_t max_kmax(const QuantInfo& quant, std::uint8_t levels);

// The 5-bit MAGB code of Ccap15 for the largest K_max of the entries.
std::uint8_t magb_code(const QuantInfo& quant);

Bytes write_qcd(const QuantInfo& quant);
// `offset` is the codestream position of the QCD marker.
Result<QuantInfo> parse_qcd(std::span<const std::uint8_t> payload, std::uint64_t offset);

}  // namespace quarvel

// ZFP compression modes: option parsing, validation, and the four stream
// parameters (minbits, maxbits, maxprec, minexp) a mode stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"

namespace quarvel {

// Numbered as the zfp format numbers them in the field metadata.
enum class ZfpScalarType : std::uint8_t { Int32 = 1, Int64 = 2, Float = 3, Double = 4 };

std::string_view scalar_name(ZfpScalarType type);    // "int32", "int64", "float", "double"
unsigned scalar_precision(ZfpScalarType type);       // 32 or 64 bits

enum class ZfpModeKind : std::uint8_t {
    FixedRate = 0,
    FixedAccuracy = 1,
    FixedPrecision = 2,
    Reversible = 3,
};

// A kind and the one parameter it takes: `rate` for fixed rate, `tolerance`
// for fixed accuracy, `precision` for fixed precision, none for reversible.
struct ZfpMode {
    ZfpModeKind kind = ZfpModeKind::Reversible;
    double rate = 0.0;
    double tolerance = 0.0;
    std::uint32_t precision = 0;
};

struct ZfpStreamParams {
    std::uint32_t minbits = 0;
    std::uint32_t maxbits = 0;
    std::uint32_t maxprec = 0;
    std::int32_t minexp = 0;

    bool operator==(const ZfpStreamParams&) const = default;
};

// Limits of the zfp format.
inline constexpr std::uint32_t kZfpMinBits = 1;
inline constexpr std::uint32_t kZfpMaxBits = 16658;
inline constexpr std::uint32_t kZfpMaxPrec = 64;
inline constexpr std::int32_t kZfpMinExp = -1074;
// The long mode form stores minbits - 1 and maxbits - 1 in 15 bits each.
inline constexpr std::uint32_t kZfpHeaderMaxBlockBits = 32768;

struct ParsedZfpOptions {
    ZfpMode mode;
    std::optional<std::uint8_t> dims;
};

Result<ParsedZfpOptions> parse_zfp_options(const ZfpOptions& options);

Result<void> validate_mode(const ZfpMode& mode);

// `rank` is 1 to 4.
ZfpStreamParams stream_params(const ZfpMode& mode, ZfpScalarType type, unsigned rank);

bool mode_matches_header(const ZfpStreamParams& expected, const ZfpStreamParams& header);

// minexp below the smallest exponent marks reversible coding.
constexpr bool is_reversible(const ZfpStreamParams& params) { return params.minexp < kZfpMinExp; }

}  // namespace quarvel

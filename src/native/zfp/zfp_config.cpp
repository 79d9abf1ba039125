/*
 * Turns user options into a ZFP mode and maps each mode to the four stream parameters the format
 * records (minbits, maxbits, maxprec, minexp). Parsing checks dims, looks up the mode name,
 * refuses parameters the mode does not take, requires the one it does, and then validates ranges.
 * `stream_params` produces the parameters that are written into each header and later compared for
 * exact equality against a header that has been read.
 */
#include "zfp/zfp_config.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "common/format.hpp"

namespace quarvel {
namespace {

struct ModeName {
    std::string_view text;
    ZfpModeKind kind;
};

// The parse loop scans every entry and keeps the last one whose text matches the mode string
// exactly.
constexpr std::array<ModeName, 4> kModeNames{{
    {"fixed_rate", ZfpModeKind::FixedRate},
    {"fixed_accuracy", ZfpModeKind::FixedAccuracy},
    {"fixed_precision", ZfpModeKind::FixedPrecision},
    {"reversible", ZfpModeKind::Reversible},
}};

// The first parameter, in the order rate, tolerance, precision, that is given
// but not taken by `kind`; empty when there is none.
std::string_view foreign_parameter(ZfpModeKind kind, const ZfpOptions& options) {
    // For example, reversible mode with a rate set gives "rate", and fixed_rate with both
    // tolerance and precision set gives "tolerance".
    if (kind != ZfpModeKind::FixedRate && options.rate) return "rate";
    if (kind != ZfpModeKind::FixedAccuracy && options.tolerance) return "tolerance";
    if (kind != ZfpModeKind::FixedPrecision && options.precision) return "precision";
    return {};
}

// Bits per block of fixed rate, as the zfp library rounds and clamps them.
std::uint32_t rate_block_bits(double rate, ZfpScalarType type, unsigned rank) {
    // A block holds 4^rank values, so 64 in 3D. Rate 1.5 there gives floor(96 + 0.5) = 96 bits.
    const double values = std::ldexp(1.0, static_cast<int>(2 * rank));
    const double rounded = std::floor(values * rate + 0.5);
    std::uint32_t bits = 0;
    // Rates too large for 32 bits saturate, and rates that round to 0 or below stay at 0.
    if (rounded >= 4294967295.0) {
        bits = 4294967295u;
    } else if (rounded > 0.0) {
        bits = static_cast<std::uint32_t>(rounded);
    }
    // A floating-point block always spends 1 + exponent-width bits.
    if (type == ZfpScalarType::Float) bits = std::max(bits, 9u);
    if (type == ZfpScalarType::Double) bits = std::max(bits, 12u);
    return bits;
}

std::int32_t accuracy_min_exponent(double tolerance) {
    // A zero tolerance gives the smallest exponent.
    if (!(tolerance > 0.0)) return kZfpMinExp;
    int exponent = 0;
    // frexp gives tolerance = m * 2^e with m in [0.5, 1), so e - 1 is the largest power of two not
    // above it. For 0.01 that is 0.64 * 2^-6, which yields -7.
    std::frexp(tolerance, &exponent);
    return exponent - 1;
}

}  // namespace

std::string_view scalar_name(ZfpScalarType type) {
    switch (type) {
        case ZfpScalarType::Int32: return "int32";
        case ZfpScalarType::Int64: return "int64";
        case ZfpScalarType::Float: return "float";
        case ZfpScalarType::Double: return "double";
    }
    // Reached only for a value outside the four enumerators.
    return "none";
}

unsigned scalar_precision(ZfpScalarType type) {
    return (type == ZfpScalarType::Int32 || type == ZfpScalarType::Float) ? 32 : 64;
}

// On success, the returned mode has passed `validate_mode`.
Result<ParsedZfpOptions> parse_zfp_options(const ZfpOptions& options) {
    if (options.dims && (*options.dims < 1 || *options.dims > 4)) {
        return fail(CodecError::invalid_argument("zfp: dims must be 1..=4, got " +
                                                 std::to_string(*options.dims)));
    }
    const ModeName* named = nullptr;
    for (const ModeName& entry : kModeNames) {
        if (entry.text == options.mode) named = &entry;
    }
    if (named == nullptr) {
        return fail(CodecError::unsupported("zfp: unknown mode " + options.mode));
    }
    if (const std::string_view param = foreign_parameter(named->kind, options); !param.empty()) {
        return fail(CodecError::invalid_argument("zfp: " + std::string(named->text) +
                                                 " mode does not take " + std::string(param)));
    }

    // The kind is set here; the switch below copies in the one parameter that kind takes, and the
    // others stay 0.
    ParsedZfpOptions parsed{{named->kind}, options.dims};
    switch (named->kind) {
        case ZfpModeKind::FixedRate:
            if (!options.rate) {
                return fail(CodecError::invalid_argument("zfp: fixed_rate mode needs a \"rate\""));
            }
            parsed.mode.rate = *options.rate;
            break;
        case ZfpModeKind::FixedAccuracy:
            if (!options.tolerance) {
                return fail(
                    CodecError::invalid_argument("zfp: fixed_accuracy mode needs a \"tolerance\""));
            }
            parsed.mode.tolerance = *options.tolerance;
            break;
        case ZfpModeKind::FixedPrecision:
            if (!options.precision) {
                return fail(
                    CodecError::invalid_argument("zfp: fixed_precision mode needs a \"precision\""));
            }
            parsed.mode.precision = *options.precision;
            break;
        case ZfpModeKind::Reversible:
            break;
    }
    QV_TRY(validate_mode(parsed.mode));
    return parsed;
}

Result<void> validate_mode(const ZfpMode& mode) {
    switch (mode.kind) {
        case ZfpModeKind::FixedRate:
            // Written as a negated test so that NaN fails as well.
            if (!(mode.rate > 0.0 && std::isfinite(mode.rate))) {
                return fail(CodecError::invalid_argument(
                    "qv_zfp: fixed-rate mode needs a positive finite rate, got " +
                    format_double(mode.rate)));
            }
            break;
        case ZfpModeKind::FixedAccuracy:
            if (!(mode.tolerance >= 0.0 && std::isfinite(mode.tolerance))) {
                return fail(CodecError::invalid_argument(
                    "qv_zfp: fixed-accuracy mode needs a non-negative finite tolerance, got " +
                    format_double(mode.tolerance)));
            }
            break;
        case ZfpModeKind::FixedPrecision:
            if (mode.precision < 1 || mode.precision > kZfpMaxPrec) {
                return fail(CodecError::invalid_argument(
                    "qv_zfp: fixed-precision mode needs 1..=64 bit planes, got " +
                    std::to_string(mode.precision)));
            }
            break;
        case ZfpModeKind::Reversible:
            break;
    }
    return {};
}

// Expects a mode that has already passed `validate_mode`.
ZfpStreamParams stream_params(const ZfpMode& mode, ZfpScalarType type, unsigned rank) {
    switch (mode.kind) {
        case ZfpModeKind::FixedRate: {
            const std::uint32_t bits = rate_block_bits(mode.rate, type, rank);
            // minbits equals maxbits, so every block takes the same number of bits, which makes
            // the exact fixed-rate length computable.
            return {bits, bits, kZfpMaxPrec, kZfpMinExp};
        }
        case ZfpModeKind::FixedAccuracy:
            return {kZfpMinBits, kZfpMaxBits, kZfpMaxPrec, accuracy_min_exponent(mode.tolerance)};
        case ZfpModeKind::FixedPrecision: {
            // An out-of-range precision falls back to the full 64 planes instead of being passed
            // through.
            const bool valid = mode.precision >= 1 && mode.precision <= kZfpMaxPrec;
            return {kZfpMinBits, kZfpMaxBits, valid ? mode.precision : kZfpMaxPrec, kZfpMinExp};
        }
        case ZfpModeKind::Reversible:
            break;
    }
    // A minexp one below the smallest exponent is what `is_reversible` tests for.
    return {kZfpMinBits, kZfpMaxBits, kZfpMaxPrec, kZfpMinExp - 1};
}

// All four parameters must be equal, so any difference in mode or rate rounding is a mismatch.
bool mode_matches_header(const ZfpStreamParams& expected, const ZfpStreamParams& header) {
    return expected == header;
}

}  // namespace quarvel

/*
 * Chooses and encodes the quantization of lossless codestreams. make_quantization estimates each
 * subband's bit range from the sample depth plus growth(), picks just enough guard bits for the
 * largest range, and stores range minus guard as each exponent. kmax_of, max_kmax and magb_code
 * turn those exponents back into magnitude bit-plane counts through kmax_of_entry, which gives
 * guard + exponent - 1 for a nonzero exponent. write_qcd and parse_qcd move the entries to and
 * from the QCD payload, either as one byte per subband (style 0) or two (style 2), and parse_qcd
 * refuses any entry whose K_max exceeds 31.
 */
#include "codestream/quant.hpp"

#include <algorithm>

namespace quarvel {
namespace {

// Bits by which the reversible 5/3 transform can widen a subband's range over
// the sample depth, for the high-pass bands of decomposition level d (1 = finest).
unsigned growth(std::uint8_t band, unsigned d) {
    // At the finest level (d = 1) every high-pass band adds 2 bits; HL and LH at coarser levels
    // add 3; HH adds 4 from level 6 on.
    if (d == 1) return 2;
    if (band == kBandHh && d >= 6) return 4;
    return 3;
}

std::uint8_t exponent_of(const QuantInfo& quant, std::uint16_t entry) {
    // Style 2 words keep the exponent in their top 5 bits and the mantissa in the low 11; style 0
    // words are the exponent alone.
    return static_cast<std::uint8_t>(quant.style == kQcdStyleExpounded ? entry >> 11 : entry);
}

// For a nonzero exponent this gives guard_bits + exponent - 1, so an exponent of range - guard
// yields K_max = range - 1.
std::uint8_t kmax_of_entry(std::uint8_t guard_bits, std::uint8_t exponent) {
    // An exponent of 0 still leaves the guard bits as magnitude planes.
    return static_cast<std::uint8_t>(exponent == 0 ? guard_bits : guard_bits + exponent - 1);
}

}  // namespace

Result<QuantInfo> make_quantization(std::uint8_t levels, std::uint8_t depth) {
    if (levels > 33) {
        return fail(CodecError::invalid_argument("more than 33 decomposition levels"));
    }
    std::vector<unsigned> ranges;
    ranges.reserve(3 * std::size_t{levels} + 1);
    if (levels == 0) {
        ranges.push_back(depth + 1u);
    } else {
        // LL gains one bit more than the single band of a zero-level image. The high-pass bands
        // then follow from the coarsest level (d = levels) down to the finest, which is the QCD
        // order of QuantInfo::entries.
        ranges.push_back(depth + 2u);
        for (unsigned d = levels; d >= 1; --d) {
            for (std::uint8_t band : {kBandHl, kBandLh, kBandHh}) ranges.push_back(depth + growth(band, d));
        }
    }
    const unsigned r_max = *std::max_element(ranges.begin(), ranges.end());
    if (r_max > 38) {
        return fail(CodecError::invalid_argument("bit depth + wavelet gain exceeds the 38-bit J2K bound"));
    }
    // Enough guard bits that every exponent fits the 5 bits of a QCD entry.
    const unsigned guard = std::max(1u, r_max > 31 ? r_max - 31 : 0u);
    QuantInfo quant;
    quant.guard_bits = static_cast<std::uint8_t>(guard);
    quant.style = kQcdStyleNone;
    quant.entries.reserve(ranges.size());
    // Example: depth 8 over 5 levels gives ranges of 10 for LL, 11 for levels 5 to 2, and 10 for
    // level 1. r_max is 11, which keeps one guard bit, so the entries run 9, 10, ..., 9. Depth 32
    // over 1 level gives r_max 34, so there are 3 guard bits and every entry is 31.
    for (unsigned range : ranges) quant.entries.push_back(static_cast<std::uint16_t>(range - guard));
    return quant;
}

std::uint8_t kmax_of(const QuantInfo& quant, std::uint8_t resolution, std::uint8_t band) {
    const std::size_t n = quant.entries.size();
    if (n == 0) return kmax_of_entry(quant.guard_bits, 0);
    std::size_t index = 0;
    // Resolution r, band b maps to entry 3r + b - 3, so the HL band of resolution 1 is entry 1 and
    // the HH band of resolution 2 is entry 6. Resolution 0 always takes entry 0, whatever band is
    // passed.
    if (resolution != 0) index = std::min(n - 1, 3 * std::size_t{resolution} + band - 3);
    return kmax_of_entry(quant.guard_bits, exponent_of(quant, quant.entries[index]));
}

std::uint8_t max_kmax(const QuantInfo& quant, std::uint8_t levels) {
    std::uint8_t best = kmax_of(quant, 0, kBandLl);
    for (unsigned r = 1; r <= levels; ++r) {
        for (std::uint8_t band : {kBandHl, kBandLh, kBandHh}) {
            best = std::max(best, kmax_of(quant, static_cast<std::uint8_t>(r), band));
        }
    }
    return best;
}

std::uint8_t magb_code(const QuantInfo& quant) {
    unsigned m = 0;
    for (std::uint16_t entry : quant.entries) {
        m = std::max<unsigned>(m, kmax_of_entry(quant.guard_bits, exponent_of(quant, entry)));
    }
    unsigned code = 0;
    // Examples: m = 9 gives 1, m = 27 gives 19, m = 28 and m = 31 both give 20, m = 32 gives 21,
    // and any m under 9 gives 0.
    if (m >= 28) {
        code = (m >> 2) + 13;
    } else if (m >= 9) {
        code = m - 8;
    }
    return static_cast<std::uint8_t>(code & 0x1F);
}

Bytes write_qcd(const QuantInfo& quant) {
    const bool expounded = quant.style == kQcdStyleExpounded;
    Bytes out;
    out.reserve(1 + quant.entries.size() * (expounded ? 2 : 1));
    // Guard bits take the top 3 bits of the first byte and the style the low 5, which is the
    // layout parse_qcd reads back.
    out.push_back(static_cast<std::uint8_t>(quant.guard_bits << 5 | (quant.style & 0x1F)));
    for (std::uint16_t entry : quant.entries) {
        if (expounded) {
            out.push_back(static_cast<std::uint8_t>(entry >> 8));
            out.push_back(static_cast<std::uint8_t>(entry));
        } else {
            // Style 0 puts the exponent in the top 5 bits of its byte and leaves the low 3 bits
            // zero.
            out.push_back(static_cast<std::uint8_t>(entry << 3));
        }
    }
    return out;
}

Result<QuantInfo> parse_qcd(std::span<const std::uint8_t> payload, std::uint64_t offset) {
    if (payload.empty()) return fail(CodecError::malformed(offset, "empty QCD payload"));
    QuantInfo quant;
    quant.style = payload[0] & 0x1F;
    quant.guard_bits = payload[0] >> 5;
    if (quant.style != kQcdStyleNone && quant.style != kQcdStyleExpounded) {
        return fail(CodecError::malformed(offset, "unsupported quantization style (derived)"));
    }
    const auto body = payload.subspan(1);
    const bool expounded = quant.style == kQcdStyleExpounded;
    // Style 2 needs whole two-byte words.
    if (expounded && body.size() % 2 != 0) {
        return fail(CodecError::malformed(offset, "odd-length expounded QCD payload"));
    }
    if (body.empty()) return fail(CodecError::malformed(offset, "QCD with no subband step sizes"));
    const std::size_t step = expounded ? 2 : 1;
    quant.entries.reserve(body.size() / step);
    for (std::size_t at = 0; at < body.size(); at += step) {
        // Example: the style 0 byte 0x48 gives exponent 9, which with one guard bit means K_max 9.
        const auto entry = expounded ? static_cast<std::uint16_t>(body[at] << 8 | body[at + 1])
                                     : static_cast<std::uint16_t>(body[at] >> 3);
        // Coefficients travel as 32-bit sign-magnitude words.
        if (kmax_of_entry(quant.guard_bits, exponent_of(quant, entry)) > 31) {
            return fail(CodecError::malformed(offset, "QCD K_max exceeds the 31-bit magnitude datapath"));
        }
        quant.entries.push_back(entry);
    }
    return quant;
}

}  // namespace quarvel

// Small hand-made codestreams for the reader and container tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "codestream/markers.hpp"
#include "codestream/quant.hpp"
#include "common/codec_error.hpp"
#include "common/codec_types.hpp"

namespace quarvel {

// Readable failures in EXPECT_EQ on errors.
inline std::ostream& operator<<(std::ostream& out, const CodecError& error) { return out << error.display(); }

}  // namespace quarvel

namespace quarvel::testing {

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Builds one complete marker segment around the payload. A failing append_marker_segment is
// recorded as a test failure, and the bytes are returned either way.
inline Bytes segment(std::uint16_t code, std::span<const std::uint8_t> payload) {
    Bytes out;
    EXPECT_TRUE(append_marker_segment(out, code, payload).has_value());
    return out;
}

// A marker alone, with no length field or payload, as used here for SOC, SOD and EOC.
inline Bytes bare_marker(std::uint16_t code) {
    Bytes out;
    append_marker(out, code);
    return out;
}

// Single-tile image: the tile size equals the image size, and every component gets the same sign
// and depth.
inline SizInfo make_siz(std::uint32_t width, std::uint32_t height, std::size_t components = 1,
                        std::uint8_t depth = 8, bool is_signed = false) {
    SizInfo siz;
    siz.rsiz = 0x4000;
    siz.xsiz = siz.xtsiz = width;
    siz.ysiz = siz.ytsiz = height;
    siz.components.assign(components, ComponentInfo{is_signed, depth, 1, 1});
    return siz;
}

inline CodInfo make_cod(std::uint8_t levels, ProgressionOrder order = ProgressionOrder::RPCL) {
    CodInfo cod;
    cod.progression = static_cast<std::uint8_t>(order);
    cod.levels = levels;
    return cod;
}

// Builds the QCD payload from make_quantization for the given level count and depth, so it matches
// make_cod with the same levels.
inline Bytes qcd_segment(std::uint8_t levels, std::uint8_t depth) {
    const auto quant = make_quantization(levels, depth);
    EXPECT_TRUE(quant.has_value());
    return segment(marker::QCD, write_qcd(*quant));
}

// SOC, SIZ, COD and QCD (lossless exponents for `qcd_depth`, by default the
// first component's depth).
inline Bytes main_header(const SizInfo& siz, const CodInfo& cod, std::uint8_t qcd_depth = 0) {
    // A qcd_depth of 0 selects the first component's depth, so siz needs at least one component.
    return concat({bare_marker(marker::SOC), segment(marker::SIZ, write_siz(siz)), segment(marker::COD, write_cod(cod)),
                   qcd_segment(cod.levels, qcd_depth != 0 ? qcd_depth : siz.components.front().depth)});
}

// Wraps the payload write_plt makes from the given packet lengths in a PLT segment.
inline Bytes plt_segment(std::vector<std::uint32_t> lengths) { return segment(marker::PLT, write_plt(0, lengths)); }

// SOT (Psot covering the tile-part unless given), header segments, SOD, body.
inline Bytes tile_part(const Bytes& segments, const Bytes& body, std::optional<std::uint32_t> psot = std::nullopt) {
    SotInfo sot;
    // The default Psot adds 14 bytes to the header segments and body: the 12-byte SOT segment plus
    // the 2-byte SOD marker. The tile-part length then covers everything written here.
    sot.psot = psot.value_or(static_cast<std::uint32_t>(14 + segments.size() + body.size()));
    return concat({segment(marker::SOT, write_sot(sot)), segments, bare_marker(marker::SOD), body});
}

inline Bytes eoc() { return bare_marker(marker::EOC); }

}  // namespace quarvel::testing

// Where resolutions, subbands, precincts and code-blocks of a plane lie in its
// transformed coefficient plane, and the order in which packets follow each
// other. One tile at the canvas origin, no component subsampling.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "codestream/markers.hpp"
#include "common/codec_error.hpp"

namespace quarvel {

struct SubbandRect {
    std::uint64_t x0 = 0, y0 = 0;  // first coefficient in the plane (row stride = plane width)
    std::uint64_t width = 0, height = 0;
    std::uint8_t resolution = 0;
    std::uint8_t band = 0;  // 0 LL, 1 HL, 2 LH, 3 HH

    bool operator==(const SubbandRect&) const = default;
};

struct PacketId {
    std::uint64_t component = 0;
    std::uint64_t px = 0;
    std::uint8_t resolution = 0;
    std::uint64_t py = 0;

    bool operator==(const PacketId&) const = default;
};

struct Extent2 {
    std::uint64_t width = 0, height = 0;

    bool operator==(const Extent2&) const = default;
};

struct PrecinctGrid {
    std::uint64_t columns = 0, rows = 0;

    bool operator==(const PrecinctGrid&) const = default;
};

// Code-blocks of one subband that one precinct holds, in code-block units of
// the whole subband.
struct CodeBlockRange {
    std::uint64_t first_column = 0, first_row = 0;
    std::uint64_t columns = 0, rows = 0;

    bool operator==(const CodeBlockRange&) const = default;
};

// Exponents used inside the precincts of one resolution.
struct BlockExponents {
    std::uint8_t xe = 0, ye = 0;              // code-block sides 2^xe x 2^ye
    std::uint8_t band_ppx = 0, band_ppy = 0;  // precinct sides in band coefficients

    bool operator==(const BlockExponents&) const = default;
};

// The most packets a walk may hold; beyond it the walk is refused.
inline constexpr std::uint64_t kMaxPacketWalk = std::uint64_t{1} << 22;

// ceil(n / 2)
constexpr std::uint64_t half_up(std::uint64_t n) { return (n >> 1) + (n & 1); }

// Size of resolution r of a W x H plane with `levels` levels (r = levels: W x H).
// A resolution above `levels` does not exist: 0 x 0, no subbands, no precincts.
Extent2 resolution_size(std::uint64_t width, std::uint64_t height, std::uint8_t levels, std::uint8_t r);

// LL for r = 0; HL, LH, HH for r >= 1; nothing for r > levels.
std::vector<SubbandRect> subbands_of_resolution(std::uint64_t width, std::uint64_t height,
                                                std::uint8_t levels, std::uint8_t r);

// Precinct exponents of resolution r: the list entry min(n - 1, r), 15/15 without a list.
PrecinctSize precinct_size_of(std::span<const PrecinctSize> precincts, std::uint8_t r);

PrecinctGrid precinct_grid(std::uint64_t width, std::uint64_t height, std::uint8_t levels,
                           std::span<const PrecinctSize> precincts, std::uint8_t r);

// `precinct` holds the resolution-domain exponents of r; xcb_exp and ycb_exp
// are the COD code-block exponents (stored value + 2).
BlockExponents block_exponents(std::uint8_t r, PrecinctSize precinct, std::uint8_t xcb_exp,
                               std::uint8_t ycb_exp);

// The code-blocks of `band` inside precinct (px, py) of its resolution.
CodeBlockRange precinct_code_blocks(const SubbandRect& band, std::uint64_t px, std::uint64_t py,
                                    PrecinctSize precinct, std::uint8_t xcb_exp, std::uint8_t ycb_exp);

// Packet count of the walk, or an error when it exceeds kMaxPacketWalk.
Result<std::uint64_t> packet_count(const SizInfo& siz, const CodInfo& cod);

// Whether some resolution holds more than one precinct (the same in every
// component). Without one, both PositionWalk orders are the same.
bool holds_several_precincts(const SizInfo& siz, const CodInfo& cod);

// How PCRL and CPRL order their packets. Both walks agree while no
// resolution below the finest holds several precincts (for one component).
enum class PositionWalk : std::uint8_t {
    // Precinct positions on the canvas outermost, resolutions inside each.
    position_first,
    // All precincts of a resolution before the next resolution: what
    // releases up to 0.2.5 wrote for such planes.
    resolution_first,
};

// Whether the walk goes along precinct corners on the canvas (PCRL or CPRL,
// position first, several precincts somewhere) rather than resolution by resolution.
bool walks_by_position(const SizInfo& siz, const CodInfo& cod, PositionWalk position_walk);

// Calls visit(PacketId) for the first `limit` packets of the single tile and
// layer in codestream order, for the COD progression byte (parse_cod admits
// only the defined ones), without holding the walk; stops at visit's first
// error. Image size is Xsiz x Ysiz.
template <class Visit>
Result<void> visit_packets(const SizInfo& siz, const CodInfo& cod, PositionWalk position_walk, std::uint64_t limit,
                           Visit&& visit);

// The whole walk, held.
Result<std::vector<PacketId>> packet_order(const SizInfo& siz, const CodInfo& cod,
                                           PositionWalk position_walk = PositionWalk::position_first);

// How many packets the walk holds up to its last one of a resolution at or
// below `target`; an error as packet_count gives.
Result<std::uint64_t> packets_through_resolution(const SizInfo& siz, const CodInfo& cod, PositionWalk position_walk,
                                                 std::uint8_t target);

// The position-first PCRL/CPRL walk: a precinct's packet comes when the
// canvas scan reaches its top-left corner, (px, py) * 2^(PP + levels - r)
// with the tile and image at the origin and no subsampling; at one corner
// components then resolutions (PCRL), or components outermost (CPRL). Each
// axis is walked as the merge of the resolutions' corners, so nothing of
// the walk is held. one(c, px, r, py) returns Result<bool>: go on or stop.
template <class One>
Result<void> visit_by_position(const SizInfo& siz, const CodInfo& cod, One&& one) {
    const unsigned resolutions = cod.levels + 1U;
    std::vector<PrecinctGrid> grids;
    std::vector<std::uint8_t> x_shift, y_shift;
    for (unsigned r = 0; r < resolutions; ++r) {
        grids.push_back(precinct_grid(siz.xsiz, siz.ysiz, cod.levels, cod.precincts, static_cast<std::uint8_t>(r)));
        const PrecinctSize p = precinct_size_of(cod.precincts, static_cast<std::uint8_t>(r));
        // A precinct's corner lies inside the image, below 2^33 at every
        // resolution, so no shift of a nonzero index reaches 64 bits.
        x_shift.push_back(static_cast<std::uint8_t>(std::min<unsigned>(p.ppx, 31) + cod.levels - r));
        y_shift.push_back(static_cast<std::uint8_t>(std::min<unsigned>(p.ppy, 31) + cod.levels - r));
    }
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    std::vector<std::uint64_t> row(resolutions), column(resolutions);
    // Resolution r's current row lies at canvas height y.
    const auto on_row = [&](unsigned r, std::uint64_t y) {
        return row[r] < grids[r].rows && (row[r] << y_shift[r]) == y;
    };
    const auto at = [&](unsigned r, std::uint64_t y, std::uint64_t x) {
        return on_row(r, y) && column[r] < grids[r].columns && (column[r] << x_shift[r]) == x;
    };
    const bool cprl = cod.progression == static_cast<std::uint8_t>(ProgressionOrder::CPRL);
    const std::uint64_t components = siz.components.size();
    for (std::uint64_t outer = 0; outer < (cprl ? components : 1); ++outer) {
        std::ranges::fill(row, 0);
        for (;;) {
            std::uint64_t y = kNone;
            for (unsigned r = 0; r < resolutions; ++r) {
                if (row[r] < grids[r].rows) y = std::min(y, row[r] << y_shift[r]);
            }
            if (y == kNone) break;
            std::ranges::fill(column, 0);
            for (;;) {
                std::uint64_t x = kNone;
                for (unsigned r = 0; r < resolutions; ++r) {
                    if (on_row(r, y) && column[r] < grids[r].columns) x = std::min(x, column[r] << x_shift[r]);
                }
                if (x == kNone) break;
                for (std::uint64_t c = cprl ? outer : 0; c < (cprl ? outer + 1 : components); ++c) {
                    for (unsigned r = 0; r < resolutions; ++r) {
                        if (!at(r, y, x)) continue;
                        QV_ASSIGN_OR_RETURN(const bool more, one(c, column[r], r, row[r]));
                        if (!more) return {};
                    }
                }
                for (unsigned r = 0; r < resolutions; ++r) {
                    if (at(r, y, x)) ++column[r];
                }
            }
            for (unsigned r = 0; r < resolutions; ++r) {
                if (on_row(r, y)) ++row[r];
            }
        }
    }
    return {};
}

template <class Visit>
Result<void> visit_packets(const SizInfo& siz, const CodInfo& cod, PositionWalk position_walk, std::uint64_t limit,
                           Visit&& visit) {
    const std::uint64_t components = siz.components.size();
    const unsigned levels = cod.levels;
    std::uint64_t left = limit;
    // Visits (c, px, r, py) and tells whether the walk goes on.
    const auto one = [&](std::uint64_t c, std::uint64_t px, unsigned r, std::uint64_t py) -> Result<bool> {
        if (left == 0) return false;
        --left;
        QV_TRY(visit(PacketId{c, px, static_cast<std::uint8_t>(r), py}));
        return true;
    };
    const auto grid = [&](unsigned r) {
        return precinct_grid(siz.xsiz, siz.ysiz, cod.levels, cod.precincts, static_cast<std::uint8_t>(r));
    };
    if (walks_by_position(siz, cod, position_walk)) {
        return visit_by_position(siz, cod, [&](std::uint64_t c, std::uint64_t px, unsigned r, std::uint64_t py) {
            return one(c, px, r, py);
        });
    }
    const bool component_first = cod.progression == static_cast<std::uint8_t>(ProgressionOrder::PCRL) ||
                                 cod.progression == static_cast<std::uint8_t>(ProgressionOrder::CPRL);
    const bool rpcl = cod.progression == static_cast<std::uint8_t>(ProgressionOrder::RPCL);
    for (std::uint64_t outer = 0; outer < (component_first ? components : 1); ++outer) {
        for (unsigned r = 0; r <= levels; ++r) {
            const PrecinctGrid g = grid(r);
            // RPCL: components inside each precinct; LRCP, RLCP and unassigned
            // codes (one layer makes them alike): precincts inside each component.
            const std::uint64_t inner = component_first ? 1 : components;
            for (std::uint64_t c = 0; c < (rpcl ? 1 : inner); ++c) {
                for (std::uint64_t py = 0; py < g.rows; ++py) {
                    for (std::uint64_t px = 0; px < g.columns; ++px) {
                        for (std::uint64_t k = 0; k < (rpcl ? inner : 1); ++k) {
                            const std::uint64_t component = component_first ? outer : rpcl ? k : c;
                            QV_ASSIGN_OR_RETURN(const bool more, one(component, px, r, py));
                            if (!more) return {};
                        }
                    }
                }
            }
        }
    }
    return {};
}

}  // namespace quarvel

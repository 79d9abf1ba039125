/*
 * Derives codestream geometry from the image size, the decomposition levels and the precinct
 * exponents: each resolution's size, its subbands, its precinct grid and the code blocks of one
 * precinct. On that basis it counts the packets of the walk, refusing any count that wraps or
 * exceeds kMaxPacketWalk. It then either lists the walk through visit_packets or counts how many
 * leading packets cover a given resolution. PCRL and CPRL are walked by position only on request
 * and only when some resolution has several precincts.
 */
#include "codestream/geometry.hpp"

#include <algorithm>
#include <string>
#include <tuple>

namespace quarvel {
namespace {

// Rounds n / 2^e up, where e must stay below 64. Example: for n 100 and e 6, 100 >> 6 is 1 and 100
// & 63 is 36, so the result is 2.
std::uint64_t ceil_shift(std::uint64_t n, unsigned e) {
    const std::uint64_t mask = (std::uint64_t{1} << e) - 1;
    return (n >> e) + ((n & mask) != 0 ? 1 : 0);
}

CodecError walk_too_long(const std::string& count) {
    return CodecError::unsupported("packet walk of " + count + " packets exceeds the limit of " +
                                   std::to_string(kMaxPacketWalk));
}

bool split(const PrecinctGrid& grid) { return grid.columns > 1 || grid.rows > 1; }

}  // namespace

// Applies half_up once per level from r to levels - 1, so r == levels is the full image; an r
// beyond levels gives an empty extent.
Extent2 resolution_size(std::uint64_t width, std::uint64_t height, std::uint8_t levels, std::uint8_t r) {
    if (r > levels) return {};
    for (unsigned i = r; i < levels; ++i) {
        width = half_up(width);
        height = half_up(height);
    }
    return {width, height};
}

// Resolution 0 is the single low-pass band 0. Each higher r adds three high-pass bands around the
// size of r - 1: band 1 to its right, band 2 below it and band 3 diagonal to it.
std::vector<SubbandRect> subbands_of_resolution(std::uint64_t width, std::uint64_t height,
                                                std::uint8_t levels, std::uint8_t r) {
    if (r > levels) return {};
    const Extent2 full = resolution_size(width, height, levels, r);
    if (r == 0) return {{0, 0, full.width, full.height, 0, 0}};
    // The low-pass half of each level comes first (left, top), the high-pass half after it.
    const Extent2 low = resolution_size(width, height, levels, static_cast<std::uint8_t>(r - 1));
    const std::uint64_t high_w = full.width - low.width;
    const std::uint64_t high_h = full.height - low.height;
    return {
        {low.width, 0, high_w, low.height, r, 1},
        {0, low.height, low.width, high_h, r, 2},
        {low.width, low.height, high_w, high_h, r, 3},
    };
}

// With no precinct sizes the exponents are 15 and 15; a resolution past the end of the list reuses
// its last entry.
PrecinctSize precinct_size_of(std::span<const PrecinctSize> precincts, std::uint8_t r) {
    if (precincts.empty()) return {15, 15};
    return precincts[std::min<std::size_t>(precincts.size() - 1, r)];
}

PrecinctGrid precinct_grid(std::uint64_t width, std::uint64_t height, std::uint8_t levels,
                           std::span<const PrecinctSize> precincts, std::uint8_t r) {
    const Extent2 size = resolution_size(width, height, levels, r);
    if (size.width == 0 || size.height == 0) return {};
    const PrecinctSize p = precinct_size_of(precincts, r);
    // The exponents are capped at 31 so the shift in ceil_shift stays defined for any header
    // value.
    return {ceil_shift(size.width, std::min<unsigned>(p.ppx, 31)),
            ceil_shift(size.height, std::min<unsigned>(p.ppy, 31))};
}

// Inside a band of resolution r >= 1 the precinct exponent drops by one, never below 0 nor above
// 31, and it caps the code-block exponents. Example: ppx 7 with xcb_exp 6 at r 2 gives 6 and 6,
// while ppx 5 gives 4 and 4.
BlockExponents block_exponents(std::uint8_t r, PrecinctSize precinct, std::uint8_t xcb_exp,
                               std::uint8_t ycb_exp) {
    // Above resolution 0 a precinct spans half as many coefficients in each band.
    const unsigned s = r >= 1 ? 1 : 0;
    const auto band_exp = [s](std::uint8_t pp) { return std::min(pp > s ? pp - s : 0u, 31u); };
    const unsigned bx = band_exp(precinct.ppx);
    const unsigned by = band_exp(precinct.ppy);
    return {static_cast<std::uint8_t>(std::min<unsigned>(bx, xcb_exp)),
            static_cast<std::uint8_t>(std::min<unsigned>(by, ycb_exp)), static_cast<std::uint8_t>(bx),
            static_cast<std::uint8_t>(by)};
}

CodeBlockRange precinct_code_blocks(const SubbandRect& band, std::uint64_t px, std::uint64_t py,
                                    PrecinctSize precinct, std::uint8_t xcb_exp, std::uint8_t ycb_exp) {
    const BlockExponents e = block_exponents(band.resolution, precinct, xcb_exp, ycb_exp);
    if (band.width == 0 || band.height == 0) return {};
    // px * 2^k >= w  <=>  px > (w - 1) >> k, without forming the product.
    if (px > ((band.width - 1) >> e.band_ppx) || py > ((band.height - 1) >> e.band_ppy)) return {};
    // The code blocks taken are those touching the precinct's columns, counted on a grid from the
    // band's origin. Example: for width 100, band_ppx 6, xe 5 and px 1, columns 64 to 100 give
    // blocks 2 and 3.
    const std::uint64_t x_begin = px << e.band_ppx;
    const std::uint64_t y_begin = py << e.band_ppy;
    const std::uint64_t x_end = x_begin + std::min(std::uint64_t{1} << e.band_ppx, band.width - x_begin);
    const std::uint64_t y_end = y_begin + std::min(std::uint64_t{1} << e.band_ppy, band.height - y_begin);
    const std::uint64_t first_column = x_begin >> e.xe;
    const std::uint64_t first_row = y_begin >> e.ye;
    return {first_column, first_row, ceil_shift(x_end, e.xe) - first_column,
            ceil_shift(y_end, e.ye) - first_row};
}

// Every product and sum is overflow-checked. Once a step wraps, the rest is skipped and the error
// reports a count beyond the 64-bit range.
Result<std::uint64_t> packet_count(const SizInfo& siz, const CodInfo& cod) {
    std::uint64_t per_component = 0;
    bool overflow = false;
    for (unsigned r = 0; r <= cod.levels; ++r) {
        const PrecinctGrid grid =
            precinct_grid(siz.xsiz, siz.ysiz, cod.levels, cod.precincts, static_cast<std::uint8_t>(r));
        std::uint64_t cells = 0;
        overflow = overflow || __builtin_mul_overflow(grid.columns, grid.rows, &cells) ||
                   __builtin_add_overflow(per_component, cells, &per_component);
    }
    std::uint64_t total = 0;
    overflow = overflow || __builtin_mul_overflow(per_component, siz.components.size(), &total);
    if (overflow) return fail(walk_too_long("more than 18446744073709551615"));
    if (total > kMaxPacketWalk) return fail(walk_too_long(std::to_string(total)));
    return total;
}

bool holds_several_precincts(const SizInfo& siz, const CodInfo& cod) {
    for (unsigned r = 0; r <= cod.levels; ++r) {
        if (split(precinct_grid(siz.xsiz, siz.ysiz, cod.levels, cod.precincts, static_cast<std::uint8_t>(r)))) {
            return true;
        }
    }
    return false;
}

// Walking by position needs all three: a PCRL or CPRL progression, the caller's position_first
// choice, and some resolution split into several precincts.
bool walks_by_position(const SizInfo& siz, const CodInfo& cod, PositionWalk position_walk) {
    const bool position_progression = cod.progression == static_cast<std::uint8_t>(ProgressionOrder::PCRL) ||
                                      cod.progression == static_cast<std::uint8_t>(ProgressionOrder::CPRL);
    return position_progression && position_walk == PositionWalk::position_first && holds_several_precincts(siz, cod);
}

// Reserves exactly packet_count entries, then appends each id in the order visit_packets yields
// them.
Result<std::vector<PacketId>> packet_order(const SizInfo& siz, const CodInfo& cod, PositionWalk position_walk) {
    QV_ASSIGN_OR_RETURN(const std::uint64_t count, packet_count(siz, cod));
    std::vector<PacketId> walk;
    walk.reserve(count);
    QV_TRY(visit_packets(siz, cod, position_walk, count, [&](const PacketId& id) -> Result<void> {
        walk.push_back(id);
        return {};
    }));
    return walk;
}

Result<std::uint64_t> packets_through_resolution(const SizInfo& siz, const CodInfo& cod, PositionWalk position_walk,
                                                 std::uint8_t target) {
    QV_ASSIGN_OR_RETURN(const std::uint64_t count, packet_count(siz, cod));
    if (walks_by_position(siz, cod, position_walk)) {
        // Resolutions interleave along the canvas: count up to the last wanted one.
        std::uint64_t seen = 0;
        std::uint64_t through = 0;
        QV_TRY(visit_packets(siz, cod, position_walk, count, [&](const PacketId& id) -> Result<void> {
            ++seen;
            // through ends as the 1-based position of the last wanted packet, so a prefix of that
            // length holds every packet at or below target, along with any higher packets
            // interleaved before it.
            if (id.resolution <= target) through = seen;
            return {};
        }));
        return through;
    }
    std::uint64_t per_component = 0;
    std::uint64_t wanted = 0;  // of one component
    for (unsigned r = 0; r <= cod.levels; ++r) {
        const PrecinctGrid grid =
            precinct_grid(siz.xsiz, siz.ysiz, cod.levels, cod.precincts, static_cast<std::uint8_t>(r));
        per_component += grid.columns * grid.rows;  // packet_count has bounded these
        if (r <= target) wanted = per_component;
    }
    const std::uint64_t components = siz.components.size();
    // No components means no packets, and this also keeps components - 1 from wrapping.
    if (components == 0) return std::uint64_t{0};
    const bool component_first = cod.progression == static_cast<std::uint8_t>(ProgressionOrder::PCRL) ||
                                 cod.progression == static_cast<std::uint8_t>(ProgressionOrder::CPRL);
    // Component after component: all of the others but the last, then the
    // last one's wanted resolutions. Resolution first: the wanted ones of all.
    const std::uint64_t through = component_first ? (components - 1) * per_component + wanted : components * wanted;
    return std::min(through, count);
}

}  // namespace quarvel

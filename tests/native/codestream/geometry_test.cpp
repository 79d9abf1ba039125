/*
 * Checks the codestream geometry helpers against hand-worked tables and against whole-plane rules:
 * subband rectangles and resolution sizes, precinct grids, code-block exponents, per-precinct
 * code-block ranges, and the packet order of each progression. Sweeping tests count hits per
 * coefficient or per code-block, so a gap shows as a zero and an overlap as a two. The helpers
 * image, coding and walk build a single-tile SizInfo, a CodInfo and a flat list of (component,
 * resolution, py, px) tuples. WalkBound checks that packet_order refuses walks above
 * kMaxPacketWalk with an unsupported error that names the count.
 */
#include "codestream/geometry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

namespace quarvel {
namespace {

// A 5 x 3 plane with NL = 2 halves by ceiling: resolution 2 is 5 x 3, resolution 1 is 3 x 2 and
// resolution 0 is 2 x 1.
TEST(Geometry, SubbandsOfFiveByThree) {
    // Each entry is {x0, y0, width, height, resolution, band}. The high bands of resolution r sit
    // right of and below the size of r - 1. At r = 2, for example, HL starts at x = 3 and is 5 - 3
    // = 2 wide, and LH starts at y = 2 and is 3 - 2 = 1 high.
    const std::vector<std::vector<SubbandRect>> expected{
        {{0, 0, 2, 1, 0, 0}},
        {{2, 0, 1, 1, 1, 1}, {0, 1, 2, 1, 1, 2}, {2, 1, 1, 1, 1, 3}},
        {{3, 0, 2, 2, 2, 1}, {0, 2, 3, 1, 2, 2}, {3, 2, 2, 1, 2, 3}},
    };
    const std::vector<Extent2> sizes{{2, 1}, {3, 2}, {5, 3}};
    for (std::uint8_t r = 0; r <= 2; ++r) {
        EXPECT_EQ(subbands_of_resolution(5, 3, 2, r), expected[r]) << int(r);
        EXPECT_EQ(resolution_size(5, 3, 2, r), sizes[r]) << int(r);
    }
    // A resolution above the level count yields no bands and a zero size, not an error.
    EXPECT_TRUE(subbands_of_resolution(5, 3, 2, 3).empty());
    EXPECT_EQ(resolution_size(5, 3, 2, 3), (Extent2{0, 0}));
}

// The subbands of all resolutions cover the transformed plane exactly once.
TEST(Geometry, SubbandsTileThePlane) {
    // Each tuple is (width, height, levels). The cases include a 1 x 1 plane with 32 levels,
    // single rows and columns, and NL = 0.
    const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint8_t>> planes{
        {5, 3, 2}, {1, 1, 3}, {1, 1, 32}, {1, 37, 8}, {37, 1, 8}, {64, 32, 5}, {7, 9, 0}, {33, 17, 32},
    };
    for (const auto& [w, h, levels] : planes) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + ", NL " + std::to_string(levels));
        // There is one counter per coefficient of the full plane, indexed y * w + x. Band
        // rectangles are in plane coordinates, since every resolution's area starts at the origin.
        std::vector<int> hits(w * h, 0);
        for (unsigned r = 0; r <= levels; ++r) {
            const auto bands = subbands_of_resolution(w, h, levels, static_cast<std::uint8_t>(r));
            // Resolution 0 holds only LL. Every higher resolution has three bands, even when some
            // of them are empty.
            ASSERT_EQ(bands.size(), r == 0 ? 1u : 3u);
            const Extent2 size = resolution_size(w, h, levels, static_cast<std::uint8_t>(r));
            // Ceiling halving never goes below 1, so even a 1 x 1 plane with 32 levels keeps each
            // resolution at least 1 x 1.
            EXPECT_GE(size.width, 1u);
            EXPECT_GE(size.height, 1u);
            for (const SubbandRect& b : bands) {
                EXPECT_EQ(b.resolution, r);
                // These are ASSERTs so that a band reaching past its resolution aborts the case
                // before hits is indexed out of range.
                ASSERT_LE(b.x0 + b.width, size.width);
                ASSERT_LE(b.y0 + b.height, size.height);
                for (std::uint64_t y = b.y0; y < b.y0 + b.height; ++y) {
                    for (std::uint64_t x = b.x0; x < b.x0 + b.width; ++x) ++hits[y * w + x];
                }
            }
        }
        // Every counter being exactly 1 means the bands leave no gap and no overlap.
        EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<std::ptrdiff_t>(w * h));
    }
}

TEST(Geometry, SinglePixelWideAndHighPlanes) {
    // W = 1: only the LH bands hold coefficients; H = 1: only the HL bands.
    for (std::uint8_t r = 1; r <= 10; ++r) {
        const auto tall = subbands_of_resolution(1, 1000, 10, r);
        // In the tall plane, band 0 is HL and band 2 is HH; both are 0 wide because a single
        // column has no high-pass column.
        EXPECT_EQ(tall[0].width, 0u);
        EXPECT_EQ(tall[1].width, 1u);
        EXPECT_GE(tall[1].height, 1u);
        EXPECT_EQ(tall[2].width, 0u);
        const auto wide = subbands_of_resolution(1000, 1, 10, r);
        EXPECT_EQ(wide[0].height, 1u);
        EXPECT_GE(wide[0].width, 1u);
        EXPECT_EQ(wide[1].height, 0u);
        EXPECT_EQ(wide[2].height, 0u);
        const auto dot = subbands_of_resolution(1, 1, 10, r);
        for (const SubbandRect& band : dot) EXPECT_EQ(band.width * band.height, 0u);
        // An empty band gives the default, empty CodeBlockRange for any precinct.
        EXPECT_EQ(precinct_code_blocks(dot[0], 0, 0, {15, 15}, 6, 6), CodeBlockRange{});
    }
    // 1000 rows halved by ceiling ten times gives 1 row at r = 0.
    EXPECT_EQ(subbands_of_resolution(1, 1000, 10, 1)[1].height, 1u);  // 2 rows at r = 1, 1 at r = 0
}

TEST(Geometry, PrecinctGrids) {
    // The fields are the plane size, the level count, explicit precinct exponents per resolution
    // (empty means default), the queried resolution, and the expected grid as {columns, rows}.
    struct Case {
        std::uint64_t w, h;
        std::uint8_t levels;
        std::vector<PrecinctSize> precincts;
        std::uint8_t r;
        PrecinctGrid grid;
    };
    // By default a precinct spans 32768 coefficients each way: 40000 needs 2 columns and 2^32 - 1
    // needs 131072. With explicit sizes at r = 0, 25 x 18 in 8 x 8 precincts gives ceil(25/8) = 4
    // by ceil(18/8) = 3. At r = 1, 50 x 35 in 32 x 16 precincts gives 2 by 3.
    const std::vector<Case> cases{
        {40000, 10, 3, {}, 3, {2, 1}},
        {40000, 10, 3, {}, 2, {1, 1}},  // 20000 wide
        {32768, 32768, 0, {}, 0, {1, 1}},
        {32769, 65537, 1, {}, 1, {2, 3}},
        {0xFFFFFFFF, 0xFFFFFFFF, 0, {}, 0, {131072, 131072}},
        {100, 70, 2, {{3, 3}, {5, 4}}, 0, {4, 3}},  // 25 x 18 at r = 0
        {100, 70, 2, {{3, 3}, {5, 4}}, 1, {2, 3}},  // 50 x 35
        {100, 70, 2, {{3, 3}, {5, 4}}, 2, {4, 5}},  // last entry lent to r = 2
        {100, 70, 2, {{0, 0}}, 0, {25, 18}},
        {5, 3, 2, {{15, 15}, {15, 15}, {15, 15}}, 2, {1, 1}},
        {5, 3, 2, {}, 3, {0, 0}},  // no such resolution
    };
    for (const Case& c : cases) {
        EXPECT_EQ(precinct_grid(c.w, c.h, c.levels, c.precincts, c.r), c.grid)
            << c.w << " x " << c.h << " r " << int(c.r);
    }
}

// Block exponents come from the resolution, the precinct exponents and the code-block exponents.
TEST(Geometry, BlockExponents) {
    struct Case {
        std::uint8_t r;
        PrecinctSize precinct;
        std::uint8_t xcb_exp, ycb_exp;
        BlockExponents expected;
    };
    // Above r = 0 a precinct exponent shrinks by one in the band, and the block exponent is the
    // smaller of the code-block and band-precinct exponents. For r = 2, {1, 9}, 10, 2: x gives 1 -
    // 1 = 0, so block 0; y gives 9 - 1 = 8, so block min(2, 8) = 2. An exponent of 0 stays 0, and
    // an exponent of 255 is clamped to 31.
    const std::vector<Case> cases{
        {0, {15, 15}, 6, 6, {6, 6, 15, 15}},
        {3, {15, 15}, 6, 6, {6, 6, 14, 14}},
        {1, {6, 6}, 6, 6, {5, 5, 5, 5}},  // 32 x 32 inside 2^6 precincts
        {0, {0, 0}, 6, 6, {0, 0, 0, 0}},  // 1 x 1 at resolution 0
        {2, {1, 9}, 10, 2, {0, 2, 0, 8}},
        {2, {0, 0}, 6, 6, {0, 0, 0, 0}},  // exponent 0 above resolution 0 does not wrap
        {0, {255, 40}, 6, 6, {6, 6, 31, 31}},
    };
    for (const Case& c : cases) EXPECT_EQ(block_exponents(c.r, c.precinct, c.xcb_exp, c.ycb_exp), c.expected);
}

// Ranges are {first_column, first_row, columns, rows}, with code-blocks and precincts counted from
// the band's own origin rather than the plane's.
TEST(Geometry, CodeBlocksOfExplicitPrecincts) {
    const SubbandRect hl{100, 0, 100, 70, 1, 1};  // 100 x 70 band of resolution 1
    const SubbandRect ll{0, 0, 300, 200, 0, 0};
    struct Case {
        SubbandRect band;
        std::uint64_t px, py;
        PrecinctSize precinct;
        std::uint8_t xcb_exp, ycb_exp;
        CodeBlockRange range;
    };
    // Worked case for ll at (1, 1): 128 x 128 precincts of 32 x 32 blocks cover x 128..255 and y
    // 128..199. That gives first index 4, 4 columns and ceil(72/32) = 3 rows. Precinct (2, 0)
    // covers x 256..299, giving 2 columns. Indices past the grid, including UINT64_MAX, give an
    // empty range.
    const std::vector<Case> cases{
        // 2^6 precincts at r = 1: 32 x 32 band precincts, one 32 x 32 block each.
        {hl, 0, 0, {6, 6}, 6, 6, {0, 0, 1, 1}},
        {hl, 3, 2, {6, 6}, 6, 6, {3, 2, 1, 1}},
        {hl, 4, 0, {6, 6}, 6, 6, {}},
        {hl, 0, 3, {6, 6}, 6, 6, {}},
        // A precinct wider than the band holds every 16 x 16 block of it.
        {hl, 0, 0, {8, 8}, 4, 4, {0, 0, 7, 5}},
        {hl, 1, 0, {8, 8}, 4, 4, {}},
        // r = 0 keeps the full exponent: 128 x 128 precincts of 32 x 32 blocks.
        {ll, 1, 1, {7, 7}, 5, 5, {4, 4, 4, 3}},
        {ll, 2, 0, {7, 7}, 5, 5, {8, 0, 2, 4}},
        {ll, 0, 0, {15, 15}, 6, 6, {0, 0, 5, 4}},
        {ll, 7, 9, {0, 0}, 6, 6, {7, 9, 1, 1}},
        {ll, 300, 0, {0, 0}, 6, 6, {}},
        {ll, UINT64_MAX, UINT64_MAX, {1, 1}, 6, 6, {}},
        {{5, 0, 0, 4, 1, 1}, 0, 0, {15, 15}, 6, 6, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(precinct_code_blocks(c.band, c.px, c.py, c.precinct, c.xcb_exp, c.ycb_exp), c.range)
            << "case " << i;
    }
}

// Every code-block of a subband belongs to exactly one precinct.
TEST(Geometry, PrecinctsPartitionCodeBlocks) {
    // Explicit sizes for each resolution of the 45 x 29 plane. The code-block exponents 3 and 2
    // are passed the same way to block_exponents and to precinct_code_blocks.
    const std::vector<PrecinctSize> precincts{{2, 3}, {4, 3}, {3, 5}};
    const std::uint64_t w = 45, h = 29;
    const std::uint8_t levels = 2;
    for (std::uint8_t r = 0; r <= levels; ++r) {
        const PrecinctSize pp = precinct_size_of(precincts, r);
        const PrecinctGrid grid = precinct_grid(w, h, levels, precincts, r);
        const BlockExponents e = block_exponents(r, pp, 3, 2);
        for (const SubbandRect& band : subbands_of_resolution(w, h, levels, r)) {
            // The number of block columns is the band width divided by 2^xe, rounded up. Rows are
            // counted the same way with ye.
            const std::uint64_t cols = (band.width + (1u << e.xe) - 1) >> e.xe;
            const std::uint64_t rows = (band.height + (1u << e.ye) - 1) >> e.ye;
            std::vector<int> owners(cols * rows, 0);
            for (std::uint64_t py = 0; py < grid.rows; ++py) {
                for (std::uint64_t px = 0; px < grid.columns; ++px) {
                    // Precincts are taken from the whole resolution's grid, so some of them may
                    // hold no blocks of this particular band.
                    const CodeBlockRange range = precinct_code_blocks(band, px, py, pp, 3, 2);
                    for (std::uint64_t j = 0; j < range.rows; ++j) {
                        for (std::uint64_t i = 0; i < range.columns; ++i) {
                            ASSERT_LT(range.first_column + i, cols);
                            ASSERT_LT(range.first_row + j, rows);
                            ++owners[(range.first_row + j) * cols + range.first_column + i];
                        }
                    }
                }
            }
            // Every count being exactly 1 means the precincts share out the band's code-blocks
            // with none missed or repeated.
            EXPECT_EQ(std::count(owners.begin(), owners.end(), 1), static_cast<std::ptrdiff_t>(cols * rows))
                << "r " << int(r) << " band " << int(band.band);
        }
    }
}

// Builds a single tile the size of the image, with default-valued components.
SizInfo image(std::uint32_t width, std::uint32_t height, std::size_t components) {
    SizInfo siz;
    siz.xsiz = siz.xtsiz = width;
    siz.ysiz = siz.ytsiz = height;
    siz.components.assign(components, ComponentInfo{});
    return siz;
}

// The explicit-precinct flag is set only when sizes are given; otherwise the default precinct size
// applies.
CodInfo coding(std::uint8_t progression, std::uint8_t levels, std::vector<PrecinctSize> precincts = {}) {
    CodInfo cod;
    cod.progression = progression;
    cod.levels = levels;
    cod.scod = precincts.empty() ? 0 : kScodExplicitPrecincts;
    cod.precincts = std::move(precincts);
    return cod;
}

// Packets as (component, resolution, py, px).
using Packet = std::tuple<std::uint64_t, int, std::uint64_t, std::uint64_t>;

// A failed walk is reported, and an empty list is returned so the caller's comparison fails
// instead of dereferencing.
std::vector<Packet> walk(const SizInfo& siz, const CodInfo& cod) {
    const auto order = packet_order(siz, cod);
    EXPECT_TRUE(order.has_value());
    std::vector<Packet> out;
    if (!order) return out;
    for (const PacketId& p : *order) out.emplace_back(p.component, p.resolution, p.py, p.px);
    return out;
}

TEST(Geometry, PacketWalks) {
    // Two components, 8 x 8, NL = 1, 2^2 precincts: one precinct at r = 0, 2 x 2 at r = 1.
    const SizInfo siz = image(8, 8, 2);
    const std::vector<PrecinctSize> precincts{{2, 2}};
    // Progressions 0 and 1 give this same order for this image: resolution outermost, then
    // component, then precincts row by row.
    const std::vector<Packet> resolution_major{
        {0, 0, 0, 0}, {1, 0, 0, 0},
        {0, 1, 0, 0}, {0, 1, 0, 1}, {0, 1, 1, 0}, {0, 1, 1, 1},
        {1, 1, 0, 0}, {1, 1, 0, 1}, {1, 1, 1, 0}, {1, 1, 1, 1},
    };
    // Within resolution 1, each precinct is visited for both components before the next precinct.
    const std::vector<Packet> rpcl{
        {0, 0, 0, 0}, {1, 0, 0, 0},
        {0, 1, 0, 0}, {1, 1, 0, 0}, {0, 1, 0, 1}, {1, 1, 0, 1},
        {0, 1, 1, 0}, {1, 1, 1, 0}, {0, 1, 1, 1}, {1, 1, 1, 1},
    };
    // The precinct at r = 0 starts at the canvas origin, with r = 1's first.
    const std::vector<Packet> pcrl{
        {0, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {1, 1, 0, 0},
        {0, 1, 0, 1}, {1, 1, 0, 1}, {0, 1, 1, 0}, {1, 1, 1, 0}, {0, 1, 1, 1}, {1, 1, 1, 1},
    };
    const std::vector<Packet> component_major{
        {0, 0, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 1}, {0, 1, 1, 0}, {0, 1, 1, 1},
        {1, 0, 0, 0}, {1, 1, 0, 0}, {1, 1, 0, 1}, {1, 1, 1, 0}, {1, 1, 1, 1},
    };
    // Maps each progression code 0 to 4 to its expected order; 0 and 1 share one list.
    const std::vector<std::pair<std::uint8_t, const std::vector<Packet>*>> cases{
        {0, &resolution_major}, {1, &resolution_major}, {2, &rpcl}, {3, &pcrl}, {4, &component_major},
    };
    for (const auto& [progression, expected] : cases) {
        EXPECT_EQ(walk(siz, coding(progression, 1, precincts)), *expected) << int(progression);
    }
}

TEST(Geometry, PositionWalksVisitEachPrecinctAtItsCanvasCorner) {
    // 8 x 2, NL = 1, two components. Resolution 0 (4 x 1) has precincts 2
    // wide, canvas corners x = 0, 4; resolution 1 (8 x 2) has precincts 2 wide,
    // corners x = 0, 2, 4, 6.
    const SizInfo siz = image(8, 2, 2);
    // Both resolutions use 2^1 precincts.
    const CodInfo pcrl = coding(3, 1, {{1, 1}, {1, 1}});
    const CodInfo cprl = coding(4, 1, {{1, 1}, {1, 1}});
    // The walk goes by canvas x. At x = 0 it visits r = 0 px 0 and r = 1 px 0 for each component.
    // At x = 2 only r = 1 px 1. At x = 4, r = 0 px 1 and r = 1 px 2. At x = 6, r = 1 px 3.
    EXPECT_EQ(walk(siz, pcrl), (std::vector<Packet>{{0, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {1, 1, 0, 0},
                                                    {0, 1, 0, 1}, {1, 1, 0, 1},
                                                    {0, 0, 0, 1}, {0, 1, 0, 2}, {1, 0, 0, 1}, {1, 1, 0, 2},
                                                    {0, 1, 0, 3}, {1, 1, 0, 3}}));
    // Component is outermost, and inside each component the precincts follow the same canvas
    // corners as in the walk above.
    EXPECT_EQ(walk(siz, cprl), (std::vector<Packet>{{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 1}, {0, 0, 0, 1},
                                                    {0, 1, 0, 2}, {0, 1, 0, 3},
                                                    {1, 0, 0, 0}, {1, 1, 0, 0}, {1, 1, 0, 1}, {1, 0, 0, 1},
                                                    {1, 1, 0, 2}, {1, 1, 0, 3}}));
    // Rows come before columns: 2 x 8 turned on its side.
    EXPECT_EQ(walk(image(2, 8, 1), coding(3, 1, {{1, 1}, {1, 1}})),
              (std::vector<Packet>{{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 1, 1, 0}, {0, 0, 1, 0}, {0, 1, 2, 0},
                                   {0, 1, 3, 0}}));
    // What releases up to 0.2.5 wrote: all precincts of a resolution in turn.
    const auto earlier = packet_order(siz, cprl, PositionWalk::resolution_first);
    ASSERT_TRUE(earlier.has_value());
    std::vector<Packet> got;
    for (const PacketId& p : *earlier) got.emplace_back(p.component, p.resolution, p.py, p.px);
    EXPECT_EQ(got, (std::vector<Packet>{{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 1, 0, 0}, {0, 1, 0, 1}, {0, 1, 0, 2},
                                        {0, 1, 0, 3}, {1, 0, 0, 0}, {1, 0, 0, 1}, {1, 1, 0, 0}, {1, 1, 0, 1},
                                        {1, 1, 0, 2}, {1, 1, 0, 3}}));
    // A reduced read stops after the last packet of a wanted resolution,
    // which the position walk reaches late.
    EXPECT_EQ(packets_through_resolution(siz, pcrl, PositionWalk::position_first, 0), 9u);
    EXPECT_EQ(packets_through_resolution(siz, cprl, PositionWalk::position_first, 0), 10u);
    EXPECT_EQ(packets_through_resolution(siz, cprl, PositionWalk::resolution_first, 0), 8u);
    EXPECT_EQ(packets_through_resolution(siz, pcrl, PositionWalk::position_first, 1), 12u);
    // Every other progression ignores the choice.
    for (std::uint8_t progression : {0, 1, 2}) {
        const CodInfo cod = coding(progression, 1, {{1, 1}, {1, 1}});
        EXPECT_EQ(*packet_order(siz, cod, PositionWalk::resolution_first), *packet_order(siz, cod));
    }
}

TEST(Geometry, WalksWithMaximalPrecincts) {
    // One precinct per resolution: the writer's packet order.
    const SizInfo two = image(64, 32, 2);
    // With default precincts each resolution of 64 x 32 is a single precinct.
    EXPECT_EQ(walk(two, coding(2, 2)), (std::vector<Packet>{{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0},
                                                            {1, 1, 0, 0}, {0, 2, 0, 0}, {1, 2, 0, 0}}));
    EXPECT_EQ(walk(two, coding(4, 2)), (std::vector<Packet>{{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 2, 0, 0},
                                                            {1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 0, 0}}));
    // 40000 wide: the full resolution needs two precincts.
    EXPECT_EQ(walk(image(40000, 10, 1), coding(2, 1)),
              (std::vector<Packet>{{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 1}}));
    // 70000 wide, NL = 1: resolution 0 (35000) has precinct corners 0 and
    // 65536, resolution 1 has 0, 32768 and 65536.
    EXPECT_EQ(walk(image(70000, 3, 1), coding(3, 1)),
              (std::vector<Packet>{{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 1}, {0, 0, 0, 1}, {0, 1, 0, 2}}));
    // A 1 x 1 plane still has one packet per resolution.
    EXPECT_EQ(walk(image(1, 1, 1), coding(0, 5)).size(), 6u);
}

TEST(Geometry, WalkBound) {
    // 2048 x 2048 single-coefficient precincts: exactly the bound.
    const auto at_bound = packet_count(image(2048, 2048, 1), coding(0, 0, {{0, 0}}));
    ASSERT_TRUE(at_bound.has_value());
    EXPECT_EQ(*at_bound, kMaxPacketWalk);

    struct Case {
        SizInfo siz;
        CodInfo cod;
        const char* message;
    };
    // The counts are 2049 * 2048 = 4196352, and 2048 * 1025 * 2 components = 4198400. When the
    // total overflows 64 bits, the message says "more than" UINT64_MAX instead of giving a number.
    const std::vector<Case> refused{
        {image(2049, 2048, 1), coding(0, 0, {{0, 0}}),
         "packet walk of 4196352 packets exceeds the limit of 4194304"},
        {image(2048, 1025, 2), coding(4, 0, {{0, 0}}),
         "packet walk of 4198400 packets exceeds the limit of 4194304"},
        {image(0xFFFFFFFF, 0xFFFFFFFF, 1), coding(2, 32, {{0, 0}, {1, 1}}),
         "packet walk of 6148914691236517206 packets exceeds the limit of 4194304"},
        {image(0xFFFFFFFF, 0xFFFFFFFF, 65535), coding(3, 32, {{0, 0}, {1, 1}}),
         "packet walk of more than 18446744073709551615 packets exceeds the limit of 4194304"},
    };
    for (const Case& c : refused) {
        const auto order = packet_order(c.siz, c.cod);
        ASSERT_FALSE(order.has_value()) << c.message;
        // A refused walk gives an unsupported error whose text is exactly the message.
        EXPECT_EQ(order.error(), CodecError::unsupported(c.message));
    }
}

}  // namespace
}  // namespace quarvel

/*
 * Checks the streaming 5/3 wavelet entry points against the whole-plane dwt53_forward and
 * dwt53_inverse, at every runnable instruction-set level. Test doubles stand in for the streaming
 * interfaces: MallatSource hands band rows to the inverse, PlaneRows feeds image rows to the
 * forward, and MallatSink, MallatColumnSink and collect gather results. Each double keeps a
 * per-band or per-window cursor, so it also fails the test when requests come out of order,
 * repeat, or name the wrong columns. Every result is placed into a plane and compared with the
 * whole-plane transform. Fault counters injected into sources and sinks show that errors pass
 * through unchanged and stop further calls.
 */
#include "htj2k/dwt/dwt53_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "htj2k/dwt/dwt53.hpp"
#include "isa_levels.hpp"

namespace quarvel {
namespace {

using Plane = std::vector<std::int32_t>;

// Length of a dimension after u halvings, rounding up (ceil(n / 2^u)). For example, n = 9 and u =
// 2 give (8 >> 2) + 1 = 3. n must be at least 1.
std::uint64_t extent(std::uint64_t n, unsigned u) { return ((n - 1) >> u) + 1; }

// Serves the bands of a Mallat-layout plane in runs of up to `run` rows and
// checks that each band's rows are asked for in order, once each, always for
// the columns that dwt53_band_window names for the window.
class MallatSource final : public DwtBandSource {
public:
    // Both per-band vectors are indexed by level * 4 + band, which needs 4 * (levels + 1) slots;
    // band 0 is only used at level == levels. The 1ull widens the sum so a levels value of 255
    // cannot wrap.
    MallatSource(const Plane& plane, std::uint64_t width, std::uint64_t height, std::uint8_t levels,
                 DwtColumns window, std::uint64_t run = 1)
        : plane_(plane), width_(width), height_(height), levels_(levels), window_(window), run_(run),
          next_(4 * (levels + 1ull), 0), rows_(4 * (levels + 1ull)) {}
    // Same as above, but with a window covering the whole width.
    MallatSource(const Plane& plane, std::uint64_t width, std::uint64_t height, std::uint8_t levels,
                 std::uint64_t run = 1)
        : MallatSource(plane, width, height, levels, DwtColumns{0, width}, run) {}

    // Works out the band's rectangle in the Mallat plane and checks the request against it and the
    // band's cursor. It then copies up to run_ rows of the requested columns into that band's
    // scratch buffer.
    Result<DwtBandRows> read_rows(std::uint8_t level, std::uint8_t band, std::uint64_t row,
                                  DwtColumns columns) override {
        // The check runs before reads_ is incremented, so the call made when reads_ equals
        // fail_at_ fails. reads_ stays at that value, and the error carries it, which is why the
        // tests expect malformed(at, ...).
        if (fail_at_ && *fail_at_ == reads_) return fail(CodecError::malformed(reads_, "source fault"));
        ++reads_;
        // Band rectangle in the Mallat plane, and the columns the window reads.
        std::uint64_t x0 = 0, y0 = 0, w = 0, h = 0;
        DwtColumns expected_columns = window_;
        // Band 0 is the lowest band of the deepest level. With zero levels it is the untransformed
        // plane, so the window itself is expected.
        if (band == 0) {
            EXPECT_EQ(level, levels_);
            w = extent(width_, levels_);
            h = extent(height_, levels_);
            if (levels_ > 0) expected_columns = dwt53_band_window(width_, levels_, window_).low;
        } else {
            // u is the resolution the level splits. Its low half is extent(width, u + 1) wide and
            // its high half takes the rest. For example, width 9 at level 1 gives wl = 5 and a
            // high part 4 wide. Band 1 sits right of the low columns, band 2 below the low rows,
            // and band 3 in both high parts.
            const unsigned u = level - 1u;
            const std::uint64_t wl = extent(width_, u + 1), hl = extent(height_, u + 1);
            x0 = band == 2 ? 0 : wl;
            y0 = band == 1 ? 0 : hl;
            w = band == 2 ? wl : extent(width_, u) - wl;
            h = band == 1 ? hl : extent(height_, u) - hl;
            const DwtBandWindow bands = dwt53_band_window(width_, level, window_);
            expected_columns = band == 2 ? bands.low : bands.high;
        }
        EXPECT_EQ(columns, expected_columns) << "level " << int{level} << " band " << int{band};
        EXPECT_LE(columns.end, w) << "level " << int{level} << " band " << int{band};
        EXPECT_LT(row, h) << "level " << int{level} << " band " << int{band};
        // The run is clipped to the rows the band still has. min(h, row) makes count 0 instead of
        // wrapping when row is past the end; a run of 0 also gives count 0.
        const std::uint64_t count = std::min(run_, h - std::min(h, row));
        // The row each band must ask for next. It advances by the rows handed out, so overlapping
        // or skipped requests fail.
        std::uint64_t& expected = next_[level * 4u + band];
        EXPECT_EQ(row, expected) << "level " << int{level} << " band " << int{band};
        expected = row + count;
        // A copy per band, overwritten by the band's next run: the wavelet
        // must be done with a run before it asks for the next of its band.
        std::vector<std::int32_t>& copy = rows_[level * 4u + band];
        const std::size_t stride = columns.count();
        // Reserves at least one row of storage, so the returned pointer refers to the buffer even
        // when count is 0.
        copy.assign(std::max<std::uint64_t>(count, 1) * stride, 0);
        for (std::uint64_t y = 0; y < count; ++y) {
            // Columns past the band width stay zero; a failed EXPECT_LE above is the only way to
            // get there.
            for (std::size_t x = 0; x < stride && columns.first + x < w; ++x) {
                copy[y * stride + x] = plane_[(y0 + row + y) * width_ + x0 + columns.first + x];
            }
        }
        // The pointer stays valid only until the next read_rows for the same band.
        return DwtBandRows{copy.data(), stride, count};
    }

    // Public so tests can inject a failing read and count the reads made.
    std::optional<std::uint64_t> fail_at_;
    std::uint64_t reads_ = 0;

private:
    const Plane& plane_;
    std::uint64_t width_, height_;
    std::uint8_t levels_;
    DwtColumns window_;
    std::uint64_t run_;
    std::vector<std::uint64_t> next_;
    std::vector<std::vector<std::int32_t>> rows_;
};

// The band rectangle of (level, band) in the Mallat plane: x0, y0, w, h.
struct BandRect {
    std::uint64_t x0 = 0, y0 = 0, w = 0, h = 0;
};

// The same rectangle arithmetic MallatSource uses inline. For band 0 the level argument is ignored
// and the deepest level's low band is returned.
BandRect band_rect(std::uint64_t width, std::uint64_t height, std::uint8_t levels, std::uint8_t level,
                   std::uint8_t band) {
    if (band == 0) return {0, 0, extent(width, levels), extent(height, levels)};
    const unsigned u = level - 1u;
    const std::uint64_t wl = extent(width, u + 1), hl = extent(height, u + 1);
    return {band == 2 ? 0 : wl, band == 1 ? 0 : hl, band == 2 ? wl : extent(width, u) - wl,
            band == 1 ? hl : extent(height, u) - hl};
}

// Serves a plane's samples, checking the order: whole rows top to bottom, or
// windows left to right with each window's rows top to bottom.
class PlaneRows final : public DwtRowSource {
public:
    PlaneRows(const Plane& plane, std::uint64_t width) : plane_(plane), width_(width) {}

    // Accepts two orders: the next row of the current window, or row 0 of a new window starting
    // where the last read ended.
    void read_row(std::uint64_t row, std::uint64_t column, std::size_t count, std::int32_t* out) override {
        // A changed column must equal next_column_, the end of the previous read. The first call
        // must start at column 0, because column_ starts there.
        EXPECT_EQ(column, column_ == column ? column : next_column_);
        if (column != column_) {
            column_ = column;
            next_row_ = 0;
        }
        // Within a window, rows must be consecutive from 0.
        EXPECT_EQ(row, next_row_);
        EXPECT_LE(column + count, width_);
        next_row_ = row + 1;
        next_column_ = column + count;
        // Copies straight from the row-major plane; the EXPECT_LE above guards this read only by
        // reporting.
        std::copy_n(plane_.begin() + static_cast<std::ptrdiff_t>(row * width_ + column), count, out);
    }

private:
    const Plane& plane_;
    std::uint64_t width_;
    std::uint64_t column_ = 0;
    std::uint64_t next_column_ = 0;
    std::uint64_t next_row_ = 0;
};

// Places the band columns into a Mallat-layout plane, checking that each
// band's columns come left to right, once each.
class MallatColumnSink final : public DwtColumnSink {
public:
    // The plane starts poisoned with an unlikely value, so any band sample the transform never
    // writes makes the comparison fail.
    MallatColumnSink(std::uint64_t width, std::uint64_t height, std::uint8_t levels)
        : plane(width * height, INT32_MIN + 7), width_(width), height_(height), levels_(levels),
          next_(4 * (levels + 1ull), 0) {}

    // samples holds r.h rows of count values each, row-major: columns [first, first + count) of
    // the whole band height.
    Result<void> write_columns(std::uint8_t level, std::uint8_t band, std::uint64_t first, std::size_t count,
                               const std::int32_t* samples) override {
        // Same injection scheme as the source: the write made when writes_ equals fail_at_ fails,
        // and writes_ stays at that value.
        if (fail_at_ && *fail_at_ == writes_) return fail(CodecError::unsupported("sink fault"));
        ++writes_;
        const BandRect r = band_rect(width_, height_, levels_, level, band);
        // Each band's columns must arrive left to right without gaps or overlap.
        std::uint64_t& expected = next_[level * 4u + band];
        EXPECT_EQ(first, expected) << "level " << int{level} << " band " << int{band};
        EXPECT_GT(count, 0u);
        EXPECT_LE(first + count, r.w) << "level " << int{level} << " band " << int{band};
        expected = first + count;
        for (std::uint64_t y = 0; y < r.h; ++y) {
            for (std::size_t x = 0; x < count && first + x < r.w; ++x) {
                plane[(r.y0 + y) * width_ + r.x0 + first + x] = samples[y * count + x];
            }
        }
        return {};
    }

    Plane plane;
    std::optional<std::uint64_t> fail_at_;
    std::uint64_t writes_ = 0;

private:
    std::uint64_t width_, height_;
    std::uint8_t levels_;
    std::vector<std::uint64_t> next_;
};

// Places the band rows into a Mallat-layout plane, checking that each band's
// rows come in order, once each, whole, and that a row is reported as
// written right after it was asked for.
class MallatSink final : public DwtBandSink {
public:
    // Samples start at 0. Unwritten samples are caught instead by the poisoned row buffers, which
    // are copied whole into the plane.
    MallatSink(std::uint64_t width, std::uint64_t height, std::uint8_t levels)
        : plane(width * height, 0), width_(width), height_(height), levels_(levels),
          next_(4 * (levels + 1ull), 0), rows_(4 * (levels + 1ull)) {}

    // Hands out a buffer for one whole band row. The caller fills it and then reports it through
    // row_written before asking for that band's next row.
    std::int32_t* band_row(std::uint8_t level, std::uint8_t band, std::uint64_t row, std::size_t count) override {
        const BandRect r = band_rect(width_, height_, levels_, level, band);
        EXPECT_EQ(count, r.w) << "level " << int{level} << " band " << int{band};
        EXPECT_LT(row, r.h) << "level " << int{level} << " band " << int{band};
        // Only checks here; the cursor moves in row_written, so a second band_row before the
        // report must name the same row.
        EXPECT_EQ(row, next_[level * 4u + band]) << "level " << int{level} << " band " << int{band};
        // A fresh copy per row, poisoned, so unwritten samples show.
        std::vector<std::int32_t>& copy = rows_[level * 4u + band];
        // Reused per band, so a row the caller fails to fill completely leaves poison in the
        // plane.
        copy.assign(count, INT32_MIN + 7);
        return copy.data();
    }

    // Copies the band's buffer into the plane at the reported row, then advances the band's
    // cursor.
    Result<void> row_written(std::uint8_t level, std::uint8_t band, std::uint64_t row) override {
        if (fail_at_ && *fail_at_ == writes_) return fail(CodecError::unsupported("sink fault"));
        ++writes_;
        std::uint64_t& expected = next_[level * 4u + band];
        EXPECT_EQ(row, expected) << "level " << int{level} << " band " << int{band};
        expected = row + 1;
        const BandRect r = band_rect(width_, height_, levels_, level, band);
        const std::vector<std::int32_t>& copy = rows_[level * 4u + band];
        // The copy is the buffer from the last band_row for this band. That is why the report must
        // come before the band's next request.
        for (std::size_t x = 0; x < copy.size() && row < r.h; ++x) plane[(r.y0 + row) * width_ + r.x0 + x] = copy[x];
        return {};
    }

    Plane plane;
    std::optional<std::uint64_t> fail_at_;
    std::uint64_t writes_ = 0;

private:
    std::uint64_t width_, height_;
    std::uint8_t levels_;
    std::vector<std::uint64_t> next_;
    std::vector<std::vector<std::int32_t>> rows_;
};

// Pieces of one window, placed into a whole plane.
struct Collected {
    Plane samples;
    std::uint64_t width;
    DwtColumns window;
    std::size_t rows = 0;
};

// DwtRowSink callback. index is the output row and must arrive in order. Each piece must cover
// exactly the window being restored.
void collect(void* context, std::size_t index, std::size_t column, const std::int32_t* samples, std::size_t count) {
    auto& c = *static_cast<Collected*>(context);
    EXPECT_EQ(index, c.rows);
    EXPECT_EQ(column, c.window.first);
    EXPECT_EQ(count, c.window.count());
    // Writes the piece at its row and window column, so windows of one plane fill disjoint
    // columns.
    std::copy_n(samples, count, c.samples.begin() + index * c.width + column);
    ++c.rows;
}

// Every plane restored whole and in windows of several widths, at every
// instruction-set level: each window's pieces equal the whole-plane inverse.
TEST(Dwt53InverseLines, EqualsTheWholePlaneInverse) {
    const std::pair<std::uint64_t, std::uint64_t> sizes[] = {
        {1, 1}, {1, 2}, {2, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 5}, {5, 3}, {13, 7},
        {64, 64}, {65, 33}, {100, 1}, {1, 100}, {127, 129}, {200, 3},
    };
    // Level counts beyond what a plane can split, such as 32, exercise bands that have shrunk to
    // one sample.
    const std::uint8_t level_counts[] = {0, 1, 2, 3, 5, 8, 32};
    // 0: the whole width in one window.
    const std::uint64_t window_widths[] = {0, 1, 2, 3, 5, 8, 19, 64};
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::int32_t> value(-70000, 70000);
    // Caps the row kernels at this instruction-set level for the rest of the loop body.
    for (const IsaLevel isa : runnable_isa_levels()) {
        const ScopedIsaCap cap(isa);
        for (const auto& [width, height] : sizes) {
            for (const std::uint8_t levels : level_counts) {
                Plane mallat(width * height);
                for (auto& v : mallat) v = value(rng);
                Plane expected = mallat;
                ASSERT_TRUE(dwt53_inverse(expected, width, height, levels).has_value());
                for (const std::uint64_t window_width : window_widths) {
                    // Windows as wide as the plane or wider add nothing to the 0 case, so they are
                    // skipped. A 1-wide plane therefore runs only the whole-width pass.
                    if (window_width >= width) continue;
                    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + ", " +
                                 std::to_string(levels) + " levels, windows of " + std::to_string(window_width) +
                                 ", " + isa_level_name(isa));
                    const std::uint64_t step = window_width == 0 ? width : window_width;
                    // Poisoned, so a column no window restores shows in the comparison.
                    Plane restored(width * height, INT32_MIN);
                    for (std::uint64_t first = 0; first < width; first += step) {
                        // The last window is clipped to the plane. For example, width 13 with step
                        // 5 gives [0,5), [5,10) and [10,13).
                        const DwtColumns window{first, std::min(width, first + step)};
                        // Runs of one row up to more than a band holds.
                        MallatSource source(mallat, width, height, levels, window, 1 + levels % 4 * 3);
                        // Each window gets a fresh source whose cursors start at row 0, while
                        // writing into the one shared restored plane.
                        Collected out{std::move(restored), width, window};
                        const auto done = dwt53_inverse_lines(width, height, levels, window, source,
                                                              DwtRowSink{collect, &out});
                        ASSERT_TRUE(done.has_value()) << done.error().display();
                        EXPECT_EQ(out.rows, height);
                        restored = std::move(out.samples);
                    }
                    // Compared only after all windows, so each window must leave the other
                    // windows' columns alone.
                    EXPECT_EQ(restored, expected);
                }
            }
        }
    }
}

// Fills size samples uniformly from [lo, hi].
Plane random_plane(std::mt19937& rng, std::size_t size, std::int32_t lo, std::int32_t hi) {
    std::uniform_int_distribution<std::int32_t> value(lo, hi);
    Plane plane(size);
    for (auto& v : plane) v = value(rng);
    return plane;
}

// The forward transform's coefficients, restored line by line, give back the
// plane; `collect` sees every row once, in order, copied as it is handed over,
// so a row handed out before its last lifting step shows too.
void expect_restores(const Plane& input, std::uint64_t width, std::uint64_t height, std::uint8_t levels) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + ", " + std::to_string(levels) + " levels");
    Plane mallat = input;
    // The coefficients come from the whole-plane forward transform, so this checks the inverse
    // lines against exact reconstruction rather than against dwt53_inverse.
    ASSERT_TRUE(dwt53_forward(mallat, width, height, levels).has_value());
    MallatSource source(mallat, width, height, levels);
    Collected out{Plane(input.size(), INT32_MIN), width, {0, width}};
    // The overload without a window restores the whole width, matching the source's default
    // window.
    const auto done = dwt53_inverse_lines(width, height, levels, source, DwtRowSink{collect, &out});
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(out.rows, height);
    EXPECT_EQ(out.samples, input);
}

// Single rows and columns, a plane left as it is, and planes of full-range
// samples, on which the lifting wraps around and must still undo exactly.
TEST(Dwt53InverseLines, RestoresWhatTheForwardTransformCoded) {
    const struct {
        std::size_t width, height;
        std::uint8_t levels;
    } cases[] = {{37, 29, 3}, {64, 64, 5}, {1, 17, 2}, {23, 1, 2}, {1, 1, 4}, {19, 8, 0}, {2, 2, 1}};
    constexpr std::uint8_t level_choices[] = {0, 1, 2, 3, 5, 8, 13, 32};
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    for (const IsaLevel isa : runnable_isa_levels()) {
        SCOPED_TRACE(isa_level_name(isa));
        const ScopedIsaCap cap(isa);
        // Re-seeded per instruction-set level, so every level sees the same planes.
        std::mt19937 rng(20261216);
        for (const auto& c : cases) {
            expect_restores(random_plane(rng, c.width * c.height, -65536, 65535), c.width, c.height, c.levels);
        }
        std::mt19937 random_sizes(20261215);
        std::uniform_int_distribution<std::size_t> extent(1, 300);
        for (int trial = 0; trial < 24; ++trial) {
            const std::size_t width = extent(random_sizes);
            const std::size_t height = extent(random_sizes);
            // Trials 0-7 and 16-23 draw from the whole int32 range; trials 8-15 stay within about
            // 17 bits.
            const bool full_range = (trial / 8) % 2 == 0;
            const Plane input = random_plane(random_sizes, width * height, full_range ? lo : -65536,
                                             full_range ? hi : 65535);
            // trial % 8 cycles through all eight level choices in each range group.
            expect_restores(input, width, height, level_choices[trial % 8]);
        }
    }
}

// Both streaming forms: whole rows, and column windows (which wide planes
// take; sizes past the window's width show the windows joining).
TEST(Dwt53ForwardLines, EqualsTheWholePlaneForward) {
    const std::pair<std::uint64_t, std::uint64_t> sizes[] = {
        {1, 1}, {1, 2}, {2, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 5}, {5, 3}, {4, 4}, {13, 7}, {7, 6},
        {64, 64}, {65, 33}, {100, 1}, {1, 100}, {127, 129}, {200, 3}, {3, 200},
        {257, 2}, {600, 1}, {515, 9}, {1030, 4}, {777, 16},
    };
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::int32_t> value(-70000, 70000);
    for (const IsaLevel isa : runnable_isa_levels()) {
        const ScopedIsaCap cap(isa);
        for (const auto& [width, height] : sizes) {
            // Every level count from 0 to 32, including counts past the point where the plane is 1
            // x 1.
            for (unsigned levels = 0; levels <= 32; ++levels) {
                SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + ", " + std::to_string(levels) +
                             " levels, " + isa_level_name(isa));
                Plane plane(width * height);
                for (auto& v : plane) v = value(rng);
                Plane expected = plane;
                const auto l = static_cast<std::uint8_t>(levels);
                ASSERT_TRUE(dwt53_forward(expected, width, height, l).has_value());
                // Each pass gets its own PlaneRows, because the source's read cursor cannot be
                // rewound.
                PlaneRows rows(plane, width);
                MallatSink by_rows(width, height, l);
                const auto done = dwt53_forward_lines(width, height, l, rows, by_rows);
                ASSERT_TRUE(done.has_value()) << done.error().display();
                EXPECT_EQ(by_rows.plane, expected);
                PlaneRows windows(plane, width);
                MallatColumnSink by_columns(width, height, l);
                // Column windows are read through the same PlaneRows order check, one window of
                // rows at a time.
                const auto done_columns = dwt53_forward_columns(width, height, l, windows, by_columns);
                ASSERT_TRUE(done_columns.has_value()) << done_columns.error().display();
                EXPECT_EQ(by_columns.plane, expected);
            }
        }
    }
}

TEST(Dwt53ForwardLines, RefusesEmptyPlanesAndPassesSinkFaultsOn) {
    // A 600 x 20 plane of constant samples, which is wide enough for the column form to use
    // windows.
    const Plane plane(600 * 20, 5);
    PlaneRows rows(plane, 600);
    MallatSink empty(600, 20, 2);
    MallatColumnSink empty_columns(600, 20, 2);
    // A zero width or zero height is refused before the source or sink is touched.
    EXPECT_EQ(dwt53_forward_lines(0, 20, 2, rows, empty).error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(dwt53_forward_lines(600, 0, 2, rows, empty).error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(dwt53_forward_columns(0, 20, 2, rows, empty_columns).error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(dwt53_forward_columns(600, 0, 2, rows, empty_columns).error().kind, ErrorKind::InvalidArgument);
    // Failing the first, second or eighteenth write shows the error is returned as is. The
    // unchanged count shows no write follows the failure.
    for (const std::uint64_t at : {0ull, 1ull, 17ull}) {
        PlaneRows source(plane, 600);
        MallatSink sink(600, 20, 2);
        sink.fail_at_ = at;
        const auto done = dwt53_forward_lines(600, 20, 2, source, sink);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), CodecError::unsupported("sink fault"));
        // writes_ equal to at means the transform stopped at the failing write instead of carrying
        // on.
        EXPECT_EQ(sink.writes_, at);
        PlaneRows windows(plane, 600);
        MallatColumnSink columns(600, 20, 2);
        columns.fail_at_ = at;
        const auto done_columns = dwt53_forward_columns(600, 20, 2, windows, columns);
        ASSERT_FALSE(done_columns.has_value());
        EXPECT_EQ(done_columns.error(), CodecError::unsupported("sink fault"));
        EXPECT_EQ(columns.writes_, at);
    }
}

TEST(Dwt53InverseLines, RefusesEmptyPlanesAndPassesSourceFaultsOn) {
    const Plane plane(30 * 20, 5);
    Collected out{Plane(30 * 20), 30, {0, 30}};
    MallatSource empty(plane, 30, 20, 2);
    EXPECT_EQ(dwt53_inverse_lines(0, 20, 2, empty, DwtRowSink{collect, &out}).error().kind,
              ErrorKind::InvalidArgument);
    EXPECT_EQ(dwt53_inverse_lines(30, 0, 2, empty, DwtRowSink{collect, &out}).error().kind,
              ErrorKind::InvalidArgument);
    // Windows that end past the width, are empty, or are reversed are all refused with the same
    // error.
    for (const DwtColumns outside : {DwtColumns{0, 31}, DwtColumns{7, 7}, DwtColumns{9, 3}}) {
        EXPECT_EQ(dwt53_inverse_lines(30, 20, 2, outside, empty, DwtRowSink{collect, &out}).error(),
                  CodecError::invalid_argument("column window outside the plane"));
    }
    for (const std::uint64_t at : {0ull, 1ull, 17ull}) {
        MallatSource source(plane, 30, 20, 2);
        source.fail_at_ = at;
        Collected rows{Plane(30 * 20), 30, {0, 30}};
        const auto done = dwt53_inverse_lines(30, 20, 2, source, DwtRowSink{collect, &rows});
        ASSERT_FALSE(done.has_value());
        // The source reports its read count as the error offset, so the offset shows which read
        // failed.
        EXPECT_EQ(done.error(), CodecError::malformed(at, "source fault"));
        EXPECT_EQ(source.reads_, at);
        // Fewer than all 20 rows were delivered, so the failure cut the output short.
        EXPECT_LT(rows.rows, 20u);
    }
    // A source that gives no rows is refused, not read past.
    for (const std::uint8_t levels : {0, 2}) {
        // A run of 0 makes every read return no rows. Both the no-level case and the banded case
        // must report this instead of asking again forever.
        MallatSource barren(plane, 30, 20, levels, 0);
        Collected rows{Plane(30 * 20), 30, {0, 30}};
        EXPECT_EQ(dwt53_inverse_lines(30, 20, levels, barren, DwtRowSink{collect, &rows}).error(),
                  CodecError::unsupported("a wavelet band source gave no rows"));
    }
}

}  // namespace
}  // namespace quarvel

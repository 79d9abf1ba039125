#include "htj2k/dwt/dwt53_lines.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "common/allocation.hpp"
#include "htj2k/dwt/dwt_kernels.hpp"

namespace quarvel {
namespace {

// Subband numbers of the band source.
constexpr std::uint8_t kLl = 0;
constexpr std::uint8_t kHl = 1;
constexpr std::uint8_t kLh = 2;
constexpr std::uint8_t kHh = 3;

// ceil(n / 2^u)
std::uint64_t extent(std::uint64_t n, unsigned u) { return ((n - 1) >> u) + 1; }

// The low-pass and high-pass columns that restoring `window` of a row of
// `width` samples reads: sample 2k needs s_k, d_{k-1} and d_k, sample 2k+1
// also s_{k+1} and d_{k+1}.
DwtBandWindow split_window(std::uint64_t width, DwtColumns window) {
    if (width < 2) return {{0, 1}, {0, 0}};
    const std::uint64_t k0 = window.first / 2;
    const std::uint64_t k1 = window.end / 2 + 1;
    return {{k0, std::min(k1, (width + 1) / 2)}, {std::max<std::uint64_t>(k0, 1) - 1, std::min(k1, width / 2)}};
}

// One inverse level over columns `columns` of its region of width x height
// samples. Low-pass rows are s_k (k < ceil(h/2)), high-pass rows d_k
// (k < floor(h/2)), each restored horizontally as it is read; the vertical
// lifting then gives
//   x[2k]   = s_k - ((d_{k-1} + d_k + 2) >> 2)    (d_{-1} = d_0, d_nh = d_{nh-1})
//   x[2k+1] = d_k + ((x[2k] + x[2k+2]) >> 1)      (x[h] = x[h-2])
// so a row is final once the rows a step or two below it have been read.
// The lifting is column by column, so a window needs no columns beyond its
// own; only the horizontal step reads a few more band columns.
struct Level {
    std::uint8_t d = 0;  // decomposition level, 1 = finest
    std::size_t width = 0;
    std::size_t height = 0;
    DwtColumns columns;  // restored
    DwtBandWindow bands;  // read
    std::size_t high_rows = 0;  // floor(height / 2)
    std::int32_t* even[2] = {};  // x[2k], x[2k+2]; a single row uses even[0] alone
    std::int32_t* odd[2] = {};   // d_k (then x[2k+1]), d_{k+1}
    std::size_t handed_out = 0;
    std::uint64_t low_read = 0;
    std::uint64_t high_read = 0;

    std::size_t span() const { return static_cast<std::size_t>(columns.count()); }
};

class LineInverse {
public:
    LineInverse(std::vector<Level> levels, std::uint8_t top, DwtBandSource& source, const DwtKernels& kernels)
        : levels_(std::move(levels)), top_(top), source_(source), k_(kernels) {}

    // The next row of level i's region, valid until the next call for level i.
    Result<const std::int32_t*> next_row(std::size_t i) {
        Level& g = levels_[i];
        const std::size_t y = g.handed_out++;
        const std::size_t n = g.span();
        if (g.height == 1) {
            QV_TRY(read_low(i, g.even[0]));
            return g.even[0];
        }
        if (y == 0) {
            QV_TRY(read_low(i, g.even[0]));
            QV_TRY(read_high(g, g.odd[0]));
            k_.inverse_update(g.even[0], g.even[0], g.odd[0], g.odd[0], n);
            return g.even[0];
        }
        if (y % 2 == 0) {
            // x[y] was made with x[y - 1]; the pair moves on.
            std::swap(g.even[0], g.even[1]);
            std::swap(g.odd[0], g.odd[1]);
            return g.even[0];
        }
        const std::size_t k = y / 2;
        if (y + 1 < g.height) {
            QV_TRY(read_low(i, g.even[1]));
            const std::int32_t* after = g.odd[0];
            if (k + 1 < g.high_rows) {
                QV_TRY(read_high(g, g.odd[1]));
                after = g.odd[1];
            }
            k_.inverse_update(g.even[1], g.even[1], g.odd[0], after, n);
            k_.inverse_predict(g.odd[0], g.odd[0], g.even[0], g.even[1], n);
        } else {
            k_.inverse_predict(g.odd[0], g.odd[0], g.even[0], g.even[0], n);
        }
        return g.odd[0];
    }

private:
    // Row s_k: its low-pass part is the next row of the coarser level (or of
    // the LL band), its high-pass part the next row of HL; both are read
    // where they lie.
    Result<void> read_low(std::size_t i, std::int32_t* out) {
        Level& g = levels_[i];
        const std::int32_t* low = nullptr;
        if (i + 1 < levels_.size()) {
            QV_ASSIGN_OR_RETURN(low, next_row(i + 1));
        } else {
            QV_ASSIGN_OR_RETURN(low, source_.read_row(top_, kLl, g.low_read, g.bands.low));
        }
        const std::int32_t* high = nullptr;
        if (g.width >= 2) {
            QV_ASSIGN_OR_RETURN(high, source_.read_row(g.d, kHl, g.low_read, g.bands.high));
        }
        ++g.low_read;
        restore_row(g, low, high, out);
        return {};
    }

    // Row d_k, from LH and HH.
    Result<void> read_high(Level& g, std::int32_t* out) {
        QV_ASSIGN_OR_RETURN(const std::int32_t* low, source_.read_row(g.d, kLh, g.high_read, g.bands.low));
        const std::int32_t* high = nullptr;
        if (g.width >= 2) {
            QV_ASSIGN_OR_RETURN(high, source_.read_row(g.d, kHh, g.high_read, g.bands.high));
        }
        ++g.high_read;
        restore_row(g, low, high, out);
        return {};
    }

    void restore_row(const Level& g, const std::int32_t* low, const std::int32_t* high, std::int32_t* out) const {
        if (g.width >= 2) {
            k_.inverse_row(low, high, out, g.width, g.columns.first, g.columns.end);
        } else {
            out[0] = low[0];
        }
    }

    std::vector<Level> levels_;
    std::uint8_t top_;
    DwtBandSource& source_;
    const DwtKernels& k_;
};

}  // namespace

DwtBandWindow dwt53_band_window(std::uint64_t width, std::uint8_t d, DwtColumns window) {
    DwtBandWindow bands = split_window(width, window);
    for (unsigned u = 1; u < d; ++u) bands = split_window(extent(width, u), bands.low);
    return bands;
}

Result<void> dwt53_inverse_lines(std::uint64_t width, std::uint64_t height, std::uint8_t levels, DwtColumns window,
                                 DwtBandSource& source, const DwtRowSink& sink) {
    if (width == 0 || height == 0) return fail(CodecError::invalid_argument("empty plane"));
    if (window.first >= window.end || window.end > width) {
        return fail(CodecError::invalid_argument("column window outside the plane"));
    }
    // Levels past the one whose region is a single sample change nothing, and
    // their bands are empty; the LL band is then that sample.
    unsigned count = 0;
    while (count < levels && (extent(width, count) > 1 || extent(height, count) > 1)) ++count;

    if (count == 0) {
        for (std::uint64_t y = 0; y < height; ++y) {
            QV_ASSIGN_OR_RETURN(const std::int32_t* row, source.read_row(levels, kLl, y, window));
            sink.row(sink.context, y, window.first, row, window.count());
        }
        return {};
    }
    std::vector<Level> chain(count);
    DwtColumns columns = window;
    // Four rows of its window per level, one for a level of a single row.
    const auto rows_of = [&](unsigned u) -> std::uint64_t { return extent(height, u) > 1 ? 4 : 1; };
    std::uint64_t total = 0;
    for (unsigned u = 0; u < count; ++u) {
        Level& g = chain[u];
        g.d = static_cast<std::uint8_t>(u + 1);
        g.width = extent(width, u);
        g.height = extent(height, u);
        g.columns = columns;
        g.bands = split_window(g.width, columns);
        g.high_rows = g.height / 2;
        total += rows_of(u) * g.span();
        columns = g.bands.low;
    }
    QV_ASSIGN_OR_RETURN(const std::unique_ptr<std::int32_t[]> rows,
                        allocate_uninitialized<std::int32_t>(total, [] {
                            return CodecError::unsupported("no memory for the wavelet line buffers");
                        }));
    std::int32_t* next = rows.get();
    for (unsigned u = 0; u < count; ++u) {
        Level& g = chain[u];
        std::int32_t** const buffers[] = {&g.even[0], &g.even[1], &g.odd[0], &g.odd[1]};
        for (unsigned b = 0; b < rows_of(u); ++b) {
            *buffers[b] = next;
            next += g.span();
        }
    }
    LineInverse inverse(std::move(chain), levels, source, dwt_kernels());
    for (std::uint64_t y = 0; y < height; ++y) {
        QV_ASSIGN_OR_RETURN(const std::int32_t* row, inverse.next_row(0));
        sink.row(sink.context, y, window.first, row, window.count());
    }
    return {};
}

}  // namespace quarvel

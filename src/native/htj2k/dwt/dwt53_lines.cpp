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

// A source that breaks its promise of at least one row.
CodecError no_rows() { return CodecError::unsupported("a wavelet band source gave no rows"); }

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
    DwtBandRows runs[4];  // rows read but not yet used, per band (LL: the coarsest level's)

    std::size_t span() const { return static_cast<std::size_t>(columns.count()); }
};

class LineInverse {
public:
    LineInverse(std::vector<Level> levels, std::uint8_t top, DwtBandSource& source, const DwtKernels& kernels)
        : levels_(std::move(levels)), top_(top), source_(source), k_(kernels) {}

    // The next row of level i's region, valid until the next call for level i;
    // nullptr once a source has failed, with the error in `failure`. Rows
    // are many and failures rare, so the error is kept aside instead of
    // riding along with every row.
    const std::int32_t* next_row(std::size_t i) {
        Level& g = levels_[i];
        const std::size_t y = g.handed_out++;
        const std::size_t n = g.span();
        if (g.height == 1) {
            if (!read_low(i, g.even[0], nullptr, nullptr)) return nullptr;
            return g.even[0];
        }
        if (y == 0) {
            // d_0 first, so that x[0]'s update is folded into its restore.
            if (!read_high(g, g.odd[0]) || !read_low(i, g.even[0], g.odd[0], g.odd[0])) return nullptr;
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
            const std::int32_t* after = g.odd[0];
            if (k + 1 < g.high_rows) {
                if (!read_high(g, g.odd[1])) return nullptr;
                after = g.odd[1];
            }
            if (!read_low(i, g.even[1], g.odd[0], after)) return nullptr;
            k_.inverse_predict(g.odd[0], g.odd[0], g.even[0], g.even[1], n);
        } else {
            k_.inverse_predict(g.odd[0], g.odd[0], g.even[0], g.even[0], n);
        }
        return g.odd[0];
    }

    // The source's error that made next_row return nullptr.
    CodecError failure() && { return std::move(failure_); }

private:
    // Row s_k: its low-pass part is the next row of the coarser level (or of
    // the LL band), its high-pass part the next row of HL; both are read
    // where they lie. With rows d_{k-1} and d_k (above, below), the vertical
    // update follows in the same pass, giving x[2k]. False once a source
    // has failed.
    bool read_low(std::size_t i, std::int32_t* out, const std::int32_t* above, const std::int32_t* below) {
        Level& g = levels_[i];
        const std::int32_t* low = nullptr;
        if (i + 1 < levels_.size()) {
            low = next_row(i + 1);
            if (low == nullptr) return false;
        } else {
            if (g.runs[kLl].count == 0 && !refill(g.runs[kLl], top_, kLl, g.low_read, g.bands.low)) return false;
            low = take(g.runs[kLl]);
        }
        const std::int32_t* high = nullptr;
        if (g.width >= 2) {
            if (g.runs[kHl].count == 0 && !refill(g.runs[kHl], g.d, kHl, g.low_read, g.bands.high)) return false;
            high = take(g.runs[kHl]);
        }
        ++g.low_read;
        if (above == nullptr) {
            restore_row(g, low, high, out);
        } else if (g.width >= 2) {
            k_.inverse_row_update(low, high, out, g.width, g.columns.first, g.columns.end, above, below);
        } else {
            k_.inverse_update(out, low, above, below, 1);
        }
        return true;
    }

    // Row d_k, from LH and HH.
    bool read_high(Level& g, std::int32_t* out) {
        if (g.runs[kLh].count == 0 && !refill(g.runs[kLh], g.d, kLh, g.high_read, g.bands.low)) return false;
        const std::int32_t* const low = take(g.runs[kLh]);
        const std::int32_t* high = nullptr;
        if (g.width >= 2) {
            if (g.runs[kHh].count == 0 && !refill(g.runs[kHh], g.d, kHh, g.high_read, g.bands.high)) return false;
            high = take(g.runs[kHh]);
        }
        ++g.high_read;
        restore_row(g, low, high, out);
        return true;
    }

    // A band's next rows, once those at hand are used up: a source call per
    // run of rows instead of per row. False, with the error kept, on failure.
    [[gnu::noinline]] bool refill(DwtBandRows& run, std::uint8_t level, std::uint8_t band, std::uint64_t row,
                                  DwtColumns columns) {
        Result<DwtBandRows> rows = source_.read_rows(level, band, row, columns);
        if (!rows) {
            failure_ = std::move(rows).error();
            return false;
        }
        if (rows->count == 0) {
            failure_ = no_rows();
            return false;
        }
        run = *rows;
        return true;
    }

    static const std::int32_t* take(DwtBandRows& run) {
        const std::int32_t* const row = run.first;
        run.first += run.stride;
        --run.count;
        return row;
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
    CodecError failure_;
};

// One forward level over its region of width x height samples, fed its rows
// x[0], x[1], ... top to bottom. The vertical lifting
//   d_k = x[2k+1] - ((x[2k] + x[2k+2]) >> 1)      (x[h] = x[h-2])
//   s_k = x[2k] + ((d_{k-1} + d_k + 2) >> 2)       (d_{-1} = d_0, d_nh = d_{nh-1})
// makes s_k once x[2k+2] has arrived, and d_{k-1} is no longer needed then;
// each final row is split horizontally into its low and high halves at once,
// straight into the next level or the band.
struct ForwardLevel {
    std::uint8_t d = 0;  // decomposition level, 1 = finest
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t low_width = 0;  // ceil(width / 2)
    std::int32_t* even = nullptr;      // x[2k], lifted into s_k
    std::int32_t* odd = nullptr;       // x[2k+1], lifted into d_k
    std::int32_t* high_prev = nullptr;  // d_{k-1}
    std::int32_t* incoming = nullptr;  // where the next even row arrives; the only row of a one-row level
    std::uint64_t received = 0;
    std::uint64_t low_written = 0;
    std::uint64_t high_written = 0;
};

class LineForward {
public:
    LineForward(std::vector<ForwardLevel> levels, std::uint8_t top, DwtBandSink& sink, const DwtKernels& kernels)
        : levels_(std::move(levels)), top_(top), sink_(sink), k_(kernels) {}

    // Where the next row of level i's region is to be written.
    std::int32_t* slot(std::size_t i) const {
        const ForwardLevel& g = levels_[i];
        return g.received % 2 == 0 ? g.incoming : g.odd;
    }

    // The row at slot(i) has been written.
    Result<void> push(std::size_t i) {
        ForwardLevel& g = levels_[i];
        const std::uint64_t y = g.received++;
        if (g.height == 1) return emit_low(i, g.incoming);
        if (y % 2 == 1) return {};
        if (y == 0) {
            std::swap(g.even, g.incoming);
            return {};
        }
        // x[y] has arrived: d_{k-1} and s_{k-1} are final, d_{k-2} is done with.
        k_.forward_predict(g.odd, g.odd, g.even, g.incoming, g.width);
        k_.forward_update(g.even, g.even, y == 2 ? g.odd : g.high_prev, g.odd, g.width);
        QV_TRY(emit_low(i, g.even));
        if (y >= 4) QV_TRY(emit_high(g, g.high_prev));
        std::int32_t* const free_even = g.even;
        std::int32_t* const free_high = g.high_prev;
        g.even = g.incoming;
        g.high_prev = g.odd;
        g.incoming = free_even;
        g.odd = free_high;
        return {};
    }

    // Every row of level i's region has been pushed: the last rows go out,
    // then those of the coarser levels.
    Result<void> finish(std::size_t i) {
        ForwardLevel& g = levels_[i];
        if (g.height > 1 && g.height % 2 == 1) {
            // x[h-1] is even: s_K with d_K mirrored to d_{K-1}.
            k_.forward_update(g.even, g.even, g.high_prev, g.high_prev, g.width);
            QV_TRY(emit_low(i, g.even));
            QV_TRY(emit_high(g, g.high_prev));
        } else if (g.height > 1) {
            k_.forward_predict(g.odd, g.odd, g.even, g.even, g.width);
            k_.forward_update(g.even, g.even, g.height == 2 ? g.odd : g.high_prev, g.odd, g.width);
            QV_TRY(emit_low(i, g.even));
            if (g.height >= 4) QV_TRY(emit_high(g, g.high_prev));
            QV_TRY(emit_high(g, g.odd));
        }
        if (i + 1 < levels_.size()) return finish(i + 1);
        return {};
    }

private:
    // s_k: its low half is the next row of the coarser level (or of the LL
    // band), its high half row k of HL.
    Result<void> emit_low(std::size_t i, const std::int32_t* row) {
        ForwardLevel& g = levels_[i];
        const std::uint64_t k = g.low_written++;
        const bool coarsest = i + 1 == levels_.size();
        std::int32_t* const low = coarsest ? sink_.band_row(top_, kLl, k, g.low_width) : slot(i + 1);
        if (g.width >= 2) {
            k_.forward_row(row, low, sink_.band_row(g.d, kHl, k, g.width - g.low_width), g.width);
            QV_TRY(sink_.row_written(g.d, kHl, k));
        } else {
            low[0] = row[0];
        }
        return coarsest ? sink_.row_written(top_, kLl, k) : push(i + 1);
    }

    // d_k: rows k of LH and HH.
    Result<void> emit_high(ForwardLevel& g, const std::int32_t* row) {
        const std::uint64_t k = g.high_written++;
        std::int32_t* const low = sink_.band_row(g.d, kLh, k, g.low_width);
        if (g.width >= 2) {
            k_.forward_row(row, low, sink_.band_row(g.d, kHh, k, g.width - g.low_width), g.width);
            QV_TRY(sink_.row_written(g.d, kHh, k));
        } else {
            low[0] = row[0];
        }
        return sink_.row_written(g.d, kLh, k);
    }

    std::vector<ForwardLevel> levels_;
    std::uint8_t top_;
    DwtBandSink& sink_;
    const DwtKernels& k_;
};

// One forward level over column windows: all `height` rows of its region
// but only a window of its columns, buf holding columns base .. base +
// filled - 1 (row stride cap), vertically lifted as they arrive. The
// horizontal lifting of pairs k_done .. k_ready - 1 of every row needs
// columns 2 k_done - 2 .. 2 k_ready, so a window keeps the last few columns
// of the one before; lifting that stretch as a row of its own gives the same
// values, as a row start is mirrored in the first, discarded, pair only.
struct ColumnLevel {
    std::uint8_t d = 0;
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t low_width = 0;
    std::size_t cap = 0;
    std::int32_t* buf = nullptr;
    std::uint64_t base = 0;
    std::size_t filled = 0;
    std::size_t lifted = 0;
    std::uint64_t k_done = 0;

    std::int32_t* row(std::size_t y) const { return buf + y * cap; }
};

class ColumnForward {
public:
    // `scratch` holds 2 rows of `cap` samples and two bands of ceil(height/2) x cap.
    ColumnForward(std::vector<ColumnLevel> levels, std::uint8_t top, DwtColumnSink& sink, const DwtKernels& kernels,
                  std::int32_t* scratch)
        : levels_(std::move(levels)), top_(top), sink_(sink), k_(kernels) {
        const std::size_t cap = levels_[0].cap;
        low_ = scratch;
        high_ = low_ + cap;
        band_a_ = high_ + cap;
        band_b_ = band_a_ + (levels_[0].height + 1) / 2 * cap;
    }

    // Where the next columns of level i go (row stride stride(i)).
    std::int32_t* slot(std::size_t i) const { return levels_[i].buf + levels_[i].filled; }
    std::size_t stride(std::size_t i) const { return levels_[i].cap; }

    // `count` columns have been written at slot(i).
    Result<void> push(std::size_t i, std::size_t count) {
        ColumnLevel& g = levels_[i];
        g.filled += count;
        lift_vertically(g);
        const std::uint64_t end = g.base + g.filled;
        const bool last = end == g.width;
        const std::uint64_t k_ready = last ? g.low_width : (end - 1) / 2;
        if (k_ready <= g.k_done) return {};
        const std::size_t n_low = static_cast<std::size_t>(k_ready - g.k_done);
        const std::uint64_t high_total = g.width - g.low_width;
        const std::size_t n_high = static_cast<std::size_t>(std::min(k_ready, high_total) - std::min(g.k_done, high_total));
        const bool coarsest = i + 1 == levels_.size();
        std::int32_t* const ll = coarsest ? band_b_ : slot(i + 1);
        const std::size_t ll_stride = coarsest ? n_low : stride(i + 1);
        // Even rows give LL and HL, odd rows LH and HH.
        for (std::size_t y = 0; y < g.height; y += 2) {
            split_row(g, g.row(y), k_ready, last, ll + y / 2 * ll_stride, band_a_ + y / 2 * n_high, n_low, n_high);
        }
        if (n_high > 0) QV_TRY(sink_.write_columns(g.d, kHl, g.k_done, n_high, band_a_));
        if (coarsest) QV_TRY(sink_.write_columns(top_, kLl, g.k_done, n_low, band_b_));
        if (g.height >= 2) {
            // LL has gone out already, so its scratch is free for HH.
            std::int32_t* const hh = band_b_;
            for (std::size_t y = 1; y < g.height; y += 2) {
                split_row(g, g.row(y), k_ready, last, band_a_ + y / 2 * n_low, hh + y / 2 * n_high, n_low, n_high);
            }
            QV_TRY(sink_.write_columns(g.d, kLh, g.k_done, n_low, band_a_));
            if (n_high > 0) QV_TRY(sink_.write_columns(g.d, kHh, g.k_done, n_high, hh));
        }
        g.k_done = k_ready;
        if (!last) keep_tail(g);
        return coarsest ? Result<void>{} : push(i + 1, n_low);
    }

private:
    void lift_vertically(ColumnLevel& g) const {
        const std::size_t n = g.filled - g.lifted;
        if (g.height < 2 || n == 0) {
            g.lifted = g.filled;
            return;
        }
        const std::size_t h = g.height;
        const std::size_t at = g.lifted;
        for (std::size_t y = 1; y < h; y += 2) {
            k_.forward_predict(g.row(y) + at, g.row(y) + at, g.row(y - 1) + at, g.row(y + 1 < h ? y + 1 : y - 1) + at, n);
        }
        for (std::size_t y = 0; y < h; y += 2) {
            const std::size_t above = y == 0 ? 1 : y - 1;
            const std::size_t below = y + 1 < h ? y + 1 : y - 1;
            k_.forward_update(g.row(y) + at, g.row(y) + at, g.row(above) + at, g.row(below) + at, n);
        }
        g.lifted = g.filled;
    }

    // Pairs k_done .. k_ready - 1 of one row: n_low low values to `low`,
    // n_high high values to `high`.
    void split_row(const ColumnLevel& g, const std::int32_t* row, std::uint64_t k_ready, bool last,
                   std::int32_t* low, std::int32_t* high, std::size_t n_low, std::size_t n_high) {
        if (g.width == 1) {
            low[0] = row[0];
            return;
        }
        const std::size_t skip = g.k_done > 0 ? 1 : 0;
        const std::uint64_t start = 2 * g.k_done - 2 * skip;
        const std::uint64_t end = last ? g.width : 2 * k_ready + 1;
        k_.forward_row(row + (start - g.base), low_, high_, static_cast<std::size_t>(end - start));
        std::copy_n(low_ + skip, n_low, low);
        std::copy_n(high_ + skip, n_high, high);
    }

    // Drops the columns the next window no longer reads.
    static void keep_tail(ColumnLevel& g) {
        const std::uint64_t new_base = 2 * g.k_done - 2;
        const std::size_t drop = static_cast<std::size_t>(new_base - g.base);
        if (drop == 0) return;
        const std::size_t keep = g.filled - drop;
        for (std::size_t y = 0; y < g.height; ++y) std::copy_n(g.row(y) + drop, keep, g.row(y));
        g.base = new_base;
        g.filled = keep;
        g.lifted = keep;
    }

    std::vector<ColumnLevel> levels_;
    std::uint8_t top_;
    DwtColumnSink& sink_;
    const DwtKernels& k_;
    std::int32_t* low_ = nullptr;
    std::int32_t* high_ = nullptr;
    std::int32_t* band_a_ = nullptr;
    std::int32_t* band_b_ = nullptr;
};

// ceil(n / 2^u)
std::uint64_t extent(std::uint64_t n, unsigned u) { return ((n - 1) >> u) + 1; }

std::uint64_t half_up(std::uint64_t n) { return (n >> 1) + (n & 1); }

// Levels past the one whose region is a single sample change nothing, and
// their bands are empty; the LL band is then that sample.
unsigned effective_levels(std::uint64_t width, std::uint64_t height, std::uint8_t levels) {
    unsigned count = 0;
    while (count < levels && (extent(width, count) > 1 || extent(height, count) > 1)) ++count;
    return count;
}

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
    const unsigned count = effective_levels(width, height, levels);

    if (count == 0) {
        for (std::uint64_t y = 0; y < height;) {
            QV_ASSIGN_OR_RETURN(const DwtBandRows run, source.read_rows(levels, kLl, y, window));
            if (run.count == 0) return fail(no_rows());
            for (std::uint64_t i = 0; i < run.count; ++i, ++y) {
                sink.row(sink.context, y, window.first, run.first + i * run.stride, window.count());
            }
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
        const std::int32_t* const row = inverse.next_row(0);
        if (row == nullptr) return fail(std::move(inverse).failure());
        sink.row(sink.context, y, window.first, row, window.count());
    }
    return {};
}

Result<void> dwt53_forward_lines(std::uint64_t width, std::uint64_t height, std::uint8_t levels,
                                 DwtRowSource& source, DwtBandSink& sink) {
    if (width == 0 || height == 0) return fail(CodecError::invalid_argument("empty plane"));
    const unsigned count = effective_levels(width, height, levels);
    if (count == 0) {
        for (std::uint64_t y = 0; y < height; ++y) {
            source.read_row(y, 0, width, sink.band_row(levels, kLl, y, width));
            QV_TRY(sink.row_written(levels, kLl, y));
        }
        return {};
    }

    // Four rows of its width per level, one for a level of a single row.
    const auto rows_of = [&](unsigned u) -> std::uint64_t { return extent(height, u) > 1 ? 4 : 1; };
    std::uint64_t total = 0;
    for (unsigned u = 0; u < count; ++u) total += rows_of(u) * extent(width, u);
    QV_ASSIGN_OR_RETURN(const std::unique_ptr<std::int32_t[]> rows,
                        allocate_uninitialized<std::int32_t>(total, [] {
                            return CodecError::unsupported("no memory for the wavelet line buffers");
                        }));
    std::vector<ForwardLevel> chain(count);
    std::int32_t* next = rows.get();
    for (unsigned u = 0; u < count; ++u) {
        ForwardLevel& g = chain[u];
        g.d = static_cast<std::uint8_t>(u + 1);
        g.width = extent(width, u);
        g.height = extent(height, u);
        g.low_width = extent(width, u + 1);
        std::int32_t** const buffers[] = {&g.incoming, &g.even, &g.odd, &g.high_prev};
        for (unsigned b = 0; b < rows_of(u); ++b) {
            *buffers[b] = next;
            next += g.width;
        }
    }
    LineForward forward(std::move(chain), levels, sink, dwt_kernels());
    for (std::uint64_t y = 0; y < height; ++y) {
        source.read_row(y, 0, width, forward.slot(0));
        QV_TRY(forward.push(0));
    }
    return forward.finish(0);
}

Result<void> dwt53_forward_columns(std::uint64_t width, std::uint64_t height, std::uint8_t levels,
                                   DwtRowSource& source, DwtColumnSink& sink) {
    if (width == 0 || height == 0) return fail(CodecError::invalid_argument("empty plane"));
    const unsigned count = effective_levels(width, height, levels);
    const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(width, kDwtColumnWindow));
    // A window plus the columns kept from the one before, and what the level
    // above hands over at once (at most half its buffer, plus one).
    const std::size_t cap = window + 8;
    std::uint64_t total = 2 * cap + 2 * half_up(height) * cap;
    for (unsigned u = 0; u < count; ++u) total += extent(height, u) * cap;
    if (count == 0) total = height * cap;
    QV_ASSIGN_OR_RETURN(const std::unique_ptr<std::int32_t[]> storage,
                        allocate_uninitialized<std::int32_t>(total, [] {
                            return CodecError::unsupported("no memory for the wavelet column windows");
                        }));
    if (count == 0) {
        for (std::uint64_t x = 0; x < width; x += window) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(window, width - x));
            for (std::uint64_t y = 0; y < height; ++y) source.read_row(y, x, n, storage.get() + y * n);
            QV_TRY(sink.write_columns(levels, kLl, x, n, storage.get()));
        }
        return {};
    }
    std::vector<ColumnLevel> chain(count);
    std::int32_t* next = storage.get() + 2 * cap + 2 * half_up(height) * cap;
    for (unsigned u = 0; u < count; ++u) {
        ColumnLevel& g = chain[u];
        g.d = static_cast<std::uint8_t>(u + 1);
        g.width = extent(width, u);
        g.height = extent(height, u);
        g.low_width = extent(width, u + 1);
        g.cap = cap;
        g.buf = next;
        next += g.height * cap;
    }
    ColumnForward forward(std::move(chain), levels, sink, dwt_kernels(), storage.get());
    for (std::uint64_t x = 0; x < width; x += window) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(window, width - x));
        std::int32_t* const slot = forward.slot(0);
        for (std::uint64_t y = 0; y < height; ++y) source.read_row(y, x, n, slot + y * forward.stride(0));
        QV_TRY(forward.push(0, n));
    }
    return {};
}

}  // namespace quarvel

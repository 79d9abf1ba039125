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

// One inverse level over its region of width x height samples. Low-pass rows
// are s_k (k < ceil(h/2)), high-pass rows d_k (k < floor(h/2)), each restored
// horizontally as it is read; the vertical lifting then gives
//   x[2k]   = s_k - ((d_{k-1} + d_k + 2) >> 2)    (d_{-1} = d_0, d_nh = d_{nh-1})
//   x[2k+1] = d_k + ((x[2k] + x[2k+2]) >> 1)      (x[h] = x[h-2])
// so a row is final once the rows a step or two below it have been read.
struct Level {
    std::uint8_t d = 0;  // decomposition level, 1 = finest
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t low_width = 0;  // ceil(width / 2)
    std::size_t high_rows = 0;  // floor(height / 2)
    std::int32_t* even[2] = {};  // x[2k], x[2k+2]; a single row uses even[0] alone
    std::int32_t* odd[2] = {};   // d_k (then x[2k+1]), d_{k+1}
    std::size_t handed_out = 0;
    std::uint64_t low_read = 0;
    std::uint64_t high_read = 0;
};

class LineInverse {
public:
    LineInverse(std::vector<Level> levels, std::uint8_t top, DwtBandSource& source, const DwtKernels& kernels)
        : levels_(std::move(levels)), top_(top), source_(source), k_(kernels) {}

    // The next row of level i's region, valid until the next call for level i.
    Result<const std::int32_t*> next_row(std::size_t i) {
        Level& g = levels_[i];
        const std::size_t y = g.handed_out++;
        if (g.height == 1) {
            QV_TRY(read_low(i, g.even[0]));
            return g.even[0];
        }
        if (y == 0) {
            QV_TRY(read_low(i, g.even[0]));
            QV_TRY(read_high(g, g.odd[0]));
            k_.inverse_update(g.even[0], g.even[0], g.odd[0], g.odd[0], g.width);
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
            k_.inverse_update(g.even[1], g.even[1], g.odd[0], after, g.width);
            k_.inverse_predict(g.odd[0], g.odd[0], g.even[0], g.even[1], g.width);
        } else {
            k_.inverse_predict(g.odd[0], g.odd[0], g.even[0], g.even[0], g.width);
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
            QV_ASSIGN_OR_RETURN(low, source_.read_row(top_, kLl, g.low_read, g.low_width));
        }
        const std::int32_t* high = nullptr;
        if (g.width > g.low_width) {
            QV_ASSIGN_OR_RETURN(high, source_.read_row(g.d, kHl, g.low_read, g.width - g.low_width));
        }
        ++g.low_read;
        restore_row(g, low, high, out);
        return {};
    }

    // Row d_k, from LH and HH.
    Result<void> read_high(Level& g, std::int32_t* out) {
        QV_ASSIGN_OR_RETURN(const std::int32_t* low, source_.read_row(g.d, kLh, g.high_read, g.low_width));
        const std::int32_t* high = nullptr;
        if (g.width > g.low_width) {
            QV_ASSIGN_OR_RETURN(high, source_.read_row(g.d, kHh, g.high_read, g.width - g.low_width));
        }
        ++g.high_read;
        restore_row(g, low, high, out);
        return {};
    }

    void restore_row(const Level& g, const std::int32_t* low, const std::int32_t* high, std::int32_t* out) const {
        if (g.width >= 2) {
            k_.inverse_row(low, high, out, g.width);
        } else {
            out[0] = low[0];
        }
    }

    std::vector<Level> levels_;
    std::uint8_t top_;
    DwtBandSource& source_;
    const DwtKernels& k_;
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

// ceil(n / 2^u)
std::uint64_t extent(std::uint64_t n, unsigned u) { return ((n - 1) >> u) + 1; }

// Levels past the one whose region is a single sample change nothing, and
// their bands are empty; the LL band is then that sample.
unsigned effective_levels(std::uint64_t width, std::uint64_t height, std::uint8_t levels) {
    unsigned count = 0;
    while (count < levels && (extent(width, count) > 1 || extent(height, count) > 1)) ++count;
    return count;
}

}  // namespace

Result<void> dwt53_inverse_lines(std::uint64_t width, std::uint64_t height, std::uint8_t levels,
                                 DwtBandSource& source, const DwtRowSink& sink) {
    if (width == 0 || height == 0) return fail(CodecError::invalid_argument("empty plane"));
    const unsigned count = effective_levels(width, height, levels);

    // Four rows of its width per level, one for a level of a single row.
    const auto rows_of = [&](unsigned u) -> std::uint64_t { return extent(height, u) > 1 ? 4 : 1; };
    std::uint64_t total = 0;
    for (unsigned u = 0; u < count; ++u) total += rows_of(u) * extent(width, u);
    QV_ASSIGN_OR_RETURN(const std::unique_ptr<std::int32_t[]> rows,
                        allocate_uninitialized<std::int32_t>(total, [] {
                            return CodecError::unsupported("no memory for the wavelet line buffers");
                        }));

    if (count == 0) {
        for (std::uint64_t y = 0; y < height; ++y) {
            QV_ASSIGN_OR_RETURN(const std::int32_t* row, source.read_row(levels, kLl, y, width));
            sink.row(sink.context, y, row, width);
        }
        return {};
    }
    std::vector<Level> chain(count);
    std::int32_t* next = rows.get();
    for (unsigned u = 0; u < count; ++u) {
        Level& g = chain[u];
        g.d = static_cast<std::uint8_t>(u + 1);
        g.width = extent(width, u);
        g.height = extent(height, u);
        g.low_width = extent(width, u + 1);
        g.high_rows = g.height / 2;
        std::int32_t** const buffers[] = {&g.even[0], &g.even[1], &g.odd[0], &g.odd[1]};
        for (unsigned b = 0; b < rows_of(u); ++b) {
            *buffers[b] = next;
            next += g.width;
        }
    }
    LineInverse inverse(std::move(chain), levels, source, dwt_kernels());
    for (std::uint64_t y = 0; y < height; ++y) {
        QV_ASSIGN_OR_RETURN(const std::int32_t* row, inverse.next_row(0));
        sink.row(sink.context, y, row, width);
    }
    return {};
}


Result<void> dwt53_forward_lines(std::uint64_t width, std::uint64_t height, std::uint8_t levels,
                                 DwtRowSource& source, DwtBandSink& sink) {
    if (width == 0 || height == 0) return fail(CodecError::invalid_argument("empty plane"));
    const unsigned count = effective_levels(width, height, levels);
    if (count == 0) {
        for (std::uint64_t y = 0; y < height; ++y) {
            source.read_row(y, sink.band_row(levels, kLl, y, width), width);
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
        source.read_row(y, forward.slot(0), width);
        QV_TRY(forward.push(0));
    }
    return forward.finish(0);
}

}  // namespace quarvel

// Line-based reversible 5/3 wavelet, both ways: the forward transform takes
// the plane row by row, top to bottom, and hands out the subbands row by row;
// the inverse reads the subbands row by row and gives the restored plane row
// by row. Each level holds a few rows of its own width instead of the plane.
// The inverse restores a window of columns the same way from the few band
// columns it depends on, so a wide plane can be restored window by window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/codec_error.hpp"
#include "htj2k/dwt/dwt53.hpp"

namespace quarvel {

// Columns [first, end) of a plane or band.
struct DwtColumns {
    std::uint64_t first = 0;
    std::uint64_t end = 0;

    std::uint64_t count() const { return end - first; }
    bool operator==(const DwtColumns&) const = default;
};

// Consecutive rows of a band, read in place: count >= 1 rows, the first at
// `first`, each `stride` samples after the one before.
struct DwtBandRows {
    const std::int32_t* first = nullptr;
    std::size_t stride = 0;
    std::uint64_t count = 0;
};

// Where the coefficients come from. Level d = 1 is the finest; band 0 is the
// LL band of the coarsest level (asked for with d = levels), bands 1, 2, 3 are
// HL, LH and HH of level d. In one run of dwt53_inverse_lines each band's rows
// are asked for in order, each once (a row handed out in a run is not asked
// for again), always for the same columns, and only rows of non-empty bands.
class DwtBandSource {
public:
    // Coefficients `columns` of row `row` of the band and of as many rows
    // after it as the source holds at hand, within the band; they stay valid
    // until the next call for the same band.
    virtual Result<DwtBandRows> read_rows(std::uint8_t level, std::uint8_t band, std::uint64_t row,
                                          DwtColumns columns) = 0;

protected:
    ~DwtBandSource() = default;
};

// The band columns that restoring plane columns `window` reads at level
// d >= 1 (as the band source numbers levels): `low` of the LH band of level d
// (and of the LL band when d is the coarsest), `high` of its HL and HH bands,
// empty where the level has no high-pass columns.
struct DwtBandWindow {
    DwtColumns low;
    DwtColumns high;
};
DwtBandWindow dwt53_band_window(std::uint64_t width, std::uint8_t d, DwtColumns window);

// Restores columns `window` of a width x height plane from `levels` levels
// of subbands (band sizes as the codestream geometry gives them for a plane
// at the origin) and hands every row's piece to `sink`, in order, once it is
// final. The samples equal those of dwt53_inverse over the same
// coefficients in Mallat layout; the row kernels are those of the active
// instruction-set level. Fails with an invalid argument for an empty plane
// or a window outside it; a source's error is passed on and ends the
// transform.
Result<void> dwt53_inverse_lines(std::uint64_t width, std::uint64_t height, std::uint8_t levels, DwtColumns window,
                                 DwtBandSource& source, const DwtRowSink& sink);

// All columns.
inline Result<void> dwt53_inverse_lines(std::uint64_t width, std::uint64_t height, std::uint8_t levels,
                                        DwtBandSource& source, const DwtRowSink& sink) {
    return dwt53_inverse_lines(width, height, levels, DwtColumns{0, width}, source, sink);
}

// Where the forward transform's plane comes from: samples `column` ..
// `column + count - 1` of row `row`, written to `out`. The line-based
// transform asks for whole rows, top to bottom; the one over column windows
// for windows left to right, each row of a window top to bottom.
class DwtRowSource {
public:
    virtual void read_row(std::uint64_t row, std::uint64_t column, std::size_t count, std::int32_t* out) = 0;
    // Samples of rows `row` .. `row + count - 1` of one column, for a caller
    // that reads a one-column plane as the one-row plane it is in memory; a
    // source whose column lies contiguous reads it at once.
    virtual void read_column(std::uint64_t column, std::uint64_t row, std::size_t count, std::int32_t* out) {
        for (std::size_t i = 0; i < count; ++i) read_row(row + i, column, 1, out + i);
    }

protected:
    ~DwtRowSource() = default;
};

// Where the forward transform's subbands go, numbered as for DwtBandSource.
// Each band's rows come in order, each once, and only rows of non-empty
// bands: the transform asks where to write a row, writes its `count`
// coefficients there, then reports it written.
class DwtBandSink {
public:
    virtual std::int32_t* band_row(std::uint8_t level, std::uint8_t band, std::uint64_t row,
                                   std::size_t count) = 0;
    virtual Result<void> row_written(std::uint8_t level, std::uint8_t band, std::uint64_t row) = 0;

protected:
    ~DwtBandSink() = default;
};

// Transforms a width x height plane with `levels` levels, reading its rows
// from `source` and handing every subband row to `sink` as soon as it is
// final. The coefficients equal those of dwt53_forward over the whole plane;
// the row kernels are those of the active instruction-set level. Fails with
// an invalid argument for an empty plane; a sink's error is passed on and
// ends the transform.
Result<void> dwt53_forward_lines(std::uint64_t width, std::uint64_t height, std::uint8_t levels,
                                 DwtRowSource& source, DwtBandSink& sink);

// Where the forward transform over column windows puts the subbands (numbered
// as for DwtBandSource): `count` columns of a band from column `first` on,
// every row of the band, row-major with `count` as stride. Each band's
// columns come left to right, each once, and only of non-empty bands.
class DwtColumnSink {
public:
    virtual Result<void> write_columns(std::uint8_t level, std::uint8_t band, std::uint64_t first,
                                       std::size_t count, const std::int32_t* samples) = 0;

protected:
    ~DwtColumnSink() = default;
};

// The columns a window of the transform over column windows reads at once.
inline constexpr std::size_t kDwtColumnWindow = 256;

// dwt53_forward_lines turned on its side for planes much wider than tall:
// the plane is read in windows of kDwtColumnWindow columns, each level holds
// its region's full height but only a window's width, and the bands come out
// a few columns at a time. The coefficients equal those of dwt53_forward.
Result<void> dwt53_forward_columns(std::uint64_t width, std::uint64_t height, std::uint8_t levels,
                                   DwtRowSource& source, DwtColumnSink& sink);

}  // namespace quarvel

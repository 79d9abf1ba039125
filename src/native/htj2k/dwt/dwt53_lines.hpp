// Line-based reversible 5/3 wavelet, both ways: the forward transform takes
// the plane row by row, top to bottom, and hands out the subbands row by row;
// the inverse reads the subbands row by row and gives the restored plane row
// by row. Each level holds a few rows of its own width instead of the plane.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/codec_error.hpp"
#include "htj2k/dwt/dwt53.hpp"

namespace quarvel {

// Where the coefficients come from. Level d = 1 is the finest; band 0 is the
// LL band of the coarsest level (asked for with d = levels), bands 1, 2, 3 are
// HL, LH and HH of level d. Each band's rows are asked for in order, each
// once, and only rows of non-empty bands.
class DwtBandSource {
public:
    // The `count` coefficients of row `row` of the band, read in place; they
    // stay valid until the next call for the same band.
    virtual Result<const std::int32_t*> read_row(std::uint8_t level, std::uint8_t band, std::uint64_t row,
                                                 std::size_t count) = 0;

protected:
    ~DwtBandSource() = default;
};

// Restores a width x height plane from `levels` levels of subbands (band
// sizes as the codestream geometry gives them for a plane at the origin) and
// hands every row to `sink`, in order, once it is final. The rows equal
// those of dwt53_inverse over the same coefficients in Mallat layout; the row
// kernels are those of the active instruction-set level. Fails
// with an invalid argument for an empty plane; a source's error is passed on
// and ends the transform.
Result<void> dwt53_inverse_lines(std::uint64_t width, std::uint64_t height, std::uint8_t levels,
                                 DwtBandSource& source, const DwtRowSink& sink);

// Where the forward transform's plane comes from: row `row` (asked for top to
// bottom, each once) as `count` samples written to `out`.
class DwtRowSource {
public:
    virtual void read_row(std::uint64_t row, std::int32_t* out, std::size_t count) = 0;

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

}  // namespace quarvel

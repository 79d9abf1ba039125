// Line-based inverse of the reversible 5/3 wavelet: the subbands are read
// row by row and the restored plane comes out row by row, top to bottom, so
// that each level holds a few rows of its own width instead of the plane.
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

}  // namespace quarvel

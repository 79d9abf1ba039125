// Line-based inverse of the reversible 5/3 wavelet: the subbands are read
// row by row and the restored plane comes out row by row, top to bottom, so
// that each level holds a few rows of its own width instead of the plane.
// A window of columns is restored the same way from the few band columns it
// depends on, so a wide plane can be restored window by window.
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

// Where the coefficients come from. Level d = 1 is the finest; band 0 is the
// LL band of the coarsest level (asked for with d = levels), bands 1, 2, 3 are
// HL, LH and HH of level d. In one run of dwt53_inverse_lines each band's rows
// are asked for in order, each once, always for the same columns, and only
// rows of non-empty bands.
class DwtBandSource {
public:
    // Coefficients `columns` of row `row` of the band, read in place; they
    // stay valid until the next call for the same band.
    virtual Result<const std::int32_t*> read_row(std::uint8_t level, std::uint8_t band, std::uint64_t row,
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

}  // namespace quarvel

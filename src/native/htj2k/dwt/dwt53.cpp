#include "htj2k/dwt/dwt53.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/allocation.hpp"
#include "htj2k/dwt/dwt_kernels.hpp"

namespace quarvel {
namespace {

constexpr const char* kShortPlane = "plane buffer smaller than width * height";

// Scratch of one call, sized for level 0 and reused by every level: one
// spare row (for the horizontal lifting and the row permutation) and the
// permutation's visit marks.
struct Scratch {
    std::int32_t* line;
    std::int32_t* marks;
};

// One row of n >= 2 samples lifted in place into low-then-high order; the
// high half goes through scratch because its place still holds input.
void forward_row(const DwtKernels& k, std::int32_t* row, std::size_t n, const Scratch& s) {
    const std::size_t nl = (n + 1) / 2;
    k.forward_row(row, row, s.line, n);
    std::memcpy(row + nl, s.line, (n / 2) * sizeof(std::int32_t));
}

// Undoes forward_row in place, from a copy of the row.
void inverse_row(const DwtKernels& k, std::int32_t* row, std::size_t n, const Scratch& s) {
    std::memcpy(s.line, row, n * sizeof(std::int32_t));
    k.inverse_row(s.line, s.line + (n + 1) / 2, row, n, 0, n);
}

// The rows of one level's region, with the full plane width as stride.
struct Region {
    std::int32_t* plane;
    std::size_t stride;
    std::size_t w;
    std::size_t h;

    std::int32_t* row(std::size_t r) const { return plane + r * stride; }
    std::size_t low_rows() const { return (h + 1) / 2; }
    std::size_t high_rows() const { return h / 2; }
    // Where the interleaved row r sits in low-rows-then-high-rows order, and back.
    std::size_t split_position(std::size_t r) const { return r % 2 == 0 ? r / 2 : low_rows() + r / 2; }
    std::size_t interleaved_position(std::size_t p) const {
        return p < low_rows() ? 2 * p : 2 * (p - low_rows()) + 1;
    }
};

// Puts into every row position p of the region the row now at source(p),
// following the permutation's cycles with one spare row, so the reordering
// needs no second copy of the region.
template <class Source>
void permute_rows(const Region& g, Source source, const Scratch& s) {
    const std::size_t bytes = g.w * sizeof(std::int32_t);
    std::fill(s.marks, s.marks + g.h, 0);
    for (std::size_t start = 0; start < g.h; ++start) {
        if (s.marks[start] != 0) continue;
        s.marks[start] = 1;
        if (source(start) == start) continue;
        std::memcpy(s.line, g.row(start), bytes);
        std::size_t p = start;
        for (std::size_t from = source(p); from != start; from = source(p)) {
            std::memcpy(g.row(p), g.row(from), bytes);
            s.marks[from] = 1;
            p = from;
        }
        std::memcpy(g.row(p), s.line, bytes);
    }
}

// One forward level: vertical lifting, then horizontal, then the rows go
// into low-then-high order. The lifting streams down the region in place;
// a row is lifted horizontally as soon as no vertical step reads it any more,
// while it is still in cache.
void forward_level(const DwtKernels& k, const Region& g, const Scratch& s) {
    auto horizontal = [&](std::size_t r) {
        if (g.w >= 2) forward_row(k, g.row(r), g.w, s);
    };
    if (g.h < 2) {
        horizontal(0);
        return;
    }
    const std::size_t h = g.h;
    const std::size_t nh = g.high_rows();
    for (std::size_t i = 0; i < g.low_rows(); ++i) {
        if (i < nh) {
            std::int32_t* odd = g.row(2 * i + 1);
            k.forward_predict(odd, odd, g.row(2 * i), g.row(2 * i + 2 < h ? 2 * i + 2 : 2 * i), g.w);
        }
        std::int32_t* even = g.row(2 * i);
        k.forward_update(even, even, g.row(i == 0 ? 1 : 2 * i - 1), g.row(i < nh ? 2 * i + 1 : 2 * i - 1), g.w);
        horizontal(2 * i);
        if (i >= 1) horizontal(2 * i - 1);
    }
    if (h % 2 == 0) horizontal(h - 1);
    permute_rows(g, [&](std::size_t p) { return g.interleaved_position(p); }, s);
}

// One inverse level: rows back into interleaved order, then horizontal and
// vertical lifting streamed down the region, each row restored horizontally
// just before the vertical step that first reads it.
void inverse_level(const DwtKernels& k, const Region& g, const Scratch& s) {
    auto horizontal = [&](std::size_t r) {
        if (g.w >= 2) inverse_row(k, g.row(r), g.w, s);
    };
    if (g.h < 2) {
        horizontal(0);
        return;
    }
    permute_rows(g, [&](std::size_t p) { return g.split_position(p); }, s);
    const std::size_t h = g.h;
    const std::size_t nh = g.high_rows();
    horizontal(0);
    horizontal(1);
    for (std::size_t i = 0; i < g.low_rows(); ++i) {
        std::int32_t* even = g.row(2 * i);
        k.inverse_update(even, even, g.row(i == 0 ? 1 : 2 * i - 1), g.row(i < nh ? 2 * i + 1 : 2 * i - 1), g.w);
        if (i >= 1) {
            std::int32_t* odd = g.row(2 * i - 1);
            k.inverse_predict(odd, odd, g.row(2 * i - 2), even, g.w);
        }
        if (2 * i + 2 < h) horizontal(2 * i + 2);
        if (2 * i + 3 < h) horizontal(2 * i + 3);
    }
    if (h % 2 == 0) {
        std::int32_t* odd = g.row(h - 1);
        k.inverse_predict(odd, odd, g.row(h - 2), g.row(h - 2), g.w);
    }
}

std::size_t halve_up(std::size_t n) { return n / 2 + n % 2; }

// Levels that change anything: a 1 x 1 region ends the transform.
unsigned effective_levels(std::size_t width, std::size_t height, std::uint8_t levels) {
    unsigned count = 0;
    while (count < levels && (width > 1 || height > 1)) {
        width = halve_up(width);
        height = halve_up(height);
        ++count;
    }
    return count;
}

enum class Direction { Forward, Inverse };

Result<void> transform(Direction direction, std::span<std::int32_t> plane, std::uint64_t width,
                       std::uint64_t height, std::uint8_t levels) {
    std::uint64_t samples = 0;
    if (width == 0 || height == 0 || __builtin_mul_overflow(width, height, &samples) || samples > plane.size()) {
        return fail(CodecError::invalid_argument(kShortPlane));
    }
    const unsigned count = effective_levels(width, height, levels);
    if (count == 0) return {};

    // Sized for level 0, the largest, and reused by every level.
    std::size_t scratch_size = 0;
    if (__builtin_add_overflow(width, height, &scratch_size)) scratch_size = SIZE_MAX;
    QV_ASSIGN_OR_RETURN(const std::unique_ptr<std::int32_t[]> scratch,
                        allocate_uninitialized<std::int32_t>(scratch_size, [] {
                            return CodecError::unsupported("no memory for the wavelet scratch buffers");
                        }));
    std::int32_t* base = scratch.get();
    const Scratch s{base, base + width};
    const DwtKernels& k = dwt_kernels();

    // Region of level u: ceil(width / 2^u) x ceil(height / 2^u); count <= 64.
    auto extent = [](std::uint64_t n, unsigned u) { return ((n - 1) >> u) + 1; };
    if (direction == Direction::Forward) {
        for (unsigned u = 0; u < count; ++u) {
            forward_level(k, Region{plane.data(), width, extent(width, u), extent(height, u)}, s);
        }
    } else {
        for (unsigned u = count; u-- > 0;) {
            inverse_level(k, Region{plane.data(), width, extent(width, u), extent(height, u)}, s);
        }
    }
    return {};
}

}  // namespace

Result<void> dwt53_forward(std::span<std::int32_t> plane, std::uint64_t width, std::uint64_t height,
                           std::uint8_t levels) {
    return transform(Direction::Forward, plane, width, height, levels);
}

Result<void> dwt53_inverse(std::span<std::int32_t> plane, std::uint64_t width, std::uint64_t height,
                           std::uint8_t levels) {
    return transform(Direction::Inverse, plane, width, height, levels);
}

}  // namespace quarvel

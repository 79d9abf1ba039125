#include "htj2k/dwt/dwt53.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace quarvel {
namespace {

constexpr const char* kShortPlane = "plane buffer smaller than width * height";

// Scratch of one call: the even and odd halves of a row (the horizontal
// lifting works on split halves so it can use the row kernels) and the
// high-pass rows of the vertical pass, which cannot be written to their
// final rows until the whole region has been lifted.
struct Scratch {
    std::int32_t* even;
    std::int32_t* odd;
    std::int32_t* high;
};

// One row of n >= 2 samples, lifted from src into dst (the same row or
// another) in low-then-high order. The clamped ends are done one by one,
// the interior by the kernels.
void forward_row(const DwtKernels& k, const std::int32_t* src, std::int32_t* dst, std::size_t n,
                 const Scratch& s) {
    const std::size_t nl = (n + 1) / 2;
    const std::size_t nh = n / 2;
    const std::int32_t* lo = s.even;
    const std::int32_t* hi = s.odd;
    k.split(src, s.even, s.odd, n);
    std::int32_t* d = dst + nl;
    k.forward_predict(d, hi, lo, lo + 1, nl - 1);
    if (n % 2 == 0) d[nh - 1] = lift::forward_predict(hi[nh - 1], lo[nh - 1], lo[nh - 1]);
    dst[0] = lift::forward_update(lo[0], d[0], d[0]);
    k.forward_update(dst + 1, lo + 1, d, d + 1, nh - 1);
    if (n % 2 != 0) dst[nl - 1] = lift::forward_update(lo[nl - 1], d[nh - 1], d[nh - 1]);
}

// Undoes forward_row; src and dst may be the same row.
void inverse_row(const DwtKernels& k, const std::int32_t* src, std::int32_t* dst, std::size_t n,
                 const Scratch& s) {
    const std::size_t nl = (n + 1) / 2;
    const std::size_t nh = n / 2;
    const std::int32_t* lo = src;
    const std::int32_t* d = src + nl;
    std::int32_t* even = s.even;
    std::int32_t* odd = s.odd;
    even[0] = lift::inverse_update(lo[0], d[0], d[0]);
    k.inverse_update(even + 1, lo + 1, d, d + 1, nh - 1);
    if (n % 2 != 0) even[nl - 1] = lift::inverse_update(lo[nl - 1], d[nh - 1], d[nh - 1]);
    k.inverse_predict(odd, d, even, even + 1, nl - 1);
    if (n % 2 == 0) odd[nh - 1] = lift::inverse_predict(d[nh - 1], even[nh - 1], even[nh - 1]);
    k.merge(even, odd, dst, n);
}

// Moves one row of a level's region to dst, lifting it horizontally on the way.
void forward_row_or_copy(const DwtKernels& k, const std::int32_t* src, std::int32_t* dst, std::size_t w,
                         const Scratch& s) {
    if (w >= 2) {
        forward_row(k, src, dst, w, s);
    } else if (src != dst) {
        dst[0] = src[0];
    }
}

void inverse_row_or_copy(const DwtKernels& k, const std::int32_t* src, std::int32_t* dst, std::size_t w,
                         const Scratch& s) {
    if (w >= 2) {
        inverse_row(k, src, dst, w, s);
    } else if (src != dst) {
        dst[0] = src[0];
    }
}

// One forward level on the w x h region: vertical lifting, then horizontal.
// The vertical pass streams down the region: step k predicts high row k (into
// scratch) and updates low row k, whose inputs are then all final, so it is
// written to row k (already consumed) and lifted horizontally while hot.
// The buffered high rows go last to the bottom half of the region.
void forward_level(const DwtKernels& k, std::int32_t* plane, std::size_t stride, std::size_t w,
                   std::size_t h, const Scratch& s) {
    auto row = [&](std::size_t r) { return plane + r * stride; };
    if (h < 2) {
        forward_row_or_copy(k, row(0), row(0), w, s);
        return;
    }
    auto high = [&](std::size_t j) { return s.high + j * w; };
    const std::size_t nl = (h + 1) / 2;
    const std::size_t nh = h / 2;
    for (std::size_t i = 0; i < nl; ++i) {
        if (i < nh) {
            const std::int32_t* below = 2 * i + 2 < h ? row(2 * i + 2) : row(2 * i);
            k.forward_predict(high(i), row(2 * i + 1), row(2 * i), below, w);
        }
        const std::int32_t* above = high(i == 0 ? 0 : i - 1);
        const std::int32_t* next = high(i < nh ? i : nh - 1);
        k.forward_update(row(i), row(2 * i), above, next, w);
        forward_row_or_copy(k, row(i), row(i), w, s);
    }
    for (std::size_t j = 0; j < nh; ++j) forward_row_or_copy(k, high(j), row(nl + j), w, s);
}

// One inverse level: horizontal, then vertical. The high rows are lifted
// horizontally into scratch; then the region is rebuilt bottom-up, since
// output rows 2i, 2i+1 lie at or below input row i and rows below have
// already been consumed.
void inverse_level(const DwtKernels& k, std::int32_t* plane, std::size_t stride, std::size_t w,
                   std::size_t h, const Scratch& s) {
    auto row = [&](std::size_t r) { return plane + r * stride; };
    if (h < 2) {
        inverse_row_or_copy(k, row(0), row(0), w, s);
        return;
    }
    auto high = [&](std::size_t j) { return s.high + j * w; };
    const std::size_t nl = (h + 1) / 2;
    const std::size_t nh = h / 2;
    for (std::size_t j = 0; j < nh; ++j) inverse_row_or_copy(k, row(nl + j), high(j), w, s);
    for (std::size_t i = nl; i-- > 0;) {
        inverse_row_or_copy(k, row(i), row(i), w, s);
        const std::int32_t* above = high(i == 0 ? 0 : i - 1);
        const std::int32_t* next = high(i < nh ? i : nh - 1);
        k.inverse_update(row(2 * i), row(i), above, next, w);
        if (i < nh) {
            const std::int32_t* below = 2 * i + 2 < h ? row(2 * i + 2) : row(2 * i);
            k.inverse_predict(row(2 * i + 1), high(i), row(2 * i), below, w);
        }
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

Result<void> transform(bool forward, std::span<std::int32_t> plane, std::uint64_t width, std::uint64_t height,
                       std::uint8_t levels, DwtKernelForm form) {
    std::uint64_t samples = 0;
    if (width == 0 || height == 0 || __builtin_mul_overflow(width, height, &samples) || samples > plane.size()) {
        return fail(CodecError::invalid_argument(kShortPlane));
    }
    if (!dwt_kernel_form_supported(form)) {
        return fail(CodecError::unsupported("wavelet kernels need a processor feature this one lacks"));
    }
    const unsigned count = effective_levels(width, height, levels);
    if (count == 0) return {};

    // Sized for level 0, the largest; reused by every level. The sizes are
    // bounded by the plane itself, which already exists.
    const std::size_t half_row = width / 2 + 1;
    const std::size_t high_rows = (height / 2) * width;
    std::size_t scratch_size = 0;
    const bool too_large = __builtin_add_overflow(2 * (width / 2) + 2, high_rows, &scratch_size) ||
                           scratch_size > PTRDIFF_MAX / sizeof(std::int32_t);
    std::unique_ptr<std::int32_t[]> scratch(too_large ? nullptr : new (std::nothrow) std::int32_t[scratch_size]);
    if (!scratch) {
        return fail(CodecError::unsupported("no memory for the wavelet scratch buffers"));
    }
    const Scratch s{scratch.get(), scratch.get() + half_row, scratch.get() + 2 * half_row};
    const DwtKernels& k = dwt_kernels(form);

    // Region of level u: ceil(width / 2^u) x ceil(height / 2^u); count <= 64.
    auto extent = [](std::uint64_t n, unsigned u) { return ((n - 1) >> u) + 1; };
    if (forward) {
        for (unsigned u = 0; u < count; ++u) {
            forward_level(k, plane.data(), width, extent(width, u), extent(height, u), s);
        }
    } else {
        for (unsigned u = count; u-- > 0;) {
            inverse_level(k, plane.data(), width, extent(width, u), extent(height, u), s);
        }
    }
    return {};
}

}  // namespace

Result<void> dwt53_forward(std::span<std::int32_t> plane, std::uint64_t width, std::uint64_t height,
                           std::uint8_t levels, DwtKernelForm form) {
    return transform(true, plane, width, height, levels, form);
}

Result<void> dwt53_inverse(std::span<std::int32_t> plane, std::uint64_t width, std::uint64_t height,
                           std::uint8_t levels, DwtKernelForm form) {
    return transform(false, plane, width, height, levels, form);
}

Result<void> dwt53_forward(std::span<std::int32_t> plane, std::uint64_t width, std::uint64_t height,
                           std::uint8_t levels) {
    return transform(true, plane, width, height, levels, best_dwt_kernel_form());
}

Result<void> dwt53_inverse(std::span<std::int32_t> plane, std::uint64_t width, std::uint64_t height,
                           std::uint8_t levels) {
    return transform(false, plane, width, height, levels, best_dwt_kernel_form());
}

}  // namespace quarvel

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "htj2k/dwt/dwt53.hpp"
#include "htj2k/dwt/dwt_kernels.hpp"
#include "isa_levels.hpp"

namespace quarvel {
namespace {

using Plane = std::vector<std::int32_t>;

// Every test runs once per instruction-set level of the row kernels.
class Dwt53 : public IsaLevelTest {};
QUARVEL_INSTANTIATE_ISA_LEVELS(Dwt53);

Plane random_plane(std::mt19937& rng, std::size_t size, std::int32_t lo, std::int32_t hi) {
    std::uniform_int_distribution<std::int32_t> value(lo, hi);
    Plane plane(size);
    for (auto& v : plane) v = value(rng);
    return plane;
}

// Independent model of the transform: one column or row at a time, gathered
// into 64-bit values (test data stays far from wrap-around), lifted with the
// textbook symmetric extension and written back evens first. With Wrap,
// every sum and result is taken modulo 2^32 as the codec's are, for data
// over the full 32-bit range.
template <bool Wrap>
std::int64_t wrapped(std::int64_t v) {
    return Wrap ? static_cast<std::int32_t>(static_cast<std::uint32_t>(v)) : v;
}

template <bool Wrap = false>
void reference_lift(std::vector<std::int64_t>& x) {
    const std::size_t n = x.size();
    if (n < 2) return;
    for (std::size_t i = 1; i < n; i += 2) {
        const std::int64_t right = i + 1 < n ? x[i + 1] : x[i - 1];
        x[i] = wrapped<Wrap>(x[i] - (wrapped<Wrap>(x[i - 1] + right) >> 1));
    }
    for (std::size_t i = 0; i < n; i += 2) {
        const std::int64_t left = i > 0 ? x[i - 1] : x[i + 1];
        const std::int64_t right = i + 1 < n ? x[i + 1] : x[i - 1];
        x[i] = wrapped<Wrap>(x[i] + (wrapped<Wrap>(left + right + 2) >> 2));
    }
    std::vector<std::int64_t> mallat;
    for (std::size_t i = 0; i < n; i += 2) mallat.push_back(x[i]);
    for (std::size_t i = 1; i < n; i += 2) mallat.push_back(x[i]);
    x = mallat;
}

template <bool Wrap = false>
void reference_forward(Plane& plane, std::size_t width, std::size_t height, unsigned levels) {
    std::size_t w = width;
    std::size_t h = height;
    for (unsigned u = 0; u < levels; ++u) {
        for (std::size_t c = 0; c < w; ++c) {
            std::vector<std::int64_t> column(h);
            for (std::size_t r = 0; r < h; ++r) column[r] = plane[r * width + c];
            reference_lift<Wrap>(column);
            for (std::size_t r = 0; r < h; ++r) plane[r * width + c] = static_cast<std::int32_t>(column[r]);
        }
        for (std::size_t r = 0; r < h; ++r) {
            std::vector<std::int64_t> line(plane.begin() + r * width, plane.begin() + r * width + w);
            reference_lift<Wrap>(line);
            for (std::size_t c = 0; c < w; ++c) plane[r * width + c] = static_cast<std::int32_t>(line[c]);
        }
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
}

TEST_P(Dwt53, SmallPlanesGiveKnownCoefficients) {
    struct Case {
        std::size_t width, height;
        std::uint8_t levels;
        Plane input, expected;
    };
    const Case cases[] = {
        {2, 2, 1, {1, 2, 3, 4}, {3, 1, 2, 0}},
        {5, 1, 1, {10, 20, 30, 40, 50}, {10, 30, 50, 0, 0}},
        {1, 5, 1, {10, 20, 30, 40, 50}, {10, 30, 50, 0, 0}},
        // [a, b] -> [a + ((2d + 2) >> 2), d], d = b - a, with floor shifts: -12 >> 2 = -3.
        {2, 1, 1, {3, -4}, {0, -7}},
        // (-3) >> 1 = -2 in the predict step: d = 0 - ((-1 + -2) >> 1) = 2; both
        // low samples then gain (2 + 2 + 2) >> 2 = 1.
        {3, 1, 1, {-1, 0, -2}, {0, -1, 2}},
        {1, 1, 9, {-7}, {-7}},
        {3, 2, 0, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Plane plane = c.input;
        ASSERT_TRUE(dwt53_forward(plane, c.width, c.height, c.levels).has_value());
        EXPECT_EQ(plane, c.expected);
        ASSERT_TRUE(dwt53_inverse(plane, c.width, c.height, c.levels).has_value());
        EXPECT_EQ(plane, c.input);
    }
}

// Sizes that reach every vector remainder, odd and even ends, single rows and
// columns, and regions that shrink to 1 x 1 before the levels run out.
TEST_P(Dwt53, ForwardMatchesColumnThenRowModel) {
    struct Case {
        std::size_t width, height;
        std::uint8_t levels;
    };
    const Case cases[] = {{7, 5, 2},  {4, 4, 5},  {1, 9, 3},   {13, 1, 4},  {2, 3, 2},  {33, 17, 3},
                          {16, 16, 4}, {47, 30, 6}, {64, 2, 7}, {70, 71, 32}, {100, 3, 1}, {3, 100, 8}};
    std::mt19937 rng(53);
    for (const Case& c : cases) {
        const Plane input = random_plane(rng, c.width * c.height, -(1 << 20), 1 << 20);
        Plane expected = input;
        reference_forward(expected, c.width, c.height, c.levels);
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " levels " +
                     std::to_string(c.levels));
        Plane plane = input;
        ASSERT_TRUE(dwt53_forward(plane, c.width, c.height, c.levels).has_value());
        EXPECT_EQ(plane, expected);
    }
}

// The horizontal kernel on one row at every length up to a few vector widths
// (where the vector steps hand over to the end of the row), into separate
// bands and in place, against the model.
TEST_P(Dwt53, ForwardRowKernelMatchesTheModelAtEveryLength) {
    std::mt19937 rng(9);
    for (std::size_t n = 2; n <= 140; ++n) {
        const Plane row = random_plane(rng, n, -(1 << 20), 1 << 20);
        std::vector<std::int64_t> model(row.begin(), row.end());
        reference_lift(model);
        const Plane expected(model.begin(), model.end());
        Plane low((n + 1) / 2), high(n / 2);
        dwt_kernels().forward_row(row.data(), low.data(), high.data(), n);
        Plane bands = low;
        bands.insert(bands.end(), high.begin(), high.end());
        EXPECT_EQ(bands, expected) << n;
        Plane in_place = row;
        dwt_kernels().forward_row(in_place.data(), in_place.data(), high.data(), n);
        std::copy(high.begin(), high.end(), in_place.begin() + static_cast<std::ptrdiff_t>((n + 1) / 2));
        EXPECT_EQ(in_place, expected) << n << " in place";
    }
}

// The inverse horizontal kernel undoes the forward one (checked above against
// the model) at every length up to a few vector widths, on full-range samples
// that make the lifting wrap, for the whole row and for windows of it; the
// kernel with the vertical update folded in gives the restored row updated
// with rows a and b.
TEST_P(Dwt53, InverseRowKernelRestoresEveryLengthAndWindow) {
    std::mt19937 rng(11);
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    const auto updated = [](Plane x, const std::int32_t* a, const std::int32_t* b) {
        for (std::size_t i = 0; i < x.size(); ++i) {
            const std::uint32_t sum = static_cast<std::uint32_t>(a[i]) + static_cast<std::uint32_t>(b[i]) + 2u;
            x[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(x[i]) -
                                             static_cast<std::uint32_t>(static_cast<std::int32_t>(sum) >> 2));
        }
        return x;
    };
    for (std::size_t n = 2; n <= 140; ++n) {
        const Plane row = random_plane(rng, n, lo, hi);
        const Plane a = random_plane(rng, n, lo, hi);
        const Plane b = random_plane(rng, n, lo, hi);
        Plane low((n + 1) / 2), high(n / 2);
        dwt_kernels().forward_row(row.data(), low.data(), high.data(), n);
        Plane restored(n + 1, 0x5A5A5A5A);
        dwt_kernels().inverse_row(low.data(), high.data(), restored.data(), n, 0, n);
        EXPECT_EQ(Plane(restored.begin(), restored.end() - 1), row) << n;
        EXPECT_EQ(restored.back(), 0x5A5A5A5A) << n << " wrote past the row";
        Plane lifted(n + 1, 0x5A5A5A5A);
        dwt_kernels().inverse_row_update(low.data(), high.data(), lifted.data(), n, 0, n, a.data(), b.data());
        EXPECT_EQ(Plane(lifted.begin(), lifted.end() - 1), updated(row, a.data(), b.data())) << n << " updated";
        EXPECT_EQ(lifted.back(), 0x5A5A5A5A) << n << " updated wrote past the row";
        for (const auto& [first, end] : {std::pair{std::size_t{1}, n}, {0, n - 1}, {n / 3, n - n / 4}}) {
            if (first >= end) continue;
            // The window's bands from pair first / 2 on, d from one before.
            const std::size_t k0 = first / 2;
            const std::size_t h0 = k0 == 0 ? 0 : k0 - 1;
            const Plane expected(row.begin() + first, row.begin() + end);
            Plane piece(end - first);
            dwt_kernels().inverse_row(low.data() + k0, high.data() + h0, piece.data(), n, first, end);
            EXPECT_EQ(piece, expected) << n << " [" << first << ", " << end << ")";
            dwt_kernels().inverse_row_update(low.data() + k0, high.data() + h0, piece.data(), n, first, end,
                                             a.data(), b.data());
            EXPECT_EQ(piece, updated(expected, a.data(), b.data())) << n << " [" << first << ", " << end << ") updated";
        }
    }
}

// Full-range samples make the lifting wrap; every level must still match the
// wrapping model bit for bit and the inverse must still restore the input.
TEST_P(Dwt53, MatchesTheWrappingModelAndInverseRestoresOnRandomPlanes) {
    std::mt19937 rng(20261215);
    std::uniform_int_distribution<std::size_t> extent(1, 300);
    constexpr std::uint8_t level_choices[] = {0, 1, 2, 3, 5, 8, 13, 32};
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    for (int trial = 0; trial < 24; ++trial) {
        const std::size_t width = extent(rng);
        const std::size_t height = extent(rng);
        const std::uint8_t levels = level_choices[trial % 8];
        const bool full_range = (trial / 8) % 2 == 0;
        const Plane input = random_plane(rng, width * height, full_range ? lo : -65536, full_range ? hi : 65535);
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " levels " + std::to_string(levels));

        Plane expected = input;
        reference_forward<true>(expected, width, height, levels);
        Plane plane = input;
        ASSERT_TRUE(dwt53_forward(plane, width, height, levels).has_value());
        EXPECT_EQ(plane, expected);
        ASSERT_TRUE(dwt53_inverse(plane, width, height, levels).has_value());
        EXPECT_EQ(plane, input);
    }
}

TEST_P(Dwt53, RejectsPlanesSmallerThanTheirSize) {
    struct Case {
        std::size_t len;
        std::uint64_t width, height;
    };
    constexpr std::uint64_t big = std::uint64_t{1} << 32;
    const Case cases[] = {{12, 0, 3}, {12, 4, 0}, {0, 0, 0}, {11, 4, 3}, {12, big, big}, {12, big * 4, big}};
    for (const Case& c : cases) {
        for (bool forward : {true, false}) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " len " + std::to_string(c.len));
            Plane plane(c.len, 7);
            const Result<void> result = forward ? dwt53_forward(plane, c.width, c.height, 3)
                                                : dwt53_inverse(plane, c.width, c.height, 3);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), CodecError::invalid_argument("plane buffer smaller than width * height"));
            EXPECT_EQ(plane, Plane(c.len, 7));
        }
    }
}

TEST_P(Dwt53, LeavesSamplesBeyondThePlaneAlone) {
    std::mt19937 rng(7);
    const std::size_t width = 37;
    const std::size_t height = 21;
    const std::size_t tail = 19;
    const Plane input = random_plane(rng, width * height + tail, -1000, 1000);
    Plane plane = input;
    ASSERT_TRUE(dwt53_forward(plane, width, height, 4).has_value());
    EXPECT_NE(plane, input);
    EXPECT_TRUE(std::equal(plane.end() - tail, plane.end(), input.end() - tail));
    ASSERT_TRUE(dwt53_inverse(plane, width, height, 4).has_value());
    EXPECT_EQ(plane, input);
}

}  // namespace
}  // namespace quarvel

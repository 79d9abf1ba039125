/*
 * Tests that ZfpOptions parse into a mode and that a mode, scalar type and rank give the expected
 * stream parameters. Each refusal case must fail with an exact ErrorKind and text, which fixes the
 * order of the checks: dims first, then the mode text, then parameters the mode does not take,
 * then a missing parameter, then the parameter's value. Accepted cases check the resulting mode
 * kind and that dims passes through unchanged. Stream parameter cases compare all four of minbits,
 * maxbits, maxprec and minexp, and whether the result counts as reversible.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "zfp/zfp_config.hpp"

namespace quarvel {
namespace {

// Non-finite inputs check both refusal and how the value is printed, as "NaN", "inf" and "-inf".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Only the mode text is set, so every other field keeps its default; a default ZfpOptions parses
// as reversible, as the accepted-modes test shows.
ZfpOptions options(std::string mode) {
    ZfpOptions o;
    o.mode = std::move(mode);
    return o;
}

TEST(ParseZfpOptions, RefusalsInOrderWithTheirTexts) {
    struct Case {
        ZfpOptions options;
        ErrorKind kind;
        std::string message;
    };
    // Starts from options(mode) and lets the case's lambda set only the fields it tests, leaving
    // the rest at their defaults.
    auto with = [](std::string mode, auto&& set) {
        ZfpOptions o = options(std::move(mode));
        set(o);
        return o;
    };
    // Shared message prefixes; the refused value is appended in shortest plain form, so -1e20
    // prints as "-100000000000000000000" and -0.0 as "-0".
    const std::string no_rate = "qv_zfp: fixed-rate mode needs a positive finite rate, got ";
    const std::string no_tol =
        "qv_zfp: fixed-accuracy mode needs a non-negative finite tolerance, got ";
    // "Fixed_rate", "fixed-rate" and a trailing space all fail, so the mode text must match
    // exactly. The lambdas set several fields with the comma operator. Reversible with both
    // precision and rate reports rate, which shows the order rate, tolerance, precision.
    // fixed_rate with a NaN rate and a precision reports the precision, not the NaN.
    const Case cases[] = {
        // dims comes before everything, even a bad mode text.
        {with("nope", [](ZfpOptions& o) { o.dims = 0; }), ErrorKind::InvalidArgument,
         "zfp: dims must be 1..=4, got 0"},
        {with("reversible", [](ZfpOptions& o) { o.dims = 5; }), ErrorKind::InvalidArgument,
         "zfp: dims must be 1..=4, got 5"},
        {options("Fixed_rate"), ErrorKind::Unsupported, "zfp: unknown mode Fixed_rate"},
        {options("fixed-rate"), ErrorKind::Unsupported, "zfp: unknown mode fixed-rate"},
        {options(""), ErrorKind::Unsupported, "zfp: unknown mode "},
        {options("reversible "), ErrorKind::Unsupported, "zfp: unknown mode reversible "},
        // Parameters not taken, in the order rate, tolerance, precision.
        {with("reversible", [](ZfpOptions& o) { o.precision = 10; }), ErrorKind::InvalidArgument,
         "zfp: reversible mode does not take precision"},
        {with("reversible", [](ZfpOptions& o) { o.precision = 10, o.rate = 2; }),
         ErrorKind::InvalidArgument, "zfp: reversible mode does not take rate"},
        {with("fixed_rate", [](ZfpOptions& o) { o.rate = 8, o.tolerance = 1, o.precision = 3; }),
         ErrorKind::InvalidArgument, "zfp: fixed_rate mode does not take tolerance"},
        // ...checked before the mode's own parameter is looked at.
        {with("fixed_rate", [](ZfpOptions& o) { o.rate = kNaN, o.precision = 3; }),
         ErrorKind::InvalidArgument, "zfp: fixed_rate mode does not take precision"},
        {with("fixed_accuracy", [](ZfpOptions& o) { o.rate = 1, o.tolerance = 1; }),
         ErrorKind::InvalidArgument, "zfp: fixed_accuracy mode does not take rate"},
        {with("fixed_precision", [](ZfpOptions& o) { o.tolerance = 0, o.precision = 3; }),
         ErrorKind::InvalidArgument, "zfp: fixed_precision mode does not take tolerance"},
        {options("fixed_rate"), ErrorKind::InvalidArgument, "zfp: fixed_rate mode needs a \"rate\""},
        {options("fixed_accuracy"), ErrorKind::InvalidArgument,
         "zfp: fixed_accuracy mode needs a \"tolerance\""},
        {options("fixed_precision"), ErrorKind::InvalidArgument,
         "zfp: fixed_precision mode needs a \"precision\""},
        // Parameter values, doubles in their shortest plain form.
        {with("fixed_rate", [](ZfpOptions& o) { o.rate = 0.0; }), ErrorKind::InvalidArgument,
         no_rate + "0"},
        {with("fixed_rate", [](ZfpOptions& o) { o.rate = -0.0; }), ErrorKind::InvalidArgument,
         no_rate + "-0"},
        {with("fixed_rate", [](ZfpOptions& o) { o.rate = kNaN; }), ErrorKind::InvalidArgument,
         no_rate + "NaN"},
        {with("fixed_rate", [](ZfpOptions& o) { o.rate = kInf; }), ErrorKind::InvalidArgument,
         no_rate + "inf"},
        {with("fixed_rate", [](ZfpOptions& o) { o.rate = -1e20; }), ErrorKind::InvalidArgument,
         no_rate + "-100000000000000000000"},
        {with("fixed_accuracy", [](ZfpOptions& o) { o.tolerance = -0.5; }),
         ErrorKind::InvalidArgument, no_tol + "-0.5"},
        {with("fixed_accuracy", [](ZfpOptions& o) { o.tolerance = -kInf; }),
         ErrorKind::InvalidArgument, no_tol + "-inf"},
        {with("fixed_accuracy", [](ZfpOptions& o) { o.tolerance = kNaN; }),
         ErrorKind::InvalidArgument, no_tol + "NaN"},
        {with("fixed_precision", [](ZfpOptions& o) { o.precision = 0; }),
         ErrorKind::InvalidArgument, "qv_zfp: fixed-precision mode needs 1..=64 bit planes, got 0"},
        {with("fixed_precision", [](ZfpOptions& o) { o.precision = 65; }),
         ErrorKind::InvalidArgument, "qv_zfp: fixed-precision mode needs 1..=64 bit planes, got 65"},
    };
    // ASSERT_FALSE stops at the first case that parses, because error() would be invalid then; the
    // streamed message names the failing case.
    for (const Case& c : cases) {
        const auto parsed = parse_zfp_options(c.options);
        ASSERT_FALSE(parsed.has_value()) << c.message;
        EXPECT_EQ(parsed.error().kind, c.kind) << c.message;
        EXPECT_EQ(parsed.error().message, c.message);
    }
}

// Boundaries that must pass: the smallest positive subnormal rate, dims 4, precision 64 (the top
// of 1..=64), a rate of 1e300, and a tolerance of -0.0. A rate of -0.0 is refused, but a tolerance
// of -0.0 counts as non-negative.
TEST(ParseZfpOptions, AcceptedModesAndBoundaryValues) {
    struct Case {
        ZfpOptions options;
        ZfpModeKind kind;
    };
    ZfpOptions rate = options("fixed_rate");
    rate.rate = 5e-324;  // positive subnormal
    rate.dims = 4;
    ZfpOptions tolerance = options("fixed_accuracy");
    tolerance.tolerance = -0.0;
    ZfpOptions precision = options("fixed_precision");
    precision.precision = 64;
    ZfpOptions huge_rate = options("fixed_rate");
    huge_rate.rate = 1e300;
    const Case cases[] = {{ZfpOptions{}, ZfpModeKind::Reversible},
                          {rate, ZfpModeKind::FixedRate},
                          {tolerance, ZfpModeKind::FixedAccuracy},
                          {precision, ZfpModeKind::FixedPrecision},
                          {huge_rate, ZfpModeKind::FixedRate}};
    for (const Case& c : cases) {
        const auto parsed = parse_zfp_options(c.options);
        // gtest evaluates the streamed message only when the assertion fails, so error() is read
        // only when there is an error.
        ASSERT_TRUE(parsed.has_value()) << c.options.mode << ": " << parsed.error().message;
        EXPECT_EQ(parsed->mode.kind, c.kind);
        EXPECT_EQ(parsed->dims, c.options.dims);
    }
}

// Each expected tuple is {minbits, maxbits, maxprec, minexp}, the order printed below.
TEST(StreamParams, DerivedFromModeTypeAndRank) {
    using T = ZfpScalarType;
    struct Case {
        ZfpMode mode;
        T type;
        unsigned rank;
        ZfpStreamParams expected;
    };
    // ZfpMode's fields after the kind are rate, tolerance and precision, in that order; unused
    // ones are zero.
    auto rate = [](double r) { return ZfpMode{ZfpModeKind::FixedRate, r, 0, 0}; };
    auto tol = [](double t) { return ZfpMode{ZfpModeKind::FixedAccuracy, 0, t, 0}; };
    auto prec = [](std::uint32_t p) { return ZfpMode{ZfpModeKind::FixedPrecision, 0, 0, p}; };
    const ZfpMode reversible{};
    // Reversible gives minexp -1075 and every other mode -1074. Rate gives bits per block = rate *
    // 4^rank, rounded half up: 0.1 * 64 = 6.4 -> 6, and 2.5/16 * 16 = 2.5 -> 3. For floats that is
    // raised to at least 1 plus the exponent width, so 1.0 * 4 -> 9 for float; integers stay at 0.
    // A rate of 1e300 saturates at 4294967295. A tolerance sets minexp to floor(log2 t), so 1e-3
    // -> -10 and 0.75 -> -1, while 0 gives -1074. Precision sets only maxprec.
    const Case cases[] = {
        {reversible, T::Int32, 1, {1, 16658, 64, -1075}},
        {reversible, T::Double, 4, {1, 16658, 64, -1075}},
        {rate(1.0), T::Float, 2, {16, 16, 64, -1074}},
        {rate(1.0), T::Float, 1, {9, 9, 64, -1074}},      // raised to 1 + 8 exponent bits
        {rate(1.0), T::Double, 1, {12, 12, 64, -1074}},   // raised to 1 + 11
        {rate(0.1), T::Int32, 3, {6, 6, 64, -1074}},      // floor(6.4 + 0.5)
        {rate(0.1), T::Int64, 1, {0, 0, 64, -1074}},      // integers are not raised
        {rate(2.5 / 16), T::Int32, 2, {3, 3, 64, -1074}}, // 2.5 rounds up
        {rate(1e300), T::Int64, 4, {4294967295u, 4294967295u, 64, -1074}},
        {tol(0.0), T::Float, 3, {1, 16658, 64, -1074}},
        {tol(1e-3), T::Double, 2, {1, 16658, 64, -10}},
        {tol(1.0), T::Float, 1, {1, 16658, 64, 0}},
        {tol(0.75), T::Float, 1, {1, 16658, 64, -1}},
        {prec(1), T::Int64, 2, {1, 16658, 1, -1074}},
        {prec(64), T::Float, 3, {1, 16658, 64, -1074}},
    };
    for (const Case& c : cases) {
        const ZfpStreamParams got = stream_params(c.mode, c.type, c.rank);
        EXPECT_EQ(got, c.expected) << scalar_name(c.type) << " rank " << c.rank << ": "
                                   << got.minbits << " " << got.maxbits << " " << got.maxprec
                                   << " " << got.minexp;
    }
    // Reversible and tolerance 0 differ only in minexp, -1075 against -1074, and is_reversible
    // must tell them apart.
    EXPECT_TRUE(is_reversible(stream_params(reversible, T::Float, 2)));
    EXPECT_FALSE(is_reversible(stream_params(tol(0.0), T::Float, 2)));
}

}  // namespace
}  // namespace quarvel

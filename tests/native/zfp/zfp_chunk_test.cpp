/*
 * Exercises the ZFP chunk codec from the outside: raw element bytes go through zfp_encode_chunk
 * and zfp_decode_chunk under reversible and lossy modes, and the tests compare the bytes that come
 * back or the exact error text. Small helpers turn typed vectors into Bytes and back, build
 * deterministic sample data and fill ZfpOptions for each mode. Narrow integer types are checked
 * for how they are widened to int32 in the stream and clamped on the way back. Other tests pin the
 * order in which the decoder checks arguments, header and size, and that impossible allocations
 * surface as errors through a recording OutputBuffer. The field-level compress_field and
 * decompress_field are checked against element counts that disagree with the shape.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "zfp/zfp_chunk.hpp"
#include "zfp/zfp_codec.hpp"
#include "zfp/zfp_field.hpp"
#include "zfp/zfp_stream.hpp"

// Huge requests must come back as errors here too, not as sanitizer reports.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace quarvel {
namespace {

using Shape = std::vector<std::uint64_t>;
using E = ZfpElementType;

// Copies the elements' object representation into a byte buffer, so multi-byte values keep the
// host's byte order; the tests compare these bytes directly against decoded output.
template <class T>
Bytes as_bytes(const std::vector<T>& values) {
    Bytes bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Inverse of as_bytes: the element count is the byte count divided by sizeof(T), so the buffer is
// taken to hold a whole number of elements.
template <class T>
std::vector<T> from_bytes(const Bytes& bytes) {
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), bytes.size());
    return values;
}

// A smooth ramp with some noise, spanning the type's range where it is narrow.
template <class T>
std::vector<T> sample_values(std::size_t count) {
    std::vector<T> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The sine term spans ±0.9 and k = (i * 7919) % 13 steps by 2 modulo 13, adding 0.1 * k /
        // 13 in [0, 0.093], so x stays within about [-0.9, 0.993].
        const double x = std::sin(0.37 * static_cast<double>(i)) * 0.9 + 0.1 * ((i * 7919) % 13) / 13.0;
        if constexpr (std::is_floating_point_v<T>) {
            values[i] = static_cast<T>(x * 1000.0);
        } else {
            // Types of 4 bytes or more stop at 1e6; narrower ones use their own maximum as the
            // top, and unsigned types start at 0.
            const double top = sizeof(T) >= 4 ? 1e6 : static_cast<double>(std::numeric_limits<T>::max());
            const double bottom = std::is_signed_v<T> ? -top : 0.0;
            // (x + 1) / 2 lies in about [0.05, 0.997], so the value lands inside [bottom, top] and
            // the cast stays in range; for i = 0, x is 0, so a uint8 gets 127.5, truncated to 127,
            // and an int8 gets 0.
            values[i] = static_cast<T>(bottom + (x + 1.0) / 2.0 * (top - bottom));
        }
    }
    return values;
}

// Options that only name the mode; the other parameters keep their defaults, and each helper below
// adds the one parameter its mode reads.
ZfpOptions mode(std::string name) {
    ZfpOptions options;
    options.mode = std::move(name);
    return options;
}
ZfpOptions rate(double r) {
    ZfpOptions options = mode("fixed_rate");
    options.rate = r;
    return options;
}
ZfpOptions tolerance(double t) {
    ZfpOptions options = mode("fixed_accuracy");
    options.tolerance = t;
    return options;
}
ZfpOptions precision(std::uint32_t p) {
    ZfpOptions options = mode("fixed_precision");
    options.precision = p;
    return options;
}

// Failure is recorded with EXPECT rather than ASSERT so the caller keeps running with an empty
// buffer; gtest evaluates the streamed error() only when the check fails.
Bytes encode(const Bytes& chunk, const Shape& shape, E type, const ZfpOptions& options) {
    auto stream = zfp_encode_chunk(chunk, shape, type, options);
    EXPECT_TRUE(stream.has_value()) << stream.error().display();
    return stream.value_or(Bytes{});
}

// Default options select reversible mode, so the decoded bytes must equal the input exactly,
// whatever the element type or shape.
template <class T>
void expect_reversible_round_trip(E type, const Shape& shape, std::optional<std::uint8_t> dims,
                                  std::vector<T> values) {
    ZfpOptions options;
    options.dims = dims;
    const Bytes chunk = as_bytes(values);
    const Bytes stream = encode(chunk, shape, type, options);
    // The stream is written in whole 64-bit words, so its length is a multiple of 8 bytes.
    EXPECT_EQ(stream.size() % 8, 0u);
    // Decoding passes the same dims override as encoding; the legacy case in
    // DecodeChecksTheStreamInOrder shows that a shape decoded without its override expects
    // different stream dimensions.
    const auto decoded = zfp_decode_chunk(stream, shape, type, options);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, chunk) << element_name(type) << " " << format_shape(shape);
}

// One 3 x 5 x 6 shape of 90 elements covers every element type; the calls after it vary how the
// shape maps onto a ZFP field.
TEST(ZfpChunk, ReversibleRoundTripsEveryElementType) {
    const Shape shape{3, 5, 6};
    expect_reversible_round_trip(E::U8, shape, std::nullopt, sample_values<std::uint8_t>(90));
    expect_reversible_round_trip(E::I8, shape, std::nullopt, sample_values<std::int8_t>(90));
    expect_reversible_round_trip(E::U16, shape, std::nullopt, sample_values<std::uint16_t>(90));
    expect_reversible_round_trip(E::I16, shape, std::nullopt, sample_values<std::int16_t>(90));
    expect_reversible_round_trip(E::I32, shape, std::nullopt, sample_values<std::int32_t>(90));
    expect_reversible_round_trip(E::I64, shape, std::nullopt, sample_values<std::int64_t>(90));
    expect_reversible_round_trip(E::F32, shape, std::nullopt, sample_values<float>(90));
    expect_reversible_round_trip(E::F64, shape, std::nullopt, sample_values<double>(90));
    // Ranks 1, 2 and 4, and the legacy mapping of a 6-dimensional chunk.
    expect_reversible_round_trip(E::F32, {9}, std::nullopt, sample_values<float>(9));
    expect_reversible_round_trip(E::F32, {4, 4}, std::nullopt, sample_values<float>(16));
    expect_reversible_round_trip(E::I64, {2, 3, 5, 6}, std::nullopt, sample_values<std::int64_t>(180));
    expect_reversible_round_trip(E::F64, {1, 3, 1, 1, 5, 1}, 3, sample_values<double>(15));
}

// Each narrow type's minimum and maximum, plus values at and beside zero or the midpoint, must
// survive widening to int32 and narrowing back with no clamp or rounding.
TEST(ZfpChunk, NarrowExtremesRoundTripExactly) {
    const Shape shape{2, 3};
    expect_reversible_round_trip(E::U8, shape, std::nullopt,
                                 std::vector<std::uint8_t>{0, 255, 0, 255, 128, 1});
    expect_reversible_round_trip(E::I8, shape, std::nullopt,
                                 std::vector<std::int8_t>{-128, 127, -128, 0, 127, -1});
    expect_reversible_round_trip(E::U16, shape, std::nullopt,
                                 std::vector<std::uint16_t>{0, 65535, 65535, 0, 32768, 1});
    expect_reversible_round_trip(E::I16, shape, std::nullopt,
                                 std::vector<std::int16_t>{-32768, 32767, 0, -32768, 32767, -1});
}

// Narrow values travel as int32 scaled to the top bits, so an int32 decode of
// the same stream shows the promotion, and narrow decodes of an int32 stream
// show the demotion with its clamp.
TEST(ZfpChunk, PromotionAndDemotionScaleAndSaturate) {
    const Shape shape{4};
    // Each uint8 v becomes (v - 128) << 23: 0 gives -128 << 23 = -(1 << 30), 255 gives 127 << 23,
    // 128 gives 0 and 129 gives 1 << 23.
    const Bytes u8_stream = encode(Bytes{0, 255, 128, 129}, shape, E::U8, {});
    const auto promoted = zfp_decode_chunk(u8_stream, shape, E::I32, {});
    ASSERT_TRUE(promoted.has_value()) << promoted.error().display();
    EXPECT_EQ(from_bytes<std::int32_t>(*promoted),
              (std::vector<std::int32_t>{-(1 << 30), 127 << 23, 0, 1 << 23}));

    // Signed 16-bit values get no offset and are shifted by 15 bits: -32768 << 15 = -(1 << 30) and
    // 1 becomes 1 << 15.
    const Bytes i16_stream = encode(as_bytes(std::vector<std::int16_t>{-32768, 32767, 0, 1}), shape,
                                    E::I16, {});
    const auto promoted16 = zfp_decode_chunk(i16_stream, shape, E::I32, {});
    ASSERT_TRUE(promoted16.has_value());
    EXPECT_EQ(from_bytes<std::int32_t>(*promoted16),
              (std::vector<std::int32_t>{-(1 << 30), 32767 << 15, 0, 1 << 15}));

    const std::int32_t max = std::numeric_limits<std::int32_t>::max();
    const std::int32_t min = std::numeric_limits<std::int32_t>::min();
    // Demotion shifts right arithmetically, clamps to the narrow range and re-adds any offset: for
    // uint8, -1 >> 23 is -1, plus 128 gives 127; ((1 << 23) + 5) >> 23 is 1, giving 129 with the
    // low 5 dropped; max >> 23 = 255 clamps to 127, giving 255.
    const Bytes wide = encode(as_bytes(std::vector<std::int32_t>{max, min, -1, (1 << 23) + 5}),
                              shape, E::I32, {});
    const auto u8 = zfp_decode_chunk(wide, shape, E::U8, {});
    const auto i8 = zfp_decode_chunk(wide, shape, E::I8, {});
    const auto u16 = zfp_decode_chunk(wide, shape, E::U16, {});
    const auto i16 = zfp_decode_chunk(wide, shape, E::I16, {});
    ASSERT_TRUE(u8 && i8 && u16 && i16);
    EXPECT_EQ(*u8, (Bytes{255, 0, 127, 129}));
    EXPECT_EQ(from_bytes<std::int8_t>(*i8), (std::vector<std::int8_t>{127, -128, -1, 1}));
    // For uint16 the shift is 15: ((1 << 23) + 5) >> 15 = 256, plus the offset 32768, and -1 stays
    // -1, giving 32767.
    EXPECT_EQ(from_bytes<std::uint16_t>(*u16),
              (std::vector<std::uint16_t>{65535, 0, 32767, 32768 + 256}));
    EXPECT_EQ(from_bytes<std::int16_t>(*i16), (std::vector<std::int16_t>{32767, -32768, -1, 256}));
}

TEST(ZfpChunk, LossyModesSaturateNarrowValues) {
    // A 0/255 checkerboard coded with few bit planes overshoots both ends.
    const Shape shape{8, 8};
    Bytes board(64);
    // Element i sits at row i / 8, column i % 8, and i / 8 + i has the parity of row + column, so
    // horizontal and vertical neighbours alternate between 0 and 255.
    for (std::size_t i = 0; i < board.size(); ++i) board[i] = ((i / 8 + i) % 2) ? 255 : 0;
    const ZfpOptions options = precision(3);
    const Bytes stream = encode(board, shape, E::U8, options);

    const auto wide = zfp_decode_chunk(stream, shape, E::I32, options);
    ASSERT_TRUE(wide.has_value());
    bool out_of_range = false;
    for (std::int32_t w : from_bytes<std::int32_t>(*wide)) {
        // The int32 decode shows the raw reconstruction: after the 23-bit shift a uint8 value
        // should lie in -128..127, so anything outside is an overshoot the narrow decode must
        // clamp.
        out_of_range = out_of_range || (w >> 23) > 127 || (w >> 23) < -128;
    }
    // The clamp check below only means something if an overshoot exists, so the test stops when
    // the data no longer produces one.
    ASSERT_TRUE(out_of_range) << "the fixture no longer overshoots";

    const auto narrow = zfp_decode_chunk(stream, shape, E::U8, options);
    ASSERT_TRUE(narrow.has_value());
    for (std::size_t i = 0; i < board.size(); ++i) {
        // Three bit planes give a coarse reconstruction, which the bound of 64 allows; a value
        // that wrapped around instead of clamping would land far past it.
        EXPECT_LE(std::abs(int{(*narrow)[i]} - int{board[i]}), 64) << i;
    }
}

TEST(ZfpChunk, LossyModesHonourTheirParameters) {
    const Shape shape{6, 7, 5};
    const std::vector<double> values = sample_values<double>(210);
    const Bytes chunk = as_bytes(values);

    // Fixed-accuracy decoding must put every value within the tolerance of its original.
    const Bytes accurate = encode(chunk, shape, E::F64, tolerance(1e-3));
    const auto decoded = zfp_decode_chunk(accurate, shape, E::F64, tolerance(1e-3));
    ASSERT_TRUE(decoded.has_value());
    const std::vector<double> back = from_bytes<double>(*decoded);
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(back[i], values[i], 1e-3);

    // Fixed rate: 2 x 2 x 2 blocks of 4 bits per value * 64 values, short header.
    const Bytes fixed = encode(chunk, shape, E::F64, rate(4));
    // The 6 x 7 x 5 shape splits into 8 blocks of 64 values; at 4 bits per value each takes 256
    // bits, and 96 + 2048 bits round up to 34 words, 272 bytes.
    EXPECT_EQ(fixed.size(), (96 + 8 * 256 + 63) / 64 * 8);
    // Any rate giving the same bits per block decodes it.
    EXPECT_TRUE(zfp_decode_chunk(fixed, shape, E::F64, rate(4.003)).has_value());

    const Bytes coarse = encode(chunk, shape, E::F64, precision(8));
    const Bytes fine = encode(chunk, shape, E::F64, precision(32));
    // More bit planes keep more of each value, so precision 32 must cost more bytes than precision
    // 8.
    EXPECT_LT(coarse.size(), fine.size());
}

// Each case must fail and match the displayed error exactly, including the error kind prefix.
TEST(ZfpChunk, EncodeRefusals) {
    struct Case {
        Bytes chunk;
        Shape shape;
        E type;
        ZfpOptions options;
        std::string display;
    };
    // 2^32 per axis makes 2^64 uint8 elements, already past size_t; halving one axis gives 2^63
    // doubles, whose byte count 2^66 overflows instead.
    const std::uint64_t big = std::uint64_t{1} << 32;
    // A one-dimensional block holds 4 values, so bits per block are rate * 4: 8192.25 gives 32769
    // and 0.1 gives 0.4, reported as 0, while 8192 gives exactly 32768, the largest a header
    // records.
    const Case cases[] = {
        {Bytes(10), {2, 3}, E::I16, {},
         "invalid argument: zfp: chunk shape [2, 3] (I16) needs 12 bytes, got 10"},
        {Bytes{}, {big, big}, E::U8, {},
         "invalid argument: zfp: chunk shape [4294967296, 4294967296] overflows size_t"},
        {Bytes{}, {big, big / 2}, E::F64, {},
         "invalid argument: zfp: chunk shape [4294967296, 2147483648] overflows size_t"},
        {Bytes(4), {4}, E::U8, mode("lossless"), "unsupported: zfp: unknown mode lossless"},
        {Bytes(4), {4, 0}, E::U8, {}, "invalid argument: zfp: chunk shape [4, 0] has a zero extent"},
        // Bits per block the header cannot record, named with the rate.
        {Bytes(16), {4}, E::F32, rate(1e300),
         "invalid argument: qv_zfp: fixed-rate mode with rate 1" + std::string(300, '0') +
             " gives 4294967295 bits per block; a stream header records 1..=32768"},
        {Bytes(16), {4}, E::I32, rate(8192.25),
         "invalid argument: qv_zfp: fixed-rate mode with rate 8192.25 gives 32769 bits per "
         "block; a stream header records 1..=32768"},
        {Bytes(16), {4}, E::I32, rate(0.1),
         "invalid argument: qv_zfp: fixed-rate mode with rate 0.1 gives 0 bits per block; a "
         "stream header records 1..=32768"},
    };
    for (const Case& c : cases) {
        const auto stream = zfp_encode_chunk(c.chunk, c.shape, c.type, c.options);
        ASSERT_FALSE(stream.has_value()) << c.display;
        EXPECT_EQ(stream.error().display(), c.display);
    }
    // The largest recordable rate still works.
    EXPECT_TRUE(zfp_encode_chunk(Bytes(16), Shape{4}, E::I32, rate(8192)).has_value());
}

// Lossy modes would turn a NaN or infinity into a number; they refuse it and
// name the first one. Values sit past the first run of the scan, one chunk is
// read at an odd address, and reversible mode keeps them bit for bit.
TEST(ZfpChunk, LossyModesRefuseNonFiniteValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The chunk flattens row-major over 30 columns, so index 317 is [10, 17], 599 is [19, 29], the
    // last element, and 256 is [8, 16].
    const Shape shape{20, 30};
    struct Case {
        E type;
        ZfpOptions options;
        std::vector<std::pair<std::size_t, double>> planted;
        std::size_t offset;  // bytes the chunk starts after an aligned address
        std::string display;
    };
    const std::string refused = "invalid argument: qv_zfp: ";
    const std::string advice = "; use mode=\"reversible\" or a finite fill value";
    // Only the lowest flattened index is named, whatever the planting order: the last case plants
    // 257 first yet reports 256, and the first case reports 317 without reaching 450.
    const Case cases[] = {
        {E::F32, tolerance(1e-3), {{317, nan}, {450, inf}}, 0,
         refused + "fixed_accuracy mode cannot code the non-finite value NaN at [10, 17]" + advice},
        {E::F64, rate(8), {{599, -inf}}, 0,
         refused + "fixed_rate mode cannot code the non-finite value -inf at [19, 29]" + advice},
        {E::F64, precision(20), {{0, inf}, {1, nan}}, 3,
         refused + "fixed_precision mode cannot code the non-finite value inf at [0, 0]" + advice},
        {E::F32, rate(16), {{257, -inf}, {256, nan}}, 1,
         refused + "fixed_rate mode cannot code the non-finite value NaN at [8, 16]" + advice},
    };
    for (const Case& c : cases) {
        const std::size_t size = element_size(c.type);
        // Storage starts zeroed, so every element not planted is a finite 0; an offset of 1 or 3
        // puts the chunk at an odd address.
        Bytes storage(600 * size + c.offset);
        const std::span<std::uint8_t> chunk(storage.data() + c.offset, 600 * size);
        for (auto [index, value] : c.planted) {
            if (c.type == E::F32) {
                // A float element is 4 bytes, so the double is narrowed first; NaN and infinities
                // stay non-finite through the cast.
                const float narrow = static_cast<float>(value);
                std::memcpy(chunk.data() + index * size, &narrow, size);
            } else {
                std::memcpy(chunk.data() + index * size, &value, size);
            }
        }
        const auto stream = zfp_encode_chunk(chunk, shape, c.type, c.options);
        ASSERT_FALSE(stream.has_value()) << c.display;
        EXPECT_EQ(stream.error().display(), c.display);

        // The same values in reversible mode come back exactly.
        const Bytes values(chunk.begin(), chunk.end());
        // The reversible round trip runs on the copy in a fresh buffer, so only the lossy refusal
        // reads from the odd address.
        expect_reversible_round_trip(c.type, shape, std::nullopt, values);
    }
    // Non-finite bit patterns are only special in floating-point elements.
    const std::vector<std::int32_t> nan_bits(16, 0x7fc00000);
    // The same kind of bit pattern in int32 elements is just an integer, so a lossy rate accepts
    // it.
    EXPECT_TRUE(zfp_encode_chunk(as_bytes(nan_bits), Shape{4, 4}, E::I32, rate(8)).has_value());
}

// Several cases carry more than one fault, so each expected message shows which check fires first.
TEST(ZfpChunk, DecodeChecksTheStreamInOrder) {
    const Shape shape{8, 4};
    const Bytes floats = as_bytes(sample_values<float>(32));
    const Bytes ints = as_bytes(sample_values<std::int32_t>(32));
    const Bytes int_stream = encode(ints, shape, E::I32, {});
    const Bytes fixed = encode(floats, shape, E::F32, rate(4));
    ASSERT_EQ(fixed.size(), 32u);  // (96 + 2 blocks * 64 bits) -> 4 words
    // A zero-filled chunk for a 1 x 1 x 6 x 6 shape, encoded with dims = 2 so the stream records a
    // 6 x 6 field, as the expected error below shows.
    Bytes legacy_chunk(36);
    const Bytes legacy = encode(legacy_chunk, {1, 1, 6, 6}, E::U8, [] {
        ZfpOptions o;
        o.dims = 2;
        return o;
    }());

    // Size bounds the decoder quotes for this shape; the cases one byte past them must name these
    // exact numbers.
    const std::uint64_t max_rev =
        *maximum_size({1, 16658, 64, -1075}, ZfpScalarType::Int32, shape);
    const std::uint64_t max_fixed = *maximum_size({64, 64, 64, -1074}, ZfpScalarType::Float, shape);
    // Truncates or zero-pads a copy of a stream to an exact length.
    auto resized = [](Bytes bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };

    struct Case {
        Bytes stream;
        Shape shape;
        E type;
        ZfpOptions options;
        std::string display;
    };
    const std::string at0 = "malformed codestream at byte 0: qv_zfp: ";
    // Stream dimensions list the shape's axes last to first, padded with zeros to four: shape [4,
    // 8] expects [8, 4, 0, 0], while the stream from shape [8, 4] declares [4, 8, 0, 0]. A
    // fixed-rate stream one byte over the bound gets the bound message, while 24 and 40 bytes get
    // the exact-size one.
    const Case cases[] = {
        {int_stream, shape, E::F32, {}, at0 + "stream holds int32 samples, expected float"},
        {int_stream, {4, 8}, E::I32, {},
         at0 + "stream declares dimensions [4, 8, 0, 0], expected [8, 4, 0, 0] (shape [4, 8])"},
        {legacy, {1, 1, 6, 6}, E::U8, {},
         at0 + "stream declares dimensions [6, 6, 0, 0], expected [6, 6, 1, 1] (shape [1, 1, 6, 6])"},
        {int_stream, shape, E::I32, precision(32),
         at0 + "stream compression parameters do not match the configuration"},
        {fixed, shape, E::F32, rate(5), at0 + "stream compression parameters do not match the configuration"},
        {resized(fixed, 24), shape, E::F32, rate(4), at0 + "fixed-rate stream is 24 bytes, computed size is 32"},
        {resized(fixed, 40), shape, E::F32, rate(4), at0 + "fixed-rate stream is 40 bytes, computed size is 32"},
        {resized(fixed, max_fixed + 1), shape, E::F32, rate(4),
         at0 + "stream is " + std::to_string(max_fixed + 1) +
             " bytes but this configuration compresses to at most " + std::to_string(max_fixed)},
        {resized(int_stream, max_rev + 1), shape, E::I32, {},
         at0 + "stream is " + std::to_string(max_rev + 1) +
             " bytes but this configuration compresses to at most " + std::to_string(max_rev)},
        {resized(int_stream, 3), shape, E::I32, {}, at0 + "invalid ZFP header magic"},
        {Bytes{}, shape, E::I32, {}, at0 + "invalid ZFP header magic"},
        // Option and shape checks come first and are argument errors.
        {Bytes{}, shape, E::I32, rate(-1), "invalid argument: qv_zfp: fixed-rate mode needs a positive finite rate, got -1"},
        {Bytes{}, {1, 2, 3, 4, 5}, E::I32, {},
         "invalid argument: zfp: chunk shape [1, 2, 3, 4, 5] has 5 dimensions but ZFP fields are "
         "1-4 dimensional; collapse singleton dimensions with a reshape codec upstream"},
    };
    for (const Case& c : cases) {
        const auto decoded = zfp_decode_chunk(c.stream, c.shape, c.type, c.options);
        ASSERT_FALSE(decoded.has_value()) << c.display;
        EXPECT_EQ(decoded.error().display(), c.display);
    }

    // Outside fixed rate, bytes after the blocks are ignored up to the maximum size.
    const auto padded = zfp_decode_chunk(resized(int_stream, max_rev), shape, E::I32, {});
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(*padded, ints);
}

// An OutputBuffer that records what the codec asks of it, and can refuse.
class RecordingOutput final : public OutputBuffer {
public:
    // Counts every call before deciding, so a refused call still counts; otherwise the span covers
    // this object's own vector and stays valid until the next allocate resizes it.
    Result<std::span<std::uint8_t>> allocate(std::size_t size) override {
        ++requests;
        // The refusal is tagged OutOfMemory, and the last test below checks that its message
        // reaches the caller unchanged.
        if (refuse) return fail(CodecError::unsupported("refused").with_reason(ErrorReason::OutOfMemory));
        bytes.resize(size);
        return std::span<std::uint8_t>(bytes);
    }
    int requests = 0;
    bool refuse = false;
    Bytes bytes;
};

// Memory that cannot be had is an error, never an abort: the working buffer
// of an enormous field fails as such, and a stream whose header matches an
// enormous shape is refused, before anything is sized by the shape, as too
// short for its blocks.
TEST(ZfpChunk, UnsatisfiableDecodeAllocationIsAnError) {
    // 65536 per axis makes 2^48 elements and 16384^3 = 2^42 = 4398046511104 blocks of 4 x 4 x 4
    // values.
    const Shape huge{65536, 65536, 65536};
    const float one = 1.0f;
    RecordingOutput encoded;
    // The count matches the shape; the values are never reached.
    const auto compressed = compress_field(E::F32, reinterpret_cast<const std::uint8_t*>(&one),
                                           std::uint64_t{1} << 48, huge, ZfpMode{}, encoded);
    // Compression fails as an InvalidArgument error with the OutOfMemory reason, and the output
    // was never asked for memory.
    ASSERT_FALSE(compressed.has_value());
    EXPECT_EQ(compressed.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(compressed.error().reason, ErrorReason::OutOfMemory);
    EXPECT_TRUE(compressed.error().message.starts_with("qv_zfp: cannot allocate "))
        << compressed.error().message;
    EXPECT_EQ(encoded.requests, 0);

    std::vector<std::uint64_t> words(3);
    auto writer = ZfpStream::open(words);
    ASSERT_TRUE(writer.has_value());
    // The declared dimensions match the huge shape, and since all three axes are equal their order
    // does not matter, so the header checks pass and only the block reads can fail.
    ASSERT_EQ(writer->write_header({1, 16658, 64, -1075},
                                   {ZfpScalarType::Float, {65536, 65536, 65536, 0}}),
              96u);
    // Flushing rounds the 96 header bits up to two 64-bit words, so the stream is 16 bytes with no
    // room for the blocks a field this size needs.
    const std::uint64_t stream_words = writer->flush();
    Bytes stream(stream_words * 8);
    std::memcpy(stream.data(), words.data(), stream.size());

    RecordingOutput decoded;
    const auto header_only = zfp_decode_chunk(stream, huge, E::F32, {}, decoded);
    ASSERT_FALSE(header_only.has_value());
    EXPECT_EQ(header_only.error().display(),
              "malformed codestream at byte 0: qv_zfp: stream is 16 bytes but block 33 of "
              "4398046511104 reads past its end");
    // The shortfall is found while reading blocks, before any output sized by the shape is
    // requested.
    EXPECT_EQ(decoded.requests, 0);

    // A stream that does not fit is refused before anything is sized by the shape.
    const auto empty = zfp_decode_chunk(Bytes{}, huge, E::F32, {});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message, "qv_zfp: invalid ZFP header magic");

    // The output's own refusal is passed on as it is.
    const Bytes small = encode(as_bytes(sample_values<float>(16)), {4, 4}, E::F32, {});
    RecordingOutput refusing;
    refusing.refuse = true;
    // A well-formed 4 x 4 stream reaches its single output request, and that request's own error
    // becomes the result.
    const auto refused = zfp_decode_chunk(small, Shape{4, 4}, E::F32, {}, refusing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "refused");
    EXPECT_EQ(refusing.requests, 1);
}

// The element count passed beside the data must equal the shape's product, 3 x 5 = 15, on both
// compress and decompress.
TEST(ZfpField, CountsMustMatchTheShape) {
    const Shape shape{3, 5};
    const ZfpMode reversible{};
    auto compress = [&](const std::vector<double>& values, const ZfpMode& mode) {
        return collect_output([&](OutputBuffer& out) {
            return compress_field(E::F64, reinterpret_cast<const std::uint8_t*>(values.data()),
                                  values.size(), shape, mode, out);
        });
    };
    auto decompress = [&](const Bytes& stream, std::uint64_t count) {
        return collect_output([&](OutputBuffer& out) {
            return decompress_field(stream, E::F64, shape, reversible, count, out);
        });
    };
    const std::vector<double> values = sample_values<double>(15);
    const auto stream = compress(values, reversible);
    ASSERT_TRUE(stream.has_value());
    const auto back = decompress(*stream, 15);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(from_bytes<double>(*back), values);

    // One element too many on input and one too few on output are each refused, naming both
    // counts.
    EXPECT_EQ(compress(std::vector<double>(16), reversible).error().message,
              "qv_zfp: shape [3, 5] has 15 elements but the input holds 16");
    EXPECT_EQ(decompress(*stream, 14).error().message,
              "qv_zfp: shape [3, 5] has 15 elements but the output holds 14");
    // The field level validates the mode itself.
    const ZfpMode no_planes{ZfpModeKind::FixedPrecision, 0, 0, 65};
    // Bit planes must lie in 1..=64, so 65 is refused by compress_field itself, without going
    // through ZfpOptions.
    EXPECT_EQ(compress(values, no_planes).error().message,
              "qv_zfp: fixed-precision mode needs 1..=64 bit planes, got 65");
}

}  // namespace
}  // namespace quarvel

// The block-by-block coder against the zfp library's own whole-field coder,
// and the decoder on streams that end too early.
#include <gtest/gtest.h>

#include <zfp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "zfp/zfp_chunk.hpp"
#include "zfp/zfp_field.hpp"

namespace quarvel {
namespace {

using Shape = std::vector<std::uint64_t>;
using E = ZfpElementType;

// Covers the narrow types, which the oracle promotes to int32, and the wide integer and floating
// types, which it codes directly.
constexpr E kTypes[] = {E::U8, E::I8, E::U16, E::I16, E::I32, E::I64, E::F32, E::F64};

// The name labels failures, and the options go unchanged to both coders.
struct Mode {
    const char* name;
    ZfpOptions options;
};

std::vector<Mode> modes() {
    // A default-constructed ZfpOptions stands for reversible mode: set_mode's final branch picks
    // it for any other mode string.
    ZfpOptions rate, tolerance, precision;
    rate.mode = "fixed_rate";
    rate.rate = 6.5;
    tolerance.mode = "fixed_accuracy";
    tolerance.tolerance = 1e-2;
    precision.mode = "fixed_precision";
    precision.precision = 13;
    return {{"reversible", {}}, {"fixed_rate", rate}, {"fixed_accuracy", tolerance},
            {"fixed_precision", precision}};
}

// A random walk along x, spanning most of a narrow type's range.
Bytes sample_chunk(E type, std::uint64_t count, unsigned seed) {
    // A fixed seed makes each call with the same arguments produce the same chunk.
    std::mt19937_64 random(seed);
    std::normal_distribution<double> step(0.0, 1.0);
    Bytes chunk(count * element_size(type));
    double walk = 0.0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // The 0.9 damping keeps the walk near zero, while neighbouring values stay close to each
        // other as in smooth data.
        walk = 0.9 * walk + step(random);
        // tanh stays strictly between -1 and 1, so the scaled narrow values never overflow. For
        // U8, unit -1 gives 0 and unit near 1 gives 254 after truncation.
        const double unit = std::tanh(walk / 3.0);  // -1 .. 1
        // Writes element i at i times the size of the value's type, so the lambda serves every
        // element width.
        auto put = [&](auto value) { std::memcpy(chunk.data() + i * sizeof value, &value, sizeof value); };
        switch (type) {
            case E::U8: put(static_cast<std::uint8_t>(127.5 + 127.5 * unit)); break;
            case E::I8: put(static_cast<std::int8_t>(127.0 * unit)); break;
            case E::U16: put(static_cast<std::uint16_t>(32767.5 + 32767.5 * unit)); break;
            case E::I16: put(static_cast<std::int16_t>(32767.0 * unit)); break;
            // Wide types scale the walk itself and need no squashing into range.
            case E::I32: put(static_cast<std::int32_t>(1e6 * walk)); break;
            case E::I64: put(static_cast<std::int64_t>(1e12 * walk)); break;
            case E::F32: put(static_cast<float>(100.0 * walk)); break;
            case E::F64: put(100.0 * walk); break;
        }
    }
    return chunk;
}

// --- The oracle: the library's whole-field coder, set up the way zfpy sets
// it up; narrow elements through the library's own promotion and demotion.

zfp_type library_type(E type) {
    switch (type) {
        case E::I64: return zfp_type_int64;
        case E::F32: return zfp_type_float;
        case E::F64: return zfp_type_double;
        // The four narrow types are promoted, so the library codes them as int32.
        default: return zfp_type_int32;
    }
}

bool is_narrow(E type) { return element_size(type) <= 2; }

// Narrow elements as int32, in groups of four (the library converts blocks).
std::vector<std::int32_t> promote(E type, const Bytes& chunk, std::uint64_t count) {
    // Rounded up to groups of four; for example, 13 values become 16. The extra padded bytes are
    // zero, so a trailing partial group promotes zeros.
    std::vector<std::int32_t> wide((count + 3) / 4 * 4);
    Bytes padded(wide.size() * element_size(type));
    std::memcpy(padded.data(), chunk.data(), chunk.size());
    for (std::size_t i = 0; i < wide.size(); i += 4) {
        const std::uint8_t* in = padded.data() + i * element_size(type);
        switch (type) {
            // With a dimension count of 1, each promote call converts one group of 4 values.
            case E::U8: zfp_promote_uint8_to_int32(&wide[i], in, 1); break;
            case E::I8: zfp_promote_int8_to_int32(&wide[i], reinterpret_cast<const int8*>(in), 1); break;
            case E::U16: zfp_promote_uint16_to_int32(&wide[i], reinterpret_cast<const uint16*>(in), 1); break;
            default: zfp_promote_int16_to_int32(&wide[i], reinterpret_cast<const int16*>(in), 1); break;
        }
    }
    return wide;
}

Bytes demote(E type, const std::vector<std::int32_t>& wide, std::uint64_t count) {
    Bytes padded(wide.size() * element_size(type));
    for (std::size_t i = 0; i < wide.size(); i += 4) {
        std::uint8_t* out = padded.data() + i * element_size(type);
        switch (type) {
            case E::U8: zfp_demote_int32_to_uint8(out, &wide[i], 1); break;
            case E::I8: zfp_demote_int32_to_int8(reinterpret_cast<int8*>(out), &wide[i], 1); break;
            case E::U16: zfp_demote_int32_to_uint16(reinterpret_cast<uint16*>(out), &wide[i], 1); break;
            default: zfp_demote_int32_to_int16(reinterpret_cast<int16*>(out), &wide[i], 1); break;
        }
    }
    // Drops the values of the padded group, keeping count elements.
    padded.resize(count * element_size(type));
    return padded;
}

struct LibraryField {
    zfp_field* field;
    explicit LibraryField(zfp_type type, void* data, const Shape& shape) {
        // zfp takes the fastest-varying extent first, while shape lists it last, so n(0) is
        // shape.back().
        const auto n = [&](std::size_t i) { return static_cast<std::size_t>(shape[shape.size() - 1 - i]); };
        switch (shape.size()) {
            case 1: field = zfp_field_1d(data, type, n(0)); break;
            case 2: field = zfp_field_2d(data, type, n(0), n(1)); break;
            case 3: field = zfp_field_3d(data, type, n(0), n(1), n(2)); break;
            // Ranks above 3 are all treated as 4-dimensional.
            default: field = zfp_field_4d(data, type, n(0), n(1), n(2), n(3)); break;
        }
    }
    // Frees the zfp_field description only; the values stay with the caller.
    ~LibraryField() { zfp_field_free(field); }
};

void set_mode(zfp_stream* zfp, const ZfpOptions& options, zfp_type type, unsigned rank) {
    if (options.mode == "fixed_rate") {
        // zfp_false leaves blocks unaligned to words, matching how zfpy sets fixed rate.
        zfp_stream_set_rate(zfp, *options.rate, type, rank, zfp_false);
    } else if (options.mode == "fixed_accuracy") {
        zfp_stream_set_accuracy(zfp, *options.tolerance);
    } else if (options.mode == "fixed_precision") {
        zfp_stream_set_precision(zfp, *options.precision);
    } else {
        zfp_stream_set_reversible(zfp);
    }
}

Bytes library_encode(E type, const Bytes& chunk, const Shape& shape, const ZfpOptions& options) {
    std::uint64_t count = 1;
    for (std::uint64_t extent : shape) count *= extent;
    std::vector<std::int32_t> wide;
    void* data = const_cast<std::uint8_t*>(chunk.data());
    if (is_narrow(type)) {
        wide = promote(type, chunk, count);
        data = wide.data();
    }
    const LibraryField field(library_type(type), data, shape);
    // The stream is opened without a bitstream because the buffer can only be sized after the
    // field and mode are set; zfp_stream_maximum_size depends on both.
    zfp_stream* zfp = zfp_stream_open(nullptr);
    set_mode(zfp, options, library_type(type), static_cast<unsigned>(shape.size()));
    // One extra word of slack beyond the bound.
    std::vector<std::uint64_t> words(zfp_stream_maximum_size(zfp, field.field) / 8 + 1);
    bitstream* bits = stream_open(words.data(), words.size() * 8);
    zfp_stream_set_bit_stream(zfp, bits);
    // The full header goes in front of the blocks, so the oracle's bytes include the header just
    // as zfp_encode_chunk's must for the byte comparison.
    zfp_write_header(zfp, field.field, ZFP_HEADER_FULL);
    const std::size_t size = zfp_compress(zfp, field.field);
    zfp_stream_close(zfp);
    stream_close(bits);
    // The returned size is rounded up to whole 8-byte words before copying out of the word buffer.
    Bytes stream((size + 7) / 8 * 8);
    std::memcpy(stream.data(), words.data(), stream.size());
    return stream;
}

Bytes library_decode(E type, const Bytes& stream, const Shape& shape) {
    std::uint64_t count = 1;
    for (std::uint64_t extent : shape) count *= extent;
    // Narrow types decode into a padded int32 buffer that is then demoted; wide types decode
    // straight into values.
    std::vector<std::int32_t> wide(is_narrow(type) ? (count + 3) / 4 * 4 : 0);
    Bytes values(is_narrow(type) ? 0 : count * element_size(type));
    void* data = is_narrow(type) ? static_cast<void*>(wide.data()) : values.data();
    const LibraryField field(library_type(type), data, shape);
    // Copying into 64-bit words gives the bitstream aligned storage, with one word of slack past
    // the stream's end.
    std::vector<std::uint64_t> words(stream.size() / 8 + 1);
    std::memcpy(words.data(), stream.data(), stream.size());
    bitstream* bits = stream_open(words.data(), words.size() * 8);
    zfp_stream* zfp = zfp_stream_open(bits);
    // Mode and shape come from the stream's full header, so this path takes no options.
    zfp_read_header(zfp, field.field, ZFP_HEADER_FULL);
    zfp_decompress(zfp, field.field);
    zfp_stream_close(zfp);
    stream_close(bits);
    return is_narrow(type) ? demote(type, wide, count) : values;
}

// Shapes of every rank with whole and partial blocks.
// The last is coded to more than one read window of the decoder.
const Shape kShapes[] = {{13}, {9, 7}, {5, 8, 6}, {5, 4, 6, 7}, {150, 170}};

TEST(ZfpBlocks, StreamsAndValuesMatchTheLibraryWholeFieldCoder) {
    for (const Mode& mode : modes()) {
        for (E type : kTypes) {
            for (const Shape& shape : kShapes) {
                std::uint64_t count = 1;
                for (std::uint64_t extent : shape) count *= extent;
                const Bytes chunk = sample_chunk(type, count, 11);
                const std::string where = std::string(mode.name) + " " +
                                          std::string(element_name(type)) + " " + format_shape(shape);

                // The stream must match the library's byte for byte, header included.
                const auto ours = zfp_encode_chunk(chunk, shape, type, mode.options);
                ASSERT_TRUE(ours.has_value()) << where << ": " << ours.error().display();
                const Bytes theirs = library_encode(type, chunk, shape, mode.options);
                EXPECT_EQ(*ours, theirs) << where;

                // Our decoder runs on the library's stream and must give the same values as the
                // library's own decoder.
                const auto decoded = zfp_decode_chunk(theirs, shape, type, mode.options);
                ASSERT_TRUE(decoded.has_value()) << where << ": " << decoded.error().display();
                EXPECT_EQ(*decoded, library_decode(type, theirs, shape)) << where;
                // Only reversible mode is lossless, so only it must reproduce the input exactly.
                if (std::string(mode.name) == "reversible") {
                    EXPECT_EQ(*decoded, chunk) << where;
                }
            }
        }
    }
}

// Values and results at any address: an odd offset goes through the staging
// block and gives the same bytes.
class OffsetOutput final : public OutputBuffer {
public:
    // Hands out storage one byte past a fresh buffer's start, so the decoder writes to an odd
    // address.
    Result<std::span<std::uint8_t>> allocate(std::size_t size) override {
        storage.assign(size + 1, 0);
        return std::span<std::uint8_t>(storage.data() + 1, size);
    }
    // Skips the leading byte, returning just what the decoder wrote.
    Bytes result() const { return Bytes(storage.begin() + 1, storage.end()); }
    Bytes storage;
};

TEST(ZfpBlocks, MisalignedValuesAndResultsCodeAlike) {
    // Only 4- and 8-byte elements, where an odd address breaks their natural alignment.
    for (E type : {E::I32, E::I64, E::F32, E::F64}) {
        for (const Shape& shape : kShapes) {
            std::uint64_t count = 1;
            for (std::uint64_t extent : shape) count *= extent;
            const Bytes chunk = sample_chunk(type, count, 5);
            Bytes shifted(chunk.size() + 1);
            std::memcpy(shifted.data() + 1, chunk.data(), chunk.size());
            // The same bytes as chunk, starting one byte into shifted.
            const std::span<const std::uint8_t> misaligned(shifted.data() + 1, chunk.size());

            // Empty options select reversible mode, as in modes().
            const auto aligned_stream = zfp_encode_chunk(chunk, shape, type, {});
            const auto misaligned_stream = zfp_encode_chunk(misaligned, shape, type, {});
            ASSERT_TRUE(aligned_stream && misaligned_stream);
            EXPECT_EQ(*misaligned_stream, *aligned_stream) << element_name(type) << format_shape(shape);

            OffsetOutput out;
            // This overload writes its result through the OutputBuffer, here at an odd address.
            ASSERT_TRUE(zfp_decode_chunk(*aligned_stream, shape, type, {}, out).has_value());
            EXPECT_EQ(out.result(), chunk) << element_name(type) << format_shape(shape);
        }
    }
}

// A stream cut short fails at the first block that would read past its end,
// in every mode with a variable length (a fixed-rate one has one exact
// length); streams larger than the decoder's window are cut behind it. Bytes
// after a whole stream stay accepted.
TEST(ZfpBlocks, TruncatedStreamsFailAndTrailingBytesAreAccepted) {
    // Larger shapes, so that cutting at a tenth or half of the stream still lands after the
    // header.
    const Shape shapes[] = {{257}, {61, 67}, {9, 18, 20}, {3, 5, 9, 7}, {160, 160}};
    for (const Mode& mode : modes()) {
        for (E type : {E::U8, E::I16, E::I32, E::I64, E::F32, E::F64}) {
            for (const Shape& shape : shapes) {
                std::uint64_t count = 1;
                for (std::uint64_t extent : shape) count *= extent;
                const Bytes chunk = sample_chunk(type, count, 3);
                const auto stream = zfp_encode_chunk(chunk, shape, type, mode.options);
                ASSERT_TRUE(stream.has_value());
                const auto whole = zfp_decode_chunk(*stream, shape, type, mode.options);
                ASSERT_TRUE(whole.has_value());
                const std::string where = std::string(mode.name) + " " +
                                          std::string(element_name(type)) + " " + format_shape(shape);

                const bool fixed_rate = std::string(mode.name) == "fixed_rate";
                if (!fixed_rate) {  // which has one exact length
                    Bytes trailing = *stream;
                    // Appends 13 bytes of 0xA5 after a complete stream.
                    trailing.resize(stream->size() + 13, 0xA5);
                    const auto with_trailing = zfp_decode_chunk(trailing, shape, type, mode.options);
                    ASSERT_TRUE(with_trailing.has_value()) << where;
                    EXPECT_EQ(*with_trailing, *whole) << where;
                }

                // Past the header; the last word holds at least one bit of the last block.
                const std::size_t cuts[] = {16, stream->size() / 10, stream->size() / 2,
                                            stream->size() - 8};
                for (std::size_t cut : cuts) {
                    // Cuts below 16 are raised to 16; for example, a 100-byte stream cut at a
                    // tenth becomes a 16-byte one, keeping the cut past the header.
                    cut = std::max<std::size_t>(cut, 16);
                    const Bytes shorter(stream->begin(), stream->begin() + static_cast<std::ptrdiff_t>(cut));
                    const auto decoded = zfp_decode_chunk(shorter, shape, type, mode.options);
                    ASSERT_FALSE(decoded.has_value()) << where << " cut to " << cut;
                    EXPECT_EQ(decoded.error().kind, ErrorKind::Malformed);
                    const std::string& message = decoded.error().message;
                    if (fixed_rate) {
                        // A fixed-rate stream is checked against its one exact length, so the
                        // message gives only the cut size.
                        EXPECT_TRUE(message.starts_with("qv_zfp: fixed-rate stream is " + std::to_string(cut) + " bytes"))
                            << message;
                    } else {
                        const std::string head = "qv_zfp: stream is " + std::to_string(cut) + " bytes but block ";
                        EXPECT_TRUE(message.starts_with(head) && message.ends_with(" reads past its end"))
                            << where << " cut to " << cut << ": " << message;
                        // stoull reads the block number that follows head and stops at the first
                        // non-digit.
                        const std::uint64_t block = std::stoull(message.substr(head.size()));
                        EXPECT_GE(block, 1u) << message;
                        // The message must also give the total, " of " followed by
                        // block_count(shape).
                        EXPECT_TRUE(message.find(" of " + std::to_string(block_count(shape)) + " ") != std::string::npos)
                            << message;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace quarvel

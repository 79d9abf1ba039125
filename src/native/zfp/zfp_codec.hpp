// Field-level ZFP coding: one field of int32, int64, float or double values
// to a stream with full header and back, with every check on the header.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"
#include "zfp/zfp_config.hpp"
#include "zfp/zfp_field.hpp"
#include "zfp/zfp_stream.hpp"

namespace quarvel {

template <class T>
constexpr ZfpScalarType scalar_type_of();
template <>
constexpr ZfpScalarType scalar_type_of<std::int32_t>() { return ZfpScalarType::Int32; }
template <>
constexpr ZfpScalarType scalar_type_of<std::int64_t>() { return ZfpScalarType::Int64; }
template <>
constexpr ZfpScalarType scalar_type_of<float>() { return ZfpScalarType::Float; }
template <>
constexpr ZfpScalarType scalar_type_of<double>() { return ZfpScalarType::Double; }

// A memory request that cannot be met is an error, not an abort.
CodecError allocation_error(std::uint64_t bytes);

template <class T>
Result<std::vector<T>> allocate_vector(std::uint64_t count) {
    try {
        return std::vector<T>(count);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return fail(allocation_error(count * sizeof(T)));
}

// Stream words, uninitialised: the library writes whole words, and the decoder
// zeroes what lies past the stream itself.
using StreamWords = std::unique_ptr<std::uint64_t[]>;

Result<Bytes> compress_field(ZfpScalarType type, const void* values, std::uint64_t count,
                             std::span<const std::uint64_t> field, const ZfpMode& mode);

template <class T>
Result<Bytes> compress_field(std::span<const T> values, std::span<const std::uint64_t> field,
                             const ZfpMode& mode) {
    return compress_field(scalar_type_of<T>(), values.data(), values.size(), field, mode);
}

// Decoding in two steps, so that the header is read and checked before the
// caller allocates the output: `open` runs every check up to the block data,
// `decompress` fills `count` elements of the opened field's scalar type.
class FieldDecoder {
public:
    static Result<FieldDecoder> open(std::span<const std::uint8_t> stream, ZfpScalarType type,
                                     std::span<const std::uint64_t> field, const ZfpMode& mode,
                                     std::uint64_t count);

    // Once per decoder: the stream is then past its blocks.
    Result<void> decompress(void* output);

private:
    FieldDecoder(StreamWords words, ZfpStream stream, ZfpFieldView view)
        : words_(std::move(words)), stream_(std::move(stream)), view_(view) {}

    StreamWords words_;
    ZfpStream stream_;
    ZfpFieldView view_;
};

template <class T>
Result<void> decompress_field(std::span<const std::uint8_t> stream,
                              std::span<const std::uint64_t> field, const ZfpMode& mode,
                              std::span<T> output) {
    auto decoder = FieldDecoder::open(stream, scalar_type_of<T>(), field, mode, output.size());
    if (!decoder) return fail(decoder.error());
    return decoder->decompress(output.data());
}

}  // namespace quarvel

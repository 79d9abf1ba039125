// Field-level ZFP coding: one field of a chunk's elements to a stream with
// full header and back, with every check on the header.
#pragma once

#include <cstdint>
#include <span>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"
#include "common/output_buffer.hpp"
#include "zfp/zfp_blocks.hpp"
#include "zfp/zfp_config.hpp"
#include "zfp/zfp_field.hpp"

namespace quarvel {

template <class T>
constexpr ZfpElementType element_type_of();
template <>
constexpr ZfpElementType element_type_of<std::int32_t>() { return ZfpElementType::I32; }
template <>
constexpr ZfpElementType element_type_of<std::int64_t>() { return ZfpElementType::I64; }
template <>
constexpr ZfpElementType element_type_of<float>() { return ZfpElementType::F32; }
template <>
constexpr ZfpElementType element_type_of<double>() { return ZfpElementType::F64; }

// `count` elements of `type` at `values` (any alignment), contiguous with x
// fastest. The stream is compressed into a working buffer, then copied into
// `out` once its length is known.
Result<void> compress_field(ZfpElementType type, const std::uint8_t* values, std::uint64_t count,
                            std::span<const std::uint64_t> field, const ZfpMode& mode,
                            OutputBuffer& out);

template <class T>
Result<Bytes> compress_field(std::span<const T> values, std::span<const std::uint64_t> field,
                             const ZfpMode& mode) {
    return collect_output([&](OutputBuffer& out) {
        return compress_field(element_type_of<T>(), reinterpret_cast<const std::uint8_t*>(values.data()),
                              values.size(), field, mode, out);
    });
}

// Decoding in two steps, so that the header is read and checked before the
// caller allocates the output: `open` runs every check up to the block data,
// `decompress` fills the output, decoding straight into it.
class FieldDecoder {
public:
    // `stream` is read in `decompress` and must live until then.
    static Result<FieldDecoder> open(std::span<const std::uint8_t> stream, ZfpElementType type,
                                     std::span<const std::uint64_t> field, const ZfpMode& mode,
                                     std::uint64_t count);

    // Bytes of output the field takes.
    std::uint64_t output_bytes() const { return output_bytes_; }

    // `output` holds exactly `output_bytes()`, at any alignment.
    Result<void> decompress(std::span<std::uint8_t> output) const;

private:
    FieldDecoder(std::span<const std::uint8_t> stream, const ZfpStreamParams& params,
                 const BlockField& field, std::uint64_t header_bits, std::uint64_t output_bytes)
        : stream_(stream),
          params_(params),
          field_(field),
          header_bits_(header_bits),
          output_bytes_(output_bytes) {}

    std::span<const std::uint8_t> stream_;
    ZfpStreamParams params_;
    BlockField field_;
    std::uint64_t header_bits_;
    std::uint64_t output_bytes_;
};

template <class T>
Result<void> decompress_field(std::span<const std::uint8_t> stream,
                              std::span<const std::uint64_t> field, const ZfpMode& mode,
                              std::span<T> output) {
    QV_ASSIGN_OR_RETURN(const FieldDecoder decoder,
                        FieldDecoder::open(stream, element_type_of<T>(), field, mode, output.size()));
    return decoder.decompress(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(output.data()), output.size_bytes()));
}

}  // namespace quarvel

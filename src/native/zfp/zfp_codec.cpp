/*
 * Compresses one field of elements into a ZFP stream with a full header, and decodes such a stream
 * back. Both directions first check the shape against the element count and derive the four stream
 * parameters from the mode. Compression writes the header through a ZfpStream into an
 * uninitialised word buffer sized by `maximum_size`, lets `encode_blocks` continue at the header's
 * bit count, and copies the used bytes into `out`. Decompression runs every check in `open_stream`
 * before `out` is asked for storage, then hands the stream and header bit count to
 * `decode_blocks`.
 */
#include "zfp/zfp_codec.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/allocation.hpp"
#include "common/format.hpp"
#include "zfp/zfp_blocks.hpp"
#include "zfp/zfp_stream.hpp"

namespace quarvel {
namespace {

// Stream sizes from `maximum_size` and the fixed-rate length are whole 64-bit words, so byte
// counts here are multiples of this.
constexpr std::uint64_t kWordBytes = 8;
// Magic, metadata and the long mode form, rounded up to whole words.
constexpr std::uint64_t kHeaderWords = 3;

CodecError malformed(std::string message) {
    return CodecError::malformed(0, "qv_zfp: " + std::move(message));
}

// Used both when `maximum_size` finds no size that fits and when the decoded byte count overflows.
CodecError size_bounds_error(std::span<const std::uint64_t> field) {
    return CodecError::invalid_argument("qv_zfp: shape " + format_shape(field) +
                                        " exceeds the ZFP stream size bounds");
}

// The header records 1 to 32768 bits per block; other rates would write
// streams that no decoder accepts.
Result<void> check_rate_recordable(const ZfpMode& mode, const ZfpStreamParams& params) {
    // Only fixed rate is limited; its minbits equals maxbits. For example, rate 8 in 3D gives 64 *
    // 8 = 512 bits and passes, while rate 1000 in 3D gives 64000 and is refused. A rate rounded to
    // 0 bits for an integer type is refused too.
    if (mode.kind != ZfpModeKind::FixedRate ||
        (params.maxbits >= 1 && params.maxbits <= kZfpHeaderMaxBlockBits)) {
        return {};
    }
    return fail(CodecError::invalid_argument(
        "qv_zfp: fixed-rate mode with rate " + format_double(mode.rate) + " gives " +
        std::to_string(params.maxbits) + " bits per block; a stream header records 1..=" +
        std::to_string(kZfpHeaderMaxBlockBits)));
}

// Checks run in order: type present, type equal, extents, mode present, parameters equal. The
// extents are compared fastest-first, so shape (5, 7) must appear in the header as (7, 5, 0, 0).
Result<void> check_header(const ZfpHeader& header, ZfpScalarType type,
                          std::span<const std::uint64_t> field, const ZfpStreamParams& params) {
    if (!header.type) return fail(malformed("stream header carries no field metadata"));
    if (*header.type != type) {
        return fail(malformed("stream holds " + std::string(scalar_name(*header.type)) +
                              " samples, expected " + std::string(scalar_name(type))));
    }
    if (const auto expected = zfp_extents(field); header.extents != expected) {
        return fail(malformed("stream declares dimensions " + format_shape(header.extents) +
                              ", expected " + format_shape(expected) + " (shape " +
                              format_shape(field) + ")"));
    }
    if (!header.params) return fail(malformed("stream header carries no compression mode"));
    if (!mode_matches_header(params, *header.params)) {
        return fail(malformed("stream compression parameters do not match the configuration"));
    }
    return {};
}

// Fixed-rate streams have one exact length.
Result<void> check_fixed_rate_length(std::uint64_t length, const ZfpHeader& header,
                                     std::span<const std::uint64_t> field) {
    // Cannot overflow: the same product bounded the maximum size.
    const std::uint64_t bits = header.bits + block_count(field) * header.params->maxbits;
    // Rounds the bit total up to whole words. For example, a 100-bit header and 4 blocks of 64
    // bits give 356 bits, which is 6 words or 48 bytes.
    const std::uint64_t expected = (bits + 63) / 64 * kWordBytes;
    if (length != expected) {
        return fail(malformed("fixed-rate stream is " + std::to_string(length) +
                              " bytes, computed size is " + std::to_string(expected)));
    }
    return {};
}

// Every block takes at least minbits, so a stream too short for that many is
// refused before anything is sized by the shape.
Result<void> check_minimum_length(std::uint64_t length, const ZfpHeader& header,
                                  std::span<const std::uint64_t> field) {
    // A minbits of 0 is raised to 1 so that the division below cannot divide by zero.
    const std::uint64_t blocks = block_count(field);
    const std::uint64_t minbits = std::max<std::uint64_t>(header.params->minbits, 1);
    const std::uint64_t bits = length * 8;
    // A stream shorter than its own header leaves no room, so block 1 is already reported missing.
    const std::uint64_t room = bits >= header.bits ? bits - header.bits : 0;
    // The first block that cannot fit even at the least size.
    const std::uint64_t block = room / minbits + 1;
    if (block <= blocks) return fail(truncated_stream_error(length, block, blocks));
    return {};
}

// The rank is the field's dimension count, and the extents are reordered fastest-varying first.
BlockField block_field(ZfpElementType type, std::span<const std::uint64_t> field) {
    return {type, static_cast<unsigned>(field.size()), zfp_extents(field)};
}

}  // namespace

Result<void> compress_field(ZfpElementType type, const std::uint8_t* values, std::uint64_t count,
                            std::span<const std::uint64_t> field, const ZfpMode& mode,
                            OutputBuffer& out) {
    // The element count must equal the product of the extents before anything is sized.
    QV_TRY(check_field_shape(field, count, "input"));
    QV_TRY(validate_mode(mode));
    const ZfpScalarType scalar = scalar_type_for(type);
    const ZfpStreamParams params = stream_params(mode, scalar, static_cast<unsigned>(field.size()));
    QV_TRY(check_rate_recordable(mode, params));
    // Bounds the whole stream, header included, so the word buffer below is never too short for
    // the encoder.
    const auto maximum = maximum_size(params, scalar, field);
    if (!maximum) return fail(size_bounds_error(field));

    // Uninitialised: the library writes the stream front to back, so only
    // its length is ever touched.
    const std::uint64_t word_count = *maximum / kWordBytes;
    // An allocation failure becomes an error that reports the maximum size in bytes.
    QV_ASSIGN_OR_RETURN(const auto words, allocate_uninitialized<std::uint64_t>(word_count, [&] {
                            return allocation_error(*maximum);
                        }));
    const std::span<std::uint64_t> buffer(words.get(), word_count);
    QV_ASSIGN_OR_RETURN(ZfpStream header_stream, ZfpStream::open(buffer));
    const std::uint64_t header_bits =
        header_stream.write_header(params, {scalar, zfp_extents(field)});
    // Zero means the library refused the parameters or could not record these extents in the
    // header.
    if (header_bits == 0) {
        return fail(CodecError::invalid_argument("qv_zfp: shape " + format_shape(field) +
                                                 " exceeds the ZFP header metadata bounds"));
    }
    // Writes the header bits into `words` and zeroes the rest of its last word, so `encode_blocks`
    // starts from the header on the same buffer.
    header_stream.flush();
    QV_ASSIGN_OR_RETURN(const std::uint64_t length,
                        encode_blocks(buffer, header_bits, params, block_field(type, field), values));

    // `out` is asked once, for exactly the stream's length, after encoding has succeeded.
    QV_ASSIGN_OR_RETURN(const std::span<std::uint8_t> target, out.allocate(length));
    std::memcpy(target.data(), words.get(), length);
    return {};
}

namespace {

// What decoding the blocks needs, once every check up to them has passed.
struct OpenedStream {
    ZfpStreamParams params;
    BlockField field;
    // Bit offset at which block data starts, taken from the header that was read.
    std::uint64_t header_bits = 0;
    // count times the element size, checked for overflow.
    std::uint64_t output_bytes = 0;
};

// Every check of the stream up to its block data, in order.
Result<OpenedStream> open_stream(std::span<const std::uint8_t> stream, ZfpElementType type,
                                 std::span<const std::uint64_t> field, const ZfpMode& mode,
                                 std::uint64_t count) {
    // Same shape, count and mode checks as compression, so both directions refuse the same
    // configurations.
    QV_TRY(check_field_shape(field, count, "output"));
    QV_TRY(validate_mode(mode));
    const ZfpScalarType scalar = scalar_type_for(type);
    const ZfpStreamParams params = stream_params(mode, scalar, static_cast<unsigned>(field.size()));
    const auto maximum = maximum_size(params, scalar, field);
    if (!maximum) return fail(size_bounds_error(field));
    // A stream longer than anything this configuration writes is refused before its header is
    // read.
    if (stream.size() > *maximum) {
        return fail(malformed("stream is " + std::to_string(stream.size()) +
                              " bytes but this configuration compresses to at most " +
                              std::to_string(*maximum)));
    }

    // The header from a copy of its few words, so that nothing is sized by
    // the configuration for a stream that does not fit it.
    std::uint64_t head_words[kHeaderWords] = {};
    // Copies at most three words. A shorter stream is read with zero padding rather than past its
    // end.
    if (!stream.empty()) {
        std::memcpy(head_words, stream.data(), std::min(stream.size(), sizeof head_words));
    }
    QV_ASSIGN_OR_RETURN(ZfpStream head_stream, ZfpStream::open(head_words));
    QV_ASSIGN_OR_RETURN(const ZfpHeader header, head_stream.read_header());
    QV_TRY(check_header(header, scalar, field, params));
    // Fixed rate fixes the length exactly; the other modes only get the minimum-length check
    // below.
    if (mode.kind == ZfpModeKind::FixedRate) {
        QV_TRY(check_fixed_rate_length(stream.size(), header, field));
    }
    // Runs after `check_header`, which ensures `header.params` is present when this dereferences
    // it.
    QV_TRY(check_minimum_length(stream.size(), header, field));
    std::uint64_t output_bytes = 0;
    if (__builtin_mul_overflow(count, element_size(type), &output_bytes)) {
        return fail(size_bounds_error(field));
    }
    return OpenedStream{params, block_field(type, field), header.bits, output_bytes};
}

}  // namespace

// Storage in `out` is requested only after `open_stream` succeeds, and only for `output_bytes`.
Result<void> decompress_field(std::span<const std::uint8_t> stream, ZfpElementType type,
                              std::span<const std::uint64_t> field, const ZfpMode& mode,
                              std::uint64_t count, OutputBuffer& out) {
    QV_ASSIGN_OR_RETURN(const OpenedStream opened, open_stream(stream, type, field, mode, count));
    QV_ASSIGN_OR_RETURN(const std::span<std::uint8_t> output, out.allocate(opened.output_bytes));
    QV_TRY(decode_blocks(stream, opened.header_bits, opened.params, opened.field, output.data()));
    return {};
}

}  // namespace quarvel

#include "zfp/zfp_codec.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "common/format.hpp"

namespace quarvel {
namespace {

constexpr std::uint64_t kWordBytes = 8;
// Magic, metadata and the long mode form, rounded up to whole words.
constexpr std::uint64_t kHeaderWords = 3;

Result<StreamWords> allocate_words(std::uint64_t words) {
    StreamWords data(new (std::nothrow) std::uint64_t[words]);
    if (data == nullptr) return fail(allocation_error(words * kWordBytes));
    return data;
}

CodecError malformed(std::string message) { return CodecError::malformed(0, std::move(message)); }

CodecError size_bounds_error(std::span<const std::uint64_t> field) {
    return CodecError::invalid_argument("qv_zfp: shape " + format_shape(field) +
                                        " exceeds the ZFP stream size bounds");
}

// The header records 1 to 32768 bits per block; other rates would write
// streams that no decoder accepts.
Result<void> check_rate_recordable(const ZfpMode& mode, const ZfpStreamParams& params) {
    if (mode.kind != ZfpModeKind::FixedRate ||
        (params.maxbits >= 1 && params.maxbits <= kZfpHeaderMaxBlockBits)) {
        return {};
    }
    return fail(CodecError::invalid_argument(
        "qv_zfp: fixed-rate mode with rate " + format_double(mode.rate) + " gives " +
        std::to_string(params.maxbits) + " bits per block; a stream header records 1..=" +
        std::to_string(kZfpHeaderMaxBlockBits)));
}

Result<void> check_header(const ZfpHeader& header, ZfpScalarType type,
                          std::span<const std::uint64_t> field, const ZfpStreamParams& params) {
    if (!header.type) return fail(malformed("qv_zfp: stream header carries no field metadata"));
    if (*header.type != type) {
        return fail(malformed("qv_zfp: stream holds " + std::string(scalar_name(*header.type)) +
                              " samples, expected " + std::string(scalar_name(type))));
    }
    if (const auto expected = zfp_extents(field); header.extents != expected) {
        return fail(malformed("qv_zfp: stream declares dimensions " +
                              format_shape(header.extents) + ", expected " +
                              format_shape(expected) + " (shape " + format_shape(field) + ")"));
    }
    if (!header.params) return fail(malformed("qv_zfp: stream header carries no compression mode"));
    if (!mode_matches_header(params, *header.params)) {
        return fail(malformed("qv_zfp: stream compression parameters do not match the configuration"));
    }
    return {};
}

// Fixed-rate streams have one exact length.
Result<void> check_fixed_rate_length(std::uint64_t length, const ZfpHeader& header,
                                     std::span<const std::uint64_t> field) {
    // Cannot overflow: the same product bounded the maximum size.
    const std::uint64_t bits = header.bits + block_count(field) * header.params->maxbits;
    const std::uint64_t expected = (bits + 63) / 64 * kWordBytes;
    if (length != expected) {
        return fail(malformed("qv_zfp: fixed-rate stream is " + std::to_string(length) +
                              " bytes, computed size is " + std::to_string(expected)));
    }
    return {};
}

Result<ZfpHeader> read_header(ZfpStream& stream) {
    auto header = stream.read_header();
    if (!header) return fail(malformed("qv_zfp: " + header.error()));
    return *header;
}

Result<ZfpStream> open_stream(std::span<std::uint64_t> words) {
    auto stream = ZfpStream::open(words);
    if (!stream) return fail(CodecError::invalid_argument("qv_zfp: " + stream.error()));
    return std::move(*stream);
}

}  // namespace

CodecError allocation_error(std::uint64_t bytes) {
    return CodecError::invalid_argument("qv_zfp: cannot allocate " + std::to_string(bytes) +
                                        " bytes");
}

Result<Bytes> compress_field(ZfpScalarType type, const void* values, std::uint64_t count,
                             std::span<const std::uint64_t> field, const ZfpMode& mode) {
    if (auto checked = check_field_shape(field, count, "input"); !checked) {
        return fail(checked.error());
    }
    if (auto valid = validate_mode(mode); !valid) return fail(valid.error());
    const ZfpStreamParams params = stream_params(mode, type, static_cast<unsigned>(field.size()));
    if (auto recordable = check_rate_recordable(mode, params); !recordable) {
        return fail(recordable.error());
    }
    const auto maximum = maximum_size(params, type, field);
    if (!maximum) {
        return fail(size_bounds_error(field));
    }

    auto words = allocate_words(*maximum / kWordBytes);
    if (!words) return fail(words.error());
    auto stream = open_stream({words->get(), *maximum / kWordBytes});
    if (!stream) return fail(stream.error());

    // The library takes a mutable pointer but only reads the values.
    const ZfpFieldView view{type, const_cast<void*>(values), zfp_extents(field)};
    if (stream->write_header(params, view) == 0) {
        return fail(CodecError::invalid_argument("qv_zfp: shape " + format_shape(field) +
                                                 " exceeds the ZFP header metadata bounds"));
    }
    if (auto compressed = stream->compress(view); !compressed) {
        return fail(CodecError::invalid_argument("qv_zfp compress: " + compressed.error()));
    }
    const std::uint64_t length = stream->flush() * kWordBytes;

    auto result = allocate_vector<std::uint8_t>(length);
    if (!result) return fail(result.error());
    std::memcpy(result->data(), words->get(), length);
    return std::move(*result);
}

Result<FieldDecoder> FieldDecoder::open(std::span<const std::uint8_t> stream, ZfpScalarType type,
                                        std::span<const std::uint64_t> field, const ZfpMode& mode,
                                        std::uint64_t count) {
    if (auto checked = check_field_shape(field, count, "output"); !checked) {
        return fail(checked.error());
    }
    if (auto valid = validate_mode(mode); !valid) return fail(valid.error());
    const ZfpStreamParams params = stream_params(mode, type, static_cast<unsigned>(field.size()));
    const auto maximum = maximum_size(params, type, field);
    if (!maximum) {
        return fail(size_bounds_error(field));
    }
    if (stream.size() > *maximum) {
        return fail(malformed("qv_zfp: stream is " + std::to_string(stream.size()) +
                              " bytes but this configuration compresses to at most " +
                              std::to_string(*maximum)));
    }

    // The header alone first, from a copy of its few words, so that nothing
    // sized by the configuration is allocated for a stream that does not fit it.
    std::uint64_t head_words[kHeaderWords] = {};
    if (!stream.empty()) {
        std::memcpy(head_words, stream.data(), std::min(stream.size(), sizeof head_words));
    }
    auto head_stream = open_stream(head_words);
    if (!head_stream) return fail(head_stream.error());
    auto header = read_header(*head_stream);
    if (!header) return fail(header.error());
    if (auto matched = check_header(*header, type, field, params); !matched) {
        return fail(matched.error());
    }
    if (mode.kind == ZfpModeKind::FixedRate) {
        if (auto sized = check_fixed_rate_length(stream.size(), *header, field); !sized) {
            return fail(sized.error());
        }
    }

    // Bits past the given stream read as zeros; the buffer covers every bit
    // the decoder can ask for, whatever the blocks hold.
    const auto bound = decode_read_bound(params, type, field);
    if (!bound) {
        return fail(size_bounds_error(field));
    }
    auto words = allocate_words(*bound / kWordBytes);
    if (!words) return fail(words.error());
    auto* bytes = reinterpret_cast<std::uint8_t*>(words->get());
    if (!stream.empty()) std::memcpy(bytes, stream.data(), stream.size());
    std::memset(bytes + stream.size(), 0, *bound - stream.size());
    auto body = open_stream({words->get(), *bound / kWordBytes});
    if (!body) return fail(body.error());
    if (auto reread = read_header(*body); !reread) return fail(reread.error());

    const ZfpFieldView view{type, nullptr, zfp_extents(field)};
    return FieldDecoder(std::move(*words), std::move(*body), view);
}

Result<void> FieldDecoder::decompress(void* output) {
    ZfpFieldView view = view_;
    view.data = output;
    if (auto decoded = stream_.decompress(view); !decoded) {
        return fail(malformed("qv_zfp decompress: " + decoded.error()));
    }
    return {};
}

}  // namespace quarvel

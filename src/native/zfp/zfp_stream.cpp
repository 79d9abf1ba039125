#include "zfp/zfp_stream.hpp"

#include <bit>
#include <cstring>
#include <string>

#include <zfp.h>

namespace quarvel {
namespace {

// A library built with 64-bit words stores them in host order; only on a
// little-endian host is that the stream's byte order.
static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t kWordBytes = 8;

zfp_field library_field(const ZfpFieldView& view) {
    zfp_field field{};
    field.type = static_cast<zfp_type>(view.type);
    field.nx = view.extents[0];
    field.ny = view.extents[1];
    field.nz = view.extents[2];
    field.nw = view.extents[3];
    return field;
}

CodecError malformed(std::string message) {
    return CodecError::malformed(0, "qv_zfp: " + std::move(message));
}

}  // namespace

const std::uint64_t kZfpHeaderMaxBits = ZFP_HEADER_MAX_BITS;

Result<void> check_library_words() {
    // Debian builds the library with 8-bit words, others with 64-bit words;
    // either tiles our word buffers, and the bit order is the same.
    if (stream_word_bits == 0 || 64 % stream_word_bits != 0) {
        return fail(CodecError::invalid_argument("qv_zfp: zfp library stream words of " +
                                                 std::to_string(stream_word_bits) +
                                                 " bits do not tile 64-bit words"));
    }
    return {};
}

struct ZfpStream::Handles {
    bitstream* bits = nullptr;
    zfp_stream* zfp = nullptr;
    std::span<std::uint64_t> words;

    ~Handles() {
        if (zfp != nullptr) zfp_stream_close(zfp);
        if (bits != nullptr) stream_close(bits);
    }
};

Result<ZfpStream> ZfpStream::open(std::span<std::uint64_t> words) {
    QV_TRY(check_library_words());
    auto handles = std::make_unique<Handles>();
    handles->words = words;
    handles->bits = stream_open(words.data(), words.size_bytes());
    if (handles->bits != nullptr) handles->zfp = zfp_stream_open(handles->bits);
    if (handles->zfp == nullptr) {
        return fail(CodecError::invalid_argument("qv_zfp: cannot allocate a zfp stream"));
    }
    zfp_stream_rewind(handles->zfp);
    return ZfpStream(std::move(handles));
}

ZfpStream::ZfpStream(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
ZfpStream::ZfpStream(ZfpStream&&) noexcept = default;
ZfpStream& ZfpStream::operator=(ZfpStream&&) noexcept = default;
ZfpStream::~ZfpStream() = default;

std::uint64_t ZfpStream::write_header(const ZfpStreamParams& params, const ZfpFieldView& field) {
    if (!zfp_stream_set_params(handles_->zfp, params.minbits, params.maxbits, params.maxprec,
                               params.minexp)) {
        return 0;
    }
    const zfp_field library = library_field(field);
    return zfp_write_header(handles_->zfp, &library, ZFP_HEADER_FULL);
}

std::uint64_t ZfpStream::flush() {
    zfp_stream_flush(handles_->zfp);
    // The library pads to its own word; the rest of the last 64-bit word is zeroed here.
    const std::uint64_t bytes = stream_size(handles_->bits);
    const std::uint64_t words = (bytes + kWordBytes - 1) / kWordBytes;
    auto* data = reinterpret_cast<unsigned char*>(handles_->words.data());
    std::memset(data + bytes, 0, words * kWordBytes - bytes);
    return words;
}

Result<ZfpHeader> ZfpStream::read_header() {
    zfp_field field{};
    ZfpHeader header;
    // The parts one at a time, so that each failure has its own text.
    const std::size_t magic = zfp_read_header(handles_->zfp, &field, ZFP_HEADER_MAGIC);
    if (magic == 0) return fail(malformed("invalid ZFP header magic"));
    const std::size_t meta = zfp_read_header(handles_->zfp, &field, ZFP_HEADER_META);
    if (meta == 0) return fail(malformed("invalid ZFP field metadata in header"));
    const std::size_t mode = zfp_read_header(handles_->zfp, &field, ZFP_HEADER_MODE);
    if (mode == 0) return fail(malformed("invalid ZFP compression mode in header"));

    header.bits = magic + meta + mode;
    if (field.type != zfp_type_none) header.type = static_cast<ZfpScalarType>(field.type);
    header.extents = {field.nx, field.ny, field.nz, field.nw};
    if (zfp_stream_compression_mode(handles_->zfp) != zfp_mode_null) {
        unsigned minbits = 0, maxbits = 0, maxprec = 0;
        int minexp = 0;
        zfp_stream_params(handles_->zfp, &minbits, &maxbits, &maxprec, &minexp);
        header.params = ZfpStreamParams{minbits, maxbits, maxprec, minexp};
    }
    return header;
}

}  // namespace quarvel

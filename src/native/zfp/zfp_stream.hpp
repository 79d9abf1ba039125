// The zfp library behind the stream header: full header write and read, and
// the padding of a finished stream. Block data goes through zfp_blocks; these
// two units alone include <zfp.h>.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/codec_error.hpp"
#include "zfp/zfp_config.hpp"

namespace quarvel {

// Most bits a full header takes (magic, metadata and the long mode form), as
// the library defines it.
extern const std::uint64_t kZfpHeaderMaxBits;

// The scalar type and extents a header describes; extents are (nx, ny, nz, nw)
// with 0 for unused dimensions.
struct ZfpFieldView {
    ZfpScalarType type = ZfpScalarType::Int32;
    std::array<std::uint64_t, 4> extents{};
};

struct ZfpHeader {
    std::optional<ZfpScalarType> type;
    std::array<std::uint64_t, 4> extents{};
    std::uint64_t bits = 0;  // header bits consumed
    std::optional<ZfpStreamParams> params;
};

// Fails unless the library's stream words tile 64-bit words, which every
// buffer here is made of.
Result<void> check_library_words();

// A stream over caller-owned 64-bit words, positioned at bit 0. Bits go least
// significant first into little-endian words whatever word size the library
// was built with.
class ZfpStream {
public:
    // Fails when the library cannot be set up on the buffer.
    static Result<ZfpStream> open(std::span<std::uint64_t> words);

    ZfpStream(ZfpStream&&) noexcept;
    ZfpStream& operator=(ZfpStream&&) noexcept;
    ~ZfpStream();

    // Magic, field metadata and mode. Returns the bits written, 0 when the
    // extents do not fit the metadata.
    std::uint64_t write_header(const ZfpStreamParams& params, const ZfpFieldView& field);

    // Pads with zero bits to a whole 64-bit word; returns the words written.
    std::uint64_t flush();

    // Malformed (at byte 0) when a part of the header is invalid.
    Result<ZfpHeader> read_header();

private:
    struct Handles;
    explicit ZfpStream(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> handles_;
};

}  // namespace quarvel

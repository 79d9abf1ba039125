// The zfp library behind five stream operations: full header write,
// compression, flush, full header read and decompression. Nothing else
// includes <zfp.h>.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "zfp/zfp_config.hpp"

namespace quarvel {

// A contiguous field, x fastest; extents are (nx, ny, nz, nw) with 0 for
// unused dimensions.
struct ZfpFieldView {
    ZfpScalarType type = ZfpScalarType::Int32;
    void* data = nullptr;
    std::array<std::uint64_t, 4> extents{};
};

struct ZfpHeader {
    std::optional<ZfpScalarType> type;
    std::array<std::uint64_t, 4> extents{};
    std::uint64_t bits = 0;  // header bits consumed
    std::optional<ZfpStreamParams> params;
};

// A stream over caller-owned 64-bit words, positioned at bit 0. Bits go least
// significant first into little-endian words whatever word size the library
// was built with.
class ZfpStream {
public:
    // Fails when the library cannot be set up on the buffer.
    static std::expected<ZfpStream, std::string> open(std::span<std::uint64_t> words);

    ZfpStream(ZfpStream&&) noexcept;
    ZfpStream& operator=(ZfpStream&&) noexcept;
    ~ZfpStream();

    // Magic, field metadata and mode; the parameters also govern compression.
    // Returns the bits written, 0 when the extents do not fit the metadata.
    std::uint64_t write_header(const ZfpStreamParams& params, const ZfpFieldView& field);

    // Every block of `field`, after the header.
    std::expected<void, std::string> compress(const ZfpFieldView& field);

    // Pads with zero bits to a whole 64-bit word; returns the words written.
    std::uint64_t flush();

    std::expected<ZfpHeader, std::string> read_header();

    // Every block into `field`, with the parameters of the header just read.
    // Returns the bytes of stream consumed so far.
    std::expected<std::uint64_t, std::string> decompress(const ZfpFieldView& field);

private:
    struct Handles;
    explicit ZfpStream(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> handles_;
};

}  // namespace quarvel

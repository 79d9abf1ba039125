// Bit-level writing and reading of packet headers. After a 0xFF byte the next
// byte carries only seven bits (its top bit is a stuffed 0), so that no marker
// code can appear inside a header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"

namespace quarvel {

class PacketBitWriter {
public:
    // `bit` is 0 or 1.
    void write_bit(std::uint32_t bit) {
        free_ -= 1;
        current_ |= bit << free_;
        if (free_ == 0) take_full_byte();
    }
    // The `count` low bits of `value`, most significant first; count <= 64.
    void write_bits(std::uint64_t value, unsigned count);
    // Pads a partly filled byte with 0 bits and hands over the bytes, leaving
    // the writer empty. A last full byte of 0xFF gets a 0x00 after it, so a
    // header never ends in 0xFF.
    Bytes finish();
    // The same, appended to `out`; the writer keeps its storage for the next
    // header.
    void finish_into(Bytes& out);

private:
    void take_full_byte() {
        out_bytes_.push_back(static_cast<std::uint8_t>(current_));
        // The byte after 0xFF keeps its top bit 0.
        free_ = current_ == 0xFF ? 7 : 8;
        current_ = 0;
    }
    void pad();

    Bytes out_bytes_;
    std::uint32_t current_ = 0;
    std::uint32_t free_ = 8;
};

class PacketBitReader {
public:
    // `base_offset` is where `data` starts as the caller counts positions; it
    // only shows up in error offsets.
    PacketBitReader(std::span<const std::uint8_t> data, std::uint64_t base_offset);

    // Fails with "packet header truncated" at the offset of the needed byte.
    // Inline: headers are read a bit at a time, a byte taken every 7 or 8.
    Result<std::uint32_t> read_bit() {
        if (avail_ == 0) QV_TRY(take_byte());
        avail_ -= 1;
        return (current_ >> avail_) & 1;
    }
    // `count` <= 31 bits, most significant first.
    Result<std::uint32_t> read_bits(unsigned count);
    // Bits equal to `bit` up to the first other one, which is read too; or,
    // when `limit` of them come first, those `limit` alone. Returns how many.
    Result<std::uint64_t> read_run(std::uint32_t bit, std::uint64_t limit);

    // Bytes of `data` the header occupies so far: the bytes read, plus the
    // stuffed byte after a final 0xFF when the data holds it.
    std::size_t header_end() const;

private:
    // The next byte into current_, its bits counted in avail_.
    Result<void> take_byte();

    std::span<const std::uint8_t> data_;
    std::uint64_t base_offset_;
    std::size_t pos_ = 0;
    std::uint32_t current_ = 0;
    std::uint32_t avail_ = 0;
    bool after_ff_ = false;
};

}  // namespace quarvel

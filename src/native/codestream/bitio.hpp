// Bit-level writing and reading of packet headers. After a 0xFF byte the next
// byte carries only seven bits (its top bit is a stuffed 0), so that no marker
// code can appear inside a header.
#pragma once

#include <bit>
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

    // Reads never fail one by one: past the end of `data` they yield 0 bits
    // and mark the reader truncated, which the caller checks once per
    // code-block rather than once per bit. Inline: headers are read a bit at
    // a time, a byte taken every 7 or 8.
    std::uint32_t read_bit() {
        if (avail_ == 0) take_byte();
        avail_ -= 1;
        return (current_ >> avail_) & 1;
    }
    // `count` <= 31 bits, most significant first. Inline when the current
    // byte holds them all, as it mostly does.
    std::uint32_t read_bits(unsigned count) {
        if (count > avail_) return read_bits_across(count);
        avail_ -= count;
        return (current_ >> avail_) & ((1u << count) - 1);
    }
    // Bits equal to `bit` up to the first other one, which is read too; or,
    // when `limit` of them come first, those `limit` alone. Returns how many.
    // Stops at the end of `data`, so a run of 0 bits is bounded there.
    // Inline when the run ends in the current byte.
    std::uint64_t read_run(std::uint32_t bit, std::uint64_t limit) {
        // The bits not yet read, turned so that the run's end is the highest
        // set bit.
        const std::uint32_t rest = (current_ ^ (bit != 0 ? 0xFF : 0)) & ((1u << avail_) - 1);
        const unsigned in_byte = avail_ - static_cast<unsigned>(std::bit_width(rest));
        if (rest == 0 || in_byte >= limit) return read_run_across(bit, limit);
        avail_ -= in_byte + 1;
        return in_byte;
    }

    // Whether a read needed a byte past the end of `data`; the values read
    // since then are meaningless.
    bool truncated() const { return truncated_; }
    // "packet header truncated" at the offset of the first missing byte.
    CodecError truncation_error() const;

    // Bytes of `data` the header occupies so far: the bytes read, plus the
    // stuffed byte after a final 0xFF when the data holds it.
    std::size_t header_end() const;

private:
    // The next byte into current_, its bits counted in avail_; past the end
    // a byte of 0 bits, and truncated_ set.
    void take_byte() {
        if (pos_ >= data_.size()) {
            take_byte_past_end();
            return;
        }
        current_ = data_[pos_];
        pos_ += 1;
        // The top bit after a 0xFF is the stuffed 0; it is skipped unchecked.
        avail_ = after_ff_ ? 7 : 8;
        after_ff_ = current_ == 0xFF;
    }
    void take_byte_past_end();
    // The general cases of read_bits and read_run, over byte boundaries.
    std::uint32_t read_bits_across(unsigned count);
    std::uint64_t read_run_across(std::uint32_t bit, std::uint64_t limit);

    std::span<const std::uint8_t> data_;
    std::uint64_t base_offset_;
    std::size_t pos_ = 0;
    std::uint32_t current_ = 0;
    std::uint32_t avail_ = 0;
    bool after_ff_ = false;
    bool truncated_ = false;
};

}  // namespace quarvel

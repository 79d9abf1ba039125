// Writers of the MagSgn and VLC streams of the HT cleanup segment, and the
// closing step that joins them with the MEL stream and appends Scup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"
#include "htj2k/block/mel_writer.hpp"

namespace quarvel {

// Forward stream, least significant bit first; a byte after 0xFF carries 7
// bits. Bits collect in a 64-bit accumulator and leave a byte at a time.
class MagSgnWriter {
public:
    explicit MagSgnWriter(std::size_t reserve = 4096) { bytes_.reserve(reserve); }

    // Appends the low `count` bits of `bits` (count 0..32; higher bits must be 0).
    void put(std::uint32_t bits, unsigned count) {
        acc_ |= std::uint64_t{bits} << filled_;
        filled_ += count;
        while (filled_ >= 32) emit_byte();
    }

    // Pads the last byte with 1 bits; a trailing 0xFF is never left behind.
    void close();

    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    void emit_byte() {
        // after_ff is 1 right after a 0xFF byte: that byte keeps 7 bits.
        std::uint8_t byte = static_cast<std::uint8_t>(acc_ & (0xFFu >> after_ff_));
        acc_ >>= 8 - after_ff_;
        filled_ -= 8 - after_ff_;
        after_ff_ = byte == 0xFF;
        bytes_.push_back(byte);
    }

    std::vector<std::uint8_t> bytes_;
    std::uint64_t acc_ = 0;
    unsigned filled_ = 0;
    unsigned after_ff_ = 0;
};

// Backward stream, least significant bit first. A byte following one above
// 0x8F whose low 7 bits are all 1 stops at 7 bits. Bytes are kept in writing
// order until the streams are joined.
class VlcWriter {
public:
    // Starts with 0xFF written and the four 1 bits that hold Scup's low nibble.
    explicit VlcWriter(std::size_t reserve = 2880) {
        bytes_.reserve(reserve);
        bytes_.push_back(0xFF);
    }

    // Appends the low `count` bits of `bits` (count 0..32; higher bits must be 0).
    void put(std::uint32_t bits, unsigned count) {
        acc_ |= std::uint64_t{bits} << filled_;
        filled_ += count;
        while (filled_ >= 32) emit_byte();
    }

    // Emits every completed byte; what remains is the byte in progress.
    void flush_complete() {
        while (filled_ >= 8 || (filled_ == 7 && stuffs_next())) emit_byte();
    }

    // Byte in progress (after flush_complete) and its number of bits (0..7).
    std::uint8_t pending_bits() const { return static_cast<std::uint8_t>(acc_); }
    unsigned pending_count() const { return filled_; }
    std::size_t written() const { return bytes_.size(); }

    std::vector<std::uint8_t>& bytes() { return bytes_; }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    bool stuffs_next() const { return after_big_ && (acc_ & 0x7F) == 0x7F; }

    void emit_byte() {
        unsigned stuffed = stuffs_next() ? 1u : 0u;
        std::uint8_t byte = static_cast<std::uint8_t>(acc_ & (0xFFu >> stuffed));
        acc_ >>= 8 - stuffed;
        filled_ -= 8 - stuffed;
        after_big_ = byte > 0x8F;
        bytes_.push_back(byte);
    }

    std::vector<std::uint8_t> bytes_;
    std::uint64_t acc_ = 0xF;
    unsigned filled_ = 4;
    bool after_big_ = true;
};

// Terminates MEL, fuses the last MEL and VLC bytes when they can share one,
// and reverses the VLC bytes into segment order.
void close_mel_and_vlc(MelEncoder& mel, VlcWriter& vlc);

// Joins closed streams (VLC bytes in segment order) into a cleanup segment and
// writes Scup into its last two bytes. Fails when Scup is outside 2..4079.
Result<Bytes> join_cleanup_segment(std::span<const std::uint8_t> magsgn,
                                   std::span<const std::uint8_t> mel,
                                   std::span<const std::uint8_t> vlc);

// The whole closing sequence over the three writers.
Result<Bytes> finish_cleanup_segment(MagSgnWriter& magsgn, MelEncoder& mel, VlcWriter& vlc);

}  // namespace quarvel

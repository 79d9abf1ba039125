// Writers of the MagSgn and VLC streams of the HT cleanup segment, and the
// closing step that joins them with the MEL stream and appends Scup.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"
#include "htj2k/block/mel_writer.hpp"

namespace quarvel {

namespace stream_bits {

// Whether any byte of x is 0xFF.
inline bool has_ff_byte(std::uint32_t x) {
    const std::uint32_t inverted = ~x;
    return ((inverted - 0x01010101u) & ~inverted & 0x80808080u) != 0;
}

inline void store4(std::uint8_t* at, std::uint32_t bytes) {
    // Byte 0 first, whatever the host's byte order.
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(bytes), static_cast<std::uint8_t>(bytes >> 8),
                               static_cast<std::uint8_t>(bytes >> 16),
                               static_cast<std::uint8_t>(bytes >> 24)};
    std::memcpy(at, b, 4);
}

}  // namespace stream_bits

// Forward stream, least significant bit first; a byte after 0xFF carries 7
// bits. Bits collect in a 64-bit accumulator and leave four bytes at a time
// when no stuffing is involved. Writes into a caller's buffer that must hold
// the whole stream plus 4 spare bytes.
class MagSgnWriter {
public:
    MagSgnWriter(std::uint8_t* buffer, std::size_t capacity)
        : begin_(buffer), next_(buffer), end_(buffer + capacity) {}

    // Appends the low `count` bits of `bits` (count 0..32; higher bits must be 0).
    // Four bytes are stored on every call and kept only when complete, which
    // avoids an unpredictable branch per call; the buffer needs 4 spare bytes.
    void put(std::uint32_t bits, unsigned count) {
        acc_ |= std::uint64_t{bits} << filled_;
        filled_ += count;
        const auto word = static_cast<std::uint32_t>(acc_);
        const bool full = filled_ >= 32;
        if (full && (after_ff_ != 0 || stream_bits::has_ff_byte(word))) [[unlikely]] {
            while (filled_ >= 32) {
                for (int i = 0; i < 4; ++i) emit_byte();
            }
            return;
        }
        assert(next_ + 4 <= end_);
        stream_bits::store4(next_, word);
        const unsigned shift = full ? 32 : 0;
        next_ += full ? 4 : 0;
        acc_ >>= shift;
        filled_ -= shift;
    }

    // Pads the last byte with 1 bits; a trailing 0xFF is never left behind.
    void close();

    std::span<const std::uint8_t> bytes() const {
        return {begin_, static_cast<std::size_t>(next_ - begin_)};
    }

private:
    void emit_byte() {
        // after_ff_ is 1 right after a 0xFF byte: that byte keeps 7 bits.
        const auto byte = static_cast<std::uint8_t>(acc_ & (0xFFu >> after_ff_));
        acc_ >>= 8 - after_ff_;
        filled_ -= 8 - after_ff_;
        after_ff_ = byte == 0xFF;
        assert(next_ < end_);
        *next_++ = byte;
    }

    std::uint8_t* begin_;
    std::uint8_t* next_;
    std::uint8_t* end_;
    std::uint64_t acc_ = 0;
    unsigned filled_ = 0;
    unsigned after_ff_ = 0;
};

// Backward stream, least significant bit first. A byte following one above
// 0x8F whose low 7 bits are all 1 stops at 7 bits. Bytes are kept in writing
// order until the streams are joined. The caller's buffer must hold the whole
// stream plus 5 spare bytes (one for joining).
class VlcWriter {
public:
    // Starts with 0xFF written and the four 1 bits that hold Scup's low nibble.
    VlcWriter(std::uint8_t* buffer, std::size_t capacity)
        : begin_(buffer), next_(buffer), end_(buffer + capacity) {
        append(0xFF);
    }

    // Appends the low `count` bits of `bits` (count 0..32; higher bits must be 0).
    // As MagSgnWriter::put, four bytes are stored on every call; the buffer
    // needs 4 spare bytes.
    void put(std::uint32_t bits, unsigned count) {
        acc_ |= std::uint64_t{bits} << filled_;
        filled_ += count;
        const auto word = static_cast<std::uint32_t>(acc_);
        const bool full = filled_ >= 32;
        // No byte with seven low 1 bits means no stuffing in these four bytes.
        if (full && stream_bits::has_ff_byte(word | 0x80808080u)) [[unlikely]] {
            while (filled_ >= 32) {
                for (int i = 0; i < 4; ++i) emit_byte();
            }
            return;
        }
        assert(next_ + 4 <= end_);
        stream_bits::store4(next_, word);
        const unsigned shift = full ? 32 : 0;
        next_ += full ? 4 : 0;
        acc_ >>= shift;
        filled_ -= shift;
        after_big_ = full ? (word >> 24) > 0x8F : after_big_;
    }

    // Emits every completed byte; what remains is the byte in progress.
    void flush_complete() {
        while (filled_ >= 8 || (filled_ == 7 && stuffs_next())) emit_byte();
    }

    // Byte in progress (after flush_complete) and its number of bits (0..7).
    std::uint8_t pending_bits() const {
        return static_cast<std::uint8_t>(acc_ & ((1u << filled_) - 1));
    }
    unsigned pending_count() const { return filled_; }

    void append(std::uint8_t byte) {
        assert(next_ < end_);
        *next_++ = byte;
    }
    // Puts the bytes into segment order (the first byte written last).
    void reverse();

    std::span<const std::uint8_t> bytes() const {
        return {begin_, static_cast<std::size_t>(next_ - begin_)};
    }

private:
    bool stuffs_next() const { return after_big_ && (acc_ & 0x7F) == 0x7F; }

    void emit_byte() {
        const unsigned stuffed = stuffs_next() ? 1u : 0u;
        const auto byte = static_cast<std::uint8_t>(acc_ & (0xFFu >> stuffed));
        acc_ >>= 8 - stuffed;
        filled_ -= 8 - stuffed;
        after_big_ = byte > 0x8F;
        append(byte);
    }

    std::uint8_t* begin_;
    std::uint8_t* next_;
    std::uint8_t* end_;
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

// The same, joined into `out`, which must hold all three streams; returns
// the segment's length.
Result<std::size_t> join_cleanup_segment(std::span<const std::uint8_t> magsgn,
                                         std::span<const std::uint8_t> mel,
                                         std::span<const std::uint8_t> vlc, std::uint8_t* out);

// The whole closing sequence over the three writers, joined into `out`.
Result<std::size_t> finish_cleanup_segment(MagSgnWriter& magsgn, MelEncoder& mel, VlcWriter& vlc,
                                           std::uint8_t* out);

}  // namespace quarvel

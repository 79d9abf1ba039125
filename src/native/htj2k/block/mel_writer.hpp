// MEL encoder of the HT cleanup segment: an adaptive run-length coder for the
// significance of context-0 quads (and the initial line pair's U-VLC flag).
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarvel {

// Run-length exponent per MEL state k = 0..12.
inline constexpr std::array<std::uint8_t, 13> kMelExponents = {0, 0, 0, 1, 1, 1, 2,
                                                                2, 2, 3, 3, 4, 5};

// Writes into a caller's buffer of `capacity` bytes, which must hold the
// whole stream plus one byte for joining. A plain value type, so the encoder
// can keep its state in registers.
class MelEncoder {
public:
    MelEncoder(std::uint8_t* buffer, std::size_t capacity)
        : begin_(buffer), next_(buffer), end_(buffer + capacity) {}

    void encode(bool symbol) {
        if (!symbol) {
            if (++run_ < threshold_) return;
            emit_bit(1);
            k_ += k_ < 12;
        } else {
            emit_bit(0);
            for (int bit = kMelExponents[k_] - 1; bit >= 0; --bit) emit_bit((run_ >> bit) & 1);
            k_ -= k_ > 0;
        }
        run_ = 0;
        threshold_ = 1u << kMelExponents[k_];
    }

    // Ends the stream: an unfinished run is flagged with one more 1 bit.
    void terminate() {
        if (run_ != 0) emit_bit(1);
        run_ = 0;
    }

    // The bits of the byte in progress at its top, and the mask of its
    // positions in use (the stuffed top bit included after a 0xFF byte).
    std::uint8_t pending_bits() const { return static_cast<std::uint8_t>(current_ << free_); }
    std::uint8_t pending_mask() const { return static_cast<std::uint8_t>(0xFFu << free_); }

    // Appends a finished byte; used when the streams are joined.
    void append(std::uint8_t byte) {
        assert(next_ < end_);
        *next_++ = byte;
    }

    std::span<const std::uint8_t> bytes() const {
        return {begin_, static_cast<std::size_t>(next_ - begin_)};
    }

private:
    // Most significant bit first; after a 0xFF byte the next one holds 7 bits.
    void emit_bit(unsigned bit) {
        current_ = (current_ << 1) | bit;
        if (--free_ != 0) return;
        append(static_cast<std::uint8_t>(current_));
        free_ = current_ == 0xFF ? 7 : 8;
        current_ = 0;
    }

    std::uint8_t* begin_;
    std::uint8_t* next_;
    std::uint8_t* end_;
    unsigned current_ = 0;
    unsigned free_ = 8;
    unsigned k_ = 0;
    unsigned run_ = 0;
    unsigned threshold_ = 1;
};

}  // namespace quarvel

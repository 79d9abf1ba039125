// MEL encoder of the HT cleanup segment: an adaptive run-length coder for the
// significance of context-0 quads (and the initial line pair's U-VLC flag).
//
// Everything here has internal linkage and uses no library templates, so the
// units built for higher instruction-set levels keep their own copies.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarvel {
namespace {

// Run-length exponent per MEL state k = 0..12.
constexpr std::uint8_t kMelExponents[13] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 4, 5};

// Writes into a caller's buffer of `capacity` bytes, which must hold the
// whole stream plus one byte for joining. A plain value type, so the encoder
// can keep its state in registers.
class MelEncoder {
public:
    MelEncoder(std::uint8_t* buffer, std::size_t capacity)
        : begin_(buffer), next_(buffer), end_(buffer + capacity) {}

    void encode(bool symbol) {
        if (symbol) {
            encode_one();
        } else {
            encode_zeros(1);
        }
    }

    // `count` zero symbols: the run grows, and each time it reaches the
    // threshold a 1 bit goes out and the state rises.
    void encode_zeros(std::uint32_t count) {
        run_ += count;
        while (run_ >= threshold_) {
            run_ -= threshold_;
            emit_bit(1);
            k_ += k_ < 12;
            threshold_ = 1u << kMelExponents[k_];
        }
    }

    // The `count` (<= 64) symbols in the low bits of `symbols`, the first in
    // bit 0: runs of zeros at once, then each 1.
    void encode_symbols(std::uint64_t symbols, unsigned count) {
        while (count != 0) {
            const unsigned trailing = symbols == 0 ? 64u : static_cast<unsigned>(__builtin_ctzll(symbols));
            const unsigned zeros = trailing < count ? trailing : count;
            if (zeros != 0) encode_zeros(zeros);
            count -= zeros;
            if (count == 0) return;
            encode_one();
            symbols = (symbols >> zeros) >> 1;
            --count;
        }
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

    const std::uint8_t* data() const { return begin_; }
    std::size_t size() const { return static_cast<std::size_t>(next_ - begin_); }
    std::span<const std::uint8_t> bytes() const { return {begin_, size()}; }

private:
    // A 1 symbol ends the run: a 0 bit, then the run's E[k] low bits.
    void encode_one() {
        emit_bit(0);
        for (int bit = kMelExponents[k_] - 1; bit >= 0; --bit) emit_bit((run_ >> bit) & 1);
        k_ -= k_ > 0;
        run_ = 0;
        threshold_ = 1u << kMelExponents[k_];
    }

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
    std::uint32_t run_ = 0;
    std::uint32_t threshold_ = 1;
};

}  // namespace
}  // namespace quarvel

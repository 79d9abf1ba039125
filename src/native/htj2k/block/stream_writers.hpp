// Writers of the MagSgn and VLC streams of the HT cleanup segment, and the
// closing step that joins them with the MEL stream and appends Scup.
//
// Everything in the anonymous namespace has internal linkage and uses no
// library templates, so the units built for higher instruction-set levels
// keep their own copies.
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

// Joins closed streams (VLC bytes in segment order) into a cleanup segment and
// writes Scup into its last two bytes. Fails when Scup is outside 2..4079.
Result<Bytes> join_cleanup_segment(std::span<const std::uint8_t> magsgn,
                                   std::span<const std::uint8_t> mel,
                                   std::span<const std::uint8_t> vlc);

// The error of a cleanup segment whose Scup is outside 2..4079.
CodecError scup_out_of_range();

namespace {

namespace stream_bits {

// Whether any byte of x is 0xFF.
inline bool has_ff_byte(std::uint64_t x) {
    const std::uint64_t inverted = ~x;
    return ((inverted - 0x0101010101010101u) & ~inverted & 0x8080808080808080u) != 0;
}

// Byte 0 first: the streams are little-endian, as is every x86-64 host.
inline void store4(std::uint8_t* at, std::uint32_t bytes) { std::memcpy(at, &bytes, 4); }
inline void store8(std::uint8_t* at, std::uint64_t bytes) { std::memcpy(at, &bytes, 8); }

}  // namespace stream_bits

// Forward stream, least significant bit first; a byte after 0xFF carries 7
// bits. The bits are appended unstuffed, eight bytes at a time, and the
// stuffing is done in one pass when the stream is finished: a check per
// seven bytes there instead of one per put. Writes into a caller's buffer
// that must hold the unstuffed stream plus 16 spare bytes.
class MagSgnWriter {
public:
    MagSgnWriter(std::uint8_t* buffer, std::size_t capacity)
        : begin_(buffer), next_(buffer), end_(buffer + capacity) {}

    // Appends the low `count` bits of `bits` (count 0..64; higher bits must
    // be 0). Eight bytes are stored on every call and kept only when
    // complete, which avoids an unpredictable branch per call.
    void put(std::uint64_t bits, unsigned count) {
        const std::uint64_t low = acc_ | bits << filled_;
        // The bits beyond the accumulator; none when it was empty.
        const std::uint64_t high = (bits >> 1) >> (63 - filled_);
        const unsigned total = filled_ + count;
        const unsigned full = total >> 6;  // 0 or 1
        assert(next_ + 8 <= end_);
        stream_bits::store8(next_, low);
        next_ += 8 * full;
        acc_ = full != 0 ? high : low;
        filled_ = total & 63;
    }

    // Writes the stream to `out`: stuffed, its last byte padded with 1 bits,
    // never ending in 0xFF. Returns its length; `out` needs room for the
    // unstuffed stream's bytes, one more per 7 of them, and 8 spare bytes.
    std::size_t finish(std::uint8_t* out) {
        assert(next_ + 16 <= end_);
        stream_bits::store8(next_, acc_);
        stream_bits::store8(next_ + 8, 0);
        const std::uint64_t bits = 8 * static_cast<std::uint64_t>(next_ - begin_) + filled_;
        std::uint8_t* o = out;
        std::uint64_t at = 0;
        unsigned after_ff = 0;
        // Seven bytes at a time while none of them is 0xFF.
        while (bits - at >= 64) {
            const std::uint64_t window = read64(at);
            if (after_ff == 0 && !stream_bits::has_ff_byte(window & 0x00FFFFFFFFFFFFFFu)) {
                stream_bits::store8(o, window);
                o += 7;
                at += 56;
                continue;
            }
            *o = static_cast<std::uint8_t>(window & (0xFFu >> after_ff));
            at += 8 - after_ff;
            after_ff = *o++ == 0xFF;
        }
        while (bits - at >= 8 - after_ff) {
            *o = static_cast<std::uint8_t>(read64(at) & (0xFFu >> after_ff));
            at += 8 - after_ff;
            after_ff = *o++ == 0xFF;
        }
        const auto left = static_cast<unsigned>(bits - at);
        if (left > 0) {
            const auto byte =
                static_cast<std::uint8_t>((read64(at) | (~std::uint64_t{0} << left)) & (0xFFu >> after_ff));
            if (byte != 0xFF) *o++ = byte;
        } else if (after_ff != 0) {
            // A 0xFF may not end the stream: its stuffed successor would be missing.
            --o;
        }
        return static_cast<std::size_t>(o - out);
    }

private:
    // At least 57 bits of the unstuffed stream from bit `at` on.
    std::uint64_t read64(std::uint64_t at) const {
        std::uint64_t word;
        std::memcpy(&word, begin_ + at / 8, 8);
        return word >> (at % 8);
    }

    std::uint8_t* begin_;
    std::uint8_t* next_;
    std::uint8_t* end_;
    std::uint64_t acc_ = 0;
    unsigned filled_ = 0;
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
        const unsigned full = filled_ >> 5;  // 0 or 1
        // No byte with seven low 1 bits means no stuffing in these four bytes.
        if ((full & static_cast<unsigned>(stream_bits::has_ff_byte(std::uint64_t{word | 0x80808080u}))) != 0) [[unlikely]] {
            while (filled_ >= 32) {
                for (int i = 0; i < 4; ++i) emit_byte();
            }
            return;
        }
        assert(next_ + 4 <= end_);
        stream_bits::store4(next_, word);
        next_ += 4 * full;
        acc_ >>= 32 * full;
        filled_ -= 32 * full;
        after_big_ = full != 0 ? (word >> 24) > 0x8F : after_big_;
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
    void reverse() {
        for (std::uint8_t *a = begin_, *b = next_; a < b && a < --b; ++a) {
            const std::uint8_t t = *a;
            *a = *b;
            *b = t;
        }
    }

    const std::uint8_t* data() const { return begin_; }
    std::size_t size() const { return static_cast<std::size_t>(next_ - begin_); }
    std::span<const std::uint8_t> bytes() const { return {begin_, size()}; }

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
inline void close_mel_and_vlc(MelEncoder& mel, VlcWriter& vlc) {
    mel.terminate();
    vlc.flush_complete();
    const std::uint8_t m = mel.pending_bits();
    const std::uint8_t mel_mask = mel.pending_mask();
    const std::uint8_t v = vlc.pending_bits();
    const auto vlc_mask = static_cast<std::uint8_t>((1u << vlc.pending_count()) - 1);
    if (mel_mask != 0 || vlc_mask != 0) {
        const auto fused = static_cast<std::uint8_t>(m | v);
        // One byte serves both streams when neither stream's bits are
        // disturbed, it is not 0xFF, and the Scup nibble's byte is complete.
        const bool shareable = ((fused ^ m) & mel_mask) == 0 && ((fused ^ v) & vlc_mask) == 0 &&
                               fused != 0xFF && vlc.size() >= 2;
        if (shareable) {
            mel.append(fused);
        } else {
            mel.append(m);
            vlc.append(v);
        }
    }
    vlc.reverse();
}

// Appends the closed MEL and VLC streams (VLC bytes in segment order) to
// the `magsgn_size` bytes of MagSgn at `out` and writes Scup into the last
// two bytes. Returns the segment's length, or 0 when Scup is outside 2..4079.
inline std::size_t append_cleanup_suffix(std::uint8_t* out, std::size_t magsgn_size, const std::uint8_t* mel,
                                         std::size_t mel_size, const std::uint8_t* vlc, std::size_t vlc_size) {
    const std::size_t scup = mel_size + vlc_size;
    if (scup < 2 || scup > 4079) return 0;
    std::memcpy(out + magsgn_size, mel, mel_size);
    std::memcpy(out + magsgn_size + mel_size, vlc, vlc_size);
    std::uint8_t* const end = out + magsgn_size + scup;
    end[-1] = static_cast<std::uint8_t>(scup >> 4);
    end[-2] = static_cast<std::uint8_t>((end[-2] & 0xF0) | (scup & 0xF));
    return magsgn_size + scup;
}

// The whole closing sequence over the three writers, joined into `out`;
// the segment's length, or 0 when Scup is out of range.
inline std::size_t finish_cleanup_segment(MagSgnWriter& magsgn, MelEncoder& mel, VlcWriter& vlc,
                                          std::uint8_t* out) {
    close_mel_and_vlc(mel, vlc);
    const std::size_t magsgn_size = magsgn.finish(out);
    return append_cleanup_suffix(out, magsgn_size, mel.data(), mel.size(), vlc.data(), vlc.size());
}

}  // namespace
}  // namespace quarvel

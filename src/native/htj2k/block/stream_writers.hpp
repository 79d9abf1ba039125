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

// A mask of the low `count` bytes, count 0..7.
inline std::uint64_t low_bytes(unsigned count) { return (std::uint64_t{1} << (8 * count)) - 1; }

// Byte 0 first: the streams are little-endian, as is every x86-64 host.
inline void store4(std::uint8_t* at, std::uint32_t bytes) { std::memcpy(at, &bytes, 4); }
inline void store8(std::uint8_t* at, std::uint64_t bytes) { std::memcpy(at, &bytes, 8); }

}  // namespace stream_bits

// Bits appended least significant first, unstuffed, eight bytes at a time;
// the writers below stuff them in one pass when their stream is finished: a
// check per seven bytes there instead of one per put. The caller's buffer
// must hold the bits plus 16 spare bytes.
class UnstuffedBits {
public:
    UnstuffedBits(std::uint8_t* buffer, std::size_t capacity, std::uint64_t first_bits, unsigned first_count)
        : begin_(buffer), next_(buffer), end_(buffer + capacity), acc_(first_bits), filled_(first_count) {}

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
        // A select by mask: whether the word is full is unpredictable.
        const std::uint64_t keep_high = 0 - std::uint64_t{full};
        acc_ = (high & keep_high) | (low & ~keep_high);
        filled_ = total & 63;
    }

    // Stores what is left in the accumulator, then zeros: every bit is
    // readable by read64 from then on. Returns the number of bits.
    std::uint64_t close() {
        assert(next_ + 16 <= end_);
        stream_bits::store8(next_, acc_);
        stream_bits::store8(next_ + 8, 0);
        return 8 * static_cast<std::uint64_t>(next_ - begin_) + filled_;
    }

    // At least 57 bits from bit `at` on, after close().
    std::uint64_t read64(std::uint64_t at) const {
        std::uint64_t word;
        std::memcpy(&word, begin_ + at / 8, 8);
        return word >> (at % 8);
    }

private:
    std::uint8_t* begin_;
    std::uint8_t* next_;
    std::uint8_t* end_;
    std::uint64_t acc_;
    unsigned filled_;
};

// Forward stream, least significant bit first; a byte after 0xFF carries 7
// bits.
class MagSgnWriter {
public:
    MagSgnWriter(std::uint8_t* buffer, std::size_t capacity) : bits_(buffer, capacity, 0, 0) {}

    void put(std::uint64_t bits, unsigned count) { bits_.put(bits, count); }

    // Writes the stream to `out`: stuffed, its last byte padded with 1 bits,
    // never ending in 0xFF. Returns its length; `out` needs room for the
    // unstuffed stream's bytes, one more per 7 of them, and 8 spare bytes.
    std::size_t finish(std::uint8_t* out) {
        const std::uint64_t bits = bits_.close();
        std::uint8_t* o = out;
        std::uint64_t at = 0;
        unsigned after_ff = 0;
        // Seven bytes at a time while they are all in and none of them is 0xFF.
        while (bits - at >= 56) {
            const std::uint64_t window = bits_.read64(at);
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
        // The last whole bytes at once when none of them is 0xFF.
        if (const unsigned whole = static_cast<unsigned>((bits - at) / 8); whole > 0 && after_ff == 0) {
            const std::uint64_t window = bits_.read64(at);
            if (!stream_bits::has_ff_byte(window & stream_bits::low_bytes(whole))) {
                stream_bits::store8(o, window);
                o += whole;
                at += 8 * whole;
            }
        }
        while (bits - at >= 8 - after_ff) {
            *o = static_cast<std::uint8_t>(bits_.read64(at) & (0xFFu >> after_ff));
            at += 8 - after_ff;
            after_ff = *o++ == 0xFF;
        }
        const auto left = static_cast<unsigned>(bits - at);
        if (left > 0) {
            const auto byte = static_cast<std::uint8_t>((bits_.read64(at) | (~std::uint64_t{0} << left)) &
                                                        (0xFFu >> after_ff));
            if (byte != 0xFF) *o++ = byte;
        } else if (after_ff != 0) {
            // A 0xFF may not end the stream: its stuffed successor would be missing.
            --o;
        }
        return static_cast<std::size_t>(o - out);
    }

private:
    UnstuffedBits bits_;
};

// Backward stream, least significant bit first. A byte following one above
// 0x8F whose low 7 bits are all 1 stops at 7 bits. Starts with 0xFF written
// and the four 1 bits that hold Scup's low nibble.
class VlcWriter {
public:
    VlcWriter(std::uint8_t* buffer, std::size_t capacity) : bits_(buffer, capacity, 0xF, 4) {}

    void put(std::uint64_t bits, unsigned count) { bits_.put(bits, count); }

    // Writes the stream's complete bytes to `out` in writing order, 0xFF
    // first, and keeps the byte in progress (pending_bits, pending_count).
    // Returns their number; `out` needs room for them and 8 spare bytes.
    std::size_t finish(std::uint8_t* out) {
        const std::uint64_t bits = bits_.close();
        std::uint8_t* o = out;
        *o++ = 0xFF;
        std::uint64_t at = 0;
        bool after_big = true;
        // Seven bytes at a time while they are all in and none of them has its
        // low 7 bits all 1.
        while (bits - at >= 56) {
            const std::uint64_t window = bits_.read64(at);
            if (!stream_bits::has_ff_byte((window & 0x00FFFFFFFFFFFFFFu) | 0x0080808080808080u)) {
                stream_bits::store8(o, window);
                o += 7;
                at += 56;
                after_big = ((window >> 48) & 0xFF) > 0x8F;
                continue;
            }
            emit_byte(window, o, at, after_big);
        }
        // The last whole bytes at once when none of them has its low 7 bits all 1.
        if (const unsigned whole = static_cast<unsigned>((bits - at) / 8); whole > 0) {
            const std::uint64_t window = bits_.read64(at);
            const std::uint64_t bytes = stream_bits::low_bytes(whole);
            if (!stream_bits::has_ff_byte((window & bytes) | (0x8080808080808080u & bytes))) {
                stream_bits::store8(o, window);
                o += whole;
                at += 8 * whole;
                after_big = ((window >> (8 * whole - 8)) & 0xFF) > 0x8F;
            }
        }
        for (;;) {
            const std::uint64_t window = bits_.read64(at);
            const unsigned left = static_cast<unsigned>(bits - at);
            if (left < 7 || (left == 7 && !(after_big && (window & 0x7F) == 0x7F))) {
                pending_ = static_cast<std::uint8_t>(window & ((1u << left) - 1));
                pending_count_ = left;
                return static_cast<std::size_t>(o - out);
            }
            emit_byte(window, o, at, after_big);
        }
    }

    // The byte in progress after finish() and its number of bits (0..7).
    std::uint8_t pending_bits() const { return pending_; }
    unsigned pending_count() const { return pending_count_; }

private:
    // One byte from the bottom of `window`: 7 bits when it follows a byte
    // above 0x8F and those 7 bits are all 1.
    static void emit_byte(std::uint64_t window, std::uint8_t*& o, std::uint64_t& at, bool& after_big) {
        const unsigned stuffed = after_big && (window & 0x7F) == 0x7F ? 1u : 0u;
        const auto byte = static_cast<std::uint8_t>(window & (0xFFu >> stuffed));
        at += 8 - stuffed;
        after_big = byte > 0x8F;
        *o++ = byte;
    }

    UnstuffedBits bits_;
    std::uint8_t pending_ = 0;
    unsigned pending_count_ = 0;
};

// Terminates MEL, writes the VLC bytes to `vlc_out` in writing order (as
// VlcWriter::finish), and fuses the last MEL and VLC bytes when they can
// share one. Returns the number of VLC bytes.
inline std::size_t close_mel_and_vlc(MelEncoder& mel, VlcWriter& vlc, std::uint8_t* vlc_out) {
    mel.terminate();
    std::size_t vlc_size = vlc.finish(vlc_out);
    const std::uint8_t m = mel.pending_bits();
    const std::uint8_t mel_mask = mel.pending_mask();
    const std::uint8_t v = vlc.pending_bits();
    const auto vlc_mask = static_cast<std::uint8_t>((1u << vlc.pending_count()) - 1);
    if (mel_mask != 0 || vlc_mask != 0) {
        const auto fused = static_cast<std::uint8_t>(m | v);
        // One byte serves both streams when neither stream's bits are
        // disturbed, it is not 0xFF, and the Scup nibble's byte is complete.
        const bool shareable = ((fused ^ m) & mel_mask) == 0 && ((fused ^ v) & vlc_mask) == 0 &&
                               fused != 0xFF && vlc_size >= 2;
        if (shareable) {
            mel.append(fused);
        } else {
            mel.append(m);
            vlc_out[vlc_size++] = v;
        }
    }
    return vlc_size;
}

// Appends the closed MEL stream and the VLC bytes (in writing order, so
// reversed here) to the `magsgn_size` bytes of MagSgn at `out` and writes
// Scup into the last two bytes. Returns the segment's length, or 0 when Scup
// is outside 2..4079.
inline std::size_t append_cleanup_suffix(std::uint8_t* out, std::size_t magsgn_size, const std::uint8_t* mel,
                                         std::size_t mel_size, const std::uint8_t* vlc, std::size_t vlc_size) {
    const std::size_t scup = mel_size + vlc_size;
    if (scup < 2 || scup > 4079) return 0;
    std::memcpy(out + magsgn_size, mel, mel_size);
    std::uint8_t* const end = out + magsgn_size + scup;
    std::size_t i = 0;
    for (; i + 8 <= vlc_size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, vlc + i, 8);
        word = __builtin_bswap64(word);
        std::memcpy(end - i - 8, &word, 8);
    }
    for (; i < vlc_size; ++i) end[-1 - static_cast<std::ptrdiff_t>(i)] = vlc[i];
    end[-1] = static_cast<std::uint8_t>(scup >> 4);
    end[-2] = static_cast<std::uint8_t>((end[-2] & 0xF0) | (scup & 0xF));
    return magsgn_size + scup;
}

// The largest VLC stream of a block: 15 bits per quad of 1024, a byte per 7
// bits, the initial and the fused bytes, and 8 spare bytes for finishing.
inline constexpr std::size_t kVlcBytesBound = 1024 * 15 / 7 + 2 + 8;

// The whole closing sequence over the three writers, joined into `out`;
// the segment's length, or 0 when Scup is out of range.
inline std::size_t finish_cleanup_segment(MagSgnWriter& magsgn, MelEncoder& mel, VlcWriter& vlc,
                                          std::uint8_t* out) {
    std::uint8_t vlc_bytes[kVlcBytesBound];
    const std::size_t vlc_size = close_mel_and_vlc(mel, vlc, vlc_bytes);
    const std::size_t magsgn_size = magsgn.finish(out);
    return append_cleanup_suffix(out, magsgn_size, mel.data(), mel.size(), vlc_bytes, vlc_size);
}

}  // namespace
}  // namespace quarvel

// Bit readers for the streams of an HT code-block: MagSgn and SigProp run
// forwards, VLC and MagRef backwards, MEL forwards most significant bit first.
// Every reader pads past its window with a fixed byte, so damaged or truncated
// segments decode to some value and never read outside the given bytes.
//
// Everything here has internal linkage and uses no library templates: the
// block decoder is also compiled for AVX2, and a shared inline copy built
// for AVX2 could otherwise be the one the linker keeps for baseline callers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarvel {
namespace {

namespace detail {

inline std::uint32_t load_le32(const std::uint8_t* p) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    return word;
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

// Nonzero when one of the four bytes of `word` is zero.
constexpr std::uint32_t has_zero_byte(std::uint32_t word) {
    return (word - 0x01010101u) & ~word & 0x80808080u;
}

constexpr std::uint64_t has_zero_byte64(std::uint64_t word) {
    return (word - 0x0101010101010101u) & ~word & 0x8080808080808080u;
}

// `word` with the bits set in `dropped` taken out, the bits above each
// moved down; the highest first, so the lower positions stay put. A word
// with stuffing has one or two such bits, so the loop is short.
inline std::uint64_t without_bits(std::uint64_t word, std::uint64_t dropped) {
    while (dropped != 0) {
        const std::uint64_t below = (std::uint64_t{1} << (63 - __builtin_clzll(dropped))) - 1;
        word = (word & below) | ((word >> 1) & ~below);
        dropped &= below;
    }
    return word;
}

}  // namespace detail

// Forward reader, least significant bit first: after a 0xFF byte the next byte
// carries only its low 7 bits. SigProp pads with 0x00.
class ForwardBitReader {
public:
    ForwardBitReader(const std::uint8_t* data, std::size_t count, std::uint8_t pad)
        : pos_(data), left_(count), pad_(pad) {
        refill();
    }

    // The next 32 bits, first bit in bit 0; always available.
    std::uint32_t peek() const { return static_cast<std::uint32_t>(acc_); }

    // Consumes n <= 32 bits.
    void advance(unsigned n) {
        acc_ >>= n;
        bits_ -= n;
        if (bits_ <= 32) refill();
    }

    // Takes n <= 31 bits.
    std::uint32_t take(unsigned n) {
        const std::uint32_t value = peek() & ((std::uint32_t{1} << n) - 1);
        advance(n);
        return value;
    }

private:
    void refill() {
        // Whole words while no 0xFF is involved; byte by byte otherwise.
        if (left_ >= 4 && !after_ff_) {
            const std::uint32_t word = detail::load_le32(pos_);
            if (!detail::has_zero_byte(~word)) {
                acc_ |= std::uint64_t{word} << bits_;
                bits_ += 32;
                pos_ += 4;
                left_ -= 4;
                return;
            }
        }
        while (bits_ <= 56) {
            std::uint8_t byte = pad_;
            if (left_ != 0) {
                byte = *pos_++;
                --left_;
            }
            const std::uint64_t keep = after_ff_ ? 0x7F : 0xFF;
            acc_ |= (byte & keep) << bits_;
            bits_ += after_ff_ ? 7 : 8;
            after_ff_ = byte == 0xFF;
        }
    }

    const std::uint8_t* pos_;
    std::size_t left_;
    std::uint64_t acc_ = 0;
    std::size_t bits_ = 0;  // not a 32-bit type, so output stores cannot alias it
    bool after_ff_ = false;
    std::uint8_t pad_;
};

// Backward reader, least significant bit first, padding with 0x00: a byte whose
// low 7 bits are all 1 carries only those 7 bits when the byte read before it
// was above 0x8F.
class BackwardBitReader {
public:
    // Reads window[count - 1], window[count - 2], ..., window[0], then zeros;
    // `acc`/`bits` preload bits that come before the window.
    BackwardBitReader(const std::uint8_t* window, std::size_t count, bool after_big,
                      std::uint64_t acc = 0, unsigned bits = 0)
        : base_(window), left_(count), acc_(acc), bits_(bits), after_big_(after_big) {
        refill();
    }

    std::uint32_t peek() const { return static_cast<std::uint32_t>(acc_); }

    void advance(unsigned n) {
        acc_ >>= n;
        bits_ -= n;
        if (bits_ <= 32) refill();
    }

    std::uint32_t take(unsigned n) {
        const std::uint32_t value = peek() & ((std::uint32_t{1} << n) - 1);
        advance(n);
        return value;
    }

private:
    void refill() {
        if (left_ >= 4) {
            const std::uint32_t word = detail::load_le32(base_ + left_ - 4);
            // No byte ends in seven 1 bits, so none can be stuffed.
            if (!detail::has_zero_byte(~(word | 0x80808080u))) {
                acc_ |= std::uint64_t{__builtin_bswap32(word)} << bits_;
                bits_ += 32;
                left_ -= 4;
                after_big_ = (word & 0xFF) > 0x8F;
                return;
            }
        }
        while (bits_ <= 56) {
            std::uint8_t byte = 0;
            if (left_ != 0) byte = base_[--left_];
            const bool stuffed = after_big_ && (byte & 0x7F) == 0x7F;
            const std::uint64_t keep = stuffed ? 0x7F : 0xFF;
            acc_ |= (byte & keep) << bits_;
            bits_ += stuffed ? 7 : 8;
            after_big_ = byte > 0x8F;
        }
    }

    const std::uint8_t* base_;
    std::size_t left_;
    std::uint64_t acc_;
    std::size_t bits_;
    bool after_big_;
};

// A stream with its stuffing removed, as one linear buffer of bits, first
// bit in bit 0 of the first byte: appended to, then read at any position.
template <std::size_t Words>
class BitLine {
public:
    // Appends the low `count` bits of `value` (no bits above them), count < 64.
    void append(std::uint64_t value, unsigned count) {
        acc_ |= value << fill_;
        fill_ += count;
        if (fill_ >= 64) {
            store_le64(acc_);
            fill_ -= 64;
            acc_ = fill_ == 0 ? 0 : value >> (count - fill_);
        }
    }

    void append_word(std::uint64_t value) {
        store_le64(acc_ | (value << fill_));
        acc_ = fill_ == 0 ? 0 : value >> (64 - fill_);
    }

    // Completes the partial last word with the bits of `fill` (all 0 or all
    // 1 bits), then appends words of it up to `count` words in all. Only
    // more padding with the same fill may follow.
    void pad_to(std::size_t count, std::uint64_t fill = 0) {
        if (fill_ != 0) append_word(fill);
        if (count > written_) {
            std::memset(words_ + written_, static_cast<int>(fill & 0xFF), (count - written_) * sizeof(std::uint64_t));
            written_ = count;
        }
    }

    // Whole words stored so far.
    std::size_t words() const { return written_; }

    const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(words_); }

private:
    void store_le64(std::uint64_t word) {
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        words_[written_++] = word;
    }

    std::uint64_t acc_ = 0;
    unsigned fill_ = 0;  // bits held in acc_, < 64
    std::size_t written_ = 0;
    std::uint64_t words_[Words];  // written before read
};

// The MagSgn stream (bytes 0 .. Lcup - Scup - 1 of the cleanup segment) with
// its stuffing removed, in one linear buffer padded with 1 bits as the
// stream is: any bit position can be read directly, so each quad's bits are
// found from its offset and reading never waits on or branches over earlier
// reads. Bits are made on demand, as far as `reach` asks.
class UnstuffedMagSgn {
public:
    // The most a block can consume: 4096 samples of at most 31 bits.
    static constexpr std::size_t kMaxBits = 4096 * 31;

    UnstuffedMagSgn(const std::uint8_t* cleanup, std::size_t magsgn_length)
        : begin_(cleanup), pos_(cleanup), left_(magsgn_length) {}

    // Makes positions up to `end` readable by window(); beyond kMaxBits
    // nothing is ever read.
    void reach(std::size_t end) {
        const std::size_t target = (end < kMaxBits ? end : kMaxBits) + 64;
        while (64 * line_.words() < target) {
            if (left_ >= 8 && !after_ff_) {
                const std::uint64_t word = detail::load_le64(pos_);
                if (!detail::has_zero_byte64(~word)) {  // no 0xFF byte: nothing stuffed
                    line_.append_word(word);
                    pos_ += 8;
                    left_ -= 8;
                    continue;
                }
            }
            if (left_ == 0) {  // the stream is padded with 1 bits
                line_.pad_to((target + 63) / 64, ~std::uint64_t{0});
                return;
            }
            if (left_ < 8 && append_last_bytes()) continue;
            const std::uint8_t byte = *pos_++;
            --left_;
            line_.append(after_ff_ ? byte & 0x7Fu : byte, after_ff_ ? 7 : 8);
            after_ff_ = byte == 0xFF;
        }
    }

    // The buffer as bytes, for vector loads: the 8 bytes from byte at / 8
    // on are valid once reach(at) was called, and 128 bytes from any of
    // those lie in the buffer.
    const std::uint8_t* bytes() const { return line_.bytes(); }

    // The bits from position `at` on, first in bit 0; the low 57 are valid
    // once reach(at) was called.
    std::uint64_t window(std::size_t at) const { return detail::load_le64(line_.bytes() + (at >> 3)) >> (at & 7); }

private:
    // The last left_ < 8 bytes and then the 1 bits of the padding, as one
    // word loaded from the 8 bytes that end the stream, when the stream
    // has 8 and no 0xFF makes one of these bytes, or the one after it,
    // carry 7 bits. False, and nothing taken, otherwise.
    bool append_last_bytes() {
        if (after_ff_ || static_cast<std::size_t>(pos_ - begin_) + left_ < 8) return false;
        const unsigned kept = 8 * static_cast<unsigned>(left_);
        const std::uint64_t last = detail::load_le64(pos_ + left_ - 8) >> (64 - kept);
        if (detail::has_zero_byte64(~last)) return false;
        line_.append_word(last | (~std::uint64_t{0} << kept));
        pos_ += left_;
        left_ = 0;
        return true;
    }

    const std::uint8_t* begin_;
    const std::uint8_t* pos_;
    std::size_t left_;
    bool after_ff_ = false;
    BitLine<kMaxBits / 64 + 2 + 128 / 8> line_;
};

// SigProp stream: the refinement segment, forwards.
inline ForwardBitReader make_sigprop_reader(const std::uint8_t* refinement, std::size_t length) {
    return ForwardBitReader(refinement, length, 0x00);
}

// MagRef stream: the refinement segment, backwards from its last byte.
inline BackwardBitReader make_magref_reader(const std::uint8_t* refinement, std::size_t length) {
    return BackwardBitReader(refinement, length, true);
}

// The VLC stream of a cleanup segment of `lcup` bytes with suffix length
// `scup` (2 <= scup <= lcup): the high nibble of byte lcup - 2, then bytes
// lcup - 3 downwards, scup - 2 of them, then zeros. The whole stream is
// unstuffed into a linear buffer first, so that its reader refills without
// a branch: a refill whose need depends on the codewords would be
// mispredicted every few quad pairs, on the decoder's serial chain.
class VlcStream {
public:
    // The longest stream: a nibble and 4079 - 2 bytes.
    static constexpr std::size_t kMaxBits = 4 + 8 * (4079 - 2);

    // A reader may consume up to `most_bits` <= kMaxBits bits.
    VlcStream(const std::uint8_t* cleanup, std::size_t lcup, std::size_t scup, std::size_t most_bits) {
        // Byte lcup - 2 shares its low nibble with Scup; its high nibble
        // starts the stream. The writer treats it as following a byte above
        // 0x8F, so a nibble ending in three 1 bits has a stuffed 0 on top.
        const std::uint8_t first = cleanup[lcup - 2];
        const unsigned nibble = first >> 4;
        const unsigned count = (nibble & 7) == 7 ? 3 : 4;
        line_.append(nibble & ((1u << count) - 1), count);
        unstuff(cleanup + lcup - scup, scup - 2, lcup - scup, first > 0x8F);
        // Zeros past the stream, as far as a reader that consumes most_bits
        // loads: its accumulator's 64 bits and a word beyond.
        line_.pad_to(most_bits / 64 + 3);
    }

    // A reader from the start of the stream; a small value, so that its
    // state stays in registers.
    class Reader {
    public:
        // The next 56 or more bits, first bit in bit 0.
        std::uint64_t window() const { return acc_; }

        // The same bits, at least the first 24 of them, before the last
        // refill was merged in: a lookup from these does not wait for the
        // refill, which stays off the decoder's serial chain.
        std::uint64_t early_window() const { return early_; }

        // Consumes n <= 32 bits; `rest` is window() >> n, as the caller
        // shifted it while reading.
        void advance(std::uint64_t rest, unsigned n) {
            acc_ = rest;
            early_ = rest;
            bits_ -= n;
            refill();
        }

        // advance() past codewords of `known` bits in all and then the one
        // of `last_entry`, a table entry whose low 6 bits are its length and
        // whose other bits count in multiples of 64: taken mod 64, the whole
        // entry gives the refill's shift, so one subtraction, not a mask
        // and two, follows the entry's load on the serial chain. Only
        // `known` mod 64 counts, so such entries may be added whole.
        void advance_after(std::uint64_t rest, unsigned known, unsigned last_entry) {
            const unsigned before_last = bits_ - known;
            const unsigned left = (before_last - last_entry) & 63;
            early_ = rest;
            acc_ = rest | (detail::load_le64(next_) << left);
            next_ += (63 - left) >> 3;
            bits_ = left | 56;
        }

    private:
        friend class VlcStream;

        explicit Reader(const std::uint8_t* bytes) : next_(bytes) {
            refill();
            early_ = acc_;
        }

        // Tops the accumulator up to 56..63 bits with the bytes from next_
        // on; the load's address is known a step ahead, off the serial chain.
        void refill() {
            acc_ |= detail::load_le64(next_) << bits_;
            next_ += (63 - bits_) >> 3;
            bits_ |= 56;
        }

        const std::uint8_t* next_;
        std::uint64_t acc_ = 0;
        std::uint64_t early_ = 0;
        unsigned bits_ = 0;  // valid bits in acc_
    };

    Reader reader() const { return Reader(line_.bytes()); }

private:
    // Bytes window[count - 1] down to window[0]: a byte whose low 7 bits are
    // all 1 carries only those 7 when the byte read before it was above 0x8F.
    // `before` bytes of the segment precede the window.
    void unstuff(const std::uint8_t* window, std::size_t count, std::size_t before, bool after_big) {
        while (count >= 8) {
            // The eight bytes in reading order, the first in the low byte.
            const std::uint64_t word = __builtin_bswap64(detail::load_le64(window + count - 8));
            const std::uint64_t stuffed = stuffable(word) ? stuffed_bytes(word, after_big) : 0;
            if (stuffed == 0) {
                line_.append_word(word);
            } else {
                // Each stuffed byte carries its low 7 bits alone.
                const auto kept = 64 - static_cast<unsigned>(__builtin_popcountll(stuffed));
                line_.append(detail::without_bits(word, stuffed), kept);
            }
            count -= 8;
            after_big = (word >> 56) > 0x8F;
        }
        if (count != 0 && append_last_bytes(window, count, before, after_big)) return;
        while (count != 0) unstuff_byte(window[--count], after_big);
    }

    // Whether a byte of `word` ends in seven 1 bits: the quick test, as
    // none but such a byte can be stuffed.
    static bool stuffable(std::uint64_t word) { return detail::has_zero_byte64(~(word | 0x8080808080808080u)); }

    // Bit 7 of each byte of `word` (bytes in reading order, the first in
    // the low byte) that is stuffed: its low 7 bits are 1 and the byte read
    // before it (`after_big` for the first) is above 0x8F.
    static std::uint64_t stuffed_bytes(std::uint64_t word, bool after_big) {
        constexpr std::uint64_t kHigh = 0x8080808080808080u;
        // Above 0x8F: bit 7 set and one of bits 4..6.
        const std::uint64_t big = word & kHigh & ((word & 0x7070707070707070u) + 0x7070707070707070u);
        const std::uint64_t seven_ones = ((word & 0x7F7F7F7F7F7F7F7Fu) + 0x0101010101010101u) & kHigh;
        return seven_ones & ((big << 8) | (after_big ? 0x80u : 0u));
    }

    // The last count < 8 bytes of the window (count - 1 down to 0) at once,
    // from the 8 bytes that end at them, when the segment has 8 there and
    // none of these bytes is stuffed. False, and nothing taken, otherwise.
    bool append_last_bytes(const std::uint8_t* window, std::size_t count, std::size_t before, bool after_big) {
        if (before + count < 8) return false;
        const unsigned kept = 8 * static_cast<unsigned>(count);
        // The bytes before the window's are cleared: they cannot be stuffed.
        const std::uint64_t word =
            __builtin_bswap64(detail::load_le64(window + count - 8)) & ((std::uint64_t{1} << kept) - 1);
        if (stuffable(word) && stuffed_bytes(word, after_big) != 0) return false;
        line_.append(word, kept);
        return true;
    }

    void unstuff_byte(std::uint8_t byte, bool& after_big) {
        const bool stuffed = after_big && (byte & 0x7F) == 0x7F;
        line_.append(stuffed ? byte & 0x7Fu : byte, stuffed ? 7 : 8);
        after_big = byte > 0x8F;
    }

    BitLine<kMaxBits / 64 + 3> line_;
};

// Run-length exponent of each MEL state.
constexpr std::uint8_t kMelExponent[13] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 4, 5};

// The bit stream of a cleanup segment's MEL runs. The MEL window starts at
// byte lcup - scup and ends at byte lcup - 2, whose low nibble reads as
// 1111. Runs are decoded out of line, a batch at a time, from state kept
// apart from the decoder's (MelDecoder), so that the decoder's own state
// stays in registers in the decoding loops.
class MelRuns {
public:
    MelRuns(const std::uint8_t* cleanup, std::size_t lcup, std::size_t scup)
        : pos_(cleanup + lcup - scup), left_(scup - 1) {}

    // The next Count runs, the first in bits 0..6, with a 1 above the last
    // (bit 7 * Count) that marks the queue's end; a run of r zeros closed by
    // a 1 is held as 2r + 1, an open run of n zeros as 2(n - 1).
    template <unsigned Count>
    [[gnu::noinline]] std::uint64_t next() {
        // A run takes at most 6 bits.
        refill(6 * Count);
        std::uint64_t queue = std::uint64_t{1} << (7 * Count);
        for (unsigned i = 0; i < Count; ++i) {
            const unsigned exponent = kMelExponent[k_];
            unsigned run;
            if (acc_ >> 63) {
                run = 2 * ((1u << exponent) - 1);
                acc_ <<= 1;
                bits_ -= 1;
                k_ = k_ < 12 ? k_ + 1 : 12;
            } else {
                const unsigned zeros = static_cast<unsigned>(acc_ >> (63 - exponent));  // bit 63 is the 0
                run = 2 * zeros + 1;
                acc_ <<= 1 + exponent;
                bits_ -= 1 + exponent;
                k_ = k_ == 0 ? 0 : k_ - 1;
            }
            queue |= std::uint64_t{run} << (7 * i);
        }
        return queue;
    }

private:
    // Buffers at least `need` <= 57 bits.
    void refill(unsigned need) {
        // Four bytes at once while none is 0xFF or the window's last.
        if (bits_ <= 32 && left_ > 4 && !after_ff_) {
            const std::uint32_t word = __builtin_bswap32(detail::load_le32(pos_));
            if (!detail::has_zero_byte(~word)) {
                acc_ |= std::uint64_t{word} << (32 - bits_);
                bits_ += 32;
                pos_ += 4;
                left_ -= 4;
            }
        }
        while (bits_ < need) {
            std::uint8_t byte = 0xFF;
            if (left_ != 0) {
                byte = *pos_++;
                // The window's last byte holds Scup's low nibble, read as 1111.
                if (--left_ == 0) byte |= 0x0F;
            }
            const unsigned count = after_ff_ ? 7 : 8;
            const std::uint64_t value = after_ff_ ? (byte & 0x7F) : byte;
            acc_ |= value << (64 - bits_ - count);
            bits_ += count;
            after_ff_ = byte == 0xFF;
        }
    }

    const std::uint8_t* pos_;
    std::size_t left_;
    std::uint64_t acc_ = 0;  // next bit at bit 63
    unsigned bits_ = 0;
    bool after_ff_ = false;
    unsigned k_ = 0;
};

// MEL symbols from the runs of a MelRuns, which must outlive the decoder.
// The runs wait in a queue of 7-bit entries that is never left empty. A
// small value: where it does not escape, its state lives in registers.
class MelDecoder {
public:
    explicit MelDecoder(MelRuns& runs) : runs_(&runs) {
        // Two runs to start with: small blocks need few, and would waste
        // most of a first eight.
        queue_ = runs.next<2>();
        run_ = next_run();
    }

    // Next MEL symbol, 0 or 1.
    unsigned take() { return take_if(true); }

    // The next MEL symbol when `wanted`, else 0 with nothing consumed; free of
    // data-dependent branches, as the decoder asks for symbols at random.
    unsigned take_if(bool wanted) {
        const unsigned symbol = wanted & (run_ == 1);
        const bool next = wanted & (run_ < 2);
        const unsigned queued_run = static_cast<unsigned>(queue_ & 0x7F);
        run_ = next ? queued_run : run_ - 2 * wanted;
        queue_ = next ? queue_ >> 7 : queue_;
        if (queue_ < 2) queue_ = runs_->next<8>();  // once every eight runs
        return symbol;
    }

    // Zeros that skip_zeros may consume: those of the current run before
    // its last symbol.
    unsigned skippable_zeros() const { return run_ >> 1; }

    // Consumes n <= skippable_zeros() zeros.
    void skip_zeros(unsigned n) { run_ -= 2 * n; }

private:
    unsigned next_run() {
        const unsigned run = static_cast<unsigned>(queue_ & 0x7F);
        queue_ >>= 7;
        if (queue_ < 2) queue_ = runs_->next<8>();
        return run;
    }

    MelRuns* runs_;
    std::uint64_t queue_ = 0;  // queued runs above their end mark
    unsigned run_ = 0;
};

}  // namespace
}  // namespace quarvel

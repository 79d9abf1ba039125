#include "htj2k/block/stream_readers.hpp"

#include <algorithm>
#include <array>

namespace quarvel {

namespace {

// Run-length exponent of each MEL state.
constexpr std::array<std::uint8_t, 13> kMelExponent = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 4, 5};

}  // namespace

BackwardBitReader make_vlc_reader(const std::uint8_t* cleanup, std::size_t lcup, std::size_t scup) {
    // Byte lcup - 2 shares its low nibble with Scup; its high nibble starts the
    // stream. The writer treats it as following a byte above 0x8F, so a nibble
    // ending in three 1 bits has a stuffed 0 on top.
    const std::uint8_t first = cleanup[lcup - 2];
    const std::uint64_t nibble = first >> 4;
    const unsigned bits = (nibble & 7) == 7 ? 3 : 4;
    return BackwardBitReader(cleanup + lcup - scup, scup - 2, first > 0x8F, nibble & ((1u << bits) - 1),
                             bits);
}

MelDecoder::MelDecoder(const std::uint8_t* cleanup, std::size_t lcup, std::size_t scup)
    : pos_(cleanup + lcup - scup), left_(scup - 1) {
    run_ = next_run();
}

void MelDecoder::refill() {
    while (bits_ <= 56) {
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

void MelDecoder::decode_runs() {
    // After the refill at least 57 bits are buffered, enough for eight runs of
    // at most 6 bits each.
    refill();
    queue_ = 0;
    for (unsigned i = 0; i < 8; ++i) {
        const unsigned exponent = kMelExponent[k_];
        unsigned run;
        if (acc_ >> 63) {
            run = 2 * ((1u << exponent) - 1);
            acc_ <<= 1;
            bits_ -= 1;
            k_ = std::min(k_ + 1, 12u);
        } else {
            const unsigned zeros = static_cast<unsigned>(acc_ >> (63 - exponent));  // bit 63 is the 0
            run = 2 * zeros + 1;
            acc_ <<= 1 + exponent;
            bits_ -= 1 + exponent;
            k_ = k_ == 0 ? 0 : k_ - 1;
        }
        queue_ |= std::uint64_t{run} << (7 * i);
    }
    queued_ = 8;
}

}  // namespace quarvel

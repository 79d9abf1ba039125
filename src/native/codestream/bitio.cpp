#include "codestream/bitio.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <limits>
#include <utility>

namespace quarvel {

void PacketBitWriter::write_bits(std::uint64_t value, unsigned count) {
    assert(count <= 64);
    // As many bits at a time as the current byte has room for, not one by
    // one: a one-row plane writes a header entry per 64 samples.
    while (count > 0) {
        const unsigned take = std::min(count, free_);
        count -= take;
        free_ -= take;
        current_ |= static_cast<std::uint32_t>((value >> count) & ((1u << take) - 1)) << free_;
        if (free_ == 0) take_full_byte();
    }
}

void PacketBitWriter::pad() {
    // free_ is 7 right after a 0xFF, which makes the stuffed 0x00 appear here.
    if (free_ < 8) {
        out_bytes_.push_back(static_cast<std::uint8_t>(current_));
    }
    current_ = 0;
    free_ = 8;
}

Bytes PacketBitWriter::finish() {
    pad();
    return std::exchange(out_bytes_, Bytes{});
}

void PacketBitWriter::finish_into(Bytes& out) {
    pad();
    out.insert(out.end(), out_bytes_.begin(), out_bytes_.end());
    out_bytes_.clear();
}

PacketBitReader::PacketBitReader(std::span<const std::uint8_t> data, std::uint64_t base_offset)
    : data_(data), base_offset_(base_offset) {}

void PacketBitReader::take_byte_past_end() {
    truncated_ = true;
    current_ = 0;
    avail_ = 8;
    after_ff_ = false;
}

CodecError PacketBitReader::truncation_error() const {
    // Saturate rather than wrap for a caller-supplied base near 2^64.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - base_offset_;
    const std::uint64_t offset = pos_ > room ? std::numeric_limits<std::uint64_t>::max() : base_offset_ + pos_;
    return CodecError::malformed(offset, "packet header truncated");
}

std::uint32_t PacketBitReader::read_bits_across(unsigned count) {
    assert(count <= 31 && count > avail_);
    // The rest of the current byte, whole bytes, then the head of the last.
    std::uint32_t value = current_ & ((1u << avail_) - 1);
    count -= avail_;
    for (;;) {
        take_byte();
        if (count <= avail_) {
            avail_ -= count;
            return (value << count) | ((current_ >> avail_) & ((1u << count) - 1));
        }
        value = (value << avail_) | (current_ & ((1u << avail_) - 1));
        count -= avail_;
    }
}

std::uint64_t PacketBitReader::read_run_across(std::uint32_t bit, std::uint64_t limit) {
    // The run within the current byte is found at once: its bits not yet
    // read, turned so that the run's end is the highest set bit.
    const std::uint32_t flip = bit != 0 ? 0xFF : 0;
    std::uint64_t run = 0;
    for (;;) {
        if (avail_ == 0) {
            take_byte();
            if (truncated_) return run;
        }
        const std::uint32_t rest = (current_ ^ flip) & ((1u << avail_) - 1);
        const unsigned in_byte = rest == 0 ? avail_ : avail_ - static_cast<unsigned>(std::bit_width(rest));
        if (in_byte >= limit - run) {
            avail_ -= static_cast<unsigned>(limit - run);
            return limit;
        }
        run += in_byte;
        if (rest != 0) {
            avail_ -= in_byte + 1;
            return run;
        }
        avail_ = 0;
    }
}

std::size_t PacketBitReader::header_end() const {
    return pos_ + (after_ff_ && pos_ < data_.size() ? 1 : 0);
}

}  // namespace quarvel

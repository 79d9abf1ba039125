/*
 * Closes the three cleanup-segment streams and lays them end to end. close_mel_and_vlc terminates
 * MEL, flushes VLC, can fuse their last partial bytes into one, and only then reverses VLC into
 * segment order. MagSgnWriter::close pads and flushes MagSgn. join_cleanup_segment copies MagSgn,
 * MEL and VLC in that order and writes Scup into the last two bytes.
 */
#include "htj2k/block/stream_writers.hpp"

#include <algorithm>
#include <cassert>

namespace quarvel {

void MagSgnWriter::close() {
    // After a 0xFF only 7 bits fit in the next byte, so the capacity is rechecked after each
    // emitted byte.
    unsigned capacity = 8 - after_ff_;
    while (filled_ >= capacity) {
        emit_byte();
        capacity = 8 - after_ff_;
    }
    if (filled_ > 0) {
        // The unused high bits are set to 1; a byte that comes out as 0xFF is dropped, since it
        // holds only padding.
        std::uint8_t byte =
            static_cast<std::uint8_t>((acc_ | (~std::uint64_t{0} << filled_)) & (0xFFu >> after_ff_));
        if (byte != 0xFF) {
            assert(next_ < end_);
            *next_++ = byte;
        }
    } else if (after_ff_ != 0) {
        // A 0xFF may not end the stream: its stuffed successor would be missing.
        --next_;
    }
    acc_ = 0;
    filled_ = 0;
    after_ff_ = 0;
}

void VlcWriter::reverse() { std::reverse(begin_, next_); }

void close_mel_and_vlc(MelEncoder& mel, VlcWriter& vlc) {
    mel.terminate();
    vlc.flush_complete();
    const std::uint8_t m = mel.pending_bits();
    const std::uint8_t mel_mask = mel.pending_mask();
    const std::uint8_t v = vlc.pending_bits();
    const std::uint8_t vlc_mask = static_cast<std::uint8_t>((1u << vlc.pending_count()) - 1);
    // Example: m = 0xA0 with mask 0xF0 and v = 0x05 with mask 0x0F fuse to 0xA5, which keeps both
    // streams' bits.
    if (mel_mask != 0 || vlc_mask != 0) {
        const std::uint8_t fused = m | v;
        // One byte serves both streams when neither stream's bits are
        // disturbed, it is not 0xFF, and the Scup nibble's byte is complete.
        const bool shareable = ((fused ^ m) & mel_mask) == 0 && ((fused ^ v) & vlc_mask) == 0 &&
                               fused != 0xFF && vlc.bytes().size() >= 2;
        if (shareable) {
            mel.append(fused);
        } else {
            mel.append(m);
            vlc.append(v);
        }
    }
    // The reversal comes last, so that a separate pending VLC byte appended above ends up first in
    // segment order.
    vlc.reverse();
}

Result<std::size_t> join_cleanup_segment(std::span<const std::uint8_t> magsgn,
                                         std::span<const std::uint8_t> mel,
                                         std::span<const std::uint8_t> vlc, std::uint8_t* out) {
    const std::size_t scup = mel.size() + vlc.size();
    if (scup < 2 || scup > 4079) {
        return fail(CodecError::invalid_argument("cleanup segment suffix out of range (Scup)"));
    }
    std::uint8_t* end = std::copy(magsgn.begin(), magsgn.end(), out);
    end = std::copy(mel.begin(), mel.end(), end);
    end = std::copy(vlc.begin(), vlc.end(), end);
    // With scup = 37, end[-1] = 2 and end[-2] keeps its high nibble and gets low nibble 5; scup >=
    // 2 keeps end[-2] inside the suffix.
    end[-1] = static_cast<std::uint8_t>(scup >> 4);
    end[-2] = static_cast<std::uint8_t>((end[-2] & 0xF0) | (scup & 0xF));
    return static_cast<std::size_t>(end - out);
}

Result<Bytes> join_cleanup_segment(std::span<const std::uint8_t> magsgn,
                                   std::span<const std::uint8_t> mel,
                                   std::span<const std::uint8_t> vlc) {
    // The buffer is sized for all three streams, and the length the joiner returns trims it.
    Bytes segment(magsgn.size() + mel.size() + vlc.size());
    QV_ASSIGN_OR_RETURN(const std::size_t size, join_cleanup_segment(magsgn, mel, vlc, segment.data()));
    segment.resize(size);
    return segment;
}

Result<std::size_t> finish_cleanup_segment(MagSgnWriter& magsgn, MelEncoder& mel, VlcWriter& vlc,
                                           std::uint8_t* out) {
    close_mel_and_vlc(mel, vlc);
    magsgn.close();
    return join_cleanup_segment(magsgn.bytes(), mel.bytes(), vlc.bytes(), out);
}

}  // namespace quarvel

#include "htj2k/block/stream_writers.hpp"

namespace quarvel {

CodecError scup_out_of_range() {
    return CodecError::invalid_argument("cleanup segment suffix out of range (Scup)");
}

Result<Bytes> join_cleanup_segment(std::span<const std::uint8_t> magsgn,
                                   std::span<const std::uint8_t> mel,
                                   std::span<const std::uint8_t> vlc) {
    Bytes segment(magsgn.begin(), magsgn.end());
    segment.resize(magsgn.size() + mel.size() + vlc.size());
    // The suffix writer takes the VLC bytes in writing order.
    const Bytes writing_order(vlc.rbegin(), vlc.rend());
    const std::size_t size = append_cleanup_suffix(segment.data(), magsgn.size(), mel.data(), mel.size(),
                                                   writing_order.data(), writing_order.size());
    if (size == 0) return fail(scup_out_of_range());
    return segment;
}

}  // namespace quarvel

#include "htj2k/block/encode.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "htj2k/block/encode_tables.hpp"
#include "htj2k/block/quad_scan.hpp"
#include "htj2k/block/stream_writers.hpp"

namespace quarvel {
namespace {

Result<void> check_block_request(std::size_t samples, std::size_t width, std::size_t height,
                                 std::size_t stride, std::uint32_t missing_msbs) {
    if (width < 1 || width > 1024 || height < 1 || height > 1024 || width * height > 4096) {
        return fail(CodecError::invalid_argument(
            "code-block dimensions must be 1..=1024 with area <= 4096"));
    }
    // stride * (height - 1) may exceed any real buffer; compare without overflow.
    if (stride < width || samples < width ||
        (height > 1 && stride > (samples - width) / (height - 1))) {
        return fail(CodecError::invalid_argument("sample buffer too small for code-block geometry"));
    }
    if (missing_msbs >= 30) {
        return fail(CodecError::invalid_argument("missing_msbs must be < 30 for the 32-bit datapath"));
    }
    return {};
}

// Codes a checked request into `scratch`; rows as for the quad scan.
Result<std::span<const std::uint8_t>> encode_block(const std::uint32_t* rows, std::size_t width, std::size_t height,
                                                   std::size_t stride, unsigned p, bool twos_complement,
                                                   HtEncodeScratch& scratch) {
    // One scratch block for the three streams, sized for the worst case so
    // that no writer ever grows: at most 31 MagSgn bits per sample, 15 VLC
    // bits (7 codeword, 8 U-VLC) and 9 MEL bits (1.5 symbols of at most 6
    // bits) per quad, every byte carrying at least 7 bits, plus the initial,
    // fused, padding and spare bytes.
    const std::size_t quads = (width + 1) / 2 * ((height + 1) / 2);
    const std::size_t magsgn_capacity = quads * 4 * 31 / 7 + 16;
    const std::size_t mel_capacity = quads * 9 / 7 + 8;
    const std::size_t vlc_capacity = quads * 15 / 7 + 16;
    // The streams, then room for the joined segment.
    const std::size_t streams = magsgn_capacity + mel_capacity + vlc_capacity;
    if (scratch.capacity < 2 * streams) {
        // Bounded by the largest block (some 43 KiB).
        scratch.storage.reset(new std::uint8_t[2 * streams]);
        scratch.capacity = 2 * streams;
    }
    std::uint8_t* const at = scratch.storage.get();
    const HtEncodeJob job{rows,
                          width,
                          height,
                          stride,
                          p,
                          twos_complement,
                          cxtvlc_encode_table_initial().data(),
                          cxtvlc_encode_table_noninitial().data(),
                          at,
                          magsgn_capacity,
                          at + magsgn_capacity,
                          mel_capacity,
                          at + magsgn_capacity + mel_capacity,
                          vlc_capacity,
                          at + streams};
    const std::size_t size = ht_encode_kernels().code_block(job);
    if (size == 0) return fail(scup_out_of_range());
    return std::span<const std::uint8_t>(job.out, size);
}

Result<Bytes> as_bytes(Result<std::span<const std::uint8_t>> segment) {
    if (!segment) return fail(std::move(segment.error()));
    return Bytes(segment->begin(), segment->end());
}

}  // namespace

Result<Bytes> ht_encode_block(std::span<const std::uint32_t> samples, std::size_t width,
                              std::size_t height, std::size_t stride,
                              std::uint32_t missing_msbs) {
    QV_TRY(check_block_request(samples.size(), width, height, stride, missing_msbs));
    HtEncodeScratch scratch;
    return as_bytes(encode_block(samples.data(), width, height, stride, 30 - missing_msbs, false, scratch));
}

Result<Bytes> ht_encode_coefficients(std::span<const std::int32_t> coefficients, std::size_t width,
                                     std::size_t height, std::size_t stride,
                                     std::uint32_t missing_msbs) {
    HtEncodeScratch scratch;
    return as_bytes(ht_encode_coefficients(coefficients, width, height, stride, missing_msbs, scratch));
}

std::uint32_t coefficient_magnitudes(const std::int32_t* origin, std::size_t stride, std::size_t width,
                                     std::size_t height) {
    // Signed and unsigned 32-bit integers may alias.
    return ht_encode_kernels().magnitudes(reinterpret_cast<const std::uint32_t*>(origin), stride, width, height);
}

Result<std::span<const std::uint8_t>> ht_encode_coefficients(std::span<const std::int32_t> coefficients,
                                                             std::size_t width, std::size_t height,
                                                             std::size_t stride, std::uint32_t missing_msbs,
                                                             HtEncodeScratch& scratch) {
    QV_TRY(check_block_request(coefficients.size(), width, height, stride, missing_msbs));
    // Signed and unsigned 32-bit integers may alias.
    return encode_block(reinterpret_cast<const std::uint32_t*>(coefficients.data()), width, height,
                        stride, 0, true, scratch);
}

}  // namespace quarvel

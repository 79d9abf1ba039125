/*
 * Validates one HT code-block decode request and runs the block kernel of the active
 * instruction-set level. Both entry points share decode_checked: sign-magnitude output passes
 * coefficient shift 32, coefficient output passes 31 - kmax after viewing its signed buffer as
 * unsigned words. decode_checked checks geometry, buffer span, pass count, missing MSBs and
 * segment lengths, reads Scup, then packs pointers and decode tables into an HtBlockJob.
 */
#include "htj2k/block/decode.hpp"

#include <algorithm>

#include "common/isa.hpp"
#include "htj2k/block/decode_passes.hpp"
#include "htj2k/block/decode_tables.hpp"

namespace quarvel {
namespace {

constexpr HtDecodeKernels kBaselineHtDecodeKernels{decode_block_passes<BaselineQuads>};

// Checks a request and runs the kernels of the active level;
// `coefficient_shift` below 32 asks for coefficients instead of
// sign-magnitude words.
Result<void> decode_checked(std::span<const std::uint8_t> bytes, std::span<std::uint32_t> words,
                            std::uint64_t width, std::uint64_t height, std::uint64_t stride,
                            std::uint32_t missing_msbs, const HtBlockLengths& lengths, bool vertically_causal,
                            unsigned coefficient_shift) {
    const std::uint8_t* data = bytes.data();
    const std::size_t len = bytes.size();
    std::uint32_t* out = words.data();
    const std::size_t out_len = words.size();
    if (width < 1 || width > 1024 || height < 1 || height > 1024) {
        return fail(CodecError::invalid_argument("code-block dimensions must be 1..=1024"));
    }
    // Example: 64x64 = 4096 passes, 128x64 fails; with both sides at most 1024 the product cannot
    // overflow.
    if (width * height > 4096) {
        return fail(CodecError::invalid_argument("code-block area must be <= 4096 samples (T.800 §B.7)"));
    }
    // The words the block spans, checked for overflow without a division
    // (one per block is a noticeable share for small blocks).
    std::uint64_t spanned = 0;
    // The block spans stride * (height - 1) + width words, e.g. width 4, height 3, stride 8 needs
    // 20.
    if (stride < width || __builtin_mul_overflow(stride, height - 1, &spanned) ||
        __builtin_add_overflow(spanned, width, &spanned) || out_len < spanned) {
        return fail(CodecError::invalid_argument("output buffer too small for code-block geometry"));
    }
    const std::uint64_t lcup = lengths.cleanup_length;
    const std::uint64_t lref = lengths.refinement_length;
    // A zero refinement length leaves only the cleanup pass, so passes is capped at 1.
    std::uint32_t passes = lref == 0 ? std::min<std::uint32_t>(lengths.passes, 1) : lengths.passes;
    if (passes > 3) return fail(CodecError::malformed(0, "more than 3 coding passes"));
    if (missing_msbs >= 30) {
        return fail(CodecError::malformed(0, "missing MSBs >= 30: not decodable in 32 bits"));
    }
    // With p = 1 there is no bit-plane below the cleanup's for refinement.
    if (missing_msbs == 29) passes = 1;
    // The cleanup segment must hold at least its two Scup bytes; testing lref against len - lcup
    // avoids overflowing lcup + lref.
    if (lcup < 2 || lcup > len || lref > len - lcup) {
        return fail(CodecError::malformed(0, "invalid code-block pass lengths"));
    }
    // Scup is 12 bits: the last byte gives the high eight, the low nibble of the byte before the
    // low four; e.g. 0x?5 then 0x01 gives 0x15 = 21.
    const std::uint64_t scup = (std::uint64_t{data[lcup - 1]} << 4) | (data[lcup - 2] & 0xF);
    // The offset names the first of the two bytes.
    if (data[lcup - 1] == 0xFF || scup < 2 || scup > lcup) {
        return fail(CodecError::malformed(lcup - 2, "invalid Scup interface word"));
    }

    const HtDecodeTables& tables = ht_decode_tables();
    // Any shift below 32 turns coefficient mode on, so ht_decode_block's 32 keeps sign-magnitude
    // words.
    const HtBlockJob job{data,
                         static_cast<std::size_t>(lcup),
                         static_cast<std::size_t>(scup),
                         static_cast<std::size_t>(lref),
                         static_cast<std::uint32_t>(width),
                         static_cast<std::uint32_t>(height),
                         static_cast<std::size_t>(stride),
                         missing_msbs,
                         passes,
                         vertically_causal,
                         out,
                         tables.cxtvlc_initial.data(),
                         tables.cxtvlc_noninitial.data(),
                         tables.uvlc_initial.data(),
                         tables.uvlc_noninitial.data(),
                         tables.column_codes.data(),
                         coefficient_shift < 32,
                         coefficient_shift};
    // The kernel's false result is reported as a magnitude-bound fault at offset 0.
    if (!ht_decode_kernels().decode_block(job)) return fail(CodecError::malformed(0, "U_q exceeds the magnitude bound"));
    return {};
}

}  // namespace

const HtDecodeKernels& ht_decode_kernels() {
    // Chosen on every call, so a live ScopedIsaCap changes which table runs.
    return active_kernels(kBaselineHtDecodeKernels, kAvx2HtDecodeKernels, kAvx512HtDecodeKernels);
}

Result<void> ht_decode_block(std::span<const std::uint8_t> data, std::span<std::uint32_t> out, std::uint64_t width,
                             std::uint64_t height, std::uint64_t stride, std::uint32_t missing_msbs,
                             const HtBlockLengths& lengths, bool vertically_causal) {
    return decode_checked(data, out, width, height, stride, missing_msbs, lengths, vertically_causal, 32);
}

Result<void> ht_decode_block_coefficients(std::span<const std::uint8_t> data, std::span<std::int32_t> out,
                                          std::uint64_t width, std::uint64_t height, std::uint64_t stride,
                                          std::uint32_t missing_msbs, const HtBlockLengths& lengths,
                                          bool vertically_causal, unsigned kmax) {
    // kmax 31 gives shift 0; a larger kmax would wrap 31 - kmax as unsigned.
    if (kmax > 31) return fail(CodecError::invalid_argument("K_max above 31 bit-planes"));
    // Signed and unsigned 32-bit words may alias.
    const std::span<std::uint32_t> words(reinterpret_cast<std::uint32_t*>(out.data()), out.size());
    return decode_checked(data, words, width, height, stride, missing_msbs, lengths, vertically_causal, 31 - kmax);
}

}  // namespace quarvel

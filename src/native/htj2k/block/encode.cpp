#include "htj2k/block/encode.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "htj2k/block/encode_tables.hpp"
#include "htj2k/block/mel_writer.hpp"
#include "htj2k/block/quad_scan.hpp"
#include "htj2k/block/stream_writers.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kMaxQuadsPerPair = 512;  // width <= 1024

// Stand-in for the missing second row of a line pair at an odd height.
constexpr std::array<std::uint32_t, 1024> kZeroRow{};

// One line pair's quad facts, laid out as quad_scan.hpp describes. info
// keeps a zero entry before the first quad (the left neighbour of quad 0).
struct PairScan {
    std::array<std::uint32_t, kMaxQuadsPerPair + 1> info_with_guard;
    std::array<std::uint32_t, 4 * kMaxQuadsPerPair> values;
    std::array<std::uint32_t, kMaxQuadsPerPair> ctl;
    std::array<std::uint64_t, 2 * kMaxQuadsPerPair> magsgn;
    // Line memory of the pair above and the one being coded, swapped per pair.
    std::array<std::uint32_t, kMaxQuadsPerPair + 1> lines_a;
    std::array<std::uint32_t, kMaxQuadsPerPair + 1> lines_b;

    std::uint32_t* info() { return info_with_guard.data() + 1; }
};

struct Writers {
    MagSgnWriter magsgn;
    MelEncoder mel;
    VlcWriter vlc;
};

inline unsigned ctl_rho(std::uint32_t ctl) { return (ctl >> 16) & 0xF; }
inline unsigned ctl_u(std::uint32_t ctl) { return (ctl >> 20) & 0x1F; }
inline unsigned ctl_u_max(std::uint32_t ctl) { return ctl >> 25; }

// U-VLC bits of a quad pair, prefix(u1), prefix(u2), suffix(u1), suffix(u2):
// the bits (at most 16) in bits 0..15, their count in bits 16..23.
constexpr std::array<std::uint32_t, 33 * 33> kUvlcPairTable = [] {
    std::array<std::uint32_t, 33 * 33> table{};
    for (unsigned u1 = 0; u1 <= 32; ++u1) {
        for (unsigned u2 = 0; u2 <= 32; ++u2) {
            const UvlcCode& a = kUvlcEncodeTable[u1];
            const UvlcCode& b = kUvlcEncodeTable[u2];
            std::uint32_t bits = a.prefix;
            unsigned count = a.prefix_length;
            bits |= std::uint32_t{b.prefix} << count;
            count += b.prefix_length;
            bits |= std::uint32_t{a.suffix} << count;
            count += a.suffix_length;
            bits |= std::uint32_t{b.suffix} << count;
            count += b.suffix_length;
            table[u1 * 33 + u2] = bits | count << 16;
        }
    }
    return table;
}();

// One quad's CxtVLC codeword (appended to the pair's VLC bits), MEL symbol
// and MagSgn bits.
[[gnu::always_inline]] inline void code_quad(std::uint32_t ctl, const std::uint64_t* magsgn,
                                             const std::uint32_t* values, Writers& w,
                                             std::uint32_t& vlc_bits, unsigned& vlc_count) {
    vlc_bits |= (ctl & 0x7F) << vlc_count;
    vlc_count += (ctl >> 8) & 0xF;
    const unsigned rho = ctl_rho(ctl);
    if ((ctl & 0x80) != 0) w.mel.encode(rho != 0);
    const unsigned u_max = ctl_u_max(ctl);
    if (u_max <= 16) [[likely]] {
        // Two samples per write, prepared with the pair; insignificant
        // quads write nothing, without a branch.
        w.magsgn.put(static_cast<std::uint32_t>(magsgn[0]), static_cast<unsigned>(magsgn[0] >> 32));
        w.magsgn.put(static_cast<std::uint32_t>(magsgn[1]), static_cast<unsigned>(magsgn[1] >> 32));
        return;
    }
    const unsigned e_k = (ctl >> 12) & 0xF;
    for (unsigned n = 0; n < 4; ++n) {
        // The top bit of a sample in e_k is implied by the codeword.
        const unsigned count = (u_max - ((e_k >> n) & 1)) & (0u - ((rho >> n) & 1));
        w.magsgn.put(values[n] & ((1u << count) - 1), count);
    }
}

inline void add_vlc_bits(std::uint32_t code, std::uint32_t& bits, unsigned& count) {
    bits |= (code & 0xFFFF) << count;
    count += code >> 16;
}

// Each pair's VLC bits (two codewords and the U-VLC part, at most 30) go out
// in one write.
void code_initial_pair(const PairScan& scan, std::size_t quads, Writers& w) {
    const std::uint32_t* ctl = scan.ctl.data();
    for (std::size_t q = 0; q < quads; q += 2) {
        std::uint32_t bits = 0;
        unsigned count = 0;
        code_quad(ctl[q], &scan.magsgn[2 * q], &scan.values[4 * q], w, bits, count);
        const unsigned u1 = ctl_u(ctl[q]);
        if (q + 1 == quads) {
            add_vlc_bits(kUvlcPairTable[u1 * 33], bits, count);
            w.vlc.put(bits, count);
            break;
        }
        code_quad(ctl[q + 1], &scan.magsgn[2 * q + 2], &scan.values[4 * q + 4], w, bits, count);
        const unsigned u2 = ctl_u(ctl[q + 1]);
        if (u1 > 0 && u2 > 0) w.mel.encode(u1 > 2 && u2 > 2);
        if (u1 > 2 && u2 > 2) {
            add_vlc_bits(kUvlcPairTable[(u1 - 2) * 33 + u2 - 2], bits, count);
        } else if (u1 > 2 && u2 > 0) {
            // After MEL 0 with a long first prefix, one bit tells u2 = 1 or 2.
            const UvlcCode& c = kUvlcEncodeTable[u1];
            bits |= (c.prefix | ((u2 - 1) << c.prefix_length) |
                     (std::uint32_t{c.suffix} << (c.prefix_length + 1)))
                    << count;
            count += c.prefix_length + 1 + c.suffix_length;
        } else {
            add_vlc_bits(kUvlcPairTable[u1 * 33 + u2], bits, count);
        }
        w.vlc.put(bits, count);
    }
}

void code_following_pair(const PairScan& scan, std::size_t quads, Writers& w) {
    const std::uint32_t* ctl = scan.ctl.data();
    for (std::size_t q = 0; q < quads; q += 2) {
        std::uint32_t bits = 0;
        unsigned count = 0;
        code_quad(ctl[q], &scan.magsgn[2 * q], &scan.values[4 * q], w, bits, count);
        const unsigned u1 = ctl_u(ctl[q]);
        unsigned u2 = 0;
        if (q + 1 < quads) {
            code_quad(ctl[q + 1], &scan.magsgn[2 * q + 2], &scan.values[4 * q + 4], w, bits, count);
            u2 = ctl_u(ctl[q + 1]);
        }
        add_vlc_bits(kUvlcPairTable[u1 * 33 + u2], bits, count);
        w.vlc.put(bits, count);
    }
}

// True when no quad of a scanned pair is significant.
bool insignificant_pair(const std::uint32_t* info, std::size_t quads) {
    std::uint32_t any = 0;
    for (std::size_t q = 0; q < quads; ++q) any |= info[q];
    return (any & 0xF) == 0;
}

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
                                                   const HtEncodeKernels& kernels, Bytes& scratch) {
    // One scratch block for the three streams, sized for the worst case so
    // that no writer ever grows: at most 31 MagSgn bits per sample, 15 VLC
    // bits (7 codeword, 8 U-VLC) and 9 MEL bits (1.5 symbols of at most 6
    // bits) per quad, every byte carrying at least 7 bits, plus the initial,
    // fused, padding and spare bytes.
    const std::size_t pair_quads = (width + 1) / 2;
    const std::size_t quads = pair_quads * ((height + 1) / 2);
    const std::size_t magsgn_capacity = quads * 4 * 31 / 7 + 8;
    const std::size_t mel_capacity = quads * 9 / 7 + 8;
    const std::size_t vlc_capacity = quads * 15 / 7 + 8;
    // The streams, then room for the joined segment.
    const std::size_t streams = magsgn_capacity + mel_capacity + vlc_capacity;
    if (scratch.size() < 2 * streams) scratch.resize(2 * streams);
    std::uint8_t* at = scratch.data();
    Writers w{MagSgnWriter(at, magsgn_capacity), MelEncoder(at + magsgn_capacity, mel_capacity),
              VlcWriter(at + magsgn_capacity + mel_capacity, vlc_capacity)};
    // Every other entry read is written by the kernels first.
    PairScan scan;
    scan.info_with_guard[0] = 0;
    std::uint32_t* above = scan.lines_a.data();
    std::uint32_t* below = scan.lines_b.data();

    bool above_empty = true;  // the pair above has no significant sample
    for (std::size_t y = 0; y < height; y += 2) {
        const std::uint32_t* top = rows + y * stride;
        kernels.scan(top, y + 1 < height ? top + stride : kZeroRow.data(), width, p,
                     twos_complement, scan.info(), scan.values.data());
        const bool initial = y == 0;
        // Sparse blocks: a pair with no significant sample under one with
        // none has only context-0 quads, each coded by a MEL 0 alone, and
        // leaves the next pair an empty line memory.
        const bool empty = insignificant_pair(scan.info(), pair_quads);
        if (empty && above_empty) {
            for (std::size_t q = 0; q < pair_quads; ++q) w.mel.encode(false);
            std::fill_n(below, pair_quads + 1, 0u);
            std::swap(above, below);
            continue;
        }
        above_empty = empty;
        const CxtVlcEncodeTable& table =
            initial ? cxtvlc_encode_table_initial() : cxtvlc_encode_table_noninitial();
        kernels.prepare(scan.info(), scan.values.data(), pair_quads, above, initial, table.data(),
                        scan.ctl.data(), scan.magsgn.data(), below);
        if (initial) {
            code_initial_pair(scan, pair_quads, w);
        } else {
            code_following_pair(scan, pair_quads, w);
        }
        std::swap(above, below);
    }
    // Closing works on copies, so the hot loop's writers never have their
    // address taken and can live in registers.
    Writers closing = w;
    std::uint8_t* const segment = at + streams;
    QV_ASSIGN_OR_RETURN(const std::size_t size,
                        finish_cleanup_segment(closing.magsgn, closing.mel, closing.vlc, segment));
    return std::span<const std::uint8_t>(segment, size);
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
    Bytes scratch;
    return as_bytes(encode_block(samples.data(), width, height, stride, 30 - missing_msbs, false,
                                 ht_encode_kernels(), scratch));
}

Result<Bytes> ht_encode_coefficients(std::span<const std::int32_t> coefficients, std::size_t width,
                                     std::size_t height, std::size_t stride,
                                     std::uint32_t missing_msbs) {
    HtEncodeScratch scratch;
    return as_bytes(ht_encode_coefficients(coefficients, width, height, stride, missing_msbs, scratch));
}

Result<std::span<const std::uint8_t>> ht_encode_coefficients(std::span<const std::int32_t> coefficients,
                                                             std::size_t width, std::size_t height,
                                                             std::size_t stride, std::uint32_t missing_msbs,
                                                             HtEncodeScratch& scratch) {
    QV_TRY(check_block_request(coefficients.size(), width, height, stride, missing_msbs));
    // Signed and unsigned 32-bit integers may alias.
    return encode_block(reinterpret_cast<const std::uint32_t*>(coefficients.data()), width, height,
                        stride, 0, true, ht_encode_kernels(), scratch.storage);
}

}  // namespace quarvel

// The coding of one HT code-block, for the units that build an encoder kernel
// table from it: the baseline and its vector twins, which differ in the quad
// scan and the pair preparation they pass in (quad_scan.hpp).
//
// Each line pair is scanned and prepared for the whole pair in vector
// passes; then each of the three streams takes the pair's share at once: the
// VLC bits a pair of quads at a time, the MEL symbols as runs, the MagSgn
// bits a significant quad at a time. The streams are independent, so coding
// them one after another gives the bytes of coding them quad by quad.
//
// Blocks one or two columns wide and blocks one row high, where a line pair
// holds one quad or lacks its bottom row, take coders of their own below.
//
// Everything here has internal linkage and uses no library templates, so
// each including unit keeps its own copy built for its own instruction set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__BMI2__) || defined(__POPCNT__)
#include <immintrin.h>
#endif

#include "htj2k/block/encode_tables.hpp"
#include "htj2k/block/mel_writer.hpp"
#include "htj2k/block/quad_scan.hpp"
#include "htj2k/block/stream_writers.hpp"

namespace quarvel {
namespace {

// Stand-in for the missing second row of a line pair at an odd height.
constexpr std::uint32_t kZeroRow[1024] = {};

// prefix(u1), prefix(u2), suffix(u1), suffix(u2) as bits | count << 16.
constexpr std::uint32_t uvlc_prefixes_then_suffixes(unsigned u1, unsigned u2) {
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
    return bits | count << 16;
}

// The U-VLC part of a pair of quads of the initial line pair as coded, for
// u1, u2 in 0..32 (u2 = 0 without a second quad), as bits | count << 16: with
// both above 2 (MEL 1) that of u1 - 2, u2 - 2; with u1 above 2 and u2 1 or 2
// (MEL 0) prefix(u1), one bit for u2 - 1, suffix(u1); otherwise that of u1,
// u2. A one-quad-wide block's quads take entry u * 33.
struct InitialUvlcTable {
    std::uint32_t pair[33 * 33];
};

constexpr InitialUvlcTable make_initial_uvlc_table() {
    InitialUvlcTable table{};
    for (unsigned u1 = 0; u1 <= 32; ++u1) {
        for (unsigned u2 = 0; u2 <= 32; ++u2) {
            std::uint32_t code = uvlc_prefixes_then_suffixes(u1, u2);
            if (u1 > 2 && u2 > 2) {
                code = uvlc_prefixes_then_suffixes(u1 - 2, u2 - 2);
            } else if (u1 > 2 && u2 > 0) {
                const UvlcCode& a = kUvlcEncodeTable[u1];
                const std::uint32_t bits = a.prefix | (u2 - 1) << a.prefix_length |
                                           std::uint32_t{a.suffix} << (a.prefix_length + 1);
                code = bits | (a.prefix_length + 1u + a.suffix_length) << 16;
            }
            table.pair[u1 * 33 + u2] = code;
        }
    }
    return table;
}

constexpr InitialUvlcTable kInitialUvlc = make_initial_uvlc_table();

// Quads of a block: ceil(w/2) ceil(h/2) <= (w h + w + h + 1) / 4 with
// w h <= 4096 and w + h <= 1028; line pairs: at most 512.
constexpr std::size_t kMaxQuadsPerBlock = 1281;
constexpr std::size_t kMaxPairsPerBlock = 512;

// Every line pair's quad facts, laid out as quad_scan.hpp describes: pair p's
// info words from p (quads + 1) + 1, after a zero entry (the left neighbour
// of its quad 0), its values from 4 p quads.
struct BlockScan {
    std::uint32_t info[kMaxQuadsPerBlock + kMaxPairsPerBlock];
    std::uint32_t values[4 * kMaxQuadsPerBlock];
    // Whether pair p has a significant sample: bit p % 64 of word p / 64.
    std::uint64_t significant[kMaxPairsPerBlock / 64];
    // Line memory of the pair above and the one being coded, swapped per pair.
    std::uint32_t lines_a[kMaxQuadsPerPair + 1];
    std::uint32_t lines_b[kMaxQuadsPerPair + 1];
};

struct Writers {
    MagSgnWriter magsgn;
    MelEncoder mel;
    VlcWriter vlc;
};

// Quad flags 64w .. 64w + 63 of a PreparedPair flag array, those from
// `quads` on cleared.
inline std::uint64_t flag_word(const std::uint8_t* flags, std::size_t w, std::size_t quads) {
    std::uint64_t bits;
    std::memcpy(&bits, flags + 8 * w, 8);
    const std::size_t left = quads - 64 * w;
    return left >= 64 ? bits : bits & ((std::uint64_t{1} << left) - 1);
}

// The bits of `value` where `mask` is set, packed from bit 0.
inline std::uint64_t extract_bits(std::uint64_t value, std::uint64_t mask) {
#ifdef __BMI2__
    return _pext_u64(value, mask);
#else
    std::uint64_t packed = 0;
    for (unsigned at = 0; mask != 0; mask &= mask - 1, ++at) {
        packed |= ((value >> __builtin_ctzll(mask)) & 1) << at;
    }
    return packed;
#endif
}

inline unsigned bit_count(std::uint64_t bits) {
#ifdef __POPCNT__
    return static_cast<unsigned>(_mm_popcnt_u64(bits));
#else
    unsigned count = 0;
    for (; bits != 0; bits &= bits - 1) ++count;
    return count;
#endif
}

// The initial pair's VLC and MEL: its U-VLC part depends on both quads of
// a pair of quads and spends a MEL symbol of its own, so it is put together
// here.
[[gnu::always_inline]] inline void code_initial_pair(const PreparedPair& pair, std::size_t quads, Writers& w) {
    for (std::size_t q = 0; q < quads; q += 2) {
        const std::uint32_t first = pair.ctl[q];
        // An absent second quad: no codeword, no MEL symbol, u = 0.
        const std::uint32_t second = q + 1 < quads ? pair.ctl[q + 1] : 0;
        const unsigned u1 = (first >> 20) & 0x1F;
        const unsigned u2 = (second >> 20) & 0x1F;
        if ((first & 0x80) != 0) w.mel.encode(((first >> 16) & 0xF) != 0);
        if ((second & 0x80) != 0) w.mel.encode(((second >> 16) & 0xF) != 0);
        if (u1 > 0 && u2 > 0) w.mel.encode(u1 > 2 && u2 > 2);
        const unsigned first_length = (first >> 8) & 0xF;
        const unsigned second_length = (second >> 8) & 0xF;
        const std::uint32_t code = kInitialUvlc.pair[u1 * 33 + u2];
        const std::uint64_t bits = (first & 0x7F) | (second & 0x7F) << first_length |
                                   std::uint64_t{code & 0xFFFF} << (first_length + second_length);
        w.vlc.put(bits, first_length + second_length + ((code >> 16) & 0xFF));
    }
}

// A following pair's VLC bits, prepared a pair of quads at a time, and its
// MEL symbols: the significance of its context-0 quads.
[[gnu::always_inline]] inline void code_following_pair(const PreparedPair& pair, std::size_t quads, Writers& w) {
    // Two pairs (at most 60 bits) per put.
    const std::size_t pairs = (quads + 1) / 2;
    std::size_t j = 0;
    for (; j + 2 <= pairs; j += 2) {
        const std::uint64_t first = pair.vlc[j];
        const std::uint64_t second = pair.vlc[j + 1];
        const auto first_count = static_cast<unsigned>(first >> 32);
        w.vlc.put((first & 0xFFFFFFFF) | (second & 0xFFFFFFFF) << first_count,
                  first_count + static_cast<unsigned>(second >> 32));
    }
    if (j < pairs) w.vlc.put(pair.vlc[j] & 0xFFFFFFFF, static_cast<unsigned>(pair.vlc[j] >> 32));
    for (std::size_t word = 0; word < (quads + 63) / 64; ++word) {
        const std::uint64_t due = flag_word(pair.mel_due, word, quads);
        const std::uint64_t significant = flag_word(pair.significant, word, quads);
        w.mel.encode_symbols(extract_bits(significant, due), bit_count(due));
    }
}

// The MagSgn bits of the pair's significant quads.
[[gnu::always_inline]] inline void code_magsgn(const PreparedPair& pair, const std::uint32_t* values,
                                               std::size_t quads, Writers& w) {
    for (std::size_t word = 0; word < (quads + 63) / 64; ++word) {
        for (std::uint64_t left = flag_word(pair.significant, word, quads); left != 0; left &= left - 1) {
            const std::size_t q = 64 * word + static_cast<std::size_t>(__builtin_ctzll(left));
            const unsigned count = pair.magsgn_count[q];
            if (count <= 64) [[likely]] {
                w.magsgn.put(pair.magsgn[q], count);
                continue;
            }
            // Exponents above 16 may not fit 64 bits: sample by sample.
            const std::uint32_t ctl = pair.ctl[q];
            const unsigned rho = (ctl >> 16) & 0xF;
            const unsigned e_k = (ctl >> 12) & 0xF;
            const unsigned u_max = ctl >> 25;
            for (unsigned n = 0; n < 4; ++n) {
                // The top bit of a sample in e_k is implied by the codeword.
                const unsigned bits = (u_max - ((e_k >> n) & 1)) & (0u - ((rho >> n) & 1));
                w.magsgn.put(values[4 * q + n] & ((1u << bits) - 1), bits);
            }
        }
    }
}

// Eight 32-bit lanes in the compiler's generic vectors: two SSE2 registers
// at the baseline, one AVX2 register above it.
using EightLanes = std::int32_t __attribute__((vector_size(32)));

inline std::uint32_t magnitude(std::uint32_t c) { return (c >> 31) != 0 ? 0u - c : c; }

// OR of the magnitudes of a block of two's complement coefficients, eight
// at a time across the rows, folded once at the end.
inline std::uint32_t block_magnitudes(const std::uint32_t* origin, std::size_t stride, std::size_t width,
                                      std::size_t height) {
    if (stride == width) {
        // Rows back to back (one-column blocks among them): one long row.
        width *= height;
        height = 1;
    }
    EightLanes lanes = {};
    std::uint32_t rest = 0;
    for (std::size_t j = 0; j < height; ++j) {
        const std::uint32_t* row = origin + j * stride;
        std::size_t i = 0;
        for (; i + 8 <= width; i += 8) {
            EightLanes c;
            std::memcpy(&c, row + i, sizeof c);
            const EightLanes sign = c >> 31;
            lanes |= (c ^ sign) - sign;
        }
        for (; i < width; ++i) rest |= magnitude(row[i]);
    }
    for (int k = 0; k < 8; ++k) rest |= static_cast<std::uint32_t>(lanes[k]);
    return rest;
}

// A sample's coding facts: the MagSgn value 2(mu - 1) + sign and the
// exponent (bit length of 2mu - 1), both 0 when insignificant.
struct NarrowSample {
    std::uint32_t value;
    std::uint32_t exponent;
};

template <bool TwosComplement>
[[gnu::always_inline]] inline NarrowSample narrow_sample(std::uint32_t sample, unsigned p) {
    const std::uint32_t sign = sample >> 31;
    std::uint32_t mu;
    if constexpr (TwosComplement) {
        mu = sign != 0 ? 0u - sample : sample;
    } else {
        mu = (sample & 0x7FFFFFFFu) >> p;
    }
    // Without a branch: significance is unpredictable.
    const std::uint32_t keep = 0u - static_cast<std::uint32_t>(mu != 0);
    const std::uint32_t value = ((mu - 1) << 1) | sign;
    return {value & keep, (32u - static_cast<std::uint32_t>(__builtin_clz(value | 1))) & keep};
}

// The VLC bits of line pairs of a single quad each (codeword, then the
// U-VLC part of a pair of quads without a second one), gathered and put once
// they reach 32 bits.
struct SingleQuadVlc {
    std::uint64_t bits = 0;
    unsigned count = 0;

    // `entry`: the quad's CxtVLC table entry; `uvlc`: its kInitialUvlc entry.
    [[gnu::always_inline]] void add(std::uint32_t entry, std::uint32_t uvlc, VlcWriter& vlc) {
        const unsigned length = (entry >> 4) & 0xF;
        bits |= (std::uint64_t{entry >> 8} | std::uint64_t{uvlc & 0xFFFF} << length) << count;
        count += length + ((uvlc >> 16) & 0xFF);
        if (count >= 32) {
            vlc.put(bits, count);
            bits = 0;
            count = 0;
        }
    }
    void flush(VlcWriter& vlc) const { vlc.put(bits, count); }
};

// Blocks two columns wide have a single quad per line pair, whose
// neighbours are the quad above alone: a pair at a time, all three streams
// at once, without the whole-pair passes, whose set-up would cost more than
// the quad. Codes what code_block codes.
template <bool TwosComplement>
void code_two_column_block(const HtEncodeJob& job, Writers& w) {
    // Line memory: exponents and significance of the bottom samples of the
    // pair above (columns 0 and 1).
    std::uint32_t above_exponent0 = 0;
    std::uint32_t above_exponent1 = 0;
    // MEL symbols of up to 64 pairs, coded as runs: which pairs take one,
    // and their significance.
    std::uint64_t mel_due = 0;
    std::uint64_t mel_significant = 0;
    unsigned mel_pairs = 0;
    SingleQuadVlc vlc;
    const std::uint32_t* const initial_table = job.table_initial;
    const std::uint32_t* const following_table = job.table_noninitial;
    const auto code_pair = [&](NarrowSample s0, NarrowSample s1, NarrowSample s2, NarrowSample s3, bool initial)
        __attribute__((always_inline)) {
        const unsigned rho = (s0.exponent != 0 ? 1u : 0u) | (s1.exponent != 0 ? 2u : 0u) |
                             (s2.exponent != 0 ? 4u : 0u) | (s3.exponent != 0 ? 8u : 0u);
        const std::uint32_t e01 = s0.exponent > s1.exponent ? s0.exponent : s1.exponent;
        const std::uint32_t e23 = s2.exponent > s3.exponent ? s2.exponent : s3.exponent;
        const std::uint32_t e_max = e01 > e23 ? e01 : e23;
        // The quad to the left is absent: in the initial pair the context is
        // 0; below it, the samples above (columns 0 and 1) give bits 0 and 2.
        unsigned context = 0;
        std::uint32_t kappa = 1;
        if (!initial) {
            context = (above_exponent0 != 0 ? 1u : 0u) | (above_exponent1 != 0 ? 4u : 0u);
            const std::uint32_t largest = above_exponent0 > above_exponent1 ? above_exponent0 : above_exponent1;
            kappa = (rho & (rho - 1)) != 0 && largest > 2 ? largest - 1 : 1;
        }
        const std::uint32_t u_max = e_max > kappa ? e_max : kappa;
        unsigned emb = 0;
        if (e_max > kappa) {
            emb = (s0.exponent == e_max ? 1u : 0u) | (s1.exponent == e_max ? 2u : 0u) |
                  (s2.exponent == e_max ? 4u : 0u) | (s3.exponent == e_max ? 8u : 0u);
        }
        const std::uint32_t* const table = initial ? initial_table : following_table;
        const std::uint32_t entry = table[context << 8 | rho << 4 | emb];
        const unsigned e_k = entry & 0xF;
        vlc.add(entry, kInitialUvlc.pair[(u_max - kappa) * 33], w.vlc);
        mel_due |= std::uint64_t{context == 0} << mel_pairs;
        mel_significant |= std::uint64_t{rho != 0} << mel_pairs;
        if (++mel_pairs == 64) {
            w.mel.encode_symbols(extract_bits(mel_significant, mel_due), bit_count(mel_due));
            mel_due = mel_significant = 0;
            mel_pairs = 0;
        }
        if (rho != 0) {
            // The top bit of a sample in e_k is implied by the codeword.
            const auto count = [&](unsigned n) { return (u_max - ((e_k >> n) & 1)) & (0u - ((rho >> n) & 1)); };
            const auto bits = [&](const NarrowSample& sample, unsigned c) {
                return std::uint64_t{sample.value & ((1u << c) - 1)};
            };
            const unsigned c0 = count(0);
            const unsigned c1 = count(1);
            const std::uint64_t first = bits(s0, c0) | bits(s1, c1) << c0;
            const unsigned c2 = count(2);
            const unsigned c3 = count(3);
            const std::uint64_t second = bits(s2, c2) | bits(s3, c3) << c2;
            if (c0 + c1 + c2 + c3 <= 64) [[likely]] {
                w.magsgn.put(first | second << (c0 + c1), c0 + c1 + c2 + c3);
            } else {
                w.magsgn.put(first, c0 + c1);
                w.magsgn.put(second, c2 + c3);
            }
        }
        above_exponent0 = s1.exponent;
        above_exponent1 = s3.exponent;
    };
    const unsigned p = job.p;
    const std::size_t stride = job.stride;
    const NarrowSample none{0, 0};
    const std::uint32_t* top = job.rows;
    for (std::size_t y = 0; y + 1 < job.height; y += 2, top += 2 * stride) {
        code_pair(narrow_sample<TwosComplement>(top[0], p), narrow_sample<TwosComplement>(top[stride], p),
                  narrow_sample<TwosComplement>(top[1], p), narrow_sample<TwosComplement>(top[stride + 1], p),
                  y == 0);
    }
    if (job.height % 2 != 0) {
        // The last pair has its top row alone.
        code_pair(narrow_sample<TwosComplement>(top[0], p), none, narrow_sample<TwosComplement>(top[1], p), none,
                  job.height == 1);
    }
    w.mel.encode_symbols(extract_bits(mel_significant, mel_due), bit_count(mel_due));
    vlc.flush(w.vlc);
}

// The one-column and one-row coders' vector passes. Their helpers are
// internal and always inlined, so no vector crosses a call, and the warning
// that eight-lane vectors change the calling convention below AVX does not
// apply. It stays off for the including unit: the compiler reports such
// functions where it emits them, at the unit's end.
#pragma GCC diagnostic ignored "-Wpsabi"

// Eight floats, for the bit lengths of the vector passes below. Their lanes
// are signed: the values are below 2^31, and SSE2 has signed comparisons only.
using EightFloats = float __attribute__((vector_size(32)));

// Each lane's bit length, for lanes 1 .. 2^31 - 1: of the lane with every
// bit below its top one set, x - x / 2 is the top bit alone, a power of two,
// which a float holds exactly. Vectors pass by reference: by value they
// would change the calling convention at the baseline.
[[gnu::always_inline]] inline void to_bit_lengths(EightLanes& x) {
    x |= x >> 1;
    x |= x >> 2;
    x |= x >> 4;
    x |= x >> 8;
    x |= x >> 16;
    const EightFloats power = __builtin_convertvector(x - (x >> 1), EightFloats);
    std::memcpy(&x, &power, sizeof x);
    x = (x >> 23) - 126;
}

// Lane masks (-1 where true) for lanes in 0 .. 2^30. Below AVX2 the eight
// lanes are two registers, and comparing them would go lane by lane, so
// there the masks come from subtraction and shifts. These helpers are
// always inlined.
[[gnu::always_inline]] inline EightLanes is_positive(const EightLanes& x) {
#ifdef __AVX2__
    return x > 0;
#else
    return (0 - x) >> 31;
#endif
}
[[gnu::always_inline]] inline EightLanes is_greater(const EightLanes& a, const EightLanes& b) {
#ifdef __AVX2__
    return a > b;
#else
    return (b - a) >> 31;
#endif
}
[[gnu::always_inline]] inline EightLanes is_equal(const EightLanes& a, const EightLanes& b) {
#ifdef __AVX2__
    return a == b;
#else
    return ~(is_greater(a, b) | is_greater(b, a));
#endif
}
[[gnu::always_inline]] inline EightLanes larger(const EightLanes& a, const EightLanes& b) {
    const EightLanes a_larger = is_greater(a, b);
    return (a & a_larger) | (b & ~a_larger);
}

// narrow_sample over eight samples.
template <bool TwosComplement>
[[gnu::always_inline]] inline void narrow_lanes(const EightLanes& sample, unsigned p, EightLanes& value,
                                                EightLanes& exponent) {
    const EightLanes negative = sample >> 31;  // 0 or -1
    EightLanes mu;
    if constexpr (TwosComplement) {
        mu = (sample ^ negative) - negative;
    } else {
        mu = (sample & 0x7FFFFFFF) >> p;
    }
    const EightLanes keep = is_positive(mu);
    value = (((mu - 1) << 1) | (negative & 1)) & keep;
    exponent = value | 1;
    to_bit_lengths(exponent);
    exponent &= keep;
}

// Sample facts of a block one column wide or one row high, in the order of
// its samples, zero past them up to whole groups of eight quads.
struct LineSamples {
    alignas(32) std::uint32_t value[1024 + 16];
    alignas(32) std::uint32_t exponent[1024 + 16];
};

// The facts of the `count` samples first[k * step], then zeros up to `padded`.
template <bool TwosComplement>
void narrow_line(const std::uint32_t* first, std::size_t step, std::size_t count, unsigned p, std::size_t padded,
                 LineSamples& out) {
    for (std::size_t k = 0; k < padded; k += 8) {
        EightLanes sample;
        if (step == 1 && k + 8 <= count) {
            std::memcpy(&sample, first + k, sizeof sample);
        } else {
            std::uint32_t lanes[8] = {};
            for (std::size_t n = 0; n < 8 && k + n < count; ++n) lanes[n] = first[(k + n) * step];
            std::memcpy(&sample, lanes, sizeof sample);
        }
        EightLanes value;
        EightLanes exponent;
        narrow_lanes<TwosComplement>(sample, p, value, exponent);
        std::memcpy(out.value + k, &value, sizeof value);
        std::memcpy(out.exponent + k, &exponent, sizeof exponent);
    }
}

// What the stream pass needs of each line pair of a one-column block, or of
// each quad of a one-row block: the CxtVLC table index, the kInitialUvlc
// index (u_q 33 for a quad alone, u_q 33 + u_q+1 for the first of a pair of
// quads), and the MagSgn bit counts of its two samples before the codeword's
// e_k takes its bit.
struct QuadFacts {
    alignas(32) std::uint32_t table_index[512 + 8];
    alignas(32) std::uint32_t uvlc[512 + 8];
    alignas(32) std::uint32_t first_count[512 + 8];
    alignas(32) std::uint32_t second_count[512 + 8];

    // Those of quads first .. first + 7.
    [[gnu::always_inline]] void store(std::size_t first, const EightLanes& table_indices, const EightLanes& uvlcs,
                                      const EightLanes& first_counts, const EightLanes& second_counts) {
        std::memcpy(table_index + first, &table_indices, sizeof table_indices);
        std::memcpy(uvlc + first, &uvlcs, sizeof uvlcs);
        std::memcpy(first_count + first, &first_counts, sizeof first_counts);
        std::memcpy(second_count + first, &second_counts, sizeof second_counts);
    }
};

// A one-column block's pairs, and per pair, bit p % 8 of byte p / 8, whether
// a MEL symbol is due (context 0) and whether the pair is significant.
struct ColumnPairs {
    QuadFacts quads;
    std::uint8_t mel_due[512 / 8 + 8];
    std::uint8_t significant[512 / 8 + 8];
};

// The lanes of a vector of 0 / -1 lanes as the bits of a byte, lane 0 in bit 0.
[[gnu::always_inline]] inline std::uint8_t lane_bits(const EightLanes& mask) {
    const EightLanes weights = {1, 2, 4, 8, 16, 32, 64, 128};
    EightLanes bits = mask & weights;
    bits |= __builtin_shufflevector(bits, bits, 4, 5, 6, 7, 0, 1, 2, 3);
    bits |= __builtin_shufflevector(bits, bits, 2, 3, 0, 1, 2, 3, 0, 1);
    return static_cast<std::uint8_t>(bits[0] | bits[1]);
}

// The exponents of samples 2n (`even`) and 2n + 1 (`odd`), n = first ..
// first + 7: the two samples of eight line pairs, or of eight quads' row.
[[gnu::always_inline]] inline void split_exponents(const LineSamples& samples, std::size_t first, EightLanes& even,
                                                   EightLanes& odd) {
    EightLanes a;
    EightLanes b;
    std::memcpy(&a, samples.exponent + 2 * first, sizeof a);
    std::memcpy(&b, samples.exponent + 2 * first + 8, sizeof b);
    even = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
    odd = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
}

// The MagSgn bits of samples 2n and 2n + 1, the low `first_count` and
// `second_count` bits of their values, the first from bit 0.
[[gnu::always_inline]] inline std::uint64_t two_sample_bits(const LineSamples& samples, std::size_t n,
                                                            unsigned first_count, unsigned second_count) {
    return (samples.value[2 * n] & ((std::uint64_t{1} << first_count) - 1)) |
           (samples.value[2 * n + 1] & ((std::uint64_t{1} << second_count) - 1)) << first_count;
}

// The facts of eight line pairs at once: in one column a pair's context and
// kappa depend on the exponent of the sample above alone, which the sample
// pass has already found, so no pair waits for the one before. The initial pair
// comes out as a following pair with nothing above (context 0, kappa 1).
inline void prepare_column_pairs(const LineSamples& samples, std::size_t pairs, ColumnPairs& out) {
    EightLanes above_group = {};  // bottom exponents of the group before
    const EightLanes one = {1, 1, 1, 1, 1, 1, 1, 1};
    for (std::size_t first = 0; first < pairs; first += 8) {
        EightLanes top;
        EightLanes bottom;
        split_exponents(samples, first, top, bottom);
        const EightLanes above = __builtin_shufflevector(above_group, bottom, 7, 8, 9, 10, 11, 12, 13, 14);
        above_group = bottom;
        const EightLanes top_significant = is_positive(top);
        const EightLanes bottom_significant = is_positive(bottom);
        const EightLanes rho = (top_significant & 1) | (bottom_significant & 2);
        const EightLanes e_max = larger(top, bottom);
        const EightLanes two = top_significant & bottom_significant & is_greater(above, one + 1);
        const EightLanes kappa = (two & (above - 1)) | (~two & one);
        const EightLanes u_max = larger(e_max, kappa);
        const EightLanes embedded = is_greater(e_max, kappa);
        const EightLanes emb = ((is_equal(top, e_max) & 1) | (is_equal(bottom, e_max) & 2)) & embedded;
        const EightLanes context = is_positive(above) & 1;
        const EightLanes table_index = context << 8 | rho << 4 | emb;
        const EightLanes u = u_max - kappa;
        out.quads.store(first, table_index, (u << 5) + u, u_max & top_significant, u_max & bottom_significant);
        out.mel_due[first / 8] = lane_bits(~is_positive(above));
        out.significant[first / 8] = lane_bits(top_significant | bottom_significant);
    }
}

// Blocks one column wide: every pair's facts in vector passes over the whole
// block, then the three streams pair by pair. Codes what code_block codes.
template <bool TwosComplement>
void code_column_block(const HtEncodeJob& job, Writers& w) {
    const std::size_t pairs = (job.height + 1) / 2;
    LineSamples samples;
    ColumnPairs facts;
    narrow_line<TwosComplement>(job.rows, job.stride, job.height, job.p, (pairs + 7) / 8 * 16, samples);
    prepare_column_pairs(samples, pairs, facts);
    for (std::size_t word = 0; word < (pairs + 63) / 64; ++word) {
        // flag_word drops the padding past the last pair.
        const std::uint64_t due = flag_word(facts.mel_due, word, pairs);
        w.mel.encode_symbols(extract_bits(flag_word(facts.significant, word, pairs), due), bit_count(due));
    }
    SingleQuadVlc vlc;
    const std::uint32_t* table = job.table_initial;
    for (std::size_t pair = 0; pair < pairs; ++pair) {
        const std::uint32_t entry = table[facts.quads.table_index[pair]];
        table = job.table_noninitial;
        vlc.add(entry, kInitialUvlc.pair[facts.quads.uvlc[pair]], w.vlc);
        // The top bit of a sample in e_k is implied by the codeword; e_k
        // only holds significant samples.
        const unsigned top_count = facts.quads.first_count[pair] - (entry & 1);
        const unsigned bottom_count = facts.quads.second_count[pair] - ((entry >> 1) & 1);
        w.magsgn.put(two_sample_bits(samples, pair, top_count, bottom_count), top_count + bottom_count);
    }
    vlc.flush(w.vlc);
}

// A one-row block's quads, and for each pair of quads q, q + 1 (q even, at
// q) the index of its MEL symbols in kMelSlots.
struct RowQuads {
    QuadFacts quads;
    alignas(32) std::uint32_t mel_slots[512 + 8];
};

// The facts of eight quads at once: in the initial line pair a quad's
// context depends on the significance of the quad to its left alone, and
// kappa is 1. The absent bottom row gives samples 1 and 3 nothing.
inline void prepare_row_quads(const LineSamples& samples, std::size_t quads, RowQuads& out) {
    EightLanes left_group = {};  // significance of the group before, by column
    EightLanes right_group = {};
    const EightLanes one = {1, 1, 1, 1, 1, 1, 1, 1};
    for (std::size_t first = 0; first < quads; first += 8) {
        EightLanes left;
        EightLanes right;
        split_exponents(samples, first, left, right);
        const EightLanes left_significant = is_positive(left);
        const EightLanes right_significant = is_positive(right);
        const EightLanes before_left = __builtin_shufflevector(left_group, left_significant, 7, 8, 9, 10, 11, 12, 13, 14);
        const EightLanes before_right =
            __builtin_shufflevector(right_group, right_significant, 7, 8, 9, 10, 11, 12, 13, 14);
        left_group = left_significant;
        right_group = right_significant;
        const EightLanes rho = (left_significant & 1) | (right_significant & 4);
        const EightLanes e_max = larger(left, right);
        const EightLanes u_max = larger(e_max, one);
        const EightLanes embedded = is_greater(e_max, one);
        const EightLanes emb = ((is_equal(left, e_max) & 1) | (is_equal(right, e_max) & 4)) & embedded;
        const EightLanes context = (before_left & 1) | (before_right & 2);
        const EightLanes table_index = context << 8 | rho << 4 | emb;
        const EightLanes u = u_max - 1;
        const EightLanes second_u = __builtin_shufflevector(u, u, 1, 0, 3, 2, 5, 4, 7, 6);
        out.quads.store(first, table_index, (u << 5) + u + second_u, u_max & left_significant, u_max & right_significant);
        // The MEL symbols of each pair of quads, in the even lane: the
        // significance of each quad of context 0, then the U-VLC symbol when
        // both u are above 0.
        const EightLanes due = ~is_positive(context);
        const EightLanes significant = left_significant | right_significant;
        const EightLanes u_above_0 = is_positive(u);
        const EightLanes u_above_2 = is_greater(u, one + 1);
        const EightLanes second_due = __builtin_shufflevector(due, due, 1, 0, 3, 2, 5, 4, 7, 6);
        const EightLanes second_significant = __builtin_shufflevector(significant, significant, 1, 0, 3, 2, 5, 4, 7, 6);
        const EightLanes both_above_0 = u_above_0 & __builtin_shufflevector(u_above_0, u_above_0, 1, 0, 3, 2, 5, 4, 7, 6);
        const EightLanes both_above_2 = u_above_2 & __builtin_shufflevector(u_above_2, u_above_2, 1, 0, 3, 2, 5, 4, 7, 6);
        const EightLanes due_slots = (due & 1) | (second_due & 2) | (both_above_0 & 4);
        const EightLanes symbol_slots = (significant & 1) | (second_significant & 2) | (both_above_2 & 4);
        const EightLanes mel_slots = due_slots << 3 | symbol_slots;
        std::memcpy(out.mel_slots + first, &mel_slots, sizeof mel_slots);
    }
}

// MEL symbols of a pair of quads in the initial line pair, from the three
// that may be due (bit 0: the first quad's significance, bit 1: the
// second's, bit 2: the U-VLC symbol): table[due << 3 | symbol] holds the due
// symbols packed from bit 0 and their number at bit 8.
struct MelSlotTable {
    std::uint16_t packed[64];
};

constexpr MelSlotTable make_mel_slot_table() {
    MelSlotTable table{};
    for (unsigned due = 0; due < 8; ++due) {
        for (unsigned symbol = 0; symbol < 8; ++symbol) {
            unsigned bits = 0;
            unsigned count = 0;
            for (unsigned slot = 0; slot < 3; ++slot) {
                if (((due >> slot) & 1) == 0) continue;
                bits |= ((symbol >> slot) & 1) << count;
                ++count;
            }
            table.packed[due << 3 | symbol] = static_cast<std::uint16_t>(bits | count << 8);
        }
    }
    return table;
}

constexpr MelSlotTable kMelSlots = make_mel_slot_table();

// Blocks one row high: a single line pair whose bottom row is absent, its
// quads' facts in vector passes over the whole row, then the three streams a
// pair of quads at a time. Codes what code_block codes.
template <bool TwosComplement>
void code_row_block(const HtEncodeJob& job, Writers& w) {
    const std::size_t quads = (job.width + 1) / 2;
    LineSamples samples;
    RowQuads facts;
    narrow_line<TwosComplement>(job.rows, 1, job.width, job.p, (quads + 7) / 8 * 16, samples);
    prepare_row_quads(samples, quads, facts);
    const std::uint32_t* const table = job.table_initial;
    std::uint64_t symbols = 0;
    unsigned symbol_count = 0;
    // Quads q and, when `second`, q + 1 (q even).
    const auto code_quads = [&](std::size_t q, bool second) __attribute__((always_inline)) {
        const std::uint32_t first_entry = table[facts.quads.table_index[q]];
        const std::uint32_t second_entry = second ? table[facts.quads.table_index[q + 1]] : 0;
        // Without a second quad, the padding in its place has no symbol.
        const unsigned slots = kMelSlots.packed[facts.mel_slots[q] & (second ? 0x3Fu : 0x2Du)];
        symbols |= std::uint64_t{slots & 0xFF} << symbol_count;
        symbol_count += slots >> 8;
        if (symbol_count > 61) {
            w.mel.encode_symbols(symbols, symbol_count);
            symbols = 0;
            symbol_count = 0;
        }
        const unsigned first_length = (first_entry >> 4) & 0xF;
        const unsigned second_length = (second_entry >> 4) & 0xF;
        // Past the last quad stands padding of u = 0.
        const std::uint32_t code = kInitialUvlc.pair[facts.quads.uvlc[q]];
        w.vlc.put(std::uint64_t{first_entry >> 8} | std::uint64_t{second_entry >> 8} << first_length |
                      std::uint64_t{code & 0xFFFF} << (first_length + second_length),
                  first_length + second_length + ((code >> 16) & 0xFF));
        // The top bit of a sample in e_k is implied by the codeword; e_k
        // only holds significant samples.
        const auto magsgn = [&](std::size_t quad, std::uint32_t entry, unsigned& count) {
            const unsigned left_count = facts.quads.first_count[quad] - (entry & 1);
            const unsigned right_count = facts.quads.second_count[quad] - ((entry >> 2) & 1);
            count = left_count + right_count;
            return two_sample_bits(samples, quad, left_count, right_count);
        };
        unsigned first_count;
        const std::uint64_t first_bits = magsgn(q, first_entry, first_count);
        if (!second) {
            w.magsgn.put(first_bits, first_count);
            return;
        }
        unsigned second_count;
        const std::uint64_t second_bits = magsgn(q + 1, second_entry, second_count);
        if (first_count + second_count <= 64) [[likely]] {
            w.magsgn.put(first_bits | second_bits << first_count, first_count + second_count);
        } else {
            w.magsgn.put(first_bits, first_count);
            w.magsgn.put(second_bits, second_count);
        }
    };
    std::size_t q = 0;
    for (; q + 2 <= quads; q += 2) code_quads(q, true);
    if (q < quads) code_quads(q, false);
    w.mel.encode_symbols(symbols, symbol_count);
}

inline void code_narrow_block(const HtEncodeJob& job, Writers& w) {
    if (job.width == 2) {
        if (job.twos_complement) return code_two_column_block<true>(job, w);
        return code_two_column_block<false>(job, w);
    }
    if (job.twos_complement) return code_column_block<true>(job, w);
    code_column_block<false>(job, w);
}

// Codes a checked block (quad_scan.hpp) with the given quad kernels.
template <QuadScanKernel Scan, QuadPrepareKernel Prepare>
std::size_t code_block(const HtEncodeJob& job) {
    Writers w{MagSgnWriter(job.magsgn, job.magsgn_capacity), MelEncoder(job.mel, job.mel_capacity),
              VlcWriter(job.vlc, job.vlc_capacity)};
    if (job.width <= 2) {
        code_narrow_block(job, w);
        Writers closing = w;
        return finish_cleanup_segment(closing.magsgn, closing.mel, closing.vlc, job.out);
    }
    if (job.height == 1) {
        if (job.twos_complement) {
            code_row_block<true>(job, w);
        } else {
            code_row_block<false>(job, w);
        }
        Writers closing = w;
        return finish_cleanup_segment(closing.magsgn, closing.mel, closing.vlc, job.out);
    }
    // Every other entry read is written by the kernels first.
    BlockScan scan;
    PreparedPair prepared;
    std::uint32_t* above = scan.lines_a;
    std::uint32_t* below = scan.lines_b;
    const std::size_t quads = (job.width + 1) / 2;
    const std::size_t pairs = (job.height + 1) / 2;

    // All pairs are scanned first: the preparation then reads what the
    // scans stored from the cache, not from stores still on their way.
    for (std::size_t pair = 0; pair < pairs; ++pair) {
        const std::uint32_t* top = job.rows + 2 * pair * job.stride;
        std::uint32_t* const info = scan.info + pair * (quads + 1);
        info[0] = 0;
        const bool significant = Scan(top, 2 * pair + 1 < job.height ? top + job.stride : kZeroRow, job.width, job.p,
                                      job.twos_complement, info + 1, scan.values + 4 * quads * pair);
        if (pair % 64 == 0) scan.significant[pair / 64] = 0;
        scan.significant[pair / 64] |= std::uint64_t{significant} << (pair % 64);
    }

    bool above_empty = true;  // the pair above has no significant sample
    for (std::size_t pair = 0; pair < pairs; ++pair) {
        const bool empty = ((scan.significant[pair / 64] >> (pair % 64)) & 1) == 0;
        const bool initial = pair == 0;
        const std::uint32_t* const values = scan.values + 4 * quads * pair;
        // Sparse blocks: a pair with no significant sample under one with
        // none has only context-0 quads, each coded by a MEL 0 alone, and
        // leaves the next pair an empty line memory.
        if (empty && above_empty) {
            w.mel.encode_zeros(static_cast<std::uint32_t>(quads));
            std::memset(below, 0, (quads + 1) * sizeof(std::uint32_t));
        } else {
            Prepare(scan.info + pair * (quads + 1) + 1, values, quads, above, initial,
                    initial ? job.table_initial : job.table_noninitial, prepared, below);
            if (initial) {
                code_initial_pair(prepared, quads, w);
            } else {
                code_following_pair(prepared, quads, w);
            }
            code_magsgn(prepared, values, quads, w);
        }
        above_empty = empty;
        std::uint32_t* const done = above;
        above = below;
        below = done;
    }
    // Closing works on copies, so the hot loop's writers never have their
    // address taken and can live in registers.
    Writers closing = w;
    return finish_cleanup_segment(closing.magsgn, closing.mel, closing.vlc, job.out);
}

}  // namespace
}  // namespace quarvel

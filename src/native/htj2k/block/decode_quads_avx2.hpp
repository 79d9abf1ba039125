// The MagSgn step under AVX2, BMI and LZCNT (variable shifts without a count
// register, bit-field extracts, leading-zero counts): a quad's four samples
// at once, and eight full quads side by side; for the block decoder units
// built for AVX2 and above. All of it has internal linkage, so none of it
// can stand in for a shared inline function that baseline code calls.
#pragma once

#include <immintrin.h>

#include <cstring>

#include "htj2k/block/decode_cleanup.hpp"

namespace quarvel {
namespace {

// Lanes 0..3 are the quad's samples 0..3 (column x rows 0, 1; column x + 1
// rows 0, 1); a nibble's bit i belongs to lane i.
// The lanes of each nibble, all ones where its bit is set: one load
// instead of a broadcast, mask and compare.
struct NibbleLaneTable {
    alignas(16) std::uint32_t lanes[16][4];
};

constexpr NibbleLaneTable nibble_lane_table() {
    NibbleLaneTable table{};
    for (unsigned nibble = 0; nibble < 16; ++nibble) {
        for (unsigned i = 0; i < 4; ++i) table.lanes[nibble][i] = ((nibble >> i) & 1) != 0 ? 0xFFFFFFFFu : 0;
    }
    return table;
}

constexpr NibbleLaneTable kNibbleLanes = nibble_lane_table();

inline __m128i nibble_lanes(unsigned nibble) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kNibbleLanes.lanes[nibble & 0xF]));
}

// Words repeated across a vector: the constants of the group steps.
enum SplatName : unsigned {
    kSplatOne,
    kSplatTwo,
    kSplatThree,
    kSplatFour,
    kSplatSeven,
    kSplatEight,
    kSplatNibble,
    kSplatRhoField,
    kSplatLowFive,
    kSplatThirtyTwo,
    kSplatLow16,
    kSplatByte,
    kSplat126,
    kSplatLow31,
    kSplatCount
};

struct alignas(64) SplatTable {
    std::uint32_t rows[kSplatCount][16];
};

constexpr SplatTable splat_table() {
    constexpr std::uint32_t values[kSplatCount] = {1, 2, 3, 4, 7, 8, 0xF, 0xF0, 31, 32, 0xFFFF, 0xFF, 126, 0x7FFFFFFF};
    SplatTable table{};
    for (unsigned name = 0; name < kSplatCount; ++name) {
        for (unsigned i = 0; i < 16; ++i) table.rows[name][i] = values[name];
    }
    return table;
}

constexpr SplatTable kSplatTable = splat_table();

// The splat table read through a pointer the compiler cannot follow. GCC
// rebuilds a known constant from a general register in every group, a move
// and a broadcast on the port the lane permutes need; a loaded one folds
// into the instruction that uses it.
class Splats {
public:
    Splats() : rows_(kSplatTable.rows) { __asm__("" : "+r"(rows_)); }

    const std::uint32_t* row(SplatName name) const { return rows_[name]; }

    __m256i v256(SplatName name) const { return _mm256_load_si256(reinterpret_cast<const __m256i*>(rows_[name])); }

private:
    const std::uint32_t (*rows_)[16];
};

inline unsigned lane(__m128i v, int i) {
    switch (i) {
        case 0: return static_cast<unsigned>(_mm_cvtsi128_si32(v));
        case 1: return static_cast<unsigned>(_mm_extract_epi32(v, 1));
        case 2: return static_cast<unsigned>(_mm_extract_epi32(v, 2));
        default: return static_cast<unsigned>(_mm_extract_epi32(v, 3));
    }
}

// Inclusive prefix sum over the eight lanes.
inline __m256i prefix_sum(__m256i x, const Splats& k) {
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
    // The low half's total, added to every lane of the high half.
    const __m256i low_total = _mm256_permutevar8x32_epi32(x, k.v256(kSplatThree));
    return _mm256_add_epi32(x, _mm256_blend_epi32(_mm256_setzero_si256(), low_total, 0xF0));
}

// The 32-bit words at the eight byte offsets. Scalar loads: the vector
// gather instruction is several times slower on processors patched against
// gather data sampling.
inline __m256i gather_words(const std::uint8_t* bytes, __m256i offsets) {
    alignas(32) std::uint32_t at[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), offsets);
    std::uint32_t w[8];
    for (int i = 0; i < 8; ++i) std::memcpy(&w[i], bytes + at[i], 4);
    return _mm256_setr_epi32(static_cast<int>(w[0]), static_cast<int>(w[1]), static_cast<int>(w[2]),
                             static_cast<int>(w[3]), static_cast<int>(w[4]), static_cast<int>(w[5]),
                             static_cast<int>(w[6]), static_cast<int>(w[7]));
}

// Each lane's 32 bits from its bit offset `start` in a window of sixteen
// words, `low` holding words 0..7 and `high` 8..15: the word holding the
// offset and the next one, each picked by a lane permute of both halves,
// joined. Offsets lie below 15 * 32, so that the next word is in the window.
inline __m256i window_bits(__m256i low, __m256i high, __m256i start, const Splats& k) {
    const __m256i seven = k.v256(kSplatSeven);
    const __m256i index = _mm256_srli_epi32(start, 5);
    const __m256i offset = _mm256_and_si256(start, k.v256(kSplatLowFive));
    const auto word = [&](__m256i at) {
        return _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(low, at), _mm256_permutevar8x32_epi32(high, at),
                                  _mm256_cmpgt_epi32(at, seven));
    };
    const __m256i here = word(index);
    const __m256i next = word(_mm256_add_epi32(index, k.v256(kSplatOne)));
    // A shift by 32 gives 0: a lane at a word's first bit takes nothing from
    // the next.
    return _mm256_or_si256(_mm256_srlv_epi32(here, offset),
                           _mm256_sllv_epi32(next, _mm256_sub_epi32(k.v256(kSplatThirtyTwo), offset)));
}

// Bit length of each lane (>= 1), from the float exponent of its top bit
// alone; x & ~(x >> 1) keeps the top bit and no two adjacent bits, so the
// conversion cannot round up to the next power of two.
inline __m256i bit_length(__m256i x, const Splats& k) {
    const __m256i top = _mm256_andnot_si256(_mm256_srli_epi32(x, 1), x);
    const __m256i exponent = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(top)), 23);
    return _mm256_sub_epi32(_mm256_and_si256(exponent, k.v256(kSplatByte)), k.v256(kSplat126));
}

// BaselineQuads with the group test and the per-sample arithmetic in one
// vector, and a group of eight quads decoded side by side.
struct VectorQuads {
    // Lane i holds quad i of the group. Every quad's bit offset follows from
    // the U_q and significance of those before it (a prefix sum), so its
    // bits are gathered without waiting on the quads before it.
    static constexpr std::uint32_t kWideGroup = kQuadGroup;

    // Bits of the window a group may span (window_bits).
    static constexpr std::size_t kWindowBits = 15 * 32;

    template <std::uint32_t Group, bool Coefficients>
    static bool decode_group(const UnstuffedMagSgn& magsgn, std::size_t& position, const std::uint16_t* entries,
                             bool first_pair, unsigned bound, unsigned shift, unsigned coefficient_shift,
                             std::uint32_t* row0, std::uint32_t* row1, std::uint32_t* mags,
                             std::uint32_t& left_bits) {
        static_assert(Group == 8);
        const auto one_by_one = [&] {
            return decode_full_quads<VectorQuads, Coefficients>(magsgn, position, entries, kQuadGroup, first_pair,
                                                                bound, shift, coefficient_shift, row0, row1, mags,
                                                                left_bits);
        };
        // A 32-bit word serves a sample of up to 25 bits at any bit offset.
        if (bound > 25) return one_by_one();
        const Splats k;
        const __m256i one = k.v256(kSplatOne);
        const __m256i zero = _mm256_setzero_si256();
        const __m256i packed = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entries));
        const __m256i entry = _mm256_and_si256(packed, k.v256(kSplatLow16));
        const __m256i u = _mm256_srli_epi32(packed, 16);
        const __m256i rho = _mm256_and_si256(_mm256_srli_epi32(entry, 4), k.v256(kSplatNibble));
        __m256i u_q = u;  // the first line pair stores U_q itself
        if (!first_pair) {
            // later_u_q: kappa from the exponent bits above when two or more
            // samples are significant.
            const __m256i above = _mm256_or_si256(
                _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mags)),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mags + 1))),
                one);
            const __m256i kappa_less_one = _mm256_max_epi32(_mm256_sub_epi32(bit_length(above, k), k.v256(kSplatTwo)), zero);
            const __m256i single = _mm256_cmpeq_epi32(_mm256_and_si256(rho, _mm256_sub_epi32(rho, one)), zero);
            u_q = _mm256_add_epi32(_mm256_add_epi32(u, one), _mm256_andnot_si256(single, kappa_less_one));
        }
        if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(u_q, _mm256_set1_epi32(static_cast<int>(bound)))) != 0) {
            // A damaged block: stop where the plain decoder stops.
            return one_by_one();
        }
        const __m256i e_k = _mm256_srli_epi32(entry, 12);
        const __m256i e_1 = _mm256_srli_epi32(entry, 8);
        // Per sample s of each quad: present (all ones), m bits, start offset.
        __m256i present[4];
        __m256i m[4];
        __m256i total = zero;
        for (int s = 0; s < 4; ++s) {
            constexpr SplatName kBits[4] = {kSplatOne, kSplatTwo, kSplatFour, kSplatEight};
            const __m256i bit = k.v256(kBits[s]);
            present[s] = _mm256_cmpeq_epi32(_mm256_and_si256(rho, bit), bit);
            const __m256i implied = _mm256_and_si256(_mm256_srli_epi32(e_k, s), one);
            m[s] = _mm256_and_si256(_mm256_sub_epi32(u_q, implied), present[s]);
            total = _mm256_add_epi32(total, m[s]);
        }
        const __m256i ends = prefix_sum(total, k);
        const std::size_t group_bits = static_cast<std::uint32_t>(_mm256_extract_epi32(ends, 7));
        // Groups of few bits (most of them) read a window of sixteen words
        // from the one holding their first bit; longer ones load each
        // sample's word on its own.
        const std::size_t lead = position & 31;
        const bool windowed = lead + group_bits <= kWindowBits;
        const std::size_t base = windowed ? position - lead : 0;
        __m256i start = _mm256_add_epi32(_mm256_sub_epi32(ends, total), _mm256_set1_epi32(static_cast<int>(position - base)));
        position += group_bits;

        // The samples' bits and words, with the window or without.
        const auto finish = [&]<bool Windowed>() {
            // Shift counts in every lane: on many processors a shift by a
            // vector of counts is one micro-op, by one count two (one on the
            // port the permutes use). Counts of 32 give 0 either way.
            const __m256i word_shift = _mm256_set1_epi32(static_cast<int>(shift));
            const __m256i up = _mm256_set1_epi32(static_cast<int>(shift + 1));
            const __m256i down = _mm256_set1_epi32(static_cast<int>(coefficient_shift + 1));
            const std::uint8_t* bytes = magsgn.bytes() + base / 8;
            const __m256i low_words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
            const __m256i high_words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32));
            __m256i words[4];
            __m256i exponents[4];
            for (int s = 0; s < 4; ++s) {
                const __m256i bits =
                    Windowed ? window_bits(low_words, high_words, start, k)
                             : _mm256_srlv_epi32(gather_words(bytes, _mm256_srli_epi32(start, 3)),
                                                 _mm256_and_si256(start, k.v256(kSplatSeven)));
                const __m256i field = _mm256_sub_epi32(_mm256_sllv_epi32(one, m[s]), one);
                const __m256i t = _mm256_and_si256(bits, field);
                start = _mm256_add_epi32(start, m[s]);
                // v: the bits with the implied top bit e_1 above them.
                const __m256i implied = _mm256_and_si256(_mm256_srli_epi32(e_1, s), one);
                const __m256i v = _mm256_or_si256(t, _mm256_sllv_epi32(implied, m[s]));
                const __m256i centred = _mm256_add_epi32(_mm256_or_si256(v, one), k.v256(kSplatTwo));
                if (Coefficients) {
                    const __m256i shifted = _mm256_srlv_epi32(_mm256_sllv_epi32(centred, up), down);
                    const __m256i negative = _mm256_srai_epi32(_mm256_slli_epi32(t, 31), 31);
                    words[s] = _mm256_and_si256(_mm256_sub_epi32(_mm256_xor_si256(shifted, negative), negative), present[s]);
                } else {
                    const __m256i magnitude =
                        _mm256_and_si256(_mm256_sllv_epi32(centred, word_shift), k.v256(kSplatLow31));
                    words[s] = _mm256_and_si256(_mm256_or_si256(_mm256_slli_epi32(t, 31), magnitude), present[s]);
                }
                exponents[s] = _mm256_and_si256(_mm256_or_si256(v, one), present[s]);
            }
            // Exponent words for the line below: quad i's sample 1 joined with
            // sample 3 of quad i - 1.
            const __m256i previous_right = _mm256_blend_epi32(
                _mm256_permutevar8x32_epi32(exponents[3], _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6)),
                _mm256_set1_epi32(static_cast<int>(left_bits)), 1);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(mags), _mm256_or_si256(exponents[1], previous_right));
            left_bits = static_cast<std::uint32_t>(_mm256_extract_epi32(exponents[3], 7));
            // Samples 0 and 2 are row 0, columns 2i and 2i + 1; samples 1 and 3 row 1.
            const auto store_row = [](std::uint32_t* row, __m256i left, __m256i right) {
                const __m256i low = _mm256_unpacklo_epi32(left, right);
                const __m256i high = _mm256_unpackhi_epi32(left, right);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), _mm256_permute2x128_si256(low, high, 0x20));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 8), _mm256_permute2x128_si256(low, high, 0x31));
            };
            store_row(row0, words[0], words[2]);
            store_row(row1, words[1], words[3]);
        };
        if (windowed) {
            finish.template operator()<true>();
        } else {
            finish.template operator()<false>();
        }
        return true;
    }

    template <std::uint32_t Group>
    static bool insignificant_group(const std::uint16_t* entries) {
        static_assert(Group == 8);
        const __m256i group = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entries));
        return _mm256_testz_si256(group, Splats().v256(kSplatRhoField)) != 0;
    }

    template <bool Full, bool Coefficients>
    static void decode(const UnstuffedMagSgn& magsgn, std::size_t& position, unsigned entry, unsigned u_q,
                       unsigned shift,
                       unsigned coefficient_shift, bool has_row1, bool has_col1, std::uint32_t* row0,
                       std::uint32_t* row1, std::uint32_t& above_bits, std::uint32_t& left_bits) {
        // Insignificant quads of full rows take the general path, which
        // writes zeros for them: cheaper than a branch that mispredicts.
        if (!Full && rho_of(entry) == 0) {
            store_empty_quad<Full>(has_row1, has_col1, row0, row1, above_bits, left_bits);
            return;
        }
        const unsigned rho = rho_of(entry);
        const unsigned present_bits = Full ? rho : rho & (has_col1 ? 0xFu : 0x3u);
        const __m128i present = nibble_lanes(present_bits);
        const __m128i one = _mm_set1_epi32(1);
        // Bits per sample: U_q less the implied top bit (adding the all-ones
        // lanes of e_k subtracts it); none where the sample is absent.
        const __m128i m =
            _mm_and_si128(_mm_add_epi32(_mm_set1_epi32(static_cast<int>(u_q)), nibble_lanes(entry >> 12)), present);
        __m128i end = _mm_add_epi32(m, _mm_slli_si128(m, 4));
        end = _mm_add_epi32(end, _mm_slli_si128(end, 8));
        // The same sum as the last lane of `end` (U_q >= 1), worked out in
        // scalar registers so the stream position does not wait for the
        // vector unit.
        const unsigned total = u_q * static_cast<unsigned>(__builtin_popcount(present_bits)) -
                               static_cast<unsigned>(__builtin_popcount((entry >> 12) & present_bits));
        const __m128i field = _mm_sub_epi32(_mm_sllv_epi32(one, m), one);
        __m128i t;
        if (total <= 32) {
            const std::uint32_t window = static_cast<std::uint32_t>(magsgn.window(position));
            t = _mm_and_si128(_mm_srlv_epi32(_mm_set1_epi32(static_cast<int>(window)), _mm_sub_epi32(end, m)), field);
        } else if (total <= 57) {
            // One window serves the whole quad, shifted in 64-bit lanes and
            // narrowed back.
            const __m256i starts = _mm256_cvtepu32_epi64(_mm_sub_epi32(end, m));
            const __m256i shifted = _mm256_srlv_epi64(
                _mm256_set1_epi64x(static_cast<long long>(magsgn.window(position))), starts);
            const __m256i low_halves = _mm256_permutevar8x32_epi32(shifted, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
            t = _mm_and_si128(_mm256_castsi256_si128(low_halves), field);
        } else {
            const __m128i starts = _mm_sub_epi32(end, m);
            const auto at = [&](int i) {
                return static_cast<int>(magsgn.window(position + lane(starts, i)));
            };
            t = _mm_and_si128(_mm_setr_epi32(at(0), at(1), at(2), at(3)), field);
        }
        position += total;
        // v: the bits with the implied top bit e_1 above them.
        const __m128i v = _mm_or_si128(t, _mm_sllv_epi32(_mm_and_si128(nibble_lanes(entry >> 8), one), m));
        const __m128i centred = _mm_add_epi32(_mm_or_si128(v, one), _mm_set1_epi32(2));
        __m128i words;
        if (Coefficients) {
            // coefficient_of(sample_word): keeping 31 bits and shifting down
            // is one shift up past bit 31 and one down; a count of 32 gives 0.
            const __m128i shifted =
                _mm_srl_epi32(_mm_sll_epi32(centred, _mm_cvtsi32_si128(static_cast<int>(shift + 1))),
                              _mm_cvtsi32_si128(static_cast<int>(coefficient_shift + 1)));
            const __m128i negative = _mm_srai_epi32(_mm_slli_epi32(t, 31), 31);
            words = _mm_and_si128(_mm_sub_epi32(_mm_xor_si128(shifted, negative), negative), present);
        } else {
            // sample_word: sign from t, magnitude and bin centre kept to 31 bits.
            const __m128i magnitude = _mm_and_si128(_mm_sll_epi32(centred, _mm_cvtsi32_si128(static_cast<int>(shift))),
                                                    _mm_set1_epi32(0x7FFFFFFF));
            words = _mm_and_si128(_mm_or_si128(_mm_slli_epi32(t, 31), magnitude), present);
        }
        const __m128i exponent_bits = _mm_and_si128(_mm_or_si128(v, one), present);
        above_bits = left_bits | lane(exponent_bits, 1);
        left_bits = lane(exponent_bits, 3);
        if (Full) {
            // Rows: lanes 0 and 2 for row 0, lanes 1 and 3 for row 1.
            const __m128i by_row = _mm_shuffle_epi32(words, _MM_SHUFFLE(3, 1, 2, 0));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(row0), by_row);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(row1), _mm_unpackhi_epi64(by_row, by_row));
        } else {
            row0[0] = lane(words, 0);
            if (has_row1) row1[0] = lane(words, 1);
            if (has_col1) {
                row0[1] = lane(words, 2);
                if (has_row1) row1[1] = lane(words, 3);
            }
        }
    }
};

}  // namespace
}  // namespace quarvel

// The block decoder built for AVX2, BMI and LZCNT (variable shifts without a
// count register, bit-field extracts, leading-zero counts), with the MagSgn
// step of a quad done on its four samples at once; picked by
// ht_decode_kernels() only once the processor-feature query said yes. All it compiles
// has internal linkage, so none of it can stand in for a shared inline
// function that baseline code calls.
#include <immintrin.h>

#include "htj2k/block/decode_passes.hpp"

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

inline unsigned lane(__m128i v, int i) {
    switch (i) {
        case 0: return static_cast<unsigned>(_mm_cvtsi128_si32(v));
        case 1: return static_cast<unsigned>(_mm_extract_epi32(v, 1));
        case 2: return static_cast<unsigned>(_mm_extract_epi32(v, 2));
        default: return static_cast<unsigned>(_mm_extract_epi32(v, 3));
    }
}

// BaselineQuads with the group test and the per-sample arithmetic in one
// vector.
struct VectorQuads {
    static bool insignificant_group(const std::uint16_t* entries) {
        static_assert(kQuadGroup == 8);
        const __m256i group = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entries));
        return _mm256_testz_si256(group, _mm256_set1_epi32(0xF0)) != 0;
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

constinit const HtDecodeKernels kAvx2HtDecodeKernels{decode_block_passes<VectorQuads>};

}  // namespace quarvel

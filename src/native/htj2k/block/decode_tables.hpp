// Lookup tables of the HT block decoder, built once from the CxtVLC codeword
// lists and the U-VLC prefix code.
#pragma once

#include <array>
#include <cstdint>

namespace quarvel {

// CxtVLC entry, indexed by (context << 7) | next 7 VLC bits. Bits 16..31
// hold the quad's code as phase 2 of the decoder keeps it: bits 0..2
// codeword length, bit 3 u_off, bits 4..7 rho, bits 8..11 e_1, bits 12..15
// e_k. The low half serves the serial chain of phase 1, each field where it
// is used with one operation at most: bits 0..2 the codeword length again
// and bits 3..5 zero (a 64-bit shift by the entry moves the stream past the
// codeword), bit 8 u_off (in place for the byte offset of a U-VLC row),
// bits 9..11 what the quad gives the context of the quad on its right,
// shifted by 9 as the byte offset of a row of 128 entries (in the first
// line pair the whole context, later the bit of the left neighbour).
//
// U-VLC entry, indexed by (mode << 6) | next 6 VLC bits, mode = 2 * u_off
// of the first quad + u_off of the second (3: both; 4: both, after a MEL 1
// in the first line pair), so that the second quad's u_off, the last known,
// adds its row offset with one operation: bits 0..4 the bits the entry reads in all, prefixes and
// suffixes, bits 5..7 zero (a shift by the entry moves past them); byte 1
// the prefix length; bytes 2 and 3 the suffix lengths of the first and the
// second quad; bits 32..47 and 48..63 the u values the prefixes give the
// first and the second quad. Each length sits alone in its byte, as a bit
// count an instruction may take from the entry shifted, unmasked.
// One-column entry: the CxtVLC codeword of a lone quad and its U-VLC part
// at once, indexed by row * 1024 + next 10 VLC bits, the row from the quad
// above (0..3: rho bits 1 and 3 of that quad, context 0 in row 0; row 4 the
// first line pair's). Bits 0..3 the bits the entry reads in all, bits 4..7
// zero (a shift by the entry moves past them, and its low byte is their
// count); bits 8..11 rho; bits 12..13 the row of the quad below, as its
// byte offset over 4096; bits 16..18 the U-VLC prefix's u (0 without u_off);
// bits 19..22 the states of the column's two samples, two bits each (0
// insignificant, 1 significant, 2 and 3 significant with the top bit
// implied 0 and 1); bits 24..27 where the U-VLC suffix starts; bit 31 set
// when two or more samples are significant.
struct HtDecodeTables {
    std::array<std::uint32_t, 1024> cxtvlc_initial;
    std::array<std::uint32_t, 1024> cxtvlc_noninitial;
    std::array<std::uint64_t, 320> uvlc_initial;
    std::array<std::uint64_t, 256> uvlc_noninitial;
    std::array<std::uint32_t, 5 * 1024> column_codes;
};

// Built on first use; safe to call from any thread.
const HtDecodeTables& ht_decode_tables();

}  // namespace quarvel

// Packets of single-layer codestreams whose code-blocks are all HT
// code-blocks: the header bit syntax, written and read, and the packet body
// that follows it. The writer emits one cleanup pass per code-block; the reader
// takes every pass count one layer allows, placeholder passes included.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codestream/bitio.hpp"
#include "common/codec_error.hpp"
#include "common/codec_types.hpp"

namespace quarvel {

struct CodeBlockContribution {
    // Cleanup then refinement segment; absent when the block is not included.
    std::optional<Bytes> data;
    std::uint32_t cleanup_length = 0;     // Lcup
    std::uint32_t refinement_length = 0;  // Lref, 0 without refinement
    std::uint8_t missing_msbs = 0;
    std::uint8_t passes = 1;  // 1..3
};

// Encoder input for one subband of the packet's precinct.
struct PacketSubband {
    // cbx_count * cby_count entries, row-major.
    std::vector<CodeBlockContribution> code_blocks;
    std::uint64_t cbx_count = 0;
    std::uint64_t cby_count = 0;
};

// Decoder input for one subband, in the same order as on the encoder side.
struct PacketSubbandBound {
    std::uint64_t cbx_count = 0;
    std::uint64_t cby_count = 0;
    std::uint8_t kmax = 0;  // bound on the missing bit-planes
};

struct DecodedBlock {
    std::uint64_t subband_index = 0;  // empty subbands count too
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint32_t cleanup_length = 0;
    std::uint32_t refinement_length = 0;
    // Zero bit-planes plus one per placeholder set, saturated at 255.
    std::uint8_t missing_msbs = 0;
    std::uint8_t passes = 1;  // passes of the final HT set, 1..3

    bool operator==(const DecodedBlock&) const = default;
};

struct PacketHeaderResult {
    std::vector<DecodedBlock> blocks;  // in header order, which is body order
    // Bytes from the start of the data to the first body byte (SOP, header,
    // stuffed byte and EPH included).
    std::uint64_t header_length = 0;
};

// Header followed by the included blocks' data. Never writes SOP or EPH.
// Each subband must hold cbx_count * cby_count code-blocks with passes 1..3.
Bytes encode_packet(std::span<const PacketSubband> subbands);

// The header alone, for a caller that places the blocks' data after it
// itself: only whether each block has data and its lengths are read, so an
// included block's data may be left empty.
Bytes encode_packet_header(std::span<const PacketSubband> subbands);

// The header appended to `out`, written with `writer` (left empty, so that
// one writer and its storage serve a codestream's packets in turn).
void append_packet_header(std::span<const PacketSubband> subbands, PacketBitWriter& writer, Bytes& out);

// Bytes of the SOP segment (marker, Lsop, Nsop, taken as they are) that
// starts `data`, when SOP segments are allowed; else 0.
std::size_t sop_length(std::span<const std::uint8_t> data, bool sop_allowed);

// `data` runs from the packet's first byte to the end of the tile's data.
// Error offsets count from `base_offset`, the position of data[0].
Result<PacketHeaderResult> decode_packet_header(std::span<const std::uint8_t> data,
                                                std::span<const PacketSubbandBound> subbands,
                                                bool sop_allowed, bool eph_required,
                                                std::uint64_t base_offset);
// The same into `result`, whose block list keeps its storage from one
// packet to the next.
Result<void> decode_packet_header(std::span<const std::uint8_t> data, std::span<const PacketSubbandBound> subbands,
                                  bool sop_allowed, bool eph_required, std::uint64_t base_offset,
                                  PacketHeaderResult& result);

}  // namespace quarvel

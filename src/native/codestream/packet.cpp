#include "codestream/packet.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <limits>
#include <utility>
#include <vector>

#include "codestream/bitio.hpp"
#include "codestream/tagtree.hpp"

namespace quarvel {

namespace {

constexpr std::uint8_t kNotIncluded = 1;
constexpr unsigned kLblockStart = 3;
constexpr unsigned kLblockLimit = 25;  // reached on the 22nd increment bit
constexpr std::uint32_t kMaxCleanupLength = 65534;
constexpr std::uint32_t kMaxRefinementLength = 2046;

bool included(const CodeBlockContribution& block) { return block.data.has_value(); }

bool grid_empty(std::uint64_t w, std::uint64_t h) { return w == 0 || h == 0; }

std::uint64_t add_offset(std::uint64_t base, std::uint64_t delta) {
    return delta > std::numeric_limits<std::uint64_t>::max() - base ? std::numeric_limits<std::uint64_t>::max()
                                                                     : base + delta;
}

void write_pass_count(PacketBitWriter& writer, std::uint8_t passes) {
    switch (passes) {
        case 1:
            writer.write_bits(0b0, 1);
            break;
        case 2:
            writer.write_bits(0b10, 2);
            break;
        default:
            writer.write_bits(0b1100, 4);
            break;
    }
}

// The passes and the lengths of an included block, after its inclusion and
// zero bit-planes.
void encode_passes_and_lengths(PacketBitWriter& writer, const CodeBlockContribution& block) {
    const std::uint8_t passes = block.passes;
    assert(passes >= 1 && passes <= 3);
    write_pass_count(writer, passes);
    const unsigned d = passes == 3 ? 1 : 0;
    const unsigned lcup_bits = static_cast<unsigned>(std::bit_width(block.cleanup_length));
    const unsigned lref_bits = passes >= 2 ? static_cast<unsigned>(std::bit_width(block.refinement_length)) : 0;
    const unsigned lblock = std::max({kLblockStart, lcup_bits, lref_bits > d ? lref_bits - d : 0});
    writer.write_bits((std::uint64_t{1} << (lblock - kLblockStart)) - 1, lblock - kLblockStart);
    writer.write_bit(0);
    writer.write_bits(block.cleanup_length, lblock);
    if (passes >= 2) {
        writer.write_bits(block.refinement_length, lblock + d);
    }
}

void encode_subband(PacketBitWriter& writer, const PacketSubband& subband) {
    const std::size_t w = subband.cbx_count;
    const std::size_t h = subband.cby_count;
    assert(subband.code_blocks.size() == w * h);
    // Entries past the end of a short list count as not included, so a broken
    // caller gets a wrong packet rather than an out-of-bounds read.
    const auto block_at = [&](std::size_t x, std::size_t y) -> const CodeBlockContribution* {
        const std::size_t i = y * w + x;
        return i < subband.code_blocks.size() ? &subband.code_blocks[i] : nullptr;
    };

    if (w == 1 && h == 1) {
        // Both tag trees are a single node under the constant 0: inclusion
        // is one bit, the zero bit-planes their count in unary.
        const CodeBlockContribution* block = block_at(0, 0);
        if (block == nullptr || !included(*block)) {
            writer.write_bit(0);
            return;
        }
        writer.write_bit(1);
        for (unsigned i = 0; i < block->missing_msbs; ++i) writer.write_bit(0);
        writer.write_bit(1);
        encode_passes_and_lengths(writer, *block);
        return;
    }

    TagTree inclusion(w, h, 255);
    TagTree zero_planes(w, h, 255);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const CodeBlockContribution* block = block_at(x, y);
            const bool in = block != nullptr && included(*block);
            inclusion.set_leaf(x, y, in ? 0 : kNotIncluded);
            zero_planes.set_leaf(x, y, in ? block->missing_msbs : 0);
        }
    }
    inclusion.build_parents();
    zero_planes.build_parents();

    if (inclusion.value_at(inclusion.levels() - 1, 0, 0) != 0) {
        // Nothing included: the root's single 0 bit says so.
        writer.write_bit(0);
        return;
    }
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            inclusion.encode_inclusion(writer, x, y);
            const CodeBlockContribution* block = block_at(x, y);
            if (block == nullptr || !included(*block)) {
                continue;
            }
            zero_planes.encode_value(writer, x, y);
            encode_passes_and_lengths(writer, *block);
        }
    }
}

// T.800 pass-count codewords, up to 164 passes.
unsigned read_pass_count(PacketBitReader& reader) {
    // One or two passes, by far the most common, take a bit each.
    if (reader.read_bit() == 0) return 1;
    if (reader.read_bit() == 0) return 2;
    // Each further step reads a field; an all-ones field escapes to the
    // next one.
    struct Step {
        unsigned bits;
        unsigned base;
    };
    constexpr Step kSteps[] = {{2, 3}, {5, 6}, {7, 37}};
    for (const Step& step : kSteps) {
        const std::uint32_t field = reader.read_bits(step.bits);
        const std::uint32_t all_ones = (1u << step.bits) - 1;
        if (field != all_ones || step.bits == 7) {
            return step.base + field;
        }
    }
    return 0;  // not reached: the last step always returns
}

// The passes and segment lengths of the included block at (x, y) of
// subband `index`, after its `zero` bit-planes. Errors count from the
// packet's offset; a header that ends early fails as truncated, before any
// check of the values read past its end. The block goes onto `blocks`.
Result<void> read_included_block(PacketBitReader& reader, std::uint64_t packet_offset, std::size_t index,
                                 std::size_t x, std::size_t y, std::uint64_t zero, std::uint8_t kmax,
                                 std::vector<DecodedBlock>& blocks) {
    const auto malformed = [&](const char* message) {
        return fail(reader.truncated() ? reader.truncation_error() : CodecError::malformed(packet_offset, message));
    };
    const unsigned passes = read_pass_count(reader);
    // Placeholder sets of three passes each add a missing plane.
    const unsigned sets = (passes - 1) / 3;
    const std::uint64_t missing = zero + sets;
    if (missing > kmax) {
        return malformed("missing MSBs exceed the QCD K_max bound");
    }
    const std::uint64_t increments = reader.read_run(1, kLblockLimit - kLblockStart);
    if (increments == kLblockLimit - kLblockStart) {
        return malformed("packet header Lblock exceeds the length bound");
    }
    const unsigned lblock = kLblockStart + static_cast<unsigned>(increments);
    // The cleanup segment is counted as carrying the placeholder passes
    // too, which widens its length field.
    const std::uint32_t cleanup = reader.read_bits(lblock + static_cast<unsigned>(std::bit_width(3 * sets + 1)) - 1);
    if (cleanup < 2 || cleanup > kMaxCleanupLength) {
        return malformed("HT cleanup segment length out of range");
    }
    const unsigned final_passes = passes - 3 * sets;
    std::uint32_t refinement = 0;
    if (final_passes >= 2) {
        refinement = reader.read_bits(lblock + (final_passes == 3 ? 1 : 0));
        if (refinement > kMaxRefinementLength) {
            return malformed("HT refinement segment length out of range");
        }
    }
    if (reader.truncated()) {
        return fail(reader.truncation_error());
    }
    blocks.push_back({index, x, y, cleanup, refinement, static_cast<std::uint8_t>(std::min<std::uint64_t>(missing, 255)),
                      static_cast<std::uint8_t>(final_passes)});
    return {};
}

}  // namespace

void append_packet_header(std::span<const PacketSubband> subbands, PacketBitWriter& writer, Bytes& out) {
    const bool any_included = std::ranges::any_of(subbands, [](const PacketSubband& s) {
        return !grid_empty(s.cbx_count, s.cby_count) && std::ranges::any_of(s.code_blocks, included);
    });
    if (!any_included) {
        out.push_back(0x00);
        return;
    }
    writer.write_bit(1);
    for (const PacketSubband& subband : subbands) {
        if (!grid_empty(subband.cbx_count, subband.cby_count)) {
            encode_subband(writer, subband);
        }
    }
    writer.finish_into(out);
}

Bytes encode_packet_header(std::span<const PacketSubband> subbands) {
    PacketBitWriter writer;
    Bytes header;
    append_packet_header(subbands, writer, header);
    return header;
}

Bytes encode_packet(std::span<const PacketSubband> subbands) {
    Bytes packet = encode_packet_header(subbands);
    // One allocation for header and bodies (a packet may hold many blocks).
    std::size_t size = packet.size();
    for (const PacketSubband& subband : subbands) {
        if (grid_empty(subband.cbx_count, subband.cby_count)) continue;
        for (const CodeBlockContribution& block : subband.code_blocks) {
            if (included(block)) size += block.data->size();
        }
    }
    packet.reserve(size);
    for (const PacketSubband& subband : subbands) {
        if (grid_empty(subband.cbx_count, subband.cby_count)) {
            continue;
        }
        for (const CodeBlockContribution& block : subband.code_blocks) {
            if (included(block)) {
                packet.insert(packet.end(), block.data->begin(), block.data->end());
            }
        }
    }
    return packet;
}

std::size_t sop_length(std::span<const std::uint8_t> data, bool sop_allowed) {
    return sop_allowed && data.size() >= 6 && data[0] == 0xFF && data[1] == 0x91 ? 6 : 0;
}

Result<PacketHeaderResult> decode_packet_header(std::span<const std::uint8_t> data,
                                                std::span<const PacketSubbandBound> subbands,
                                                bool sop_allowed, bool eph_required,
                                                std::uint64_t base_offset) {
    PacketHeaderResult result;
    QV_TRY(decode_packet_header(data, subbands, sop_allowed, eph_required, base_offset, result));
    return result;
}

Result<void> decode_packet_header(std::span<const std::uint8_t> data, std::span<const PacketSubbandBound> subbands,
                                  bool sop_allowed, bool eph_required, std::uint64_t base_offset,
                                  PacketHeaderResult& result) {
    const std::size_t skip = sop_length(data, sop_allowed);
    const auto header = data.subspan(skip);
    PacketBitReader reader(header, add_offset(base_offset, skip));
    const auto malformed = [&](const char* message) { return fail(CodecError::malformed(base_offset, message)); };

    result.blocks.clear();
    // Each block the header lists costs it at least one bit.
    std::uint64_t most_blocks = 0;
    for (const PacketSubbandBound& bound : subbands) {
        most_blocks += std::min(bound.cbx_count, kTagTreeMaxLeaves) * std::min(bound.cby_count, kTagTreeMaxLeaves);
    }
    result.blocks.reserve(std::min<std::uint64_t>(most_blocks, 8 * std::uint64_t{header.size()}));
    bool bit_read = false;
    for (std::size_t index = 0; index < subbands.size(); ++index) {
        const PacketSubbandBound& bound = subbands[index];
        if (grid_empty(bound.cbx_count, bound.cby_count)) {
            continue;
        }
        // The last subband's bits may have run past the end.
        if (reader.truncated()) {
            return fail(reader.truncation_error());
        }
        if (!bit_read) {
            bit_read = true;
            if (reader.read_bit() == 0) {
                break;
            }
        }
        if (bound.cbx_count == 1 && bound.cby_count == 1) {
            // Both trees are a single node under the constant 0: inclusion
            // is one bit, the zero bit-planes their count in unary.
            if (reader.read_bit() == 0) continue;
            const std::uint64_t zero = reader.read_run(0, UINT64_MAX);
            QV_TRY(read_included_block(reader, base_offset, index, 0, 0, zero, bound.kmax, result.blocks));
            continue;
        }
        // The trees cost about 3 bytes per code-block; the grid comes from the
        // codestream's geometry and is bounded before anything is allocated.
        if (bound.cbx_count > kTagTreeMaxLeaves / bound.cby_count) {
            return malformed("packet code-block grid exceeds 2^26 code-blocks");
        }
        const std::size_t w = bound.cbx_count;
        const std::size_t h = bound.cby_count;
        TagTree inclusion(w, h, 0);
        TagTree zero_planes(w, h, 0);
        for (std::size_t y = 0; y < h; ++y) {
            for (std::size_t x = 0; x < w; ++x) {
                if (!inclusion.decode_inclusion(reader, x, y)) {
                    // A leaf left out may have read past the end: stop
                    // there, not after the rest of a large grid.
                    if (reader.truncated()) return fail(reader.truncation_error());
                    continue;
                }
                const std::uint64_t zero = zero_planes.decode_value(reader, x, y);
                QV_TRY(read_included_block(reader, base_offset, index, x, y, zero, bound.kmax, result.blocks));
            }
        }
    }

    if (reader.truncated()) {
        return fail(reader.truncation_error());
    }
    std::size_t end = skip + reader.header_end();
    if (!bit_read) {
        // No subband has a code-block: the header is the lone empty-packet byte.
        end = skip + std::min<std::size_t>(1, header.size());
    }
    if (eph_required) {
        if (data.size() - end < 2 || data[end] != 0xFF || data[end + 1] != 0x92) {
            return fail(CodecError::malformed(add_offset(base_offset, end), "expected EPH after packet header"));
        }
        end += 2;
    }
    result.header_length = end;
    return {};
}

}  // namespace quarvel

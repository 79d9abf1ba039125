#include "codestream/writer.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "codestream/decoded_size.hpp"
#include "codestream/geometry.hpp"
#include "codestream/packet.hpp"
#include "codestream/quant.hpp"
#include "htj2k/block/encode.hpp"
#include "htj2k/dwt/dwt53.hpp"

namespace quarvel {
namespace {

// PLT payloads are cut before they reach this size, well below the 65533-byte
// segment maximum, and Zplt numbers at most 256 of them.
constexpr std::uint64_t kPltPayloadLimit = 65001;
constexpr std::size_t kMaxPltSegments = 256;

bool valid_block_side(std::uint16_t side) {
    return side >= 4 && side <= 1024 && std::has_single_bit(side);
}

std::uint8_t log2_exact(std::uint64_t power_of_two) {
    return static_cast<std::uint8_t>(std::countr_zero(power_of_two));
}

// Component presence and geometry checks of encode_codestream.
Result<void> check_components(std::span<const ComponentSamples> components) {
    if (components.empty()) {
        return fail(CodecError::invalid_argument("at least one component required"));
    }
    const std::uint64_t width = components[0].width();
    const std::uint64_t height = components[0].height();
    if (width == 0 || height == 0) return fail(CodecError::invalid_argument("empty image"));
    for (const ComponentSamples& component : components) {
        if (component.width() != width || component.height() != height) {
            return fail(
                CodecError::invalid_argument("all components must have identical dimensions"));
        }
    }
    return {};
}

// Profile and depth checks shared by both entries.
Result<void> check_params(std::uint8_t bit_depth, const CodingParams& params) {
    if (params.irreversible) return fail(CodecError::unsupported("writer is lossless (5/3) only"));
    if (params.layers != 1) {
        return fail(CodecError::unsupported("writer emits a single quality layer"));
    }
    if (!params.precincts.empty()) {
        return fail(CodecError::unsupported("writer uses maximal precincts"));
    }
    if (!valid_block_side(params.cblk_width) || !valid_block_side(params.cblk_height) ||
        std::uint32_t{params.cblk_width} * params.cblk_height > 4096) {
        return fail(CodecError::invalid_argument(
            "code-block sides must be powers of two in 4..=1024, area <= 4096"));
    }
    if (bit_depth == 0 || bit_depth > 38) {
        return fail(CodecError::invalid_argument("declared bit depth must be in 1..=38"));
    }
    return {};
}

Result<void> check_sample_range(std::span<const ComponentSamples> components,
                                std::uint8_t bit_depth, bool is_signed) {
    const std::int64_t low = is_signed ? -(std::int64_t{1} << (bit_depth - 1)) : 0;
    const std::int64_t high =
        is_signed ? (std::int64_t{1} << (bit_depth - 1)) - 1 : (std::int64_t{1} << bit_depth) - 1;
    for (const ComponentSamples& component : components) {
        std::int32_t min = 0;
        std::int32_t max = 0;
        for (const std::int32_t sample : component.samples()) {
            min = std::min(min, sample);
            max = std::max(max, sample);
        }
        if (min < low || max > high) {
            return fail(CodecError::invalid_argument("sample outside the declared dtype range"));
        }
    }
    return {};
}

Result<QuantInfo> checked_quantization(std::uint8_t levels, std::uint8_t bit_depth) {
    QV_ASSIGN_OR_RETURN(QuantInfo quant, make_quantization(levels, bit_depth));
    if (max_kmax(quant, levels) >= 31) {
        return fail(CodecError::unsupported("bit depth exceeds the 32-bit HT datapath (K_max > 30)"));
    }
    return quant;
}

// The code-blocks of one subband over its whole extent, in raster order; the
// packets later take the rectangle each precinct covers.
struct SubbandBlocks {
    SubbandRect rect;
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    std::vector<CodeBlockContribution> blocks;
};

// blocks[r][s] of one component.
using ComponentBlocks = std::vector<std::vector<SubbandBlocks>>;

std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) {
    return value / divisor + (value % divisor != 0);
}

// OR of the magnitudes of one code-block of the plane (INT32_MIN counts as
// 2^31); a plain loop the compiler vectorises.
std::uint32_t block_magnitudes(const std::int32_t* origin, std::uint64_t stride,
                               std::uint64_t width, std::uint64_t height) {
    std::uint32_t magnitudes = 0;
    for (std::uint64_t j = 0; j < height; ++j) {
        const std::int32_t* row = origin + j * stride;
        for (std::uint64_t i = 0; i < width; ++i) {
            const auto c = static_cast<std::uint32_t>(row[i]);
            magnitudes |= (c >> 31) != 0 ? 0u - c : c;
        }
    }
    return magnitudes;
}

// Asks for a code-block's rows ahead of use: the transform wrote them long
// before, and a block's many short rows defeat the hardware prefetchers.
void prefetch_block(const std::int32_t* origin, std::uint64_t stride, std::uint64_t width,
                    std::uint64_t height) {
    constexpr std::uint64_t kLine = 64 / sizeof(std::int32_t);
    for (std::uint64_t j = 0; j < height; ++j) {
        const std::int32_t* row = origin + j * stride;
        for (std::uint64_t i = 0; i < width; i += kLine) __builtin_prefetch(row + i);
        __builtin_prefetch(row + width - 1);
    }
}

// Codes every code-block of one subband of the transformed plane, reading
// the coefficients in place.
Result<SubbandBlocks> code_subband(std::span<const std::int32_t> plane, std::uint64_t stride,
                                   const SubbandRect& rect, std::uint64_t block_width,
                                   std::uint64_t block_height, std::uint8_t kmax) {
    SubbandBlocks out{rect, 0, 0, {}};
    if (rect.width == 0 || rect.height == 0) return out;
    out.columns = ceil_div(rect.width, block_width);
    out.rows = ceil_div(rect.height, block_height);
    out.blocks.resize(static_cast<std::size_t>(out.columns * out.rows));
    const std::uint32_t missing_msbs = kmax - 1u;

    for (std::uint64_t row = 0; row < out.rows; ++row) {
        const std::uint64_t by = row * block_height;
        const std::uint64_t bh = std::min(block_height, rect.height - by);
        for (std::uint64_t column = 0; column < out.columns; ++column) {
            const std::uint64_t bx = column * block_width;
            const std::uint64_t bw = std::min(block_width, rect.width - bx);
            const std::uint64_t origin = (rect.y0 + by) * stride + rect.x0 + bx;
            // The next block in raster order is fetched while this one is coded.
            if (column + 1 < out.columns) {
                prefetch_block(plane.data() + origin + bw, stride,
                               std::min(block_width, rect.width - bx - bw), bh);
            } else if (row + 1 < out.rows) {
                const std::uint64_t next_by = by + bh;
                prefetch_block(plane.data() + (rect.y0 + next_by) * stride + rect.x0, stride,
                               std::min(block_width, rect.width),
                               std::min(block_height, rect.height - next_by));
            }
            const std::uint32_t magnitudes = block_magnitudes(plane.data() + origin, stride, bw, bh);
            if (magnitudes == 0) continue;  // not included: no entropy coding
            // A coefficient beyond K_max bit-planes would lose its top bits.
            if ((magnitudes >> kmax) != 0) {
                return fail(CodecError::unsupported(std::string(kKmaxOverflowMessage))
                                .with_reason(ErrorReason::KmaxOverflow));
            }
            // The block's coefficients are its sign-magnitude words with the
            // magnitude K_max bit-planes deep.
            QV_ASSIGN_OR_RETURN(Bytes segment,
                                ht_encode_coefficients(plane.subspan(static_cast<std::size_t>(origin),
                                                                     static_cast<std::size_t>((bh - 1) * stride + bw)),
                                                       bw, bh, stride, missing_msbs));
            CodeBlockContribution& block = out.blocks[static_cast<std::size_t>(row * out.columns + column)];
            block.cleanup_length = static_cast<std::uint32_t>(segment.size());
            block.refinement_length = 0;
            block.missing_msbs = static_cast<std::uint8_t>(missing_msbs);
            block.passes = 1;
            block.data = std::move(segment);
        }
    }
    return out;
}

// Transform and code-block coding of one level-shifted plane, in place.
Result<ComponentBlocks> code_shifted_plane(std::span<std::int32_t> plane, std::uint64_t width,
                                           std::uint64_t height, const CodingParams& params,
                                           const QuantInfo& quant) {
    QV_TRY(dwt53_forward(plane, width, height, params.levels));

    ComponentBlocks blocks(std::size_t{params.levels} + 1);
    for (std::uint8_t r = 0; r <= params.levels; ++r) {
        // Code-blocks never cross the maximal precincts (2^15 coefficients at
        // resolution 0, 2^14 band coefficients above).
        const BlockExponents exponents = block_exponents(
            r, PrecinctSize{}, log2_exact(params.cblk_width), log2_exact(params.cblk_height));
        const std::uint64_t block_width = std::uint64_t{1} << exponents.xe;
        const std::uint64_t block_height = std::uint64_t{1} << exponents.ye;
        for (const SubbandRect& rect : subbands_of_resolution(width, height, params.levels, r)) {
            const std::uint8_t kmax = kmax_of(quant, r, rect.band);
            QV_ASSIGN_OR_RETURN(SubbandBlocks coded, code_subband(plane, width, rect, block_width, block_height, kmax));
            blocks[r].push_back(std::move(coded));
        }
        if (r == params.levels) break;  // r would wrap at 255
    }
    return blocks;
}

// The subbands of one packet: the code-blocks of precinct (px, py) of every
// subband of the resolution, moved out of the per-subband grids.
std::vector<PacketSubband> precinct_subbands(std::vector<SubbandBlocks>& subbands,
                                             const CodingParams& params, std::uint64_t px,
                                             std::uint64_t py) {
    const std::uint8_t xcb_exp = log2_exact(params.cblk_width);
    const std::uint8_t ycb_exp = log2_exact(params.cblk_height);
    std::vector<PacketSubband> packet(subbands.size());
    for (std::size_t s = 0; s < subbands.size(); ++s) {
        SubbandBlocks& grid = subbands[s];
        const CodeBlockRange range =
            precinct_code_blocks(grid.rect, px, py, PrecinctSize{}, xcb_exp, ycb_exp);
        PacketSubband& target = packet[s];
        target.cbx_count = range.columns;
        target.cby_count = range.rows;
        target.code_blocks.reserve(static_cast<std::size_t>(range.columns * range.rows));
        for (std::uint64_t row = range.first_row; row < range.first_row + range.rows; ++row) {
            for (std::uint64_t column = range.first_column;
                 column < range.first_column + range.columns; ++column) {
                target.code_blocks.push_back(
                    std::move(grid.blocks[static_cast<std::size_t>(row * grid.columns + column)]));
            }
        }
    }
    return packet;
}

std::uint64_t varint_bytes(std::uint64_t length) {
    const auto bits = std::max(1, static_cast<int>(std::bit_width(length)));
    return static_cast<std::uint64_t>((bits + 6) / 7);
}

// PLT segments over the packet lengths, each payload kept below
// kPltPayloadLimit bytes.
Result<Bytes> plt_segments(std::span<const std::uint32_t> lengths) {
    Bytes segments;
    std::size_t group_start = 0;
    std::uint64_t payload = 1;  // Zplt
    std::size_t groups = 0;
    const auto close_group = [&](std::size_t end) -> Result<void> {
        if (groups == kMaxPltSegments) {
            return fail(CodecError::invalid_argument("more than 256 PLT segments required"));
        }
        const Bytes body = write_plt(static_cast<std::uint8_t>(groups),
                                     lengths.subspan(group_start, end - group_start));
        QV_TRY(append_marker_segment(segments, marker::PLT, body));
        ++groups;
        group_start = end;
        return {};
    };
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::uint64_t size = varint_bytes(lengths[i]);
        if (payload + size >= kPltPayloadLimit) {
            QV_TRY(close_group(i));
            payload = 1;
        }
        payload += size;
    }
    QV_TRY(close_group(lengths.size()));
    return segments;
}

SizInfo make_siz(std::uint64_t width, std::uint64_t height, std::size_t component_count,
                 std::uint8_t bit_depth, bool is_signed) {
    SizInfo siz;
    siz.rsiz = 0x4000;  // Part-15 capabilities, no profile bits
    siz.xsiz = siz.xtsiz = static_cast<std::uint32_t>(width);
    siz.ysiz = siz.ytsiz = static_cast<std::uint32_t>(height);
    siz.components.assign(component_count, ComponentInfo{is_signed, bit_depth, 1, 1});
    return siz;
}

CodInfo make_cod(const CodingParams& params) {
    CodInfo cod;
    cod.scod = 0;
    cod.progression = static_cast<std::uint8_t>(params.progression);
    cod.layers = 1;
    cod.mct = 0;
    cod.levels = params.levels;
    cod.xcb = static_cast<std::uint8_t>(log2_exact(params.cblk_width) - 2);
    cod.ycb = static_cast<std::uint8_t>(log2_exact(params.cblk_height) - 2);
    cod.style = static_cast<std::uint8_t>(
        kCblkStyleHt | (params.vertically_causal ? kCblkStyleVerticallyCausal : 0));
    cod.transform = 1;
    return cod;
}

// One packet per precinct, in the reader's walk order, so that PLT lengths
// and packet positions agree with it for planes of several precincts too.
Result<std::vector<Bytes>> form_packets(std::vector<ComponentBlocks>& blocks, const SizInfo& siz,
                                        const CodInfo& cod, const CodingParams& params) {
    QV_ASSIGN_OR_RETURN(const std::vector<PacketId> order, packet_order(siz, cod));
    std::vector<Bytes> packets;
    packets.reserve(order.size());
    for (const PacketId& id : order) {
        std::vector<SubbandBlocks>& subbands = blocks[id.component][id.resolution];
        packets.push_back(encode_packet(precinct_subbands(subbands, params, id.px, id.py)));
    }
    return packets;
}

Result<Bytes> main_header(const SizInfo& siz, const CodInfo& cod, const QuantInfo& quant,
                          bool write_index, std::uint32_t tile_part_length) {
    Bytes out;
    append_marker(out, marker::SOC);
    const std::pair<std::uint16_t, Bytes> segments[] = {
        {marker::SIZ, write_siz(siz)},
        {marker::COD, write_cod(cod)},
        {marker::QCD, write_qcd(quant)},
        {marker::CAP, write_cap(magb_code(quant))},
        {marker::COM, write_com(kCodestreamComment)},
    };
    for (const auto& [code, payload] : segments) {
        QV_TRY(append_marker_segment(out, code, payload));
    }
    if (write_index) {
        const std::uint32_t lengths[] = {tile_part_length};
        QV_TRY(append_marker_segment(out, marker::TLM, write_tlm(lengths)));
    }
    return out;
}

// Packets, PLT, tile-part and main header around the coded components.
Result<Bytes> assemble_codestream(std::vector<ComponentBlocks>& blocks, std::uint64_t width,
                                  std::uint64_t height, std::uint8_t bit_depth, bool is_signed,
                                  const CodingParams& params, const QuantInfo& quant) {
    // The SIZ fields are 32-bit, and the packet walk is taken from them.
    if (width > std::numeric_limits<std::uint32_t>::max()) {
        return fail(CodecError::invalid_argument("width exceeds u32"));
    }
    if (height > std::numeric_limits<std::uint32_t>::max()) {
        return fail(CodecError::invalid_argument("height exceeds u32"));
    }
    const SizInfo siz = make_siz(width, height, blocks.size(), bit_depth, is_signed);
    const CodInfo cod = make_cod(params);

    QV_ASSIGN_OR_RETURN(const std::vector<Bytes> packets, form_packets(blocks, siz, cod, params));
    blocks.clear();
    std::vector<std::uint32_t> lengths;
    lengths.reserve(packets.size());
    std::uint64_t body_length = 0;
    for (const Bytes& packet : packets) {
        // A packet of 4 GiB or more makes the tile-part too long as well.
        lengths.push_back(static_cast<std::uint32_t>(
            std::min<std::uint64_t>(packet.size(), std::numeric_limits<std::uint32_t>::max())));
        body_length += packet.size();
    }
    Bytes plt;
    if (params.write_index) {
        QV_ASSIGN_OR_RETURN(plt, plt_segments(lengths));
    }
    // SOT segment (12 bytes) and SOD (2 bytes) precede the PLT and the body.
    const std::uint64_t tile_part_length = 14 + plt.size() + body_length;
    if (tile_part_length > std::numeric_limits<std::uint32_t>::max()) {
        return fail(CodecError::unsupported("tile-part of " + std::to_string(tile_part_length) +
                                            " bytes exceeds the 32-bit Psot bound"));
    }

    const auto psot = static_cast<std::uint32_t>(tile_part_length);
    QV_ASSIGN_OR_RETURN(Bytes out, main_header(siz, cod, quant, params.write_index, psot));
    out.reserve(out.size() + tile_part_length + 2);
    const Bytes sot = write_sot(SotInfo{0, psot, 0, 1});
    QV_TRY(append_marker_segment(out, marker::SOT, sot));
    out.insert(out.end(), plt.begin(), plt.end());
    append_marker(out, marker::SOD);
    for (const Bytes& packet : packets) out.insert(out.end(), packet.begin(), packet.end());
    append_marker(out, marker::EOC);
    return out;
}

}  // namespace

Result<ComponentSamples> ComponentSamples::create(std::span<const std::int32_t> samples,
                                                  std::uint64_t width, std::uint64_t height) {
    std::uint64_t area = 0;
    if (__builtin_mul_overflow(width, height, &area)) area = std::numeric_limits<std::uint64_t>::max();
    if (samples.size() != area) {
        return fail(CodecError::invalid_argument(
            "plane length " + std::to_string(samples.size()) + " != width " +
            std::to_string(width) + " * height " + std::to_string(height)));
    }
    return ComponentSamples(samples, width, height);
}

Result<Bytes> encode_codestream(std::span<const ComponentSamples> components,
                                std::uint8_t bit_depth, bool is_signed,
                                const CodingParams& params) {
    QV_TRY(check_components(components));
    QV_TRY(check_params(bit_depth, params));
    QV_TRY(check_sample_range(components, bit_depth, is_signed));
    // Nothing is written that the reader would refuse for its size.
    QV_TRY(check_decoded_size(components.size(), components[0].height(), components[0].width()));
    QV_ASSIGN_OR_RETURN(const QuantInfo quant, checked_quantization(params.levels, bit_depth));

    const std::uint64_t width = components[0].width();
    const std::uint64_t height = components[0].height();
    std::vector<ComponentBlocks> blocks;
    blocks.reserve(components.size());
    {
        // One level-shifted plane at a time; every sample is overwritten.
        const std::span<const std::int32_t> first = components[0].samples();
        std::unique_ptr<std::int32_t[]> plane(new std::int32_t[first.size()]);
        const std::span<std::int32_t> shifted(plane.get(), first.size());
        const std::int32_t offset = is_signed ? 0 : std::int32_t{1} << (bit_depth - 1);
        for (const ComponentSamples& component : components) {
            const std::span<const std::int32_t> samples = component.samples();
            for (std::size_t i = 0; i < samples.size(); ++i) shifted[i] = samples[i] - offset;
            QV_ASSIGN_OR_RETURN(ComponentBlocks coded, code_shifted_plane(shifted, width, height, params, quant));
            blocks.push_back(std::move(coded));
        }
    }
    return assemble_codestream(blocks, width, height, bit_depth, is_signed, params, quant);
}

Result<Bytes> encode_shifted_plane(std::span<std::int32_t> plane, std::uint64_t width,
                                   std::uint64_t height, std::uint8_t bit_depth, bool is_signed,
                                   const CodingParams& params) {
    std::uint64_t area = 0;
    if (__builtin_mul_overflow(width, height, &area) || plane.size() != area) {
        return fail(CodecError::invalid_argument(
            "plane length " + std::to_string(plane.size()) + " != width " +
            std::to_string(width) + " * height " + std::to_string(height)));
    }
    if (width == 0 || height == 0) return fail(CodecError::invalid_argument("empty image"));
    QV_TRY(check_params(bit_depth, params));
    QV_TRY(check_decoded_size(1, height, width));
    QV_ASSIGN_OR_RETURN(const QuantInfo quant, checked_quantization(params.levels, bit_depth));
    QV_ASSIGN_OR_RETURN(ComponentBlocks coded, code_shifted_plane(plane, width, height, params, quant));
    std::vector<ComponentBlocks> blocks;
    blocks.push_back(std::move(coded));
    return assemble_codestream(blocks, width, height, bit_depth, is_signed, params, quant);
}

}  // namespace quarvel

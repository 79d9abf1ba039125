#include "codestream/writer.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <utility>

#include "codestream/geometry.hpp"
#include "codestream/packet.hpp"
#include "codestream/quant.hpp"
#include "htj2k/block/encode.hpp"
#include "htj2k/dwt/dwt53.hpp"

namespace quarvel {
namespace {

constexpr std::uint8_t kMaximalPrecinctExponent = 15;
constexpr std::uint32_t kSignBit = 0x80000000u;
// PLT payloads are cut before they reach this size, well below the 65533-byte
// segment maximum, and Zplt numbers at most 256 of them.
constexpr std::uint64_t kPltPayloadLimit = 65001;
constexpr std::size_t kMaxPltSegments = 256;
constexpr char kComment[] = "quarvel quarvel-codestream";

bool valid_block_side(std::uint16_t side) {
    return side >= 4 && side <= 1024 && std::has_single_bit(side);
}

std::uint8_t log2_exact(std::uint64_t power_of_two) {
    return static_cast<std::uint8_t>(std::countr_zero(power_of_two));
}

Result<void> check_request(std::span<const ComponentSamples> components, std::uint8_t bit_depth,
                           bool is_signed, const CodingParams& params) {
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

// Band-domain side of a maximal precinct: 2^15 at resolution 0, 2^14 above.
std::uint64_t precinct_band_side(std::uint8_t resolution) {
    return std::uint64_t{1} << (resolution == 0 ? 15 : 14);
}

std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) {
    return value / divisor + (value % divisor != 0);
}

// Codes every code-block of one subband of the transformed plane. `words`
// is the reused sign-magnitude buffer of one code-block.
Result<SubbandBlocks> code_subband(std::span<const std::int32_t> plane, std::uint64_t stride,
                                   const SubbandRect& rect, std::uint64_t block_width,
                                   std::uint64_t block_height, std::uint8_t kmax,
                                   std::vector<std::uint32_t>& words) {
    SubbandBlocks out{rect, 0, 0, {}};
    if (rect.width == 0 || rect.height == 0) return out;
    out.columns = ceil_div(rect.width, block_width);
    out.rows = ceil_div(rect.height, block_height);
    out.blocks.resize(static_cast<std::size_t>(out.columns * out.rows));
    const unsigned shift = 31u - kmax;
    const std::uint32_t missing_msbs = kmax - 1u;

    for (std::uint64_t row = 0; row < out.rows; ++row) {
        const std::uint64_t by = row * block_height;
        const std::uint64_t bh = std::min(block_height, rect.height - by);
        for (std::uint64_t column = 0; column < out.columns; ++column) {
            const std::uint64_t bx = column * block_width;
            const std::uint64_t bw = std::min(block_width, rect.width - bx);
            std::uint32_t magnitudes = 0;
            for (std::uint64_t j = 0; j < bh; ++j) {
                const std::int32_t* source = plane.data() + (rect.y0 + by + j) * stride + rect.x0 + bx;
                std::uint32_t* target = words.data() + j * bw;
                for (std::uint64_t i = 0; i < bw; ++i) {
                    const std::int32_t c = source[i];
                    const std::uint32_t sign = c < 0 ? kSignBit : 0u;
                    const std::uint32_t magnitude =
                        c < 0 ? 0u - static_cast<std::uint32_t>(c) : static_cast<std::uint32_t>(c);
                    magnitudes |= magnitude;
                    target[i] = sign | (magnitude << shift);
                }
            }
            if (magnitudes == 0) continue;  // not included: no entropy coding
            // A coefficient beyond K_max bit-planes would lose its top bits.
            if ((magnitudes >> kmax) != 0) {
                return fail(CodecError::unsupported(
                    "wavelet coefficient exceeds the subband's K_max bit-planes"));
            }
            Result<Bytes> segment = ht_encode_block(std::span<const std::uint32_t>(words.data(), bw * bh),
                                                    bw, bh, bw, missing_msbs);
            if (!segment) return fail(segment.error());
            CodeBlockContribution& block = out.blocks[static_cast<std::size_t>(row * out.columns + column)];
            block.cleanup_length = static_cast<std::uint32_t>(segment->size());
            block.refinement_length = 0;
            block.missing_msbs = static_cast<std::uint8_t>(missing_msbs);
            block.passes = 1;
            block.data = std::move(*segment);
        }
    }
    return out;
}

// Level shift, transform and code-block coding of one component.
Result<ComponentBlocks> code_component(const ComponentSamples& component, std::uint8_t bit_depth,
                                       bool is_signed, const CodingParams& params,
                                       const QuantInfo& quant, std::vector<std::int32_t>& plane,
                                       std::vector<std::uint32_t>& words) {
    const std::uint64_t width = component.width();
    const std::uint64_t height = component.height();
    const std::span<const std::int32_t> samples = component.samples();
    const std::int32_t offset = is_signed ? 0 : std::int32_t{1} << (bit_depth - 1);
    plane.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) plane[i] = samples[i] - offset;
    if (Result<void> done = dwt53_forward(plane, width, height, params.levels); !done) {
        return fail(done.error());
    }

    ComponentBlocks blocks(std::size_t{params.levels} + 1);
    for (std::uint8_t r = 0; r <= params.levels; ++r) {
        const std::uint64_t side = precinct_band_side(r);
        const std::uint64_t block_width = std::min<std::uint64_t>(params.cblk_width, side);
        const std::uint64_t block_height = std::min<std::uint64_t>(params.cblk_height, side);
        for (const SubbandRect& rect : subbands_of_resolution(width, height, params.levels, r)) {
            const std::uint8_t kmax = kmax_of(quant, r, rect.band);
            Result<SubbandBlocks> coded =
                code_subband(plane, width, rect, block_width, block_height, kmax, words);
            if (!coded) return fail(coded.error());
            blocks[r].push_back(std::move(*coded));
        }
        if (r == params.levels) break;  // levels may be 255
    }
    return blocks;
}

// The subbands of one packet: the code-blocks of precinct (px, py) of every
// subband of the resolution, moved out of the per-subband grids.
std::vector<PacketSubband> precinct_subbands(std::vector<SubbandBlocks>& subbands,
                                             const CodingParams& params, std::uint8_t resolution,
                                             std::uint64_t px, std::uint64_t py) {
    const std::uint8_t xcb = log2_exact(params.cblk_width);
    const std::uint8_t ycb = log2_exact(params.cblk_height);
    std::vector<PacketSubband> packet(subbands.size());
    for (std::size_t s = 0; s < subbands.size(); ++s) {
        SubbandBlocks& grid = subbands[s];
        const PrecinctBlocks range =
            precinct_code_blocks(grid.rect, px, py, kMaximalPrecinctExponent,
                                 kMaximalPrecinctExponent, xcb, ycb);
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

// Packets in the order the reader walks them: component-major for PCRL and
// CPRL, then resolution, precinct row, precinct column; RPCL puts the
// component innermost; every other order is resolution, component, precinct.
std::vector<Bytes> form_packets(std::vector<ComponentBlocks>& blocks, std::uint64_t width,
                                std::uint64_t height, const CodingParams& params) {
    const std::uint64_t component_count = blocks.size();
    const auto packet_at = [&](std::uint64_t c, std::uint8_t r, std::uint64_t px,
                               std::uint64_t py) {
        return encode_packet(precinct_subbands(blocks[c][r], params, r, px, py));
    };
    std::vector<Bytes> packets;
    std::vector<PrecinctGrid> grids;
    for (std::uint8_t r = 0;; ++r) {
        grids.push_back(precinct_grid(width, height, params.levels, {}, r));
        if (r == params.levels) break;
    }
    const auto resolutions = static_cast<std::uint8_t>(grids.size() - 1);
    const auto code = static_cast<std::uint8_t>(params.progression);
    if (code == 3 || code == 4) {
        for (std::uint64_t c = 0; c < component_count; ++c) {
            for (std::uint8_t r = 0;; ++r) {
                for (std::uint64_t py = 0; py < grids[r].rows; ++py) {
                    for (std::uint64_t px = 0; px < grids[r].columns; ++px) {
                        packets.push_back(packet_at(c, r, px, py));
                    }
                }
                if (r == resolutions) break;
            }
        }
    } else if (code == 2) {
        for (std::uint8_t r = 0;; ++r) {
            for (std::uint64_t py = 0; py < grids[r].rows; ++py) {
                for (std::uint64_t px = 0; px < grids[r].columns; ++px) {
                    for (std::uint64_t c = 0; c < component_count; ++c) {
                        packets.push_back(packet_at(c, r, px, py));
                    }
                }
            }
            if (r == resolutions) break;
        }
    } else {
        for (std::uint8_t r = 0;; ++r) {
            for (std::uint64_t c = 0; c < component_count; ++c) {
                for (std::uint64_t py = 0; py < grids[r].rows; ++py) {
                    for (std::uint64_t px = 0; px < grids[r].columns; ++px) {
                        packets.push_back(packet_at(c, r, px, py));
                    }
                }
            }
            if (r == resolutions) break;
        }
    }
    return packets;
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
        if (Result<void> done = append_marker_segment(segments, kMarkerPlt, body); !done) {
            return fail(done.error());
        }
        ++groups;
        group_start = end;
        return {};
    };
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::uint64_t size = varint_bytes(lengths[i]);
        if (payload + size >= kPltPayloadLimit) {
            if (Result<void> done = close_group(i); !done) return fail(done.error());
            payload = 1;
        }
        payload += size;
    }
    if (Result<void> done = close_group(lengths.size()); !done) return fail(done.error());
    return segments;
}

void append_marker(Bytes& out, std::uint16_t marker) {
    out.push_back(static_cast<std::uint8_t>(marker >> 8));
    out.push_back(static_cast<std::uint8_t>(marker & 0xFF));
}

Result<Bytes> main_header(std::span<const ComponentSamples> components, std::uint8_t bit_depth,
                          bool is_signed, const CodingParams& params, const QuantInfo& quant,
                          std::uint32_t tile_part_length) {
    const auto width = static_cast<std::uint32_t>(components[0].width());
    const auto height = static_cast<std::uint32_t>(components[0].height());
    SizInfo siz;
    siz.Rsiz = 0x4000;
    siz.Xsiz = siz.XTsiz = width;
    siz.Ysiz = siz.YTsiz = height;
    siz.components.assign(components.size(), ComponentInfo{is_signed, bit_depth, 1, 1});

    CodInfo cod;
    cod.Scod = 0;
    cod.progression = params.progression;
    cod.layers = 1;
    cod.mct = 0;
    cod.levels = params.levels;
    cod.xcb = static_cast<std::uint8_t>(log2_exact(params.cblk_width) - 2);
    cod.ycb = static_cast<std::uint8_t>(log2_exact(params.cblk_height) - 2);
    cod.style = static_cast<std::uint8_t>(0x40 | (params.vertically_causal ? 0x08 : 0));
    cod.transform = 1;

    Bytes out;
    append_marker(out, kMarkerSoc);
    const std::pair<std::uint16_t, Bytes> segments[] = {
        {kMarkerSiz, write_siz(siz)},
        {kMarkerCod, write_cod(cod)},
        {kMarkerQcd, write_qcd(quant)},
        {kMarkerCap, write_cap(magb_code(quant))},
        {kMarkerCom, write_com(kComment)},
    };
    for (const auto& [marker, payload] : segments) {
        if (Result<void> done = append_marker_segment(out, marker, payload); !done) {
            return fail(done.error());
        }
    }
    if (params.write_index) {
        const std::uint32_t lengths[] = {tile_part_length};
        if (Result<void> done = append_marker_segment(out, kMarkerTlm, write_tlm(lengths)); !done) {
            return fail(done.error());
        }
    }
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
    if (Result<void> checked = check_request(components, bit_depth, is_signed, params); !checked) {
        return fail(checked.error());
    }
    Result<QuantInfo> quant = make_quantization(params.levels, bit_depth);
    if (!quant) return fail(quant.error());
    if (max_kmax(*quant, params.levels) >= 31) {
        return fail(CodecError::unsupported("bit depth exceeds the 32-bit HT datapath (K_max > 30)"));
    }

    const std::uint64_t width = components[0].width();
    const std::uint64_t height = components[0].height();
    std::vector<ComponentBlocks> blocks;
    blocks.reserve(components.size());
    {
        std::vector<std::int32_t> plane;  // one transformed plane at a time
        std::vector<std::uint32_t> words(std::size_t{params.cblk_width} * params.cblk_height);
        for (const ComponentSamples& component : components) {
            Result<ComponentBlocks> coded =
                code_component(component, bit_depth, is_signed, params, *quant, plane, words);
            if (!coded) return fail(coded.error());
            blocks.push_back(std::move(*coded));
        }
    }

    const std::vector<Bytes> packets = form_packets(blocks, width, height, params);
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
        Result<Bytes> segments = plt_segments(lengths);
        if (!segments) return fail(segments.error());
        plt = std::move(*segments);
    }
    // SOT segment (12 bytes) and SOD (2 bytes) precede the PLT and the body.
    const std::uint64_t tile_part_length = 14 + plt.size() + body_length;
    if (tile_part_length > std::numeric_limits<std::uint32_t>::max()) {
        return fail(CodecError::unsupported("tile-part of " + std::to_string(tile_part_length) +
                                            " bytes exceeds the 32-bit Psot bound"));
    }
    if (width > std::numeric_limits<std::uint32_t>::max()) {
        return fail(CodecError::invalid_argument("width exceeds u32"));
    }
    if (height > std::numeric_limits<std::uint32_t>::max()) {
        return fail(CodecError::invalid_argument("height exceeds u32"));
    }

    const auto psot = static_cast<std::uint32_t>(tile_part_length);
    Result<Bytes> out = main_header(components, bit_depth, is_signed, params, *quant, psot);
    if (!out) return fail(out.error());
    out->reserve(out->size() + tile_part_length + 2);
    if (Result<void> done = append_marker_segment(*out, kMarkerSot, write_sot(SotInfo{0, psot, 0, 1}));
        !done) {
        return fail(done.error());
    }
    out->insert(out->end(), plt.begin(), plt.end());
    append_marker(*out, kMarkerSod);
    for (const Bytes& packet : packets) out->insert(out->end(), packet.begin(), packet.end());
    append_marker(*out, kMarkerEoc);
    return out;
}

}  // namespace quarvel

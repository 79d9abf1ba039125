#include "codestream/writer.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "codestream/decoded_size.hpp"
#include "codestream/geometry.hpp"
#include "codestream/packet.hpp"
#include "codestream/quant.hpp"
#include "htj2k/block/encode.hpp"
#include "common/byte_queue.hpp"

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

std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) {
    return value / divisor + (value % divisor != 0);
}

// OR of the magnitudes of one code-block (INT32_MIN counts as 2^31); a plain
// loop the compiler vectorises.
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

// Where a code-block's segment went; a length of 0 marks a block with no
// non-zero coefficient, which is not included.
struct BlockSegment {
    ByteQueue::Position at;
    std::uint32_t length = 0;
};

// One subband of one component while its code-blocks are coded.
struct BandCoding {
    SubbandRect rect;
    std::uint64_t columns = 0;  // code-block grid over the whole subband
    std::uint64_t rows = 0;
    std::uint64_t block_width = 0;
    std::uint64_t block_height = 0;
    std::uint8_t kmax = 0;
    // The band's rows of the code-block row being filled (block_height rows,
    // fewer for a shorter band), with the band's width as stride.
    std::int32_t* strip = nullptr;
    std::vector<BlockSegment> blocks;  // raster order
    ByteQueue* segments = nullptr;
    std::uint32_t queue = 0;  // the index of `segments` among the codestream's queues
    HtEncodeScratch* scratch = nullptr;  // the block coder's, shared by all bands
};

// Subbands of a component in resolution order, LL first, then HL, LH, HH of
// each further resolution, as subbands_of_resolution lists them.
std::size_t band_index(std::uint8_t r, std::uint8_t band) {
    return r == 0 ? 0 : 3 * std::size_t{r} - 3 + band;
}

// Codes code-block (column, row) of a band, whose coefficients start at
// `origin` with row pitch `stride`, and files its segment.
Result<void> code_block(BandCoding& b, std::uint64_t column, std::uint64_t row, const std::int32_t* origin,
                        std::uint64_t stride) {
    const std::uint64_t width = std::min(b.block_width, b.rect.width - column * b.block_width);
    const std::uint64_t height = std::min(b.block_height, b.rect.height - row * b.block_height);
    const std::uint32_t magnitudes = block_magnitudes(origin, stride, width, height);
    if (magnitudes == 0) return {};  // not included: no entropy coding
    // A coefficient beyond K_max bit-planes would lose its top bits.
    if ((magnitudes >> b.kmax) != 0) {
        return fail(CodecError::unsupported(std::string(kKmaxOverflowMessage)).with_reason(ErrorReason::KmaxOverflow));
    }
    // The block's coefficients are its sign-magnitude words with the
    // magnitude K_max bit-planes deep.
    QV_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> segment,
                        ht_encode_coefficients(std::span(origin, static_cast<std::size_t>((height - 1) * stride + width)),
                                               width, height, stride, b.kmax - 1u, *b.scratch));
    BlockSegment& block = b.blocks[static_cast<std::size_t>(row * b.columns + column)];
    QV_ASSIGN_OR_RETURN(block.at, b.segments->append(segment));
    block.length = static_cast<std::uint32_t>(segment.size());
    return {};
}

// The wavelet numbers levels from the finest (1) and gives the LL band at
// the requested level count.
BandCoding& band_of(std::span<BandCoding> bands, std::uint8_t levels, std::uint8_t level, std::uint8_t band) {
    if (band == 0) return bands[0];
    return bands[band_index(static_cast<std::uint8_t>(levels + 1 - level), band)];
}

// Receives the subband rows of one component's line-based wavelet and codes
// each row of code-blocks as soon as its last band row has arrived.
class StripCoder final : public DwtBandSink {
public:
    StripCoder(std::span<BandCoding> bands, std::uint8_t levels) : bands_(bands), levels_(levels) {}

    std::int32_t* band_row(std::uint8_t level, std::uint8_t band, std::uint64_t row, std::size_t) override {
        const BandCoding& b = band_of(bands_, levels_, level, band);
        return b.strip + (row % b.block_height) * b.rect.width;
    }

    Result<void> row_written(std::uint8_t level, std::uint8_t band, std::uint64_t row) override {
        BandCoding& b = band_of(bands_, levels_, level, band);
        if ((row + 1) % b.block_height != 0 && row + 1 != b.rect.height) return {};
        for (std::uint64_t column = 0; column < b.columns; ++column) {
            QV_TRY(code_block(b, column, row / b.block_height, b.strip + column * b.block_width, b.rect.width));
        }
        return {};
    }

private:
    std::span<BandCoding> bands_;
    std::uint8_t levels_;
};

// Receives the subband columns of one component's wavelet over column
// windows and codes each column of code-blocks as soon as its last band
// column has arrived. A band's strip then holds its full height and
// kWindowStride columns: a code-block column and a window's worth after it.
constexpr std::size_t kWindowStride = 64 + kDwtColumnWindow;

class WindowCoder final : public DwtColumnSink {
public:
    WindowCoder(std::span<BandCoding> bands, std::uint8_t levels) : bands_(bands), levels_(levels) {}

    Result<void> write_columns(std::uint8_t level, std::uint8_t band, std::uint64_t first, std::size_t count,
                               const std::int32_t* samples) override {
        BandCoding& b = band_of(bands_, levels_, level, band);
        // Columns before `first` that are not coded yet stand at the strip's start.
        const std::size_t pending = static_cast<std::size_t>(first % b.block_width);
        for (std::uint64_t y = 0; y < b.rect.height; ++y) {
            std::copy_n(samples + y * count, count, b.strip + y * kWindowStride + pending);
        }
        std::size_t filled = pending + count;
        std::uint64_t column = first / b.block_width;
        std::size_t at = 0;
        while (filled - at >= b.block_width || (filled > at && first + count == b.rect.width)) {
            for (std::uint64_t row = 0; row < b.rows; ++row) {
                QV_TRY(code_block(b, column, row, b.strip + row * b.block_height * kWindowStride + at, kWindowStride));
            }
            at += static_cast<std::size_t>(std::min<std::uint64_t>(b.block_width, filled - at));
            ++column;
        }
        if (at > 0 && filled > at) {
            for (std::uint64_t y = 0; y < b.rect.height; ++y) {
                std::copy_n(b.strip + y * kWindowStride + at, filled - at, b.strip + y * kWindowStride);
            }
        }
        return {};
    }

private:
    std::span<BandCoding> bands_;
    std::uint8_t levels_;
};

// The level-shifted rows of a component held whole.
class ShiftedSamples final : public DwtRowSource {
public:
    ShiftedSamples(std::span<const std::int32_t> samples, std::uint64_t width, std::int32_t offset)
        : samples_(samples), width_(width), offset_(offset) {}

    void read_row(std::uint64_t row, std::uint64_t column, std::size_t count, std::int32_t* out) override {
        const std::int32_t* in = samples_.data() + row * width_ + column;
        for (std::size_t i = 0; i < count; ++i) out[i] = in[i] - offset_;
    }

private:
    std::span<const std::int32_t> samples_;
    std::uint64_t width_;
    std::int32_t offset_;
};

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

// Whether the packets of `order`, the position-first walk, stand otherwise
// than in the resolution-first walk that releases up to 0.2.5 wrote: only in
// PCRL and CPRL, and only once a resolution holds several precincts (a side
// past 32768), so smaller planes never compute the second walk.
Result<bool> reordered_since_earlier_releases(const SizInfo& siz, const CodInfo& cod,
                                              std::span<const PacketId> order) {
    const auto progression = static_cast<ProgressionOrder>(cod.progression);
    if (progression != ProgressionOrder::PCRL && progression != ProgressionOrder::CPRL) return false;
    if (!holds_several_precincts(siz, cod)) return false;
    QV_ASSIGN_OR_RETURN(const std::vector<PacketId> earlier, packet_order(siz, cod, PositionWalk::resolution_first));
    return !std::ranges::equal(order, earlier);
}

Result<Bytes> main_header(const SizInfo& siz, const CodInfo& cod, const QuantInfo& quant, std::string_view comment,
                          bool write_index, std::uint32_t tile_part_length) {
    Bytes out;
    append_marker(out, marker::SOC);
    const std::pair<std::uint16_t, Bytes> segments[] = {
        {marker::SIZ, write_siz(siz)},
        // CAP before COD: some decoders take the code-blocks for HT ones
        // only when they have read CAP by then.
        {marker::CAP, write_cap(magb_code(quant))},
        {marker::COD, write_cod(cod)},
        {marker::QCD, write_qcd(quant)},
        {marker::COM, write_com(comment)},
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

}  // namespace

// The pieces in output order: `head` (main header to SOD), then per packet
// its header (the next bytes of packet_headers) and its blocks' segments
// (the next entries of `segments`), then EOC.
struct CodedCodestream::Parts {
    struct SegmentRef {
        std::uint32_t queue = 0;
        std::uint32_t length = 0;
        ByteQueue::Position at;
    };
    struct Packet {
        std::size_t header_end = 0;    // in packet_headers
        std::size_t segments_end = 0;  // in segments
        // The packet's blocks come in the order they were coded, so the
        // storage before each can be freed once it is copied; not so when a
        // resolution is split into several precincts.
        bool in_coding_order = true;
    };

    Bytes head;
    Bytes packet_headers;
    std::vector<Packet> packets;
    std::vector<SegmentRef> segments;
    // Per component and subband, so each is read in the order it was
    // written; one for all when the image is small.
    std::vector<ByteQueue> queues;
    bool shared_queue = false;
    bool position_first_precincts = false;
    std::uint64_t size = 0;
};

namespace {

using Parts = CodedCodestream::Parts;

// Images up to this many samples keep all their segments in one queue.
constexpr std::uint64_t kSharedQueueSamples = std::uint64_t{1} << 16;

// Sets up the subbands of every component: geometry, code-block grids and
// strips (one set, shared by the components, which are coded in turn).
struct BandPlan {
    std::vector<std::vector<BandCoding>> components;
    std::unique_ptr<HtEncodeScratch> scratch = std::make_unique<HtEncodeScratch>();
    std::unique_ptr<std::int32_t[]> strips;
    // The wavelet runs over column windows (for planes much wider than
    // tall) rather than over whole rows.
    bool by_columns = false;
};

// Samples the line-based wavelet and its strips hold (a code-block row of
// every band, four rows of each level) against those of the wavelet over
// column windows (every band's full height over a window and a code-block,
// each level's full height over a window): the first grows with the width,
// the second with the height.
bool code_by_columns(std::span<const BandCoding> bands, std::uint64_t width, std::uint64_t height) {
    std::uint64_t by_rows = 8 * width;
    std::uint64_t by_columns = (3 * height + 2) * (kDwtColumnWindow + 8);
    for (const BandCoding& b : bands) {
        by_rows += std::min(b.block_height, b.rect.height) * b.rect.width;
        by_columns += b.rect.height * kWindowStride;
    }
    return by_columns < by_rows;
}

Result<BandPlan> plan_bands(std::size_t component_count, std::uint64_t width, std::uint64_t height,
                            const CodingParams& params, const QuantInfo& quant, Parts& parts) {
    std::vector<BandCoding> bands;
    for (std::uint8_t r = 0; r <= params.levels; ++r) {
        // Code-blocks never cross the maximal precincts (2^15 coefficients at
        // resolution 0, 2^14 band coefficients above).
        const BlockExponents exponents = block_exponents(
            r, PrecinctSize{}, log2_exact(params.cblk_width), log2_exact(params.cblk_height));
        for (const SubbandRect& rect : subbands_of_resolution(width, height, params.levels, r)) {
            BandCoding& b = bands.emplace_back();
            b.rect = rect;
            b.block_width = std::uint64_t{1} << exponents.xe;
            b.block_height = std::uint64_t{1} << exponents.ye;
            b.kmax = kmax_of(quant, r, rect.band);
            if (rect.width != 0 && rect.height != 0) {
                b.columns = ceil_div(rect.width, b.block_width);
                b.rows = ceil_div(rect.height, b.block_height);
            }
        }
        if (r == params.levels) break;  // r would wrap at 255
    }
    BandPlan plan;
    plan.by_columns = code_by_columns(bands, width, height);
    const auto strip_size = [&](const BandCoding& b) -> std::uint64_t {
        if (b.columns == 0) return 0;
        return plan.by_columns ? b.rect.height * kWindowStride : std::min(b.block_height, b.rect.height) * b.rect.width;
    };
    std::uint64_t strip_samples = 0;
    for (const BandCoding& b : bands) strip_samples += strip_size(b);
    QV_ASSIGN_OR_RETURN(plan.strips, allocate_uninitialized<std::int32_t>(static_cast<std::size_t>(strip_samples), [] {
        return CodecError::unsupported("no memory for the code-block strips");
    }));
    std::int32_t* next = plan.strips.get();
    for (BandCoding& b : bands) {
        b.strip = next;
        next += strip_size(b);
    }
    // A small image's segments are few and short: one queue serves them all
    // (read out of order, so freed only at the end).
    parts.shared_queue = component_count * width * height <= kSharedQueueSamples;
    parts.queues.resize(parts.shared_queue ? 1 : component_count * bands.size());
    for (std::size_t c = 0; c < component_count; ++c) {
        std::vector<BandCoding>& copy = plan.components.emplace_back();
        copy.reserve(bands.size());
        for (std::size_t i = 0; i < bands.size(); ++i) {
            BandCoding& b = copy.emplace_back();
            b.rect = bands[i].rect;
            b.columns = bands[i].columns;
            b.rows = bands[i].rows;
            b.block_width = bands[i].block_width;
            b.block_height = bands[i].block_height;
            b.kmax = bands[i].kmax;
            b.strip = bands[i].strip;
            b.blocks.resize(static_cast<std::size_t>(b.columns * b.rows));
            b.queue = parts.shared_queue ? 0 : static_cast<std::uint32_t>(c * bands.size() + i);
            b.segments = &parts.queues[b.queue];
            b.scratch = plan.scratch.get();
        }
    }
    return plan;
}

// Packet headers and the order of the segments, one packet per precinct in
// the reader's walk order, so that PLT lengths and packet positions agree
// with it for planes of several precincts too. Returns the packet lengths.
std::vector<std::uint32_t> form_packets(const BandPlan& plan, std::span<const PacketId> order, const SizInfo& siz,
                                        const CodingParams& params, Parts& parts) {
    const std::uint8_t xcb_exp = log2_exact(params.cblk_width);
    const std::uint8_t ycb_exp = log2_exact(params.cblk_height);
    std::vector<std::uint32_t> lengths;
    lengths.reserve(order.size());
    parts.packets.reserve(order.size());
    std::vector<PacketSubband> subbands;
    for (const PacketId& id : order) {
        const std::uint8_t r = id.resolution;
        const std::size_t first = band_index(r, r == 0 ? 0 : 1);
        const std::size_t count = r == 0 ? 1 : 3;
        std::uint64_t body = 0;
        subbands.assign(count, PacketSubband{});
        for (std::size_t s = 0; s < count; ++s) {
            const BandCoding& b = plan.components[id.component][first + s];
            const CodeBlockRange range = precinct_code_blocks(b.rect, id.px, id.py, PrecinctSize{}, xcb_exp, ycb_exp);
            PacketSubband& target = subbands[s];
            target.cbx_count = range.columns;
            target.cby_count = range.rows;
            target.code_blocks.resize(static_cast<std::size_t>(range.columns * range.rows));
            CodeBlockContribution* out = target.code_blocks.data();
            for (std::uint64_t row = range.first_row; row < range.first_row + range.rows; ++row) {
                for (std::uint64_t column = range.first_column; column < range.first_column + range.columns; ++column) {
                    const BlockSegment& block = b.blocks[static_cast<std::size_t>(row * b.columns + column)];
                    CodeBlockContribution& contribution = *out++;
                    if (block.length == 0) continue;
                    contribution.data.emplace();  // the header reads the lengths only
                    contribution.cleanup_length = block.length;
                    contribution.missing_msbs = static_cast<std::uint8_t>(b.kmax - 1);
                    parts.segments.push_back(Parts::SegmentRef{b.queue, block.length, block.at});
                    body += block.length;
                }
            }
        }
        const Bytes header = encode_packet_header(subbands);
        parts.packet_headers.insert(parts.packet_headers.end(), header.begin(), header.end());
        const PrecinctGrid grid = precinct_grid(siz.xsiz, siz.ysiz, params.levels, {}, r);
        parts.packets.push_back(Parts::Packet{parts.packet_headers.size(), parts.segments.size(),
                                              grid.columns * grid.rows == 1 && !parts.shared_queue});
        // A packet of 4 GiB or more makes the tile-part too long as well.
        lengths.push_back(static_cast<std::uint32_t>(
            std::min<std::uint64_t>(header.size() + body, std::numeric_limits<std::uint32_t>::max())));
    }
    return lengths;
}

// Packets, PLT, tile-part and main header around the coded components.
Result<void> assemble_codestream(const BandPlan& plan, std::uint64_t width, std::uint64_t height,
                                 std::uint8_t bit_depth, bool is_signed, const CodingParams& params,
                                 const QuantInfo& quant, Parts& parts) {
    // The SIZ fields are 32-bit, and the packet walk is taken from them.
    if (width > std::numeric_limits<std::uint32_t>::max()) {
        return fail(CodecError::invalid_argument("width exceeds u32"));
    }
    if (height > std::numeric_limits<std::uint32_t>::max()) {
        return fail(CodecError::invalid_argument("height exceeds u32"));
    }
    const SizInfo siz = make_siz(width, height, plan.components.size(), bit_depth, is_signed);
    const CodInfo cod = make_cod(params);

    QV_ASSIGN_OR_RETURN(const std::vector<PacketId> order, packet_order(siz, cod));
    // A reader tells the two walks apart by the comment.
    QV_ASSIGN_OR_RETURN(parts.position_first_precincts, reordered_since_earlier_releases(siz, cod, order));
    const std::string_view comment = parts.position_first_precincts ? kPositionFirstComment : kCodestreamComment;
    const std::vector<std::uint32_t> lengths = form_packets(plan, order, siz, params, parts);
    std::uint64_t body_length = 0;
    for (const std::uint32_t length : lengths) body_length += length;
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
    QV_ASSIGN_OR_RETURN(parts.head, main_header(siz, cod, quant, comment, params.write_index, psot));
    const Bytes sot = write_sot(SotInfo{0, psot, 0, 1});
    QV_TRY(append_marker_segment(parts.head, marker::SOT, sot));
    parts.head.insert(parts.head.end(), plt.begin(), plt.end());
    append_marker(parts.head, marker::SOD);
    parts.size = parts.head.size() + body_length + 2;  // EOC
    return {};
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

CodedCodestream::CodedCodestream() = default;
CodedCodestream::CodedCodestream(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
CodedCodestream::CodedCodestream(CodedCodestream&&) noexcept = default;
CodedCodestream& CodedCodestream::operator=(CodedCodestream&&) noexcept = default;
CodedCodestream::~CodedCodestream() = default;

std::uint64_t CodedCodestream::size() const { return parts_ ? parts_->size : 0; }

bool CodedCodestream::position_first_precincts() const { return parts_ && parts_->position_first_precincts; }

void CodedCodestream::write_to(std::uint8_t* out) {
    Parts& p = *parts_;
    out = std::copy(p.head.begin(), p.head.end(), out);
    std::size_t header = 0;
    std::size_t segment = 0;
    for (const Parts::Packet& packet : p.packets) {
        out = std::copy(p.packet_headers.begin() + static_cast<std::ptrdiff_t>(header),
                        p.packet_headers.begin() + static_cast<std::ptrdiff_t>(packet.header_end), out);
        header = packet.header_end;
        for (; segment < packet.segments_end; ++segment) {
            const Parts::SegmentRef& ref = p.segments[segment];
            ByteQueue& queue = p.queues[ref.queue];
            queue.copy(ref.at, ref.length, out);
            out += ref.length;
            if (packet.in_coding_order) queue.release_before(ref.at);
        }
    }
    const std::uint8_t eoc[] = {static_cast<std::uint8_t>(marker::EOC >> 8), static_cast<std::uint8_t>(marker::EOC)};
    std::copy(std::begin(eoc), std::end(eoc), out);
    parts_.reset();
}

Result<CodedCodestream> encode_codestream(std::span<DwtRowSource* const> components, std::uint64_t width,
                                          std::uint64_t height, std::uint8_t bit_depth, bool is_signed,
                                          const CodingParams& params) {
    if (components.empty()) return fail(CodecError::invalid_argument("at least one component required"));
    if (width == 0 || height == 0) return fail(CodecError::invalid_argument("empty image"));
    QV_TRY(check_params(bit_depth, params));
    // Nothing is written that the reader would refuse for its size.
    QV_TRY(check_decoded_size(components.size(), height, width));
    QV_ASSIGN_OR_RETURN(const QuantInfo quant, checked_quantization(params.levels, bit_depth));

    auto parts = std::make_unique<Parts>();
    QV_ASSIGN_OR_RETURN(BandPlan plan, plan_bands(components.size(), width, height, params, quant, *parts));
    for (std::size_t c = 0; c < components.size(); ++c) {
        if (plan.by_columns) {
            WindowCoder coder(plan.components[c], params.levels);
            QV_TRY(dwt53_forward_columns(width, height, params.levels, *components[c], coder));
        } else {
            StripCoder coder(plan.components[c], params.levels);
            QV_TRY(dwt53_forward_lines(width, height, params.levels, *components[c], coder));
        }
    }
    plan.strips.reset();
    QV_TRY(assemble_codestream(plan, width, height, bit_depth, is_signed, params, quant, *parts));
    return CodedCodestream(std::move(parts));
}

Result<Bytes> encode_codestream(std::span<const ComponentSamples> components,
                                std::uint8_t bit_depth, bool is_signed,
                                const CodingParams& params) {
    QV_TRY(check_components(components));
    QV_TRY(check_params(bit_depth, params));
    QV_TRY(check_sample_range(components, bit_depth, is_signed));
    // Depths past 31 bits are refused below before any row is read, so their
    // shift is never used.
    const std::int32_t offset =
        is_signed || bit_depth > 31 ? 0 : static_cast<std::int32_t>(std::uint32_t{1} << (bit_depth - 1));
    const std::uint64_t width = components[0].width();
    std::vector<ShiftedSamples> sources;
    std::vector<DwtRowSource*> rows;
    sources.reserve(components.size());
    for (const ComponentSamples& component : components) {
        rows.push_back(&sources.emplace_back(component.samples(), width, offset));
    }
    QV_ASSIGN_OR_RETURN(CodedCodestream coded,
                        encode_codestream(rows, width, components[0].height(), bit_depth, is_signed, params));
    Bytes out(static_cast<std::size_t>(coded.size()));
    coded.write_to(out.data());
    return out;
}

}  // namespace quarvel

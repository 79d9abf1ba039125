/*
 * Reads a codestream's main header and tile-part headers, checks that it fits the supported
 * profile (single-tile, reversible, HT, one layer), builds a packet index from the PLT lengths,
 * and decodes the tile into sample planes. parse_main_header must come first, because every other
 * entry point takes its CodestreamHeader. Decoding checks the profile and the image size.
 * PacketWalker then walks the packets in progression order, reading each header and handing each
 * included code-block's bytes to the HT block decoder, which writes the coefficients straight into
 * a row-interleaved plane. The inverse 5/3 wavelet, the inverse component transform and the DC
 * shift follow, in that order.
 */
#include "codestream/reader.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "codestream/geometry.hpp"
#include "codestream/packet.hpp"
#include "htj2k/block/decode.hpp"
#include "htj2k/dwt/dwt53.hpp"

namespace quarvel {

namespace {

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::uint64_t at) {
    // Callers must make sure that at + 1 lies inside bytes; no bound is tested here.
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::unexpected<CodecError> end_of_codestream(std::uint64_t at) {
    return fail(CodecError::malformed(at, "unexpected end of codestream"));
}

// ceil(a / b) for b != 0 without the overflow of (a + b - 1) / b.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The tile-part whose SOT marker is at t: its header segments and where its
// body lies.
Result<TilePart> parse_tile_part(std::span<const std::uint8_t> codestream, std::uint64_t t) {
    const std::uint64_t length = codestream.size();
    // The SOT marker and its length field need four bytes; the error points at the missing length.
    if (t + 4 > length) return end_of_codestream(t + 2);
    if (be16(codestream, t + 2) != 10) return fail(CodecError::malformed(t, "SOT with unexpected length"));
    // The marker, its length and the 8-byte SOT payload take 12 bytes from t.
    if (length - t < 12) return fail(CodecError::malformed(t, "truncated SOT segment"));
    auto sot = parse_sot(codestream.subspan(t + 4, 8), t);
    if (!sot) return fail(std::move(sot.error()));

    TilePart part;
    part.sot = *sot;
    part.sot_offset = t;
    std::uint64_t i = t + 12;
    // Walks the tile-part header's marker segments up to SOD. PLT lengths are appended in order,
    // the four coding-style markers are refused, and any other segment is skipped by its length.
    while (true) {
        if (i + 2 > length) return end_of_codestream(i);
        const std::uint16_t code = be16(codestream, i);
        if (code == marker::SOD) break;
        if (i + 4 > length) return end_of_codestream(i + 2);
        const std::uint16_t segment_length = be16(codestream, i + 2);
        // A length below 2 cannot even cover its own two length bytes.
        if (segment_length < 2 || i + 2 + segment_length > length) {
            return fail(CodecError::malformed(i, "tile-part marker length out of bounds"));
        }
        // The PLT lengths of one tile-part may be split over several PLT segments; they are joined
        // in order.
        if (code == marker::PLT) {
            auto lengths = parse_plt(codestream.subspan(i + 4, segment_length - 2u), i);
            if (!lengths) return fail(std::move(lengths.error()));
            part.plt_lengths.insert(part.plt_lengths.end(), lengths->begin(), lengths->end());
        } else if (code == marker::COD || code == marker::COC || code == marker::QCD || code == marker::QCC) {
            return fail(CodecError::unsupported("tile-part coding-style overrides"));
        }
        i += 2 + segment_length;
    }
    // The body starts right after the two SOD bytes.
    part.data_start = i + 2;
    // Psot = 0: the body runs to the EOC that must end the codestream.
    part.data_end = part.sot.psot != 0 ? t + part.sot.psot : length - 2;
    // Psot counts from the SOT marker, so t + Psot must lie past the header just read and inside
    // the codestream.
    if (part.data_end < part.data_start || part.data_end > length) {
        return fail(CodecError::malformed(t, "Psot out of bounds"));
    }
    return part;
}

}  // namespace

Result<CodestreamHeader> parse_main_header(std::span<const std::uint8_t> codestream) {
    const std::uint64_t length = codestream.size();
    // Reading the first marker needs two bytes.
    if (length <= 1) return end_of_codestream(0);
    if (be16(codestream, 0) != marker::SOC) return fail(CodecError::malformed(0, "missing SOC"));
    if (length < 4) return end_of_codestream(2);

    CodestreamHeader header;
    header.data = codestream;
    header.length = length;
    bool have_siz = false;
    bool have_cod = false;
    bool have_qcd = false;

    std::uint64_t p = 2;
    // Each pass reads one marker segment. The check at the end of the loop ensures two bytes
    // remain for the next marker, so be16 at p never reads past the end.
    while (true) {
        const std::uint16_t code = be16(codestream, p);
        if (code == marker::SOT) break;
        // Codes below 0xFF00 are not markers at all.
        if (code < 0xFF00) return fail(CodecError::malformed(p, "expected a marker in the main header"));
        if (p + 4 > length) return end_of_codestream(p + 2);
        const std::uint16_t segment_length = be16(codestream, p + 2);
        if (segment_length < 2 || p + 2 + segment_length > length) {
            return fail(CodecError::malformed(p, "marker segment length out of bounds"));
        }
        const auto payload = codestream.subspan(p + 4, segment_length - 2u);
        // A repeated CAP, SIZ, COD, QCD or COM segment replaces the earlier one, while TLM entries
        // accumulate.
        switch (code) {
            case marker::CAP: {
                auto cap = parse_cap(payload, p);
                if (!cap) return fail(std::move(cap.error()));
                header.cap_present = true;
                header.ccap15 = *cap;
                break;
            }
            case marker::SIZ: {
                auto siz = parse_siz(payload, p);
                if (!siz) return fail(std::move(siz.error()));
                header.siz = std::move(*siz);
                have_siz = true;
                break;
            }
            case marker::COD: {
                auto cod = parse_cod(payload, p);
                if (!cod) return fail(std::move(cod.error()));
                header.cod = std::move(*cod);
                have_cod = true;
                break;
            }
            case marker::QCD: {
                auto qcd = parse_qcd(payload, p);
                if (!qcd) return fail(std::move(qcd.error()));
                header.qcd = std::move(*qcd);
                have_qcd = true;
                break;
            }
            case marker::COC:
            case marker::QCC:
                return fail(CodecError::unsupported("per-component COC/QCC overrides"));
            case marker::TLM: {
                auto tlm = parse_tlm(payload, p);
                if (!tlm) return fail(std::move(tlm.error()));
                // Only Ptlm, the length of each tile-part, is kept.
                for (const TlmEntry& entry : *tlm) header.tlm_lengths.push_back(entry.ptlm);
                break;
            }
            case marker::COM:
                header.comment = parse_com(payload);
                break;
            default:
                break;  // POC, RGN, PPM, CRG, PLM, ... are not interpreted
        }
        p += 2 + segment_length;
        if (p + 2 > length) return end_of_codestream(p);
    }
    // These are checked only once the first SOT is reached, so the segments may come in any order
    // before it.
    if (!have_siz) return fail(CodecError::malformed(p, "missing SIZ"));
    if (!have_cod) return fail(CodecError::malformed(p, "missing COD"));
    if (!have_qcd) return fail(CodecError::malformed(p, "missing QCD"));
    header.first_sot = p;

    // Every tile-part counts as a part of the single tile, in codestream order.
    std::uint64_t t = p;
    // Tile-parts are followed through their own lengths. Each parse returns a data_end past its
    // SOT, so t grows on every pass and the loop ends at EOC or on a failure.
    while (true) {
        if (t + 2 > length) return end_of_codestream(t);
        const std::uint16_t code = be16(codestream, t);
        if (code == marker::EOC) {
            // end is the position just past EOC.
            header.end = t + 2;
            return header;
        }
        if (code != marker::SOT) return fail(CodecError::malformed(t, "expected SOT or EOC"));
        auto part = parse_tile_part(codestream, t);
        if (!part) return fail(std::move(part.error()));
        t = part->data_end;
        header.tile_parts.push_back(std::move(*part));
    }
}

Result<void> check_profile(const CodestreamHeader& header) {
    const SizInfo& siz = header.siz;
    const CodInfo& cod = header.cod;
    // parse_siz already refuses zero tile sizes and tile origins past the
    // image size; they are checked again so that no header can divide by 0.
    const bool one_tile = siz.xtsiz != 0 && siz.ytsiz != 0 && siz.xtosiz <= siz.xsiz && siz.ytosiz <= siz.ysiz &&
                          ceil_div(siz.xsiz - siz.xtosiz, siz.xtsiz) == 1 &&
                          ceil_div(siz.ysiz - siz.ytosiz, siz.ytsiz) == 1;
    // The image is one tile only when the tile covers it in both directions. Example: xsiz 1000
    // with xtsiz 512 gives ceil(1000 / 512) = 2 and is refused.
    if (!one_tile || siz.xosiz != 0 || siz.yosiz != 0 || siz.xtosiz != 0 || siz.ytosiz != 0) {
        return fail(CodecError::unsupported("multi-tile or offset-canvas codestreams"));
    }
    for (const ComponentInfo& component : siz.components) {
        if (component.xrsiz != 1 || component.yrsiz != 1) {
            return fail(CodecError::unsupported("component subsampling"));
        }
    }
    // Only code-block styles with bit 0x40 set are accepted.
    if ((cod.style & 0x40) == 0) return fail(CodecError::unsupported("non-HT (legacy J2K-1) block coding"));
    if (cod.transform != 1 || header.qcd.style != 0) {
        return fail(CodecError::unsupported("irreversible (9/7) codestreams"));
    }
    if (cod.layers != 1) return fail(CodecError::unsupported("multiple quality layers"));
    // Bit 0 of Scod announces explicit precinct sizes; it is refused only together with
    // progression orders 3 and 4.
    if ((cod.progression == 3 || cod.progression == 4) && (cod.scod & 1) != 0) {
        return fail(CodecError::unsupported("PCRL/CPRL with explicit precinct sizes"));
    }
    return {};
}

// Returns one entry per packet, in progression order, giving each packet's codestream offset and
// length as taken from the PLT lists.
Result<std::vector<PacketIndexEntry>> build_packet_index(const CodestreamHeader& header) {
    if (auto profile = check_profile(header); !profile) return fail(std::move(profile.error()));
    // listed counts every PLT entry of every tile-part, one per packet.
    std::uint64_t listed = 0;
    for (const TilePart& part : header.tile_parts) {
        if (part.plt_lengths.empty()) return fail(CodecError::unsupported("codestream has no PLT index"));
        listed += part.plt_lengths.size();
    }
    // The writer's single TLM entry is never compared with anything.
    std::uint64_t predicted = header.first_sot;
    // Each TLM length must carry one tile-part's SOT to the next. Example: with first_sot 200 and
    // lengths 500 and 300, SOTs are expected at 200 and 700. TLM entries beyond the tile-parts
    // found fail.
    for (std::size_t i = 0; i < header.tlm_lengths.size(); ++i) {
        if (i >= header.tile_parts.size()) {
            return fail(CodecError::malformed(predicted, "TLM lists more tile-parts than found"));
        }
        if (header.tile_parts[i].sot_offset != predicted) {
            return fail(CodecError::malformed(predicted, "TLM offsets disagree with SOT positions"));
        }
        predicted += header.tlm_lengths[i];
    }

    // A walk longer than the PLT lists fails below whatever it holds, so it
    // is only counted; otherwise its size is bounded by the codestream's.
    const auto count = packet_count(header.siz, header.cod);
    if (!count) return fail(count.error());
    const std::uint64_t expected = *count;
    std::vector<PacketId> walk;
    // Example: a codestream whose progression has 10^9 packets but whose PLT lists hold 40 never
    // builds its packet order; the count check at the end fails it instead.
    const bool materialized = expected <= listed;
    if (materialized) {
        auto order = packet_order(header.siz, header.cod);
        if (!order) return fail(std::move(order.error()));
        walk = std::move(*order);
    }

    std::vector<PacketIndexEntry> index;
    index.reserve(walk.size());
    // k numbers the packets across all tile-parts in progression order. f is each packet's
    // codestream offset and restarts at the start of every body.
    std::uint64_t k = 0;
    for (const TilePart& part : header.tile_parts) {
        std::uint64_t f = part.data_start;
        for (std::uint32_t length : part.plt_lengths) {
            // Stops a PLT list longer than the packet count before walk[k] is read past its end.
            if (k >= expected) return fail(CodecError::malformed(f, "PLT lists more packets than expected"));
            if (materialized) {
                const PacketId& packet = walk[k];
                index.push_back({packet.px, packet.py, packet.component, f, length, packet.resolution});
            }
            f += length;  // at most 2^32 per length: no wrap for any real input
            ++k;
        }
        // The lengths of a tile-part must add up to exactly its body.
        if (f != part.data_end) {
            return fail(CodecError::malformed(f, "PLT lengths do not cover the tile-part body"));
        }
    }
    // Reached when the PLT lists hold fewer packets than the progression has, which includes every
    // case where the walk was not built.
    if (k != expected) return fail(CodecError::malformed(header.length, "PLT covers fewer packets than expected"));
    return index;
}

// ---------------------------------------------------------------------------
// Tile decoder

namespace {

// One W x H plane of transformed coefficients (row stride W, rows interleaved
// as band_rows says).
using CoefficientPlane = std::vector<std::int32_t>;

// What every packet of one resolution shares.
struct ResolutionLayout {
    std::vector<SubbandRect> bands;
    std::vector<std::uint8_t> kmax;  // per band
    PrecinctSize precinct;
    BlockExponents exponents;
};

std::vector<ResolutionLayout> resolution_layouts(const CodestreamHeader& header) {
    const CodInfo& cod = header.cod;
    // One layout per resolution 0..levels, indexed by resolution.
    std::vector<ResolutionLayout> layouts(std::size_t{cod.levels} + 1);
    for (unsigned r = 0; r <= cod.levels; ++r) {
        const auto res = static_cast<std::uint8_t>(r);
        ResolutionLayout& layout = layouts[r];
        layout.bands = subbands_of_resolution(header.siz.xsiz, header.siz.ysiz, cod.levels, res);
        // kmax follows the order in which subbands_of_resolution returns the bands, so kmax[s]
        // pairs with bands[s].
        for (const SubbandRect& band : layout.bands) layout.kmax.push_back(kmax_of(header.qcd, res, band.band));
        layout.precinct = precinct_size_of(cod.precincts, res);
        // The code-block exponents are the COD values plus 2.
        layout.exponents = block_exponents(res, layout.precinct, cod.xcb + 2, cod.ycb + 2);
    }
    return layouts;
}

}  // namespace

Result<void> check_decoded_size(std::uint64_t components, std::uint64_t height, std::uint64_t width) {
    std::uint64_t samples = 0;
    // The builtins report wrap-around, so a product past 2^64 is refused as well as one past
    // max_decoded_samples.
    if (__builtin_mul_overflow(width, height, &samples) ||
        __builtin_mul_overflow(samples, components, &samples) || samples > max_decoded_samples) {
        return fail(CodecError::unsupported("image of " + std::to_string(components) + "x" +
                                            std::to_string(height) + "x" + std::to_string(width) +
                                            " samples exceeds the decoder's limit of " +
                                            std::to_string(max_decoded_samples)));
    }
    return {};
}

namespace {

// Refusals of what the sample datapath or the memory bound cannot hold.
Result<void> check_decodable(const CodestreamHeader& header) {
    for (const ComponentInfo& component : header.siz.components) {
        // 2^(B-1) and 2^B - 1 must fit the signed 32-bit samples.
        if (!component.is_signed && component.depth > 31) {
            return fail(CodecError::unsupported("unsigned components deeper than 31 bits"));
        }
    }
    // This same product bounds plane_samples in both decode functions.
    return check_decoded_size(header.siz.components.size(), header.siz.ysiz, header.siz.xsiz);
}

// The tile-part bodies back to back: a packet may run from one into the next.
// A single body is used where it lies; several are gathered into `storage`.
std::span<const std::uint8_t> packet_data(const CodestreamHeader& header, Bytes& storage) {
    // Both ends are clamped to the codestream, so a body never reaches past the data.
    auto body = [&](const TilePart& part) {
        const std::uint64_t end = std::min(part.data_end, header.length);
        const std::uint64_t start = std::min(part.data_start, end);
        return header.data.subspan(start, end - start);
    };
    // A single tile-part needs no copy: the span points into header.data, which must outlive its
    // use.
    if (header.tile_parts.size() == 1) return body(header.tile_parts.front());
    std::uint64_t total = 0;
    for (const TilePart& part : header.tile_parts) total += body(part).size();
    storage.reserve(total);  // tile-parts do not overlap: at most the codestream's size
    for (const TilePart& part : header.tile_parts) {
        const auto bytes = body(part);
        storage.insert(storage.end(), bytes.begin(), bytes.end());
    }
    return storage;
}

// The plane rows of a band in the row-interleaved layout the inverse wavelet
// takes: at decomposition level d, low-pass rows of the level are every
// 2^d-th row from row 0, high-pass rows every 2^d-th from row 2^(d-1).
// Columns keep the band's own offset.
struct BandRows {
    std::uint64_t first;
    std::uint64_t step;
};

BandRows band_rows(std::uint8_t levels, const SubbandRect& band) {
    // Resolution 0 holds the LL band of the coarsest level, and each resolution r above 0 holds
    // the high-pass bands of level levels - r + 1. Example: with 3 levels, resolution 1 is level
    // 3, so its HL band starts at row 0, its LH and HH bands at row 4, and each steps 8 rows.
    const unsigned d = band.resolution == 0 ? levels : levels - band.resolution + 1u;
    const bool high = band.band >= 2;  // LH, HH
    // With 0 levels, d is 0 and only LL exists, so the shift by d - 1 is never evaluated and the
    // step is 1.
    return {high ? std::uint64_t{1} << (d - 1) : 0, std::uint64_t{1} << d};
}

// Walks the packets and fills the coefficient planes.
class PacketWalker {
public:
    // storage_ is declared before data_ and so is built first, which lets packet_data fill it
    // during initialisation.
    PacketWalker(const CodestreamHeader& header, std::span<std::int32_t* const> planes, std::uint8_t target)
        : header_(header),
          planes_(planes),
          target_(target),
          layouts_(resolution_layouts(header)),
          data_(packet_data(header, storage_)) {}

    Result<void> run() {
        // The progression order lists every packet of the tile; the last packet of a wanted
        // resolution bounds how far the walk goes.
        auto walk = packet_order(header_.siz, header_.cod);
        if (!walk) return fail(std::move(walk.error()));
        // Packets after the last one of a wanted resolution are never read.
        std::size_t count = 0;
        for (std::size_t k = 0; k < walk->size(); ++k) {
            if ((*walk)[k].resolution <= target_) count = k + 1;
        }
        // Packets of unwanted resolutions before that point are still read, so that cursor_
        // reaches the later packets; their bodies are skipped, not decoded.
        for (std::size_t k = 0; k < count; ++k) {
            if (auto done = decode_packet((*walk)[k]); !done) return done;
        }
        return {};
    }

private:
    Result<void> decode_packet(const PacketId& packet) {
        // subspan(cursor_) below needs cursor_ to lie within the data.
        if (cursor_ > data_.size()) return fail(CodecError::malformed(cursor_, "packet body truncated"));
        const ResolutionLayout& layout = layouts_[packet.resolution];
        const std::uint8_t xcb_exp = header_.cod.xcb + 2;
        const std::uint8_t ycb_exp = header_.cod.ycb + 2;
        ranges_.clear();
        bounds_.clear();
        // Each band of the resolution gets this precinct's code-block range. bounds_ tells the
        // packet-header decoder the block grid and K_max it may use.
        for (std::size_t s = 0; s < layout.bands.size(); ++s) {
            const CodeBlockRange range =
                precinct_code_blocks(layout.bands[s], packet.px, packet.py, layout.precinct, xcb_exp, ycb_exp);
            ranges_.push_back(range);
            bounds_.push_back({range.columns, range.rows, layout.kmax[s]});
        }
        const CodInfo& cod = header_.cod;
        // The SOP and EPH bits of Scod tell the header decoder which markers to expect. cursor_ is
        // passed so that its errors give positions in the packet data.
        auto packet_header = decode_packet_header(data_.subspan(cursor_), bounds_,
                                                  (cod.scod & scod_sop) != 0, (cod.scod & scod_eph) != 0, cursor_);
        if (!packet_header) return fail(std::move(packet_header.error()));
        cursor_ += packet_header->header_length;

        // The bodies of unwanted packets are only skipped over.
        const bool wanted = packet.resolution <= target_;
        if (wanted) mark_blocks_uncovered();
        // Blocks come in the order the packet header lists them, and their segments follow the
        // header back to back in that order.
        for (const DecodedBlock& block : packet_header->blocks) {
            const std::uint64_t segment = std::uint64_t{block.cleanup_length} + block.refinement_length;
            // The segment is compared against what remains rather than against cursor_ + segment,
            // so no sum can wrap; a zero remainder still accepts empty segments.
            if (segment > data_.size() - std::min<std::uint64_t>(cursor_, data_.size())) {
                return fail(CodecError::malformed(cursor_, "packet body truncated"));
            }
            if (wanted) {
                auto decoded = decode_block(packet, layout, block);
                if (!decoded) return decoded;
                // Block (x, y) of band s has its flag at first_block_[s] + y * columns + x.
                covered_[first_block_[block.subband_index] + block.y * ranges_[block.subband_index].columns +
                         block.x] = 1;
            }
            cursor_ += segment;
        }
        if (wanted) clear_uncovered_blocks(packet, layout);
        return {};
    }

    // The planes are not cleared beforehand: every code-block of a wanted
    // resolution lies in exactly one of its packets, and the blocks a packet
    // leaves out are cleared here.
    void mark_blocks_uncovered() {
        // Example: bands of 2 x 3 and 1 x 1 code-blocks give first_block_ of 0 and 6, and seven
        // flags.
        first_block_.clear();
        std::uint64_t count = 0;
        for (const CodeBlockRange& range : ranges_) {
            first_block_.push_back(count);
            count += range.columns * range.rows;  // at most the packet header's own bound
        }
        // The flags cover only this packet's code-blocks and are reset for each wanted packet.
        covered_.assign(count, 0);
    }

    void clear_uncovered_blocks(const PacketId& packet, const ResolutionLayout& layout) {
        for (std::size_t s = 0; s < ranges_.size(); ++s) {
            const CodeBlockRange& range = ranges_[s];
            for (std::uint64_t y = 0; y < range.rows; ++y) {
                for (std::uint64_t x = 0; x < range.columns; ++x) {
                    if (covered_[first_block_[s] + y * range.columns + x] != 0) continue;
                    const BlockArea area = block_area(packet, layout, s, x, y);
                    // A block's rows lie area.stride apart in the plane, so each row is zeroed
                    // separately.
                    for (std::uint64_t row = 0; row < area.height; ++row) {
                        std::fill_n(area.target + row * area.stride, area.width, 0);
                    }
                }
            }
        }
    }

    // Where code-block (x, y) of band s of the packet's precinct lies.
    struct BlockArea {
        std::int32_t* target;
        std::uint64_t width;
        std::uint64_t height;
        std::uint64_t stride;
    };

    BlockArea block_area(const PacketId& packet, const ResolutionLayout& layout, std::size_t s, std::uint64_t x,
                         std::uint64_t y) const {
        const SubbandRect& band = layout.bands[s];
        const CodeBlockRange& range = ranges_[s];
        const unsigned xe = layout.exponents.xe;
        const unsigned ye = layout.exponents.ye;
        // bx and by are the block's corner in band coordinates: its index within the precinct plus
        // the precinct's first block, times the block side.
        const std::uint64_t bx = (x + range.first_column) << xe;
        const std::uint64_t by = (y + range.first_row) << ye;
        // Band row j goes to plane row first + j * step (see band_rows).
        const BandRows rows = band_rows(header_.cod.levels, band);
        const std::uint64_t stride = header_.siz.xsiz;
        // Example: with 2 levels, the LH band of resolution 2 has first row 1 and step 2, so block
        // row 0 starts at plane row 1 and its rows lie 2 * xsiz apart. The width and height cut
        // the band's last blocks to the band's edge.
        return {planes_[packet.component] + (rows.first + by * rows.step) * stride + band.x0 + bx,
                std::min(bx + (std::uint64_t{1} << xe), band.width) - bx,
                std::min(by + (std::uint64_t{1} << ye), band.height) - by, rows.step * stride};
    }

    Result<void> decode_block(const PacketId& packet, const ResolutionLayout& layout, const DecodedBlock& block) {
        const BlockArea area = block_area(packet, layout, block.subband_index, block.x, block.y);
        // The block decoder writes every coefficient of the block, dropping
        // the bits below the band's K_max bit-planes.
        const std::size_t words = area.height == 0 ? 0 : area.width + area.stride * (area.height - 1);

        // The block's bytes start at cursor_, the cleanup segment first and the refinement segment
        // after it; decode_packet has already checked that they lie within the data.
        const std::uint64_t segment = std::uint64_t{block.cleanup_length} + block.refinement_length;
        const HtBlockLengths lengths{block.cleanup_length, block.refinement_length, block.passes};
        // The output span holds width + stride * (height - 1) words, from the block's first sample
        // to the last sample of its last row. The decoder also gets the band's K_max and whether
        // the vertically causal style bit is set.
        return ht_decode_block_coefficients(data_.subspan(cursor_, segment),
                                            std::span<std::int32_t>(area.target, words), area.width, area.height,
                                            area.stride, block.missing_msbs, lengths,
                                            (header_.cod.style & cblk_style_vertically_causal) != 0,
                                            layout.kmax[block.subband_index]);
    }

    // The header, and the header.data that data_ may point into, must outlive the walker.
    const CodestreamHeader& header_;
    std::span<std::int32_t* const> planes_;
    std::uint8_t target_;
    std::vector<ResolutionLayout> layouts_;
    Bytes storage_;  // before data_, which may refer to it
    std::span<const std::uint8_t> data_;
    // Offset in data_ of the next unread packet; packets follow one another with no gaps.
    std::uint64_t cursor_ = 0;
    // These are cleared and refilled for each packet, so their capacity carries over from packet
    // to packet.
    std::vector<CodeBlockRange> ranges_;
    std::vector<PacketSubbandBound> bounds_;
    std::vector<std::uint64_t> first_block_;  // per band, into covered_
    std::vector<std::uint8_t> covered_;       // per code-block of the packet: decoded
};

// Inverse reversible component transform, in wrapping 32-bit arithmetic.
void inverse_rct(std::span<std::int32_t> c0, std::span<std::int32_t> c1, std::span<std::int32_t> c2) {
    // Only the shortest of the three lengths is transformed.
    const std::size_t n = std::min({c0.size(), c1.size(), c2.size()});
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps instead of overflowing signed ints. The cast back to int32
        // before >> 2 makes the division by 4 round towards minus infinity.
        const auto y0 = static_cast<std::uint32_t>(c0[i]);
        const auto y1 = static_cast<std::uint32_t>(c1[i]);
        const auto y2 = static_cast<std::uint32_t>(c2[i]);
        // Example: Y0 = 10, Y1 = 4, Y2 = -8 gives (4 - 8) >> 2 = -1, so G = 11, and the three
        // outputs are 3, 11 and 15.
        const std::uint32_t g = y0 - static_cast<std::uint32_t>(static_cast<std::int32_t>(y1 + y2) >> 2);
        c0[i] = static_cast<std::int32_t>(y2 + g);
        c1[i] = static_cast<std::int32_t>(g);
        c2[i] = static_cast<std::int32_t>(y1 + g);
    }
}

// Adds 2^(B-1) and clamps to [0, 2^B - 1], as a clamp to [-2^(B-1), 2^(B-1) - 1]
// first so the arithmetic stays in 32 bits (B <= 31) and vectorises.
void inverse_dc_shift(std::span<std::int32_t> samples, const ComponentInfo& component) {
    if (component.is_signed) return;
    // Example: B = 8 gives offset 128, a clamp to [-128, 127], and samples from 0 to 255.
    // check_decodable keeps B at or below 31 for unsigned components, so the shift fits.
    const std::int32_t offset = std::int32_t{1} << (component.depth - 1);
    const std::int32_t low = -offset;
    const std::int32_t high = offset - 1;
    for (std::int32_t& sample : samples) {
        sample = std::min(std::max(sample, low), high) + offset;
    }
}

// Keeps every step-th row's first `width` samples, `height` rows of them,
// packed at the plane's start: the region of a reduced resolution. Rows only
// ever move towards the front.
void keep_region(CoefficientPlane& plane, std::uint64_t stride, std::uint64_t step, std::uint64_t width,
                 std::uint64_t height) {
    // A plane that is already full width with unit step only needs its tail cut off.
    if (width == stride && step == 1) {
        plane.resize(width * height);
        return;
    }
    // Row 0 is already in place. With width <= stride and step >= 1, row y's destination y * width
    // never lies past its source y * step * stride, so the forward copy never overwrites rows
    // still to be read. Example: stride 100, step 4 and width 25 move row 1 from 400 to 25.
    for (std::uint64_t y = 1; y < height; ++y) {
        std::copy_n(plane.begin() + y * step * stride, width, plane.begin() + y * width);
    }
    plane.resize(width * height);
    // Asks to release the memory the full-size plane held beyond the region.
    plane.shrink_to_fit();
}

}  // namespace

Result<DecodedImage> decode_codestream(const CodestreamHeader& header, std::uint8_t max_levels, bool level_shift) {
    if (auto profile = check_profile(header); !profile) return fail(std::move(profile.error()));
    if (auto decodable = check_decodable(header); !decodable) return fail(std::move(decodable.error()));

    const SizInfo& siz = header.siz;
    const std::uint8_t levels = header.cod.levels;
    // Example: 5 levels with max_levels 2 reads only resolutions 0 to 2, keeps every 8th plane
    // row, and inverts 2 levels.
    const std::uint8_t target = std::min(levels, max_levels);
    const std::uint64_t plane_samples = std::uint64_t{siz.xsiz} * siz.ysiz;  // bounded above
    const Extent2 size = resolution_size(siz.xsiz, siz.ysiz, levels, target);

    DecodedImage image;
    image.width = size.width;
    image.height = size.height;
    try {
        // Each plane becomes its component's samples: the full-size planes
        // are the output at full resolution, otherwise cut down in place.
        std::vector<CoefficientPlane> planes(siz.components.size());
        // starts holds raw pointers into planes, which stay valid until a plane is resized after
        // the walk.
        std::vector<std::int32_t*> starts;
        for (CoefficientPlane& plane : planes) {
            plane.resize(plane_samples);
            starts.push_back(plane.data());
        }
        PacketWalker walker(header, starts, target);
        if (auto walked = walker.run(); !walked) return fail(std::move(walked.error()));
        for (CoefficientPlane& plane : planes) {
            // The wanted resolutions' rows sit at every 2^(levels - target)-th row, so the region
            // is gathered to the front before the inverse transform runs target levels on it.
            keep_region(plane, siz.xsiz, std::uint64_t{1} << (levels - target), size.width, size.height);
            if (auto inverse = dwt53_inverse_interleaved(plane, size.width, size.height, target); !inverse) {
                return fail(std::move(inverse.error()));
            }
        }
        image.components = std::move(planes);
    } catch (const std::bad_alloc&) {
        return fail(CodecError::unsupported("not enough memory to decode an image of " +
                                            std::to_string(plane_samples) + " samples per component"));
    }
    // The inverse component transform runs on components 0 to 2 only when COD's mct is 1 and at
    // least three components exist. It runs before the DC shift, so the shift sees the restored
    // components.
    if (image.components.size() >= 3 && header.cod.mct == 1) {
        inverse_rct(image.components[0], image.components[1], image.components[2]);
    }
    // Skipped entirely when level_shift is false, which leaves the samples signed.
    for (std::size_t j = 0; level_shift && j < image.components.size(); ++j) {
        inverse_dc_shift(image.components[j], siz.components[j]);
    }
    return image;
}

Result<std::span<std::int32_t>> decode_single_component(const CodestreamHeader& header, PlaneStorage& storage,
                                                        const DwtRowSink* sink) {
    if (auto profile = check_profile(header); !profile) return fail(std::move(profile.error()));
    if (auto decodable = check_decodable(header); !decodable) return fail(std::move(decodable.error()));
    const SizInfo& siz = header.siz;
    if (siz.components.size() != 1) {
        return fail(CodecError::invalid_argument("decode_single_component needs a single-component codestream"));
    }
    const std::uint64_t plane_samples = std::uint64_t{siz.xsiz} * siz.ysiz;  // bounded above
    auto out_of_memory = [&] {
        return fail(CodecError::unsupported("not enough memory to decode an image of " +
                                            std::to_string(plane_samples) + " samples per component"));
    };
    // The buffer is kept across calls and grown only when it is too small. The old buffer is freed
    // before the new one is allocated, so both are never held at once, and size stays 0 while no
    // buffer is held.
    if (storage.size < plane_samples) {
        storage.samples.reset();
        storage.size = 0;
        // Left uninitialised: the walker writes or clears every sample.
        storage.samples.reset(new (std::nothrow) std::int32_t[plane_samples]);
        if (!storage.samples) return out_of_memory();
        storage.size = plane_samples;
    }
    // Only plane_samples of a possibly larger buffer are used.
    const std::span<std::int32_t> plane(storage.samples.get(), plane_samples);
    try {
        std::int32_t* const start = plane.data();
        // Always full resolution: the target is every level.
        PacketWalker walker(header, std::span<std::int32_t* const>(&start, 1), header.cod.levels);
        if (auto walked = walker.run(); !walked) return fail(std::move(walked.error()));
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    // The returned span points into storage.samples and stays valid until a later call reallocates
    // it or storage is destroyed.
    auto inverse = sink != nullptr ? dwt53_inverse_interleaved(plane, siz.xsiz, siz.ysiz, header.cod.levels, *sink)
                                   : dwt53_inverse_interleaved(plane, siz.xsiz, siz.ysiz, header.cod.levels);
    if (!inverse) return fail(std::move(inverse.error()));
    return plane;
}

}  // namespace quarvel

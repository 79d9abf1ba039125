#include "codestream/main_header.hpp"

#include <utility>

namespace quarvel {

namespace {

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::uint64_t at) {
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
    if (t + 4 > length) return end_of_codestream(t + 2);
    if (be16(codestream, t + 2) != 10) return fail(CodecError::malformed(t, "SOT with unexpected length"));
    if (length - t < 12) return fail(CodecError::malformed(t, "truncated SOT segment"));
    TilePart part;
    QV_ASSIGN_OR_RETURN(part.sot, parse_sot(codestream.subspan(t + 4, 8), t));
    part.sot_offset = t;
    std::uint64_t i = t + 12;
    while (true) {
        if (i + 2 > length) return end_of_codestream(i);
        const std::uint16_t code = be16(codestream, i);
        if (code == marker::SOD) break;
        if (i + 4 > length) return end_of_codestream(i + 2);
        const std::uint16_t segment_length = be16(codestream, i + 2);
        if (segment_length < 2 || i + 2 + segment_length > length) {
            return fail(CodecError::malformed(i, "tile-part marker length out of bounds"));
        }
        if (code == marker::PLT) {
            QV_ASSIGN_OR_RETURN(const auto lengths, parse_plt(codestream.subspan(i + 4, segment_length - 2u), i));
            part.plt_lengths.insert(part.plt_lengths.end(), lengths.begin(), lengths.end());
        } else if (code == marker::COD || code == marker::COC || code == marker::QCD || code == marker::QCC) {
            return fail(CodecError::unsupported("tile-part coding-style overrides"));
        }
        i += 2 + segment_length;
    }
    part.data_start = i + 2;
    // Psot = 0: the body runs to the EOC that must end the codestream.
    part.data_end = part.sot.psot != 0 ? t + part.sot.psot : length - 2;
    if (part.data_end < part.data_start || part.data_end > length) {
        return fail(CodecError::malformed(t, "Psot out of bounds"));
    }
    return part;
}

}  // namespace

Result<CodestreamHeader> parse_main_header(std::span<const std::uint8_t> codestream) {
    const std::uint64_t length = codestream.size();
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
    while (true) {
        const std::uint16_t code = be16(codestream, p);
        if (code == marker::SOT) break;
        if (code < 0xFF00) return fail(CodecError::malformed(p, "expected a marker in the main header"));
        if (p + 4 > length) return end_of_codestream(p + 2);
        const std::uint16_t segment_length = be16(codestream, p + 2);
        if (segment_length < 2 || p + 2 + segment_length > length) {
            return fail(CodecError::malformed(p, "marker segment length out of bounds"));
        }
        const auto payload = codestream.subspan(p + 4, segment_length - 2u);
        switch (code) {
            case marker::CAP: {
                QV_ASSIGN_OR_RETURN(header.ccap15, parse_cap(payload, p));
                header.cap_present = true;
                break;
            }
            case marker::SIZ: {
                QV_ASSIGN_OR_RETURN(header.siz, parse_siz(payload, p));
                have_siz = true;
                break;
            }
            case marker::COD: {
                QV_ASSIGN_OR_RETURN(header.cod, parse_cod(payload, p));
                have_cod = true;
                break;
            }
            case marker::QCD: {
                QV_ASSIGN_OR_RETURN(header.qcd, parse_qcd(payload, p));
                have_qcd = true;
                break;
            }
            case marker::COC:
            case marker::QCC:
                return fail(CodecError::unsupported("per-component COC/QCC overrides"));
            case marker::TLM: {
                QV_ASSIGN_OR_RETURN(const auto tlm, parse_tlm(payload, p));
                for (const TlmEntry& entry : tlm) header.tlm_lengths.push_back(entry.ptlm);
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
    if (!have_siz) return fail(CodecError::malformed(p, "missing SIZ"));
    if (!have_cod) return fail(CodecError::malformed(p, "missing COD"));
    if (!have_qcd) return fail(CodecError::malformed(p, "missing QCD"));
    header.first_sot = p;

    // Every tile-part counts as a part of the single tile, in codestream order.
    std::uint64_t t = p;
    while (true) {
        if (t + 2 > length) return end_of_codestream(t);
        const std::uint16_t code = be16(codestream, t);
        if (code == marker::EOC) {
            header.end = t + 2;
            return header;
        }
        if (code != marker::SOT) return fail(CodecError::malformed(t, "expected SOT or EOC"));
        QV_ASSIGN_OR_RETURN(TilePart part, parse_tile_part(codestream, t));
        t = part.data_end;
        header.tile_parts.push_back(std::move(part));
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
    if (!one_tile || siz.xosiz != 0 || siz.yosiz != 0 || siz.xtosiz != 0 || siz.ytosiz != 0) {
        return fail(CodecError::unsupported("multi-tile or offset-canvas codestreams"));
    }
    for (const ComponentInfo& component : siz.components) {
        if (component.xrsiz != 1 || component.yrsiz != 1) {
            return fail(CodecError::unsupported("component subsampling"));
        }
    }
    if ((cod.style & 0x40) == 0) return fail(CodecError::unsupported("non-HT (legacy J2K-1) block coding"));
    if (cod.transform != 1 || header.qcd.style != 0) {
        return fail(CodecError::unsupported("irreversible (9/7) codestreams"));
    }
    if (cod.layers != 1) return fail(CodecError::unsupported("multiple quality layers"));
    return {};
}

PositionWalk position_walk_of(const CodestreamHeader& header) {
    const bool earlier_writer =
        header.comment == kCodestreamComment && (header.cod.scod & kScodExplicitPrecincts) == 0;
    return earlier_writer ? PositionWalk::resolution_first : PositionWalk::position_first;
}

}  // namespace quarvel

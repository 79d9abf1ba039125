#include "codestream/main_header.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "codestream/packed_headers.hpp"

namespace quarvel {

namespace {

// What the header walks do with a marker they do not read themselves.
enum class Handling : std::uint8_t {
    skip,        // cannot change the samples or the packet order
    refuse,      // would change them, and the decoder does not apply it
    misplaced,   // not allowed in this header, and not safe to pass over
    delimiter,   // a marker without a segment, out of place in any header
};

struct MarkerRule {
    std::uint16_t code;
    const char* name;
    Handling in_main;
    Handling in_tile_part;
    const char* refusal;  // the unsupported feature, for `refuse`
};

// Every marker either header walk can meet, apart from those it reads (CAP,
// SIZ, COD, QCD, TLM, COM, PPM in the main header; PLT, PPT in tile-part
// headers; COD, COC, QCD, QCC, refused as overrides). Codes not listed are
// refused as unknown: nothing tells whether they change the samples.
constexpr auto S = Handling::skip;
constexpr auto R = Handling::refuse;
constexpr auto M = Handling::misplaced;
constexpr auto D = Handling::delimiter;
constexpr std::array<MarkerRule, 36> kMarkerRules{{
    {marker::SOC, "SOC", D, D, nullptr},
    {marker::CAP, "CAP", S, S, nullptr},  // a tile-part copy is not read
    {marker::SIZ, "SIZ", S, S, nullptr},
    {marker::TLM, "TLM", S, S, nullptr},  // tile-part lengths: an index only
    {marker::PRF, "PRF", S, S, nullptr},  // profile: describes, changes nothing
    {marker::PLM, "PLM", S, S, nullptr},  // packet lengths: an index only
    {marker::PLT, "PLT", S, S, nullptr},
    {marker::CPF, "CPF", S, S, nullptr},  // corresponding profile
    {0xFF5A, "QPD", R, R, "precinct quantization (QPD)"},
    {0xFF5B, "QPC", R, R, "precinct quantization (QPC)"},
    {marker::RGN, "RGN", R, R, "region of interest (RGN)"},
    {marker::POC, "POC", R, R, "progression order changes (POC)"},
    {marker::PPM, "PPM", S, M, nullptr},
    {marker::PPT, "PPT", M, S, nullptr},
    {marker::CRG, "CRG", S, S, nullptr},  // component registration: display offsets
    {marker::COM, "COM", S, S, nullptr},
    {0xFF65, "SEC", R, R, "JPSEC protected codestreams (SEC)"},
    // Error resilience: parity and descriptions of intact data.
    {0xFF66, "EPB", S, S, nullptr},
    {0xFF67, "ESD", S, S, nullptr},
    {0xFF68, "EPC", S, S, nullptr},
    {0xFF69, "RED", S, S, nullptr},
    // Extensions that change the samples or the transforms.
    {0xFF70, "DCO", R, R, "variable DC offset (DCO)"},
    {0xFF71, "VMS", R, R, "visual masking (VMS)"},
    {0xFF72, "DFS", R, R, "downsampling factor styles (DFS)"},
    {0xFF73, "ADS", R, R, "arbitrary decomposition styles (ADS)"},
    {0xFF74, "MCT", R, R, "multiple component transformations (MCT)"},
    {0xFF75, "MCC", R, R, "multiple component collections (MCC)"},
    {0xFF76, "NLT", R, R, "non-linearity point transformations (NLT)"},
    {0xFF77, "MCO", R, R, "multiple component transformation ordering (MCO)"},
    {0xFF78, "CBD", R, R, "component bit depth definitions (CBD)"},
    {0xFF79, "ATK", R, R, "arbitrary transformation kernels (ATK)"},
    {marker::SOT, "SOT", D, D, nullptr},
    {marker::SOP, "SOP", D, D, nullptr},
    {marker::EPH, "EPH", D, D, nullptr},
    {marker::SOD, "SOD", D, D, nullptr},  // ends a tile-part header
    {marker::EOC, "EOC", D, D, nullptr},
}};

const MarkerRule* rule_of(std::uint16_t code) {
    const auto it = std::ranges::find(kMarkerRules, code, &MarkerRule::code);
    return it != kMarkerRules.end() ? &*it : nullptr;
}

// "0x" and `digits` upper-case hex digits.
std::string hex_text(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

const char* header_name(bool main) { return main ? "the main header" : "a tile-part header"; }

Handling handling_of(const MarkerRule& rule, bool main) { return main ? rule.in_main : rule.in_tile_part; }

std::unexpected<CodecError> unexpected_marker(const MarkerRule& rule, std::uint64_t offset, bool main) {
    return fail(CodecError::malformed(offset, std::string("unexpected ") + rule.name + " in " + header_name(main)));
}

// Markers without a segment have no place inside a header, where the bytes
// after them would be taken for a length.
Result<void> refuse_delimiter(std::uint16_t code, std::uint64_t offset, bool main) {
    const MarkerRule* rule = rule_of(code);
    if (rule == nullptr || handling_of(*rule, main) != Handling::delimiter) return {};
    return unexpected_marker(*rule, offset, main);
}

// A segment at `offset` that the walk of the main header (`main`) or of a
// tile-part header does not read itself.
Result<void> pass_over(std::uint16_t code, std::uint64_t offset, bool main) {
    const MarkerRule* rule = rule_of(code);
    if (rule == nullptr) {
        return fail(CodecError::unsupported("unknown marker " + hex_text(code, 4) + " in " + header_name(main)));
    }
    switch (handling_of(*rule, main)) {
        case Handling::skip:
            return {};
        case Handling::refuse:
            return fail(CodecError::unsupported(rule->refusal));
        case Handling::misplaced:
            return fail(CodecError::malformed(offset, std::string(rule->name) + " in " + header_name(main)));
        case Handling::delimiter:
            break;
    }
    return unexpected_marker(*rule, offset, main);
}

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::uint64_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::unexpected<CodecError> end_of_codestream(std::uint64_t at) {
    return fail(CodecError::malformed(at, "unexpected end of codestream"));
}

// ceil(a / b) for b != 0 without the overflow of (a + b - 1) / b.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// What the bytes held are: a whole codestream, or its first bytes only.
enum class Held : bool { Whole, Prefix };

// The tile-part whose SOT marker is at t: its header segments and where its
// body lies. Its PPT segments go to `ppt`. In a prefix the body ends where
// the bytes do.
Result<TilePart> parse_tile_part(std::span<const std::uint8_t> codestream, std::uint64_t t, Held held,
                                 std::vector<PackedHeaderSegment>& ppt) {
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
        QV_TRY(refuse_delimiter(code, i, false));
        if (i + 4 > length) return end_of_codestream(i + 2);
        const std::uint16_t segment_length = be16(codestream, i + 2);
        if (segment_length < 2 || i + 2 + segment_length > length) {
            return fail(CodecError::malformed(i, "tile-part marker length out of bounds"));
        }
        const auto payload = codestream.subspan(i + 4, segment_length - 2u);
        if (code == marker::PLT) {
            QV_ASSIGN_OR_RETURN(const auto lengths, parse_plt(payload, i));
            part.plt_lengths.insert(part.plt_lengths.end(), lengths.begin(), lengths.end());
        } else if (code == marker::PPT) {
            QV_ASSIGN_OR_RETURN(const PackedHeaderSegment segment, parse_packed_headers(code, payload, i));
            ppt.push_back(segment);
        } else if (code == marker::COD || code == marker::COC || code == marker::QCD || code == marker::QCC) {
            return fail(CodecError::unsupported("tile-part coding-style overrides"));
        } else {
            QV_TRY(pass_over(code, i, false));
        }
        i += 2 + segment_length;
    }
    part.data_start = i + 2;
    // Psot = 0: the body runs to the EOC that must end the codestream.
    part.data_end = part.sot.psot != 0 ? t + part.sot.psot : length - 2;
    if (held == Held::Prefix) {
        // The EOC a body of Psot 0 runs up to may lie past the prefix; two
        // bytes of it inside the body are never read as a packet.
        part.data_end = part.sot.psot != 0 ? std::min(part.data_end, length) : length;
    }
    if (part.data_end < part.data_start || part.data_end > length) {
        return fail(CodecError::malformed(t, "Psot out of bounds"));
    }
    return part;
}

Result<CodestreamHeader> parse_codestream(std::span<const std::uint8_t> codestream, Held held) {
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
    std::vector<PackedHeaderSegment> ppm;

    std::uint64_t p = 2;
    while (true) {
        const std::uint16_t code = be16(codestream, p);
        if (code == marker::SOT) break;
        if (code < 0xFF00) return fail(CodecError::malformed(p, "expected a marker in the main header"));
        QV_TRY(refuse_delimiter(code, p, true));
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
            case marker::PPM: {
                QV_ASSIGN_OR_RETURN(const PackedHeaderSegment segment, parse_packed_headers(code, payload, p));
                ppm.push_back(segment);
                break;
            }
            default:
                QV_TRY(pass_over(code, p, true));
                break;
        }
        p += 2 + segment_length;
        if (p + 2 > length) return end_of_codestream(p);
    }
    if (!have_siz) return fail(CodecError::malformed(p, "missing SIZ"));
    if (!have_cod) return fail(CodecError::malformed(p, "missing COD"));
    if (!have_qcd) return fail(CodecError::malformed(p, "missing QCD"));
    header.first_sot = p;

    // Every tile-part counts as a part of the single tile, in codestream order.
    std::vector<std::vector<PackedHeaderSegment>> ppt;
    std::uint64_t t = p;
    while (true) {
        if (held == Held::Prefix && t == length) break;  // cut where a tile-part ends
        if (t + 2 > length) return end_of_codestream(t);
        const std::uint16_t code = be16(codestream, t);
        if (code == marker::EOC) break;
        if (code != marker::SOT) return fail(CodecError::malformed(t, "expected SOT or EOC"));
        QV_ASSIGN_OR_RETURN(TilePart part, parse_tile_part(codestream, t, held, ppt.emplace_back()));
        t = part.data_end;
        header.tile_parts.push_back(std::move(part));
    }
    header.end = t == length ? length : t + 2;  // a prefix cut where a tile-part ends has no EOC
    QV_TRY(gather_packed_headers(header, ppm, ppt));
    return header;
}

}  // namespace

Result<CodestreamHeader> parse_main_header(std::span<const std::uint8_t> codestream) {
    return parse_codestream(codestream, Held::Whole);
}

Result<CodestreamHeader> parse_codestream_prefix(std::span<const std::uint8_t> prefix) {
    return parse_codestream(prefix, Held::Prefix);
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
    // Other Scod bits and MCT values belong to extensions that change the
    // code-block partition or the component transform.
    if (const unsigned extended = cod.scod & ~unsigned{kScodExplicitPrecincts | kScodSop | kScodEph}; extended != 0) {
        return fail(CodecError::unsupported("COD coding style bits " + hex_text(extended, 2)));
    }
    if (cod.mct > 1) {
        return fail(CodecError::unsupported("COD multiple component transform " + std::to_string(cod.mct)));
    }
    // Part-2 tools may change the samples without a segment of their own.
    if ((siz.rsiz & 0x8000) != 0) {
        return fail(CodecError::unsupported("Part-2 extensions (Rsiz " + hex_text(siz.rsiz, 4) + ")"));
    }
    return {};
}

PositionWalk position_walk_of(const CodestreamHeader& header) {
    const bool earlier_writer =
        header.comment == kCodestreamComment && (header.cod.scod & kScodExplicitPrecincts) == 0;
    return earlier_writer ? PositionWalk::resolution_first : PositionWalk::position_first;
}

}  // namespace quarvel

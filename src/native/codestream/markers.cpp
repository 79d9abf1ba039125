/*
 * Encodes and decodes the payloads of JPEG 2000 marker segments held as byte vectors, with small
 * big-endian helpers underneath. Each write_* builds a payload that append_marker_segment then
 * frames with a marker code and a length field. Each parse_* checks a payload's size and ranges,
 * and reports malformed input at the marker offset its caller passes in. PLT lengths go through a
 * base-128 form in both directions, and COM text is rebuilt as well-formed UTF-8. Only the
 * progression-name table is shared state, and it is a constant indexed by COD code.
 */
#include "codestream/markers.hpp"

#include <array>
#include <string>

namespace quarvel {
namespace {

void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }

// Writes the high byte first, so 0x1234 appends 0x12 then 0x34; put_u32 builds on this for
// big-endian order.
void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(Bytes& out, std::uint32_t v) {
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
    put_u16(out, static_cast<std::uint16_t>(v));
}

// Callers check the payload length before reading.
std::uint16_t get_u16(std::span<const std::uint8_t> in, std::size_t at) {
    return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
}

// Joins two big-endian halves, so bytes 00 01 00 02 give 0x00010002.
std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
    return std::uint32_t{get_u16(in, at)} << 16 | get_u16(in, at + 2);
}

// Reads `size` big-endian bytes, for the 0, 1, 2 or 4 byte TLM fields; a size of 0 gives 0.
std::uint32_t get_be(std::span<const std::uint8_t> in, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = value << 8 | in[at + i];
    return value;
}

// Bytes of the base-128 form of a PLT length: one per 7 significant bits.
std::size_t varint_size(std::uint32_t value) {
    // 0 and 127 take one byte, 128 takes two and 0xFFFFFFFF takes five, since the loop runs once
    // more for each further 7 bits.
    std::size_t size = 1;
    while (value >>= 7) ++size;
    return size;
}

// Length of the well-formed UTF-8 sequence starting at text[i], or the length
// of its longest valid prefix (at least 1) negated when it is ill-formed.
// Each ill-formed prefix becomes one U+FFFD, the usual substitution practice.
int utf8_sequence(std::span<const std::uint8_t> text, std::size_t i) {
    // Worked case: E2 82 41 passes 82 as the first continuation byte, then fails on 41 at k = 2,
    // returning -2. Both bytes become one U+FFFD, and 41 is read next as its own character.
    const std::uint8_t lead = text[i];
    if (lead < 0x80) return 1;
    int need = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;    // no overlong forms
        if (lead == 0xED) high = 0x9F;   // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;   // nothing above U+10FFFF
    } else {
        // C0, C1, F5..FF and bare continuation bytes 80..BF can never start a sequence, so one
        // byte is consumed.
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        // A sequence cut off by the end of the text counts as an ill-formed prefix of the k bytes
        // present.
        if (i + k >= text.size()) return -k;
        const std::uint8_t byte = text[i + k];
        const std::uint8_t lo = k == 1 ? low : 0x80;
        const std::uint8_t hi = k == 1 ? high : 0xBF;
        if (byte < lo || byte > hi) return -k;
    }
    return need + 1;
}

// By COD code byte.
constexpr std::array<std::string_view, 5> kProgressionNames{"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};

}  // namespace

// Only the five exact names match, so the index found is also the COD code.
std::optional<ProgressionOrder> progression_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kProgressionNames.size(); ++i) {
        if (kProgressionNames[i] == name) return static_cast<ProgressionOrder>(i);
    }
    return std::nullopt;
}

std::string_view progression_name(ProgressionOrder order) {
    const auto code = static_cast<std::size_t>(order);
    // Codes past CPRL come from casts of other bytes and get a placeholder name instead of an
    // out-of-range read.
    return code < kProgressionNames.size() ? kProgressionNames[code] : std::string_view{"unknown"};
}

Result<void> append_marker_segment(Bytes& buffer, std::uint16_t code,
                                   std::span<const std::uint8_t> payload) {
    // The check comes before any write, so a refused payload leaves the buffer as it was.
    if (payload.size() > kMaxSegmentPayload) {
        return fail(CodecError::invalid_argument("marker segment payload exceeds 65533 bytes"));
    }
    buffer.reserve(buffer.size() + 4 + payload.size());
    put_u16(buffer, code);
    // The length counts its own two bytes: a 10-byte payload is written as 12.
    put_u16(buffer, static_cast<std::uint16_t>(payload.size() + 2));
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    return {};
}

void append_marker(Bytes& buffer, std::uint16_t code) { put_u16(buffer, code); }

Bytes write_siz(const SizInfo& siz) {
    Bytes out;
    // Rsiz, Csiz and eight 32-bit fields take 36 bytes, plus 3 bytes per component.
    out.reserve(36 + 3 * siz.components.size());
    put_u16(out, siz.rsiz);
    for (std::uint32_t v : {siz.xsiz, siz.ysiz, siz.xosiz, siz.yosiz, siz.xtsiz, siz.ytsiz,
                            siz.xtosiz, siz.ytosiz}) {
        put_u32(out, v);
    }
    put_u16(out, static_cast<std::uint16_t>(siz.components.size()));
    for (const ComponentInfo& c : siz.components) {
        // Ssiz holds depth - 1 in its low 7 bits and the sign in bit 7, so an unsigned 8-bit
        // component writes 0x07. parse_siz undoes this.
        put_u8(out, static_cast<std::uint8_t>(((c.depth - 1) & 0x7F) | (c.is_signed ? 0x80 : 0)));
        put_u8(out, c.xrsiz);
        put_u8(out, c.yrsiz);
    }
    return out;
}

Bytes write_cod(const CodInfo& cod) {
    Bytes out;
    out.reserve(10 + cod.precincts.size());
    put_u8(out, cod.scod);
    put_u8(out, cod.progression);
    put_u16(out, cod.layers);
    put_u8(out, cod.mct);
    put_u8(out, cod.levels);
    put_u8(out, cod.xcb);
    put_u8(out, cod.ycb);
    put_u8(out, cod.style);
    put_u8(out, cod.transform);
    // Precinct bytes are written only when Scod says so; otherwise any precincts held are dropped
    // and maximal precincts apply.
    if (cod.scod & kScodExplicitPrecincts) {
        for (const PrecinctSize& p : cod.precincts) {
            // Low nibble ppx, high nibble ppy: ppx 7 with ppy 8 gives 0x87, the layout parse_cod
            // reads back.
            put_u8(out, static_cast<std::uint8_t>((p.ppx & 0x0F) | (p.ppy & 0x0F) << 4));
        }
    }
    return out;
}

Bytes write_cap(std::uint16_t ccap15) {
    Bytes out;
    out.reserve(6);
    // Pcap is big-endian, so this bit lands in the second byte as 0x02, the bit parse_cap
    // requires.
    put_u32(out, 0x00020000);  // Pcap: the Part-15 capability bit alone
    put_u16(out, ccap15);
    return out;
}

Bytes write_com(std::string_view text) {
    Bytes out;
    out.reserve(2 + text.size());
    put_u16(out, 0x0001);  // Rcom: Latin text
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes write_tlm(std::span<const std::uint32_t> ptlm) {
    Bytes out;
    out.reserve(2 + 4 * ptlm.size());
    // Stlm 0x40 gives ST = 0 and SP = 1 in parse_tlm, so each entry is exactly one 4-byte Ptlm.
    put_u8(out, 0);     // Ztlm
    put_u8(out, 0x40);  // Stlm: no Ttlm, 4-byte Ptlm
    for (std::uint32_t p : ptlm) put_u32(out, p);
    return out;
}

Bytes write_plt(std::uint8_t zplt, std::span<const std::uint32_t> lengths) {
    // Computed first so the single reserve covers the Zplt byte and every length.
    std::size_t size = 1;
    for (std::uint32_t length : lengths) size += varint_size(length);
    Bytes out;
    out.reserve(size);
    put_u8(out, zplt);
    for (std::uint32_t length : lengths) {
        // Groups go from the most significant down, and every group but the last carries 0x80. 128
        // becomes 0x81 0x00, which parse_plt reads back as 1 << 7 | 0.
        for (std::size_t group = varint_size(length); group-- > 0;) {
            const auto bits = static_cast<std::uint8_t>((length >> (7 * group)) & 0x7F);
            put_u8(out, group != 0 ? (bits | 0x80) : bits);
        }
    }
    return out;
}

Bytes write_sot(const SotInfo& sot) {
    Bytes out;
    out.reserve(8);
    put_u16(out, sot.isot);
    put_u32(out, sot.psot);
    put_u8(out, sot.tpsot);
    put_u8(out, sot.tnsot);
    return out;
}

Result<SizInfo> parse_siz(std::span<const std::uint8_t> payload, std::uint64_t offset) {
    if (payload.size() < 36) return fail(CodecError::malformed(offset, "SIZ too short"));
    const std::uint16_t csiz = get_u16(payload, 34);
    // Csiz sits at bytes 34..35, and three bytes per component follow from 36: three components
    // need 45 bytes.
    if (csiz == 0 || payload.size() < 36 + 3 * std::size_t{csiz}) {
        return fail(CodecError::malformed(offset, "SIZ component list truncated"));
    }
    SizInfo siz;
    siz.rsiz = get_u16(payload, 0);
    siz.xsiz = get_u32(payload, 2);
    siz.ysiz = get_u32(payload, 6);
    siz.xosiz = get_u32(payload, 10);
    siz.yosiz = get_u32(payload, 14);
    siz.xtsiz = get_u32(payload, 18);
    siz.ytsiz = get_u32(payload, 22);
    siz.xtosiz = get_u32(payload, 26);
    siz.ytosiz = get_u32(payload, 30);
    siz.components.reserve(csiz);
    for (std::size_t i = 0; i < csiz; ++i) {
        const std::uint8_t ssiz = payload[36 + 3 * i];
        // Depth is the low 7 bits plus 1, so values 0..37 give depths 1..38.
        if ((ssiz & 0x7F) >= 38) {
            return fail(CodecError::malformed(offset, "SIZ component depth outside 1..=38"));
        }
        siz.components.push_back({(ssiz & 0x80) != 0, static_cast<std::uint8_t>((ssiz & 0x7F) + 1),
                                  payload[37 + 3 * i], payload[38 + 3 * i]});
    }
    // These checks run on the decoded fields after the component loop, so a short component list
    // is reported before them.
    if (siz.xtsiz == 0 || siz.ytsiz == 0) {
        return fail(CodecError::malformed(offset, "SIZ with a zero tile dimension"));
    }
    if (!(siz.xosiz < siz.xsiz && siz.yosiz < siz.ysiz)) {
        return fail(CodecError::malformed(offset, "SIZ canvas origin at or past its size"));
    }
    if (!(siz.xtosiz <= siz.xosiz && siz.ytosiz <= siz.yosiz)) {
        return fail(CodecError::malformed(offset, "SIZ tile origin past the canvas origin"));
    }
    return siz;
}

Result<CodInfo> parse_cod(std::span<const std::uint8_t> payload, std::uint64_t offset) {
    if (payload.size() < 10) return fail(CodecError::malformed(offset, "COD too short"));
    CodInfo cod;
    cod.scod = payload[0];
    cod.progression = payload[1];
    cod.layers = get_u16(payload, 2);
    cod.mct = payload[4];
    cod.levels = payload[5];
    cod.xcb = payload[6];
    cod.ycb = payload[7];
    cod.style = payload[8];
    cod.transform = payload[9];
    // Only codes 0..4 have names in kProgressionNames.
    if (cod.progression > static_cast<std::uint8_t>(ProgressionOrder::CPRL)) {
        return fail(CodecError::malformed(offset, "COD with undefined progression order " +
                                                      std::to_string(cod.progression)));
    }
    // Levels 0..32 are allowed, which keeps the precinct count below at 33 or fewer.
    if (cod.levels >= 33) {
        return fail(CodecError::malformed(offset, "COD with more than 32 decomposition levels"));
    }
    // Each exponent and their sum stay at most 8.
    if (cod.xcb > 8 || cod.ycb > 8 || cod.xcb + cod.ycb > 8) {
        return fail(CodecError::malformed(offset, "COD code-block exponents out of range"));
    }
    if (cod.scod & kScodExplicitPrecincts) {
        // One precinct byte per resolution: 5 levels need 6 bytes, so the payload must hold 16.
        const std::size_t count = std::size_t{cod.levels} + 1;
        if (payload.size() < 10 + count) {
            return fail(CodecError::malformed(offset, "COD precinct list truncated"));
        }
        cod.precincts.reserve(count);
        for (std::size_t r = 0; r < count; ++r) {
            const std::uint8_t byte = payload[10 + r];
            const PrecinctSize size{static_cast<std::uint8_t>(byte & 0x0F),
                                    static_cast<std::uint8_t>(byte >> 4)};
            // Resolution 0 may use 1 x 1 precincts; above it a band-domain
            // precinct needs exponents of at least 1.
            if (r >= 1 && (size.ppx == 0 || size.ppy == 0)) {
                return fail(CodecError::malformed(offset, "COD precinct exponent 0 above resolution 0"));
            }
            cod.precincts.push_back(size);
        }
    }
    return cod;
}

Result<std::vector<TlmEntry>> parse_tlm(std::span<const std::uint8_t> payload, std::uint64_t offset) {
    if (payload.size() < 2) return fail(CodecError::malformed(offset, "TLM too short"));
    const std::uint8_t stlm = payload[1];
    // ST, bits 4..5, is the byte count of Ttlm. SP, bit 6, picks a 2 or 4 byte Ptlm.
    const std::size_t st = (stlm >> 4) & 3;
    const std::size_t sp = (stlm >> 6) & 1 ? 4 : 2;
    if (st == 3) return fail(CodecError::malformed(offset, "invalid TLM ST field"));
    const std::size_t entry_size = st + sp;
    // entry_size is at least 2, and a payload holding only Stlm and Ztlm yields no entries.
    if ((payload.size() - 2) % entry_size != 0) {
        return fail(CodecError::malformed(offset, "TLM entries truncated"));
    }
    std::vector<TlmEntry> entries;
    entries.reserve((payload.size() - 2) / entry_size);
    for (std::size_t at = 2; at < payload.size(); at += entry_size) {
        TlmEntry entry;
        if (st != 0) entry.ttlm = static_cast<std::uint16_t>(get_be(payload, at, st));
        entry.ptlm = get_be(payload, at + st, sp);
        entries.push_back(entry);
    }
    return entries;
}

Result<std::vector<std::uint32_t>> parse_plt(std::span<const std::uint8_t> payload,
                                             std::uint64_t offset) {
    // Byte 0 is Zplt, which is skipped; an empty payload lacks even that.
    if (payload.empty()) return fail(CodecError::malformed(offset, "PLT too short"));
    std::vector<std::uint32_t> lengths;
    std::uint32_t value = 0;
    bool open = false;  // inside a number whose last byte is still to come
    for (std::size_t i = 1; i < payload.size(); ++i) {
        const std::uint8_t byte = payload[i];
        // A length past 32 bits would wrap; refuse it instead.
        if (value > (UINT32_MAX >> 7)) {
            return fail(CodecError::malformed(offset, "PLT packet length exceeds 32 bits"));
        }
        value = value << 7 | (byte & 0x7F);
        open = (byte & 0x80) != 0;
        // A byte without 0x80 ends its number, so the order of lengths follows the payload.
        if (!open) {
            lengths.push_back(value);
            value = 0;
        }
    }
    if (open) return fail(CodecError::malformed(offset, "PLT ends mid-varint"));
    return lengths;
}

Result<SotInfo> parse_sot(std::span<const std::uint8_t> payload, std::uint64_t offset) {
    // The header parser checks Lsot first; this guards direct callers.
    if (payload.size() < 8) return fail(CodecError::malformed(offset, "truncated SOT segment"));
    // Isot, Psot, TPsot and TNsot, in that order, matching write_sot.
    return SotInfo{get_u16(payload, 0), get_u32(payload, 2), payload[6], payload[7]};
}

Result<PackedHeaderSegment> parse_packed_headers(std::uint16_t code, std::span<const std::uint8_t> payload,
                                                 std::uint64_t offset) {
    if (payload.empty()) {
        return fail(CodecError::malformed(offset, code == marker::PPM ? "PPM too short" : "PPT too short"));
    }
    // The span points into the caller's payload and is not copied, so the codestream bytes must
    // outlive it.
    return PackedHeaderSegment{offset, payload[0], payload.subspan(1)};
}

Result<std::uint16_t> parse_cap(std::span<const std::uint8_t> payload, std::uint64_t offset) {
    if (payload.size() < 6) return fail(CodecError::malformed(offset, "CAP too short"));
    // The bit tested is bit 17 of the big-endian Pcap word at bytes 0..3, the one write_cap sets.
    if ((payload[1] & 0x02) == 0) {
        return fail(CodecError::malformed(offset, "CAP without the Part-15 (Pcap^15) bit"));
    }
    return get_u16(payload, 4);
}

std::string parse_com(std::span<const std::uint8_t> payload) {
    std::string text;
    // Rcom is skipped and not checked; a payload of fewer than two bytes yields empty text.
    if (payload.size() < 2) return text;
    const auto body = payload.subspan(2);
    text.reserve(body.size());
    // Each step moves by at least one byte, since utf8_sequence never returns 0.
    for (std::size_t i = 0; i < body.size();) {
        const int n = utf8_sequence(body, i);
        if (n > 0) {
            text.append(reinterpret_cast<const char*>(body.data() + i), static_cast<std::size_t>(n));
            i += static_cast<std::size_t>(n);
        } else {
            text += "\xEF\xBF\xBD";  // U+FFFD
            i += static_cast<std::size_t>(-n);
        }
    }
    return text;
}

}  // namespace quarvel

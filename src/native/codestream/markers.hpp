// JPEG 2000 marker codes and the marker segments this codec writes or reads:
// framing, payload writers and payload parsers. Multi-byte fields are big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"

namespace quarvel {

namespace marker {
inline constexpr std::uint16_t SOC = 0xFF4F;
inline constexpr std::uint16_t CAP = 0xFF50;
inline constexpr std::uint16_t SIZ = 0xFF51;
inline constexpr std::uint16_t COD = 0xFF52;
inline constexpr std::uint16_t COC = 0xFF53;
inline constexpr std::uint16_t TLM = 0xFF55;
inline constexpr std::uint16_t PRF = 0xFF56;
inline constexpr std::uint16_t PLM = 0xFF57;
inline constexpr std::uint16_t PLT = 0xFF58;
inline constexpr std::uint16_t CPF = 0xFF59;
inline constexpr std::uint16_t QCD = 0xFF5C;
inline constexpr std::uint16_t QCC = 0xFF5D;
inline constexpr std::uint16_t RGN = 0xFF5E;
inline constexpr std::uint16_t POC = 0xFF5F;
inline constexpr std::uint16_t PPM = 0xFF60;
inline constexpr std::uint16_t PPT = 0xFF61;
inline constexpr std::uint16_t CRG = 0xFF63;
inline constexpr std::uint16_t COM = 0xFF64;
inline constexpr std::uint16_t SOT = 0xFF90;
inline constexpr std::uint16_t SOP = 0xFF91;
inline constexpr std::uint16_t EPH = 0xFF92;
inline constexpr std::uint16_t SOD = 0xFF93;
inline constexpr std::uint16_t EOC = 0xFFD9;
}  // namespace marker

// A length field counts itself, so a payload holds at most 0xFFFF - 2 bytes.
inline constexpr std::size_t kMaxSegmentPayload = 65533;

// The packet orders, by their COD code byte.
enum class ProgressionOrder : std::uint8_t { LRCP = 0, RLCP = 1, RPCL = 2, PCRL = 3, CPRL = 4 };

// "LRCP" .. "CPRL", case-sensitive; anything else has no order.
std::optional<ProgressionOrder> progression_from_name(std::string_view name);
std::string_view progression_name(ProgressionOrder order);

struct ComponentInfo {
    bool is_signed = false;
    std::uint8_t depth = 8;  // 1..38 bits
    std::uint8_t xrsiz = 1;
    std::uint8_t yrsiz = 1;

    bool operator==(const ComponentInfo&) const = default;
};

struct SizInfo {
    std::uint16_t rsiz = 0;
    std::uint32_t xsiz = 0, ysiz = 0;
    std::uint32_t xosiz = 0, yosiz = 0;
    std::uint32_t xtsiz = 0, ytsiz = 0;
    std::uint32_t xtosiz = 0, ytosiz = 0;
    std::vector<ComponentInfo> components;  // its length is Csiz

    bool operator==(const SizInfo&) const = default;
};

// Exponents of a precinct's sides, 0..15 each.
struct PrecinctSize {
    std::uint8_t ppx = 15;
    std::uint8_t ppy = 15;

    bool operator==(const PrecinctSize&) const = default;
};

// Scod bits.
inline constexpr std::uint8_t kScodExplicitPrecincts = 0x01;
inline constexpr std::uint8_t kScodSop = 0x02;
inline constexpr std::uint8_t kScodEph = 0x04;

// Code-block style bits.
inline constexpr std::uint8_t kCblkStyleVerticallyCausal = 0x08;
inline constexpr std::uint8_t kCblkStyleHt = 0x40;

struct CodInfo {
    std::uint8_t scod = 0;
    // A ProgressionOrder code; parse_cod refuses the undefined ones.
    std::uint8_t progression = static_cast<std::uint8_t>(ProgressionOrder::RPCL);
    std::uint16_t layers = 1;
    std::uint8_t mct = 0;
    std::uint8_t levels = 0;
    std::uint8_t xcb = 4;  // code-block width exponent - 2
    std::uint8_t ycb = 4;  // code-block height exponent - 2
    std::uint8_t style = kCblkStyleHt;
    std::uint8_t transform = 1;  // 1 = reversible 5/3
    std::vector<PrecinctSize> precincts;  // resolution 0 upward; empty = maximal

    bool operator==(const CodInfo&) const = default;
};

struct SotInfo {
    std::uint16_t isot = 0;
    std::uint32_t psot = 0;
    std::uint8_t tpsot = 0;
    std::uint8_t tnsot = 1;

    bool operator==(const SotInfo&) const = default;
};

struct TlmEntry {
    std::optional<std::uint16_t> ttlm;  // absent when the segment has no tile numbers
    std::uint32_t ptlm = 0;

    bool operator==(const TlmEntry&) const = default;
};

// A PPM or PPT segment: packet headers packed out of the packets, with the
// segment's place among the others of its header.
struct PackedHeaderSegment {
    std::uint64_t offset = 0;  // of the segment's marker
    std::uint8_t index = 0;    // Zppm or Zppt
    std::span<const std::uint8_t> bytes;  // the payload after the index
};

// The text of the COM segment this codec writes.
inline constexpr std::string_view kCodestreamComment = "quarvel quarvel-codestream";
// The comment of PCRL and CPRL codestreams whose position-first packet order
// differs from the resolution-first one that releases up to 0.2.5 wrote
// under the comment above.
inline constexpr std::string_view kPositionFirstComment = "quarvel quarvel-codestream, position-first precincts";

// Framing. On error the buffer is left unchanged.
Result<void> append_marker_segment(Bytes& buffer, std::uint16_t code,
                                   std::span<const std::uint8_t> payload);
// SOC, SOD and EOC carry no length field.
void append_marker(Bytes& buffer, std::uint16_t code);

// Payload writers (no marker, no length field).
Bytes write_siz(const SizInfo& siz);
Bytes write_cod(const CodInfo& cod);
Bytes write_cap(std::uint16_t ccap15);
Bytes write_com(std::string_view text);
Bytes write_tlm(std::span<const std::uint32_t> ptlm);
Bytes write_plt(std::uint8_t zplt, std::span<const std::uint32_t> lengths);
Bytes write_sot(const SotInfo& sot);

// Payload parsers: `offset` is the codestream position of the segment's
// marker and is the offset of every malformed error they return.
Result<SizInfo> parse_siz(std::span<const std::uint8_t> payload, std::uint64_t offset);
Result<CodInfo> parse_cod(std::span<const std::uint8_t> payload, std::uint64_t offset);
Result<std::vector<TlmEntry>> parse_tlm(std::span<const std::uint8_t> payload, std::uint64_t offset);
Result<std::vector<std::uint32_t>> parse_plt(std::span<const std::uint8_t> payload,
                                             std::uint64_t offset);
Result<SotInfo> parse_sot(std::span<const std::uint8_t> payload, std::uint64_t offset);
// PPM or PPT (`code`) payloads; the bytes refer to the payload.
Result<PackedHeaderSegment> parse_packed_headers(std::uint16_t code, std::span<const std::uint8_t> payload,
                                                 std::uint64_t offset);
// Returns the Part-15 capability word Ccap15.
Result<std::uint16_t> parse_cap(std::span<const std::uint8_t> payload, std::uint64_t offset);
// The comment text after Rcom, invalid UTF-8 replaced by U+FFFD; never fails.
std::string parse_com(std::span<const std::uint8_t> payload);

}  // namespace quarvel

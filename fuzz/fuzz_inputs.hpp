// The byte layouts of the fuzz targets' inputs: a few leading bytes choose
// what the caller of a decoder would know from elsewhere (shape, element
// type, options, block geometry), the rest is the coded data. The seed writer
// builds inputs with the same functions, so seeds and targets cannot drift.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "common/codec_types.hpp"

namespace quarvel::fuzz {

// Decoded outputs above this size are not asked for: a caller that asks for
// a huge chunk gets one, which says nothing about the decoder.
inline constexpr std::uint64_t kMaxOutputBytes = std::uint64_t{1} << 24;

inline std::uint64_t load_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
    return value;
}

inline void store_le(Bytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Product of the extents times `element`, or nothing past kMaxOutputBytes.
inline std::optional<std::uint64_t> bounded_size(std::span<const std::uint64_t> shape, std::uint64_t element) {
    std::uint64_t total = element;
    for (std::uint64_t extent : shape) {
        if (__builtin_mul_overflow(total, extent, &total) || total > kMaxOutputBytes) return std::nullopt;
    }
    return total;
}

// ---- htj2k chunk: [type][shape mode | level << 2][container]
// The shape is the one the container's header declares (so most inputs get
// past the shape check), or a near miss of it; the level (0 to 7) is that of
// a reduced-resolution read of the same chunk.
enum class ShapeMode : std::uint8_t { Declared = 0, LastExtentPlusOne = 1, FirstExtentDropped = 2 };

struct ChunkInput {
    Htj2kElementType type = Htj2kElementType::U8;
    std::vector<std::uint64_t> shape;
    std::uint8_t level = 0;
    std::span<const std::uint8_t> container;
};

inline std::optional<ChunkInput> read_chunk_input(std::span<const std::uint8_t> data) {
    if (data.size() < 2) return std::nullopt;
    ChunkInput input;
    input.type = static_cast<Htj2kElementType>(data[0] % 6);
    const auto mode = static_cast<ShapeMode>((data[1] & 3) % 3);
    input.level = static_cast<std::uint8_t>((data[1] >> 2) & 7);
    input.container = data.subspan(2);
    // "qvht", version, flags, levels, ndim, then ndim 32-bit extents.
    const std::span<const std::uint8_t> c = input.container;
    const std::size_t ndim = c.size() >= 8 ? c[7] : 0;
    if (c.size() >= 8 + 4 * ndim) {
        for (std::size_t i = 0; i < ndim; ++i) input.shape.push_back(load_le(c, 8 + 4 * i, 4));
    }
    if (input.shape.size() < 2) input.shape = {1, 1};
    if (mode == ShapeMode::LastExtentPlusOne) ++input.shape.back();
    if (mode == ShapeMode::FirstExtentDropped) input.shape.erase(input.shape.begin());
    return input;
}

inline Bytes write_chunk_input(Htj2kElementType type, ShapeMode mode, std::span<const std::uint8_t> container,
                               std::uint8_t level = 0) {
    Bytes out{static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(static_cast<unsigned>(mode) | level << 2)};
    out.insert(out.end(), container.begin(), container.end());
    return out;
}

// ---- HT code-block: [width-1 : 2][height-1 : 2][stride pad][missing MSBs]
//      [passes | 0x80 causal][K_max][Lref : 2][segments]
// Lcup is what follows the prefix less Lref (none when Lref is larger).
// Width and height run to 1024 each; the target passes over areas above 4096.
struct BlockInput {
    std::uint32_t width = 1, height = 1, stride_pad = 0, missing_msbs = 0, passes = 1, kmax = 0;
    bool causal = false;
    std::uint64_t lref = 0;
    std::span<const std::uint8_t> segments;
};

inline constexpr std::size_t kBlockPrefix = 10;

inline std::optional<BlockInput> read_block_input(std::span<const std::uint8_t> data) {
    if (data.size() < kBlockPrefix) return std::nullopt;
    BlockInput b;
    b.width = static_cast<std::uint32_t>(load_le(data, 0, 2) % 1024 + 1);
    b.height = static_cast<std::uint32_t>(load_le(data, 2, 2) % 1024 + 1);
    b.stride_pad = data[4] % 4;
    b.missing_msbs = data[5] % 32;
    b.passes = data[6] & 0x7F;
    b.causal = (data[6] & 0x80) != 0;
    b.kmax = data[7] % 33;
    b.lref = load_le(data, 8, 2);
    b.segments = data.subspan(kBlockPrefix);
    return b;
}

inline Bytes write_block_input(const BlockInput& b) {
    Bytes out;
    store_le(out, b.width - 1, 2);
    store_le(out, b.height - 1, 2);
    out.push_back(static_cast<std::uint8_t>(b.stride_pad));
    out.push_back(static_cast<std::uint8_t>(b.missing_msbs));
    out.push_back(static_cast<std::uint8_t>(b.passes | (b.causal ? 0x80 : 0)));
    out.push_back(static_cast<std::uint8_t>(b.kmax));
    store_le(out, b.lref, 2);
    out.insert(out.end(), b.segments.begin(), b.segments.end());
    return out;
}

// ---- zfp: [type][mode | dims << 4][ndim][5 extents : 2 each][parameter : 8][stream]
// The parameter is the rate or tolerance (a double's bits) or, in its low 32
// bits, the precision. dims 0 means none given; 5 and above are refused.
struct ZfpInput {
    ZfpElementType type = ZfpElementType::F64;
    ZfpOptions options;
    std::vector<std::uint64_t> shape;
    std::span<const std::uint8_t> stream;
};

inline constexpr std::size_t kZfpPrefix = 21;
inline constexpr const char* kZfpModes[] = {"reversible", "fixed_rate", "fixed_precision", "fixed_accuracy"};

inline std::optional<ZfpInput> read_zfp_input(std::span<const std::uint8_t> data) {
    if (data.size() < kZfpPrefix) return std::nullopt;
    ZfpInput z;
    z.type = static_cast<ZfpElementType>(data[0] % 8);
    const unsigned mode = data[1] % 4;
    z.options.mode = kZfpModes[mode];
    if (const unsigned dims = (data[1] >> 4) % 6; dims != 0) z.options.dims = static_cast<std::uint8_t>(dims);
    const std::size_t ndim = data[2] % 6;
    for (std::size_t i = 0; i < ndim; ++i) z.shape.push_back(load_le(data, 3 + 2 * i, 2));
    const std::uint64_t bits = load_le(data, 13, 8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (mode == 1) z.options.rate = value;
    if (mode == 2) z.options.precision = static_cast<std::uint32_t>(bits);
    if (mode == 3) z.options.tolerance = value;
    z.stream = data.subspan(kZfpPrefix);
    return z;
}

inline Bytes write_zfp_input(ZfpElementType type, unsigned mode, unsigned dims, std::span<const std::uint64_t> shape,
                             std::uint64_t parameter_bits, std::span<const std::uint8_t> stream) {
    Bytes out{static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(mode | dims << 4),
              static_cast<std::uint8_t>(shape.size())};
    for (std::size_t i = 0; i < 5; ++i) store_le(out, i < shape.size() ? shape[i] : 0, 2);
    store_le(out, parameter_bits, 8);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

}  // namespace quarvel::fuzz

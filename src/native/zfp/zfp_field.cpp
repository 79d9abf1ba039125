/*
 * Maps a chunk shape onto a ZFP field of 1 to 4 dimensions and computes block counts and stream
 * size bounds for it. `field_shape` chooses the extents and `check_field_shape` ties them to an
 * element count. `zfp_extents` reorders the extents fastest-first for the library. `maximum_size`
 * combines `block_count` with a per-block bit bound and the largest header to size write buffers
 * and reject oversized streams, while `block_read_bits` bounds what decoding may read from corrupt
 * data.
 */
#include "zfp/zfp_field.hpp"

#include <algorithm>
#include <string>

#include "common/format.hpp"
#include "zfp/zfp_stream.hpp"

namespace quarvel {
namespace {

// Bits a block spends besides its bit planes: the exponent of a floating-point
// block, and in reversible mode also the transform flag and precision.
std::uint32_t extra_block_bits(ZfpScalarType type, bool reversible) {
    switch (type) {
        case ZfpScalarType::Int32: return reversible ? 5 : 0;
        case ZfpScalarType::Int64: return reversible ? 6 : 0;
        case ZfpScalarType::Float: return reversible ? 15 : 9;
        // Float 9 and double 12 match the 1 + exponent-width bits that fixed rate also clamps to.
        case ZfpScalarType::Double: return reversible ? 19 : 12;
    }
    return 0;
}

// total = header + blocks * block_bits, rounded up to whole 64-bit words,
// in bytes; empty when it does not fit.
std::optional<std::uint64_t> stream_bytes(std::uint64_t blocks, std::uint64_t block_bits) {
    // Adds the largest header and 63 before dividing, so the total rounds up to whole words. Any
    // overflow gives no size.
    std::uint64_t bits = 0;
    if (__builtin_mul_overflow(blocks, block_bits, &bits) ||
        __builtin_add_overflow(bits, kZfpHeaderMaxBits + 63, &bits)) {
        return std::nullopt;
    }
    return bits / 64 * 8;
}

}  // namespace

Result<FieldShape> field_shape(std::span<const std::uint64_t> chunk_shape,
                               std::optional<std::uint8_t> dims) {
    if (chunk_shape.empty()) {
        return fail(CodecError::invalid_argument("zfp: chunk shape has no dimensions"));
    }
    // A zero extent is refused before the dims handling below.
    if (std::ranges::find(chunk_shape, 0u) != chunk_shape.end()) {
        return fail(CodecError::invalid_argument("zfp: chunk shape " + format_shape(chunk_shape) +
                                                 " has a zero extent"));
    }
    if (dims) {
        FieldShape kept;
        std::ranges::copy_if(chunk_shape, std::back_inserter(kept),
                             [](std::uint64_t extent) { return extent >= 2; });
        // For example, chunk (1, 5, 1, 7) keeps (5, 7). With dims=1 this is refused, because two
        // extents remain.
        if (kept.size() > *dims) {
            return fail(CodecError::invalid_argument(
                "zfp: chunk shape " + format_shape(chunk_shape) + " has " +
                std::to_string(kept.size()) +
                " non-singleton dimensions but the configuration declares dims=" +
                std::to_string(*dims) + "; reduce chunking or raise dims"));
        }
        // With dims=3 the kept (5, 7) becomes (1, 5, 7).
        kept.insert(kept.begin(), *dims - kept.size(), 1);
        return kept;
    }
    // Without dims, all extents count, including 1s, so a 5-dimensional chunk is refused even when
    // most of its extents are 1.
    if (chunk_shape.size() > 4) {
        return fail(CodecError::invalid_argument(
            "zfp: chunk shape " + format_shape(chunk_shape) + " has " +
            std::to_string(chunk_shape.size()) +
            " dimensions but ZFP fields are 1-4 dimensional; collapse singleton dimensions "
            "with a reshape codec upstream"));
    }
    return FieldShape(chunk_shape.begin(), chunk_shape.end());
}

std::array<std::uint64_t, 4> zfp_extents(std::span<const std::uint64_t> field) {
    std::array<std::uint64_t, 4> extents{};
    const std::size_t rank = std::min<std::size_t>(field.size(), 4);
    // For example, (3, 5, 7) becomes (7, 5, 3, 0).
    for (std::size_t i = 0; i < rank; ++i) extents[i] = field[field.size() - 1 - i];
    return extents;
}

std::uint64_t block_count(std::span<const std::uint64_t> field) {
    std::uint64_t blocks = 1;
    // Each extent is rounded up to whole blocks of 4, so (5, 7) gives 2 * 2 = 4 blocks.
    for (std::uint64_t extent : field) blocks *= extent / 4 + (extent % 4 != 0);
    return blocks;
}

Result<void> check_field_shape(std::span<const std::uint64_t> field, std::uint64_t count,
                               std::string_view buffer) {
    if (field.empty() || field.size() > 4) {
        return fail(CodecError::invalid_argument("qv_zfp: shape must have 1..=4 dimensions, got " +
                                                 std::to_string(field.size())));
    }
    if (std::ranges::find(field, 0u) != field.end()) {
        return fail(CodecError::invalid_argument("qv_zfp: shape " + format_shape(field) +
                                                 " has a zero extent"));
    }
    std::uint64_t product = 1;
    for (std::uint64_t extent : field) {
        // The product is checked as it is built, so a later equality check against `count` cannot
        // be fooled by wraparound.
        if (__builtin_mul_overflow(product, extent, &product)) {
            return fail(CodecError::invalid_argument("qv_zfp: shape " + format_shape(field) +
                                                     " overflows size_t"));
        }
    }
    if (product != count) {
        return fail(CodecError::invalid_argument(
            "qv_zfp: shape " + format_shape(field) + " has " + std::to_string(product) +
            " elements but the " + std::string(buffer) + " holds " + std::to_string(count)));
    }
    return {};
}

std::uint64_t block_maximum_bits(const ZfpStreamParams& params, ZfpScalarType type, unsigned rank) {
    const std::uint64_t values = std::uint64_t{1} << (2 * rank);
    // For example, 2D double fixed accuracy gives 16 values, so 12 + 15 + 16 * 64 = 1051 bits.
    const std::uint64_t bits = extra_block_bits(type, is_reversible(params)) + (values - 1) +
                               values * std::min(params.maxprec, scalar_precision(type));
    // The result is clamped to maxbits first and then raised to minbits, so minbits wins if it
    // exceeds maxbits.
    return std::max<std::uint64_t>(std::min<std::uint64_t>(bits, params.maxbits), params.minbits);
}

std::optional<std::uint64_t> maximum_size(const ZfpStreamParams& params, ZfpScalarType type,
                                          std::span<const std::uint64_t> field) {
    // Rank is checked here as well, because the shift in `block_maximum_bits` relies on it.
    if (field.empty() || field.size() > 4) return std::nullopt;
    return stream_bytes(block_count(field),
                        block_maximum_bits(params, type, static_cast<unsigned>(field.size())));
}

std::uint64_t block_read_bits(const ZfpStreamParams& params, ZfpScalarType type, unsigned rank) {
    // Per bit plane the embedded decoder reads one bit per significant value
    // and at most one group test that ends the plane; over all planes at most
    // one group test and one position bit per value come on top. With a bit
    // budget (fixed rate) it reads less, at most maxbits. A block shorter than
    // minbits is skipped up to minbits.
    const std::uint64_t values = std::uint64_t{1} << (2 * rank);
    const std::uint64_t planes = std::min(params.maxprec, scalar_precision(type));
    // Unlike `block_maximum_bits`, this is not capped by maxbits. For example, 1D float gives 9 +
    // 32 * 5 + 8 = 177 bits.
    const std::uint64_t read = extra_block_bits(type, is_reversible(params)) +
                               planes * (values + 1) + 2 * values;
    return std::max<std::uint64_t>(read, params.minbits);
}

CodecError allocation_error(std::uint64_t bytes) {
    return CodecError::invalid_argument("qv_zfp: cannot allocate " + std::to_string(bytes) +
                                        " bytes");
}

}  // namespace quarvel

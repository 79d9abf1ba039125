// How a chunk shape becomes a 1- to 4-dimensional ZFP field, and the sizes of
// the streams such a field compresses to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/codec_error.hpp"
#include "zfp/zfp_config.hpp"

namespace quarvel {

// Extents slowest-varying first, like the chunk shape.
using FieldShape = std::vector<std::uint64_t>;

// Without `dims` the chunk shape is the field shape (1 to 4 dimensions).
// With `dims` = d, extents of 1 are dropped and the rest are preceded by
// extents of 1 up to d dimensions.
Result<FieldShape> field_shape(std::span<const std::uint64_t> chunk_shape,
                               std::optional<std::uint8_t> dims);

// (nx, ny, nz, nw): fastest-varying first, 0 for unused dimensions.
std::array<std::uint64_t, 4> zfp_extents(std::span<const std::uint64_t> field);

// Product of ceil(extent / 4); never overflows when the field's element count fits.
std::uint64_t block_count(std::span<const std::uint64_t> field);

// Rank 1 to 4, no zero extent, element count fitting in 64 bits and equal to
// `count`. `buffer` names the element buffer in the message ("input", "output").
Result<void> check_field_shape(std::span<const std::uint64_t> field, std::uint64_t count,
                               std::string_view buffer);

// Most bits one block of `rank` dimensions is coded in.
std::uint64_t block_maximum_bits(const ZfpStreamParams& params, ZfpScalarType type, unsigned rank);

// Largest stream in bytes (a multiple of 8) the configuration writes; empty
// when the rank is outside 1 to 4 or the size does not fit in 64 bits.
std::optional<std::uint64_t> maximum_size(const ZfpStreamParams& params, ZfpScalarType type,
                                          std::span<const std::uint64_t> field);

// Most bits the decoder takes from the stream for one block, whatever the
// stream holds: at least `block_maximum_bits`, and enough for the most a block
// decode reads from corrupt data.
std::uint64_t block_read_bits(const ZfpStreamParams& params, ZfpScalarType type, unsigned rank);

// A buffer the machine cannot provide: an error, not an abort.
CodecError allocation_error(std::uint64_t bytes);

}  // namespace quarvel

/*
 * Gives VectorOutput storage in its own vector; a failed allocation becomes an Unsupported error
 * naming the byte count.
 */
#include "common/output_buffer.hpp"

#include "common/allocation.hpp"

namespace quarvel {

Result<std::span<std::uint8_t>> VectorOutput::allocate(std::size_t size) {
    QV_ASSIGN_OR_RETURN(bytes, allocate_vector<std::uint8_t>(size, [&] {
        return CodecError::unsupported("no memory for a result of " + std::to_string(size) + " bytes");
    }));
    return std::span<std::uint8_t>(bytes);
}

}  // namespace quarvel

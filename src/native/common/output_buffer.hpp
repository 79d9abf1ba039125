// Where a codec puts its result. The caller owns the storage (the host module
// hands out the buffer of a new bytes object), so a result is written once, in
// place: no intermediate copy, no zero-fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/codec_error.hpp"
#include "common/codec_types.hpp"

namespace quarvel {

class OutputBuffer {
public:
    // Storage for exactly `size` bytes. A codec asks once, after every check
    // that can refuse its input, and fills all of it unless it then fails;
    // on failure the caller discards the storage.
    virtual Result<std::span<std::uint8_t>> allocate(std::size_t size) = 0;

protected:
    ~OutputBuffer() = default;
};

// An output held in a vector, for callers inside C++ (tests, benchmarks).
class VectorOutput final : public OutputBuffer {
public:
    Result<std::span<std::uint8_t>> allocate(std::size_t size) override;

    Bytes bytes;
};

// Runs `codec(out)` against a VectorOutput and returns what it wrote.
template <class Codec>
Result<Bytes> collect_output(Codec&& codec) {
    VectorOutput out;
    QV_TRY(codec(static_cast<OutputBuffer&>(out)));
    return std::move(out.bytes);
}

}  // namespace quarvel

// The htj2k chunk decoder on any container: it gives exactly the bytes of
// the shape it was asked for, or an error value.
#include <cstdint>
#include <cstdlib>

#include "chunk/htj2k_chunk.hpp"
#include "fuzz_inputs.hpp"

namespace {

using namespace quarvel;

// The one call into the codec.
Result<Bytes> decode(const fuzz::ChunkInput& input) {
    return htj2k_decode_chunk(input.container, input.shape, input.type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::read_chunk_input({data, size});
    if (!input) return 0;
    const auto expected = fuzz::bounded_size(input->shape, element_size(input->type));
    if (!expected) return -1;
    const Result<Bytes> decoded = decode(*input);
    if (decoded ? decoded->size() != *expected : decoded.error().message.empty()) std::abort();
    return 0;
}

// The zfp chunk decoder on any stream, shape, element type and options: it
// gives exactly the bytes of the shape, or an error value.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "fuzz_inputs.hpp"
#include "zfp/zfp_chunk.hpp"

namespace {

using namespace quarvel;

// The one call into the codec.
Result<Bytes> decode(const fuzz::ZfpInput& input) {
    return zfp_decode_chunk(input.stream, input.shape, input.type, input.options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::read_zfp_input({data, size});
    if (!input) return 0;
    // Narrow elements are decoded through 32-bit values.
    const std::uint64_t element = element_size(input->type);
    if (!fuzz::bounded_size(input->shape, std::max<std::uint64_t>(element, 4))) return -1;
    const Result<Bytes> decoded = decode(*input);
    if (decoded ? decoded->size() != *fuzz::bounded_size(input->shape, element) : decoded.error().message.empty()) {
        std::abort();
    }
    return 0;
}

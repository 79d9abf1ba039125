// The htj2k chunk decoder on any container: it gives exactly the bytes of
// the shape it was asked for, or an error value. A reduced-resolution read
// of the same chunk, planned from its head and decoded from copies of the
// planned ranges alone, gives the same answer as that read of the whole
// chunk, and at level 0 the same as the decoder.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "chunk/htj2k_chunk.hpp"
#include "chunk/htj2k_reader.hpp"
#include "fuzz_inputs.hpp"

namespace {

using namespace quarvel;

// The one call into the codec.
Result<Bytes> decode(const fuzz::ChunkInput& input) {
    return htj2k_decode_chunk(input.container, input.shape, input.type);
}

// A store's reader: the head until the plan is made, then each range in a
// buffer of its own, so that a read past one trips the address sanitizer.
Result<Bytes> read_planned(const fuzz::ChunkInput& input, const PlaneRead& read) {
    const std::span<const std::uint8_t> chunk = input.container;
    Bytes head;
    ReadPlan plan;
    do {
        head.assign(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(plan.head_needed));
        QV_ASSIGN_OR_RETURN(plan, plan_plane_read(head, chunk.size(), read));
    } while (plan.head_needed != 0);
    std::vector<Bytes> parts;
    std::vector<std::span<const std::uint8_t>> views;
    for (const ByteRange& range : plan.ranges) {
        if (range.end > chunk.size() || range.start >= range.end) std::abort();  // the plan stays inside the chunk
        parts.emplace_back(chunk.begin() + static_cast<std::ptrdiff_t>(range.start),
                           chunk.begin() + static_cast<std::ptrdiff_t>(range.end));
    }
    for (const Bytes& part : parts) views.emplace_back(part);
    return collect_output([&](OutputBuffer& out) {
        return decode_plane_read(head, chunk.size(), views, read, input.type, out);
    });
}

bool same_answer(const Result<Bytes>& a, const Result<Bytes>& b) {
    return a.has_value() == b.has_value() && (a ? *a == *b : a.error() == b.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::read_chunk_input({data, size});
    if (!input) return 0;
    const auto expected = fuzz::bounded_size(input->shape, element_size(input->type));
    if (!expected) return -1;
    const Result<Bytes> decoded = decode(*input);
    if (decoded ? decoded->size() != *expected : decoded.error().message.empty()) std::abort();

    const PlaneRead read{input->shape, std::nullopt, input->level};
    const Result<Bytes> whole = decode_chunk_read(input->container, read, input->type);
    if (!same_answer(read_planned(*input, read), whole)) std::abort();
    if (input->level == 0 && !same_answer(whole, decoded)) std::abort();
    if (whole && input->shape.size() >= 2) {
        // Leading extents as they are, y and x halved `level` times rounding up.
        std::vector<std::uint64_t> reduced(input->shape.begin(), input->shape.end());
        for (std::size_t i = reduced.size() - 2; i < reduced.size(); ++i) {
            reduced[i] = (reduced[i] + (std::uint64_t{1} << input->level) - 1) >> input->level;
        }
        if (whole->size() != fuzz::bounded_size(reduced, element_size(input->type))) std::abort();
    }
    return 0;
}

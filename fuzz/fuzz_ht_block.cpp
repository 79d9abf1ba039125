// The HT block decoder on any segments: every instruction-set level must
// agree with the baseline on the outcome and on every output word, including
// the words past the block's width, which none may touch.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_inputs.hpp"
#include "common/isa.hpp"
#include "htj2k/block/decode.hpp"

namespace {

using namespace quarvel;

constexpr std::uint32_t kUntouched = 0xA5C3F00Fu;

struct Decoded {
    Result<void> words;
    std::vector<std::uint32_t> word_out;
    Result<void> coefficients;
    std::vector<std::int32_t> coefficient_out;
};

// The calls into the codec: both output kinds, kernels of one level.
Decoded decode(const fuzz::BlockInput& b, IsaLevel level) {
    const ScopedIsaCap cap(level);
    const std::uint64_t stride = b.width + b.stride_pad;
    const std::size_t words = static_cast<std::size_t>(stride * (b.height - 1) + b.width);
    const HtBlockLengths lengths{b.segments.size() - std::min<std::uint64_t>(b.lref, b.segments.size()), b.lref,
                                 b.passes};
    Decoded d{{}, std::vector<std::uint32_t>(words, kUntouched), {}, {}};
    d.coefficient_out.assign(words, static_cast<std::int32_t>(kUntouched));
    d.words = ht_decode_block(b.segments, d.word_out, b.width, b.height, stride, b.missing_msbs, lengths, b.causal);
    d.coefficients = ht_decode_block_coefficients(b.segments, d.coefficient_out, b.width, b.height, stride,
                                                  b.missing_msbs, lengths, b.causal, b.kmax);
    return d;
}

bool same(const Result<void>& a, const Result<void>& b) {
    return a.has_value() == b.has_value() && (a.has_value() || a.error() == b.error());
}

// Words past the width of each row are the caller's, whatever the outcome.
void check_margins(const Decoded& d, const fuzz::BlockInput& b) {
    const std::uint64_t stride = b.width + b.stride_pad;
    for (std::size_t i = 0; i < d.word_out.size(); ++i) {
        if (i % stride < b.width) continue;
        if (d.word_out[i] != kUntouched || d.coefficient_out[i] != static_cast<std::int32_t>(kUntouched)) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::read_block_input({data, size});
    if (!input || std::uint64_t{input->width} * input->height > 4096) return -1;
    const Decoded baseline = decode(*input, IsaLevel::Baseline);
    check_margins(baseline, *input);
    for (const IsaLevel level : kIsaLevels) {
        if (level == IsaLevel::Baseline || !isa_level_runs(level)) continue;
        const Decoded other = decode(*input, level);
        check_margins(other, *input);
        if (!same(baseline.words, other.words) || !same(baseline.coefficients, other.coefficients)) std::abort();
        // A failed decode leaves the block unspecified; a finished one may not differ.
        if (baseline.words && baseline.word_out != other.word_out) std::abort();
        if (baseline.coefficients && baseline.coefficient_out != other.coefficient_out) std::abort();
    }
    return 0;
}

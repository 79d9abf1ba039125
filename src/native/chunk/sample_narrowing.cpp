#include "chunk/sample_narrowing.hpp"

#include "chunk/sample_narrowing_kernel.hpp"
#include "common/isa.hpp"

namespace quarvel {

bool narrowing_form_supported(NarrowingForm form) { return form != NarrowingForm::Avx2 || (detected_isa_level() == IsaLevel::Avx2); }

SampleExtremes store_shifted_samples(Htj2kElementType type, const std::int32_t* samples, std::size_t count,
                                     LevelShift shift, bool clamp, std::uint8_t* target, NarrowingForm form) {
    if (form == NarrowingForm::Avx2) return store_shifted_samples_avx2(type, samples, count, shift, clamp, target);
    return store_shifted_kernel(type, samples, count, shift, clamp, target);
}

SampleExtremes store_shifted_samples(Htj2kElementType type, const std::int32_t* samples, std::size_t count,
                                     LevelShift shift, bool clamp, std::uint8_t* target) {
    const NarrowingForm form = (detected_isa_level() == IsaLevel::Avx2) ? NarrowingForm::Avx2 : NarrowingForm::Baseline;
    return store_shifted_samples(type, samples, count, shift, clamp, target, form);
}

}  // namespace quarvel

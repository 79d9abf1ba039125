// The forms of the HT block encoder this processor can run, so that tests
// cover the baseline and the AVX2 path alike.
#pragma once

#include <string>
#include <vector>

#include "htj2k/block/encode.hpp"

namespace quarvel {

inline std::vector<HtEncodeForm> supported_encode_forms() {
    std::vector<HtEncodeForm> forms{HtEncodeForm::Scalar};
    if (ht_encode_form_supported(HtEncodeForm::Avx2)) forms.push_back(HtEncodeForm::Avx2);
    return forms;
}

inline std::string form_name(HtEncodeForm form) {
    return form == HtEncodeForm::Avx2 ? "avx2" : "scalar";
}

}  // namespace quarvel

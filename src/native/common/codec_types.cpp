/*
 * Maps element-type codes to display names and ZFP byte sizes by indexing constant tables with the
 * enum's underlying value, which must be a valid enumerator.
 */
#include "common/codec_types.hpp"

#include <array>

namespace quarvel {

std::string_view element_name(Htj2kElementType type) {
    static constexpr std::array<std::string_view, 6> names{"U8", "I8", "U16", "I16", "U32", "I32"};
    return names[static_cast<std::size_t>(type)];
}

std::size_t element_size(ZfpElementType type) {
    // ZFP codes are not ordered by width, so sizes come from a table: code 4 (I32) is 4 bytes, 5
    // (I64) 8, 6 (F32) 4, 7 (F64) 8.
    static constexpr std::array<std::size_t, 8> sizes{1, 1, 2, 2, 4, 8, 4, 8};
    return sizes[static_cast<std::size_t>(type)];
}

std::string_view element_name(ZfpElementType type) {
    static constexpr std::array<std::string_view, 8> names{"U8",  "I8",  "U16", "I16",
                                                           "I32", "I64", "F32", "F64"};
    return names[static_cast<std::size_t>(type)];
}

}  // namespace quarvel

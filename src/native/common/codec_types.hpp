// Element types and option records the host module hands to the chunk codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

using Bytes = std::vector<std::uint8_t>;

// Low bit of the code is the signedness.
enum class Htj2kElementType : std::uint8_t { U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5 };

constexpr std::size_t element_size(Htj2kElementType type) {
    return std::size_t{1} << (static_cast<unsigned>(type) >> 1);
}
constexpr bool is_signed(Htj2kElementType type) { return (static_cast<unsigned>(type) & 1) != 0; }
std::string_view element_name(Htj2kElementType type);

enum class ZfpElementType : std::uint8_t { U8 = 0, I8, U16, I16, I32, I64, F32, F64 };

std::size_t element_size(ZfpElementType type);
std::string_view element_name(ZfpElementType type);

struct Htj2kOptions {
    std::string progression = "RPCL";
    bool reversible = true;
    bool index = true;
    std::uint8_t xy_levels = 5;
};

struct ZfpOptions {
    std::optional<double> rate;
    std::optional<double> tolerance;
    std::string mode = "reversible";
    std::optional<std::uint32_t> precision;
    std::optional<std::uint8_t> dims;
};

}  // namespace quarvel

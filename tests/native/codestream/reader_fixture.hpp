// Small codestreams and samples shared by the main header, packet index and
// tile decoder tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "codestream/codestream_builder.hpp"
#include "common/codec_error.hpp"

namespace quarvel::testing {

inline CodecError malformed(std::uint64_t offset, const char* message) {
    return CodecError::malformed(offset, message);
}
inline CodecError unsupported(const char* message) { return CodecError::unsupported(message); }

inline Bytes raw(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

// A 4 x 4 8-bit plane with one level: two packets, here both empty.
inline const SizInfo kSiz = make_siz(4, 4);
inline const CodInfo kCod = make_cod(1);
inline const Bytes kMain = main_header(kSiz, kCod);
inline const Bytes kEmptyPackets = {0x00, 0x00};

// Two components of `depth`-bit samples spanning the whole range.
inline std::vector<std::vector<std::int32_t>> random_planes(std::size_t count, std::uint8_t depth, bool is_signed,
                                                     std::uint32_t seed) {
    const std::int64_t low = is_signed ? -(std::int64_t{1} << (depth - 1)) : 0;
    const std::uint64_t span = std::uint64_t{1} << depth;
    std::vector<std::vector<std::int32_t>> planes(2);
    for (auto& plane : planes) {
        for (std::size_t i = 0; i < count; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const std::uint64_t pick = (std::uint64_t{seed} << 8 ^ seed >> 3) % span;
            plane.push_back(static_cast<std::int32_t>(low + static_cast<std::int64_t>(i % 5 == 0 ? span - 1 : pick)));
        }
    }
    return planes;
}

}  // namespace quarvel::testing

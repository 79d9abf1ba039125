// Damaged containers: a cut or bit-flipped chunk must come back as an error
// value or as a chunk of the right size, never as a crash (run under ASan).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "chunk/htj2k_chunk.hpp"
#include "isa_levels.hpp"

namespace quarvel {
namespace {

// Every instruction-set level's kernels meet damage alike.
class Htj2kDecodeDamagedChunk : public IsaLevelTest {};
QUARVEL_INSTANTIATE_ISA_LEVELS(Htj2kDecodeDamagedChunk);

// Inputs the fuzzer found (tests/data/fuzz-findings), each with the error it
// must give.
TEST_P(Htj2kDecodeDamagedChunk, FuzzFindingsFailCleanly) {
    const struct {
        const char* file;
        std::vector<std::uint64_t> shape;
        Htj2kElementType type;
        CodecError error;
    } cases[] = {
        {"chunk_unsigned_36bit_plane.qvht", {40, 27}, Htj2kElementType::I16,
         CodecError::unsupported("unsigned components deeper than 31 bits")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::ifstream in(std::string(QUARVEL_TEST_DATA_DIR) + "/fuzz-findings/" + c.file, std::ios::binary);
        const Bytes chunk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_FALSE(chunk.empty());
        const Result<Bytes> decoded = htj2k_decode_chunk(chunk, c.shape, c.type);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.error) << decoded.error().display();
    }
}

struct Original {
    Htj2kOptions options;
    Bytes coded;
};

TEST_P(Htj2kDecodeDamagedChunk, DamagedContainersFailCleanly) {
    const std::vector<std::uint64_t> shape = {3, 37, 29};
    Bytes chunk(3 * 37 * 29 * 2);
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < chunk.size(); i += 2) {
        const auto value = static_cast<std::uint16_t>((i * 37) % 4096 + rng() % 64);
        std::memcpy(chunk.data() + i, &value, 2);
    }

    std::vector<Original> originals;
    for (const auto& [progression, levels, index] :
         {std::tuple{"RPCL", 5, true}, std::tuple{"LRCP", 2, false}, std::tuple{"CPRL", 3, true}}) {
        Htj2kOptions options;
        options.progression = progression;
        options.xy_levels = static_cast<std::uint8_t>(levels);
        options.index = index;
        Result<Bytes> coded = htj2k_encode_chunk(chunk, shape, Htj2kElementType::U16, options);
        ASSERT_TRUE(coded.has_value()) << coded.error().display();
        originals.push_back({options, *coded});
    }

    int refused = 0;
    int malformed = 0;
    int decoded = 0;
    for (int trial = 0; trial < 450; ++trial) {
        Bytes damaged = originals[static_cast<std::size_t>(trial) % originals.size()].coded;
        switch (trial % 3) {
            case 0:  // cut short
                damaged.resize(rng() % damaged.size());
                break;
            case 1:  // a few flipped bits
                for (int hits = 1 + static_cast<int>(rng() % 4); hits > 0; --hits) {
                    damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                }
                break;
            default:  // a few bytes overwritten, markers likely
                for (int hits = 1 + static_cast<int>(rng() % 3); hits > 0; --hits) {
                    damaged[rng() % damaged.size()] = rng() % 2 ? 0xFF : static_cast<std::uint8_t>(rng());
                }
                break;
        }
        const Result<Bytes> result = htj2k_decode_chunk(damaged, shape, Htj2kElementType::U16);
        if (result) {
            EXPECT_EQ(result->size(), chunk.size()) << "trial " << trial;
            ++decoded;
        } else {
            // Damage is the data's fault, never the caller's: the chunk is
            // malformed or declares what is not supported.
            const CodecError& error = result.error();
            if (error.kind == ErrorKind::Malformed) {
                ++malformed;
            } else {
                EXPECT_EQ(error.kind, ErrorKind::Unsupported) << "trial " << trial << ": " << error.display();
            }
            EXPECT_FALSE(error.message.empty()) << "trial " << trial;
            ++refused;
        }
    }
    // Every cut container is refused; flips in packet data may still decode.
    EXPECT_GE(refused, 150);
    EXPECT_GE(malformed, 150);
    EXPECT_EQ(refused + decoded, 450);
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

class Htj2kMaskRoundTrip : public IsaLevelTest {};
QUARVEL_INSTANTIATE_ISA_LEVELS(Htj2kMaskRoundTrip);

// Noisy binary masks drive the wavelet's rounding past the bit-plane bounds
// of a 1-bit plane; such planes are declared deeper and still round-trip.
TEST_P(Htj2kMaskRoundTrip, NoisyBinaryMasksAtManyLevels) {
    const std::vector<std::uint64_t> shape = {512, 512};
    Htj2kOptions options;
    options.xy_levels = 8;
    options.index = false;
    int deeper = 0;
    for (unsigned seed = 0; seed < 8; ++seed) {
        std::mt19937 rng(seed);
        Bytes mask(512 * 512);
        for (auto& value : mask) value = static_cast<std::uint8_t>(rng() & 1);
        const Result<Bytes> coded = htj2k_encode_chunk(mask, shape, Htj2kElementType::U8, options);
        ASSERT_TRUE(coded.has_value()) << "seed " << seed << ": " << coded.error().display();
        // Ssiz of the only component: container header 16 bytes, then 42 bytes into the codestream.
        const unsigned declared_depth = ((*coded)[16 + 42] & 0x7F) + 1u;
        EXPECT_LE(declared_depth, 2u);
        if (declared_depth > 1) ++deeper;
        const Result<Bytes> decoded = htj2k_decode_chunk(*coded, shape, Htj2kElementType::U8);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
        EXPECT_EQ(*decoded, mask) << "seed " << seed;
    }
    EXPECT_GE(deeper, 1);  // the case this guards against did occur
}

}  // namespace
}  // namespace quarvel

/*
 * Tests ZfpStream header writing and reading, and that decode_blocks stays inside a per-block read
 * bound on corrupt data. Headers are written into three 64-bit words, flushed and read back: 96
 * bits in the short form and 148 in the long mode form. Corrupt headers are made by overwriting
 * bit fields of a valid one with put_bits, and each must fail as Malformed with its own text. The
 * decode test writes a real header, fills everything after it with garbage, and checks the bit
 * position where decoding stops.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "zfp/zfp_blocks.hpp"
#include "zfp/zfp_field.hpp"
#include "zfp/zfp_stream.hpp"

namespace quarvel {
namespace {

using Shape = std::vector<std::uint64_t>;

// Writes `count` bits of `value` at bit `pos`, least significant first.
void put_bits(std::vector<std::uint64_t>& words, std::uint64_t pos, unsigned count,
              std::uint64_t value) {
    // Each bit is cleared and then set from value, so earlier contents never leak in. Bit pos
    // lives in word pos / 64 at bit pos % 64.
    for (unsigned i = 0; i < count; ++i, ++pos) {
        const std::uint64_t bit = (value >> i) & 1;
        words[pos / 64] = (words[pos / 64] & ~(std::uint64_t{1} << pos % 64)) | bit << pos % 64;
    }
}

// flush is needed so that buffered bits reach words before they are read. A return of 0 means
// nothing was written.
std::uint64_t header_bits(std::vector<std::uint64_t>& words, const ZfpStreamParams& params,
                          const ZfpFieldView& field) {
    auto stream = ZfpStream::open(words);
    EXPECT_TRUE(stream.has_value());
    const std::uint64_t bits = stream->write_header(params, field);
    stream->flush();
    return bits;
}

TEST(ZfpStreamHeader, WrittenHeaderReadsBack) {
    struct Case {
        ZfpStreamParams params;
        ZfpFieldView field;
        std::uint64_t bits;
    };
    // Fixed-rate maxbits of 32768 is above the 2048 that the short form holds, so that header
    // takes the 148-bit long form.
    const Case cases[] = {
        {{1, 16658, 64, -1075}, {ZfpScalarType::Float, {5, 6, 0, 0}}, 96},
        {{1, 16658, 64, -10}, {ZfpScalarType::Int64, {9, 0, 0, 0}}, 96},
        {{1, 16658, 7, -1074}, {ZfpScalarType::Double, {2, 3, 4, 5}}, 96},
        {{64, 64, 64, -1074}, {ZfpScalarType::Int32, {4, 4, 4, 0}}, 96},
        // More than 2048 bits per block needs the long mode form.
        {{32768, 32768, 64, -1074}, {ZfpScalarType::Int32, {1, 1, 1, 1}}, 148},
    };
    for (const Case& c : cases) {
        // Three words give 192 bits, enough for the 148-bit long form.
        std::vector<std::uint64_t> words(3);
        ASSERT_EQ(header_bits(words, c.params, c.field), c.bits);
        auto stream = ZfpStream::open(words);
        ASSERT_TRUE(stream.has_value());
        const auto header = stream->read_header();
        ASSERT_TRUE(header.has_value()) << header.error().message;
        EXPECT_EQ(header->type, c.field.type);
        EXPECT_EQ(header->extents, c.field.extents);
        EXPECT_EQ(header->bits, c.bits);
        EXPECT_EQ(header->params, c.params);
    }
}

// 2^24 + 1 does not fit the 24-bit field, so write_header returns 0.
TEST(ZfpStreamHeader, UnrepresentableExtentsWriteNothing) {
    std::vector<std::uint64_t> words(3);
    // Two-dimensional extents have 24 bits each in the metadata.
    EXPECT_EQ(header_bits(words, {1, 16658, 64, -1075},
                          {ZfpScalarType::Float, {(1u << 24) + 1, 1, 0, 0}}),
              0u);
}

TEST(ZfpStreamHeader, EachPartFailsWithItsOwnText) {
    std::vector<std::uint64_t> valid(3);
    ASSERT_EQ(header_bits(valid, {1, 16658, 64, -1075},
                          {ZfpScalarType::Float, {4, 4, 0, 0}}),
              96u);

    // All-zero words fail the magic check, and so do bits 24..31 overwritten with 4.
    std::vector<std::uint64_t> empty(3);
    std::vector<std::uint64_t> old_version = valid;
    put_bits(old_version, 24, 8, 4);
    // The long mode form with minbits 101 above maxbits 11.
    std::vector<std::uint64_t> bad_mode = valid;
    put_bits(bad_mode, 84, 12, 0xFFF);
    put_bits(bad_mode, 96, 15, 100);
    put_bits(bad_mode, 111, 15, 10);
    put_bits(bad_mode, 126, 7, 63);
    put_bits(bad_mode, 133, 15, 16495 - 1074);

    const struct {
        std::vector<std::uint64_t>* words;
        const char* error;
    } cases[] = {
        {&empty, "qv_zfp: invalid ZFP header magic"},
        {&old_version, "qv_zfp: invalid ZFP header magic"},
        {&bad_mode, "qv_zfp: invalid ZFP compression mode in header"},
    };
    // Each case reads from a fresh stream and must fail as Malformed with its exact text.
    for (const auto& c : cases) {
        auto stream = ZfpStream::open(*c.words);
        ASSERT_TRUE(stream.has_value());
        const auto header = stream->read_header();
        ASSERT_FALSE(header.has_value());
        EXPECT_EQ(header.error().kind, ErrorKind::Malformed);
        EXPECT_EQ(header.error().message, c.error);
    }
}

// Corrupt block data must not lead the decoder past the bits the codec allows
// one block (the library reads the window it is given unchecked): decode
// garbage of one and two blocks from a much larger buffer and check how far it
// read.
TEST(ZfpStreamDecode, GarbageStaysWithinTheReadBound) {
    // Each tuple is {minbits, maxbits, maxprec, minexp}.
    const ZfpStreamParams modes[] = {
        {1, 16658, 64, -1075},       // reversible
        {1, 16658, 64, -1074},       // accuracy 0
        {1, 16658, 64, 20},          // coarse accuracy
        {1, 16658, 3, -1074},        // precision 3
        // Fixed rate, below and above what full blocks of each type need;
        // 300 bits leave 1-D double blocks without a bit budget.
        {64, 64, 64, -1074},
        {300, 300, 64, -1074},
        {1000, 1000, 64, -1074},
        {4000, 4000, 64, -1074},
        {16658, 16658, 64, -1074},
        {32768, 32768, 64, -1074},
    };
    const ZfpElementType types[] = {ZfpElementType::I32, ZfpElementType::I64,
                                    ZfpElementType::F32, ZfpElementType::F64};
    std::mt19937_64 random(7);
    // field.back() becomes extents[0], the fastest axis, so the second block lies along it; every
    // other axis holds one block of 4.
    for (unsigned rank = 1; rank <= 4; ++rank) {
        for (std::uint64_t blocks = 1; blocks <= 2; ++blocks) {
            Shape field(rank, 4);
            field.back() = 4 * blocks;
            for (ZfpElementType element : types) {
                const ZfpScalarType type = scalar_type_for(element);
                for (const ZfpStreamParams& params : modes) {
                    // block_read_bits is the most a single block may consume, and the assertion
                    // below allows exactly that per block.
                    const std::uint64_t block_bits = block_read_bits(params, type, rank);
                    for (int pattern = 0; pattern < 3; ++pattern) {
                        // Four times the bound's worth of words, plus 8, lets an overrun read into
                        // more garbage and show up as a large end position. For example, 64 bits
                        // and one block give 12 words.
                        std::vector<std::uint64_t> words(8 + 4 * blocks * block_bits / 64);
                        for (auto& word : words) {
                            // Pattern 0 is all ones, 1 is random from a fixed seed so failures
                            // repeat, and 2 is all zeros.
                            word = pattern == 0 ? ~std::uint64_t{0} : pattern == 1 ? random() : 0;
                        }
                        const ZfpFieldView view{type, zfp_extents(field)};
                        // The writer sees only the first three words, which is room for either
                        // header form.
                        auto writer = ZfpStream::open(std::span(words).first(3));
                        ASSERT_TRUE(writer.has_value());
                        const std::uint64_t bits = writer->write_header(params, view);
                        ASSERT_NE(bits, 0u);
                        writer->flush();
                        // Garbage again right after the header bits.
                        const std::uint64_t keep = (std::uint64_t{1} << bits % 64) - 1;
                        words[bits / 64] = (words[bits / 64] & keep) | (words[bits / 64 + 1] & ~keep);

                        const std::span<const std::uint8_t> stream(
                            reinterpret_cast<const std::uint8_t*>(words.data()), words.size() * 8);
                        // Room for two blocks of 4^4 = 256 values of 8 bytes, the largest case
                        // here.
                        std::vector<std::uint8_t> out(2 * 256 * 8);
                        const auto end = decode_blocks(stream, bits, params,
                                                       {element, rank, view.extents}, out.data());
                        ASSERT_TRUE(end.has_value()) << end.error().message;
                        // end is the bit position after decoding, so it may not pass the header
                        // plus blocks times the per-block bound.
                        EXPECT_LE(*end, bits + blocks * block_bits)
                            << "rank " << rank << " " << scalar_name(type) << " maxbits "
                            << params.maxbits << " maxprec " << params.maxprec << " minexp "
                            << params.minexp << " pattern " << pattern;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace quarvel

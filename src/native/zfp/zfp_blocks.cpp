#include "zfp/zfp_blocks.hpp"

#include <algorithm>
#include <concepts>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include <zfp.h>

#include "common/allocation.hpp"
#include "zfp/zfp_field.hpp"
#include "zfp/zfp_stream.hpp"

namespace quarvel {
namespace {

using Counts = std::array<std::size_t, 4>;
using Strides = std::array<std::ptrdiff_t, 4>;

// Strides of a staging block: a contiguous 4^d block, x fastest.
constexpr Strides kBlockStrides{1, 4, 16, 64};

// The library's block functions of one scalar type and rank under one set of
// names: encode/decode a contiguous 4^d block, *_strided a whole block in
// place in the field, *_partial a partial block in place.
template <class S, unsigned Rank>
struct Library;

#define QV_UNPACK_(...) __VA_ARGS__
#define QV_ZFP_RANK_FUNCTIONS(S, name, rank, strides, counts)                               \
    template <>                                                                             \
    struct Library<S, rank> {                                                               \
        static void encode(zfp_stream* z, const S* block) {                                 \
            zfp_encode_block_##name##_##rank(z, block);                                     \
        }                                                                                   \
        static void encode_strided(zfp_stream* z, const S* p, const Strides& s) {           \
            zfp_encode_block_strided_##name##_##rank(z, p, QV_UNPACK_ strides);             \
        }                                                                                   \
        static void encode_partial(zfp_stream* z, const S* p, const Counts& n,              \
                                   const Strides& s) {                                      \
            zfp_encode_partial_block_strided_##name##_##rank(z, p, QV_UNPACK_ counts,       \
                                                             QV_UNPACK_ strides);           \
        }                                                                                   \
        static void decode(zfp_stream* z, S* block) {                                       \
            zfp_decode_block_##name##_##rank(z, block);                                     \
        }                                                                                   \
        static void decode_strided(zfp_stream* z, S* p, const Strides& s) {                 \
            zfp_decode_block_strided_##name##_##rank(z, p, QV_UNPACK_ strides);             \
        }                                                                                   \
        static void decode_partial(zfp_stream* z, S* p, const Counts& n, const Strides& s) { \
            zfp_decode_partial_block_strided_##name##_##rank(z, p, QV_UNPACK_ counts,       \
                                                             QV_UNPACK_ strides);           \
        }                                                                                   \
    };

#define QV_ZFP_FUNCTIONS(S, name)                                                             \
    QV_ZFP_RANK_FUNCTIONS(S, name, 1, (s[0]), (n[0]))                                         \
    QV_ZFP_RANK_FUNCTIONS(S, name, 2, (s[0], s[1]), (n[0], n[1]))                             \
    QV_ZFP_RANK_FUNCTIONS(S, name, 3, (s[0], s[1], s[2]), (n[0], n[1], n[2]))                 \
    QV_ZFP_RANK_FUNCTIONS(S, name, 4, (s[0], s[1], s[2], s[3]), (n[0], n[1], n[2], n[3]))

QV_ZFP_FUNCTIONS(std::int32_t, int32)
QV_ZFP_FUNCTIONS(std::int64_t, int64)
QV_ZFP_FUNCTIONS(float, float)
QV_ZFP_FUNCTIONS(double, double)

#undef QV_ZFP_FUNCTIONS
#undef QV_ZFP_RANK_FUNCTIONS
#undef QV_UNPACK_

// How an element becomes the scalar zfp codes. Wide elements are coded as
// they are.
template <class E>
struct Element {
    using Scalar = E;
    static Scalar widen(E value) { return value; }
    static E narrow(Scalar value) { return value; }
};

// Narrow integers are coded as int32 scaled towards the top bits, which is
// where zfp keeps its precision; unsigned values are centred first. Back, an
// arithmetic shift and a clamp, so that values a lossy mode pushed out of
// range saturate instead of wrapping.
template <class N>
    requires(std::integral<N> && sizeof(N) <= 2)
struct Element<N> {
    using Scalar = std::int32_t;
    static constexpr int kBits = 8 * sizeof(N);
    static constexpr int kShift = 31 - kBits;  // 23 for 8-bit, 15 for 16-bit elements
    static constexpr std::int32_t kOffset = std::is_signed_v<N> ? 0 : (1 << (kBits - 1));
    static constexpr std::int32_t kLow = -(std::int32_t{1} << (kBits - 1));
    static constexpr std::int32_t kHigh = -kLow - 1;

    static Scalar widen(N value) {
        return (static_cast<std::int32_t>(value) - kOffset) * (std::int32_t{1} << kShift);
    }
    static N narrow(Scalar value) {
        return static_cast<N>(std::clamp(value >> kShift, kLow, kHigh) + kOffset);
    }
};

template <class E>
constexpr bool kCodedAsIs = std::is_same_v<typename Element<E>::Scalar, E>;

// The field's extents with 1 for unused dimensions, and its element strides.
struct Geometry {
    std::array<std::size_t, 4> extents{};
    Strides strides{};
};

Geometry geometry_of(const BlockField& field) {
    Geometry g;
    for (std::size_t i = 0; i < 4; ++i) {
        g.extents[i] = i < field.rank ? static_cast<std::size_t>(field.extents[i]) : 1;
    }
    g.strides = {1, static_cast<std::ptrdiff_t>(g.extents[0]),
                 static_cast<std::ptrdiff_t>(g.extents[0] * g.extents[1]),
                 static_cast<std::ptrdiff_t>(g.extents[0] * g.extents[1] * g.extents[2])};
    return g;
}

// Calls visit(element offset of the block's first value, counts, partial) for
// every block in zfp's order, until it returns false; returns whether all ran.
template <unsigned Rank, class Visit>
bool for_each_block(const Geometry& g, Visit&& visit) {
    const auto [nx, ny, nz, nw] = g.extents;
    const auto [sx, sy, sz, sw] = g.strides;
    for (std::size_t w = 0; w < nw; w += 4) {
        const std::size_t cw = Rank >= 4 ? std::min<std::size_t>(nw - w, 4) : 1;
        for (std::size_t z = 0; z < nz; z += 4) {
            const std::size_t cz = Rank >= 3 ? std::min<std::size_t>(nz - z, 4) : 1;
            for (std::size_t y = 0; y < ny; y += 4) {
                const std::size_t cy = Rank >= 2 ? std::min<std::size_t>(ny - y, 4) : 1;
                const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(y) * sy +
                                           static_cast<std::ptrdiff_t>(z) * sz +
                                           static_cast<std::ptrdiff_t>(w) * sw;
                const bool partial_row = (Rank >= 2 && cy < 4) || (Rank >= 3 && cz < 4) ||
                                         (Rank >= 4 && cw < 4);
                for (std::size_t x = 0; x < nx; x += 4) {
                    const std::size_t cx = std::min<std::size_t>(nx - x, 4);
                    const Counts counts{cx, cy, cz, cw};
                    if (!visit(row + static_cast<std::ptrdiff_t>(x) * sx, counts,
                               partial_row || cx < 4)) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

// Between a block of the field (elements at `origin`, field strides) and a
// staging block of scalars.
template <class E>
void gather(const std::uint8_t* origin, const Strides& strides, const Counts& counts,
            typename Element<E>::Scalar* block) {
    for (std::size_t w = 0; w < counts[3]; ++w) {
        for (std::size_t z = 0; z < counts[2]; ++z) {
            for (std::size_t y = 0; y < counts[1]; ++y) {
                const std::uint8_t* row =
                    origin + (static_cast<std::ptrdiff_t>(y) * strides[1] +
                              static_cast<std::ptrdiff_t>(z) * strides[2] +
                              static_cast<std::ptrdiff_t>(w) * strides[3]) *
                                 static_cast<std::ptrdiff_t>(sizeof(E));
                auto* out = block + 4 * y + 16 * z + 64 * w;
                for (std::size_t x = 0; x < counts[0]; ++x) {
                    E value;
                    std::memcpy(&value, row + x * sizeof(E), sizeof(E));
                    out[x] = Element<E>::widen(value);
                }
            }
        }
    }
}

template <class E>
void scatter(const typename Element<E>::Scalar* block, const Counts& counts, std::uint8_t* origin,
             const Strides& strides) {
    for (std::size_t w = 0; w < counts[3]; ++w) {
        for (std::size_t z = 0; z < counts[2]; ++z) {
            for (std::size_t y = 0; y < counts[1]; ++y) {
                std::uint8_t* row = origin + (static_cast<std::ptrdiff_t>(y) * strides[1] +
                                              static_cast<std::ptrdiff_t>(z) * strides[2] +
                                              static_cast<std::ptrdiff_t>(w) * strides[3]) *
                                                 static_cast<std::ptrdiff_t>(sizeof(E));
                const auto* in = block + 4 * y + 16 * z + 64 * w;
                for (std::size_t x = 0; x < counts[0]; ++x) {
                    const E value = Element<E>::narrow(in[x]);
                    std::memcpy(row + x * sizeof(E), &value, sizeof(E));
                }
            }
        }
    }
}

// Library handles over one buffer, set to the stream's parameters.
class LibraryStream {
public:
    LibraryStream() = default;
    LibraryStream(const LibraryStream&) = delete;
    LibraryStream& operator=(const LibraryStream&) = delete;
    ~LibraryStream() {
        if (zfp_ != nullptr) zfp_stream_close(zfp_);
        if (bits_ != nullptr) stream_close(bits_);
    }

    Result<void> open(void* buffer, std::size_t bytes, const ZfpStreamParams& params) {
        QV_TRY(check_library_words());
        bits_ = stream_open(buffer, bytes);
        if (bits_ != nullptr) zfp_ = zfp_stream_open(bits_);
        if (zfp_ == nullptr) {
            return fail(CodecError::invalid_argument("qv_zfp: cannot allocate a zfp stream"));
        }
        if (!zfp_stream_set_params(zfp_, params.minbits, params.maxbits, params.maxprec,
                                   params.minexp)) {
            return fail(CodecError::invalid_argument(
                "qv_zfp: the zfp library refuses the compression parameters"));
        }
        return {};
    }

    zfp_stream* zfp() const { return zfp_; }
    bitstream* bits() const { return bits_; }

private:
    bitstream* bits_ = nullptr;
    zfp_stream* zfp_ = nullptr;
};

template <class E, unsigned Rank>
void encode_field(zfp_stream* zfp, const Geometry& g, const std::uint8_t* values) {
    using S = typename Element<E>::Scalar;
    using Lib = Library<S, Rank>;
    // Elements aligned for the library are coded where they are; the rest go
    // through a staging block.
    if constexpr (kCodedAsIs<E>) {
        if (reinterpret_cast<std::uintptr_t>(values) % alignof(S) == 0) {
            const S* data = reinterpret_cast<const S*>(values);
            for_each_block<Rank>(g, [&](std::ptrdiff_t offset, const Counts& counts, bool partial) {
                if (partial) {
                    Lib::encode_partial(zfp, data + offset, counts, g.strides);
                } else if constexpr (Rank == 1) {
                    Lib::encode(zfp, data + offset);
                } else {
                    Lib::encode_strided(zfp, data + offset, g.strides);
                }
                return true;
            });
            return;
        }
    }
    alignas(64) S block[std::size_t{1} << (2 * Rank)];
    for_each_block<Rank>(g, [&](std::ptrdiff_t offset, const Counts& counts, bool partial) {
        gather<E>(values + offset * static_cast<std::ptrdiff_t>(sizeof(E)), g.strides, counts, block);
        if (partial) {
            Lib::encode_partial(zfp, block, counts, kBlockStrides);
        } else {
            Lib::encode(zfp, block);
        }
        return true;
    });
}

// The stream as the library reads it: copied piece by piece into a buffer of
// our own, so that corrupt block data cannot lead the library past the
// stream's bytes. A window holds the stream from a 64-bit word on; a block
// is decoded in it only when its most bits fit. The last window holds the
// stream's end and zeros after it for the most one block can read; there each
// block is checked not to have read past the end.
class StreamWindow {
public:
    // Enough that refills and their copies cost little against the decoding.
    static constexpr std::uint64_t kBytes = 64 * 1024;

    StreamWindow(std::span<const std::uint8_t> stream, std::uint64_t block_bits)
        : stream_(stream),
          block_bits_(block_bits),
          capacity_(std::min<std::uint64_t>(kBytes, (stream.size() + 7) / 8 * 8)),
          // After the end: a block's bits and one library word of read-ahead.
          padding_((block_bits + 64 + 63) / 64 * 8) {}

    Result<void> open(const ZfpStreamParams& params, std::uint64_t first_bit) {
        const std::uint64_t words = (capacity_ + padding_) / 8;
        QV_ASSIGN_OR_RETURN(words_, allocate_uninitialized<std::uint64_t>(
                                        words, [&] { return allocation_error(words * 8); }));
        QV_TRY(library_.open(words_.get(), words * 8, params));
        move_to(first_bit);
        return {};
    }

    zfp_stream* zfp() const { return library_.zfp(); }

    // Bit position in the stream.
    std::uint64_t position() const { return base_ + stream_rtell(library_.bits()); }

    // Called after each block: false when the block read past the stream.
    bool next(std::uint64_t position) {
        if (last_) return position <= stream_.size() * 8;
        if (position > limit_) move_to(position);
        return true;
    }

private:
    void move_to(std::uint64_t bit) {
        const std::uint64_t first = std::min<std::uint64_t>(bit / 64 * 8, stream_.size());
        const std::uint64_t count = std::min(stream_.size() - first, capacity_);
        auto* bytes = reinterpret_cast<std::uint8_t*>(words_.get());
        if (count != 0) std::memcpy(bytes, stream_.data() + first, count);
        base_ = first * 8;
        last_ = first + count == stream_.size();
        if (last_) {
            std::memset(bytes + count, 0, capacity_ + padding_ - count);
        } else {
            limit_ = (first + count) * 8 - block_bits_;
        }
        stream_rseek(library_.bits(), bit - base_);
    }

    std::span<const std::uint8_t> stream_;
    std::uint64_t block_bits_;
    std::uint64_t capacity_;
    std::uint64_t padding_;
    std::unique_ptr<std::uint64_t[]> words_;
    LibraryStream library_;
    std::uint64_t base_ = 0;   // stream bit of the window's first bit
    std::uint64_t limit_ = 0;  // last stream bit a block may start at in this window
    bool last_ = false;
};

// Returns the number of blocks decoded: all of them unless one read past the
// end of the stream.
template <class E, unsigned Rank>
std::uint64_t decode_field(StreamWindow& window, const Geometry& g, std::uint8_t* output) {
    using S = typename Element<E>::Scalar;
    using Lib = Library<S, Rank>;
    zfp_stream* zfp = window.zfp();
    std::uint64_t decoded = 0;
    if constexpr (kCodedAsIs<E>) {
        if (reinterpret_cast<std::uintptr_t>(output) % alignof(S) == 0) {
            S* data = reinterpret_cast<S*>(output);
            for_each_block<Rank>(g, [&](std::ptrdiff_t offset, const Counts& counts, bool partial) {
                if (partial) {
                    Lib::decode_partial(zfp, data + offset, counts, g.strides);
                } else if constexpr (Rank == 1) {
                    Lib::decode(zfp, data + offset);
                } else {
                    Lib::decode_strided(zfp, data + offset, g.strides);
                }
                if (!window.next(window.position())) return false;
                ++decoded;
                return true;
            });
            return decoded;
        }
    }
    // A partial block decodes as a whole one; only its part is kept.
    alignas(64) S block[std::size_t{1} << (2 * Rank)];
    for_each_block<Rank>(g, [&](std::ptrdiff_t offset, const Counts& counts, bool) {
        Lib::decode(zfp, block);
        if (!window.next(window.position())) return false;
        scatter<E>(block, counts, output + offset * static_cast<std::ptrdiff_t>(sizeof(E)), g.strides);
        ++decoded;
        return true;
    });
    return decoded;
}

// Calls f.template operator()<E, Rank>() for the field's element type and rank.
template <class F>
decltype(auto) dispatch(const BlockField& field, F&& f) {
    auto by_rank = [&]<class E>() -> decltype(auto) {
        switch (field.rank) {
            case 1: return f.template operator()<E, 1>();
            case 2: return f.template operator()<E, 2>();
            case 3: return f.template operator()<E, 3>();
            default: return f.template operator()<E, 4>();
        }
    };
    switch (field.type) {
        case ZfpElementType::U8: return by_rank.template operator()<std::uint8_t>();
        case ZfpElementType::I8: return by_rank.template operator()<std::int8_t>();
        case ZfpElementType::U16: return by_rank.template operator()<std::uint16_t>();
        case ZfpElementType::I16: return by_rank.template operator()<std::int16_t>();
        case ZfpElementType::I32: return by_rank.template operator()<std::int32_t>();
        case ZfpElementType::I64: return by_rank.template operator()<std::int64_t>();
        case ZfpElementType::F32: return by_rank.template operator()<float>();
        case ZfpElementType::F64: break;
    }
    return by_rank.template operator()<double>();
}

}  // namespace

ZfpScalarType scalar_type_for(ZfpElementType type) {
    switch (type) {
        case ZfpElementType::I64: return ZfpScalarType::Int64;
        case ZfpElementType::F32: return ZfpScalarType::Float;
        case ZfpElementType::F64: return ZfpScalarType::Double;
        default: return ZfpScalarType::Int32;
    }
}

CodecError truncated_stream_error(std::uint64_t stream_bytes, std::uint64_t block,
                                  std::uint64_t blocks) {
    return CodecError::malformed(0, "qv_zfp: stream is " + std::to_string(stream_bytes) +
                                        " bytes but block " + std::to_string(block) + " of " +
                                        std::to_string(blocks) + " reads past its end");
}

Result<std::uint64_t> encode_blocks(std::span<std::uint64_t> words, std::uint64_t header_bits,
                                    const ZfpStreamParams& params, const BlockField& field,
                                    const std::uint8_t* values) {
    LibraryStream library;
    QV_TRY(library.open(words.data(), words.size_bytes(), params));
    // The header's bits in the word it ends in are kept.
    stream_wseek(library.bits(), header_bits);
    dispatch(field, [&]<class E, unsigned Rank>() {
        encode_field<E, Rank>(library.zfp(), geometry_of(field), values);
    });
    zfp_stream_flush(library.zfp());
    // The library pads to its own word; the rest of the last 64-bit word is zeroed here.
    const std::uint64_t bytes = stream_size(library.bits());
    const std::uint64_t length = (bytes + 7) / 8 * 8;
    std::memset(reinterpret_cast<std::uint8_t*>(words.data()) + bytes, 0, length - bytes);
    return length;
}

Result<std::uint64_t> decode_blocks(std::span<const std::uint8_t> stream,
                                    std::uint64_t header_bits, const ZfpStreamParams& params,
                                    const BlockField& field, std::uint8_t* output) {
    const Geometry g = geometry_of(field);
    const std::uint64_t blocks = block_count(std::span(field.extents).first(field.rank));
    if (header_bits > stream.size() * 8) return fail(truncated_stream_error(stream.size(), 1, blocks));
    StreamWindow window(stream, block_read_bits(params, scalar_type_for(field.type), field.rank));
    QV_TRY(window.open(params, header_bits));
    const std::uint64_t decoded = dispatch(field, [&]<class E, unsigned Rank>() {
        return decode_field<E, Rank>(window, g, output);
    });
    if (decoded != blocks) return fail(truncated_stream_error(stream.size(), decoded + 1, blocks));
    return window.position();
}

}  // namespace quarvel

// Both codecs called from many threads at once must give, byte for byte,
// what one thread gets: no call may lean on state another call changes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "chunk/htj2k_chunk.hpp"
#include "zfp/zfp_chunk.hpp"

namespace quarvel {
namespace {

using Shape = std::vector<std::uint64_t>;

// One chunk through one codec: its encoding, then the decoding of that.
struct Job {
    // Label streamed with each failing expectation, built from the codec, the element type and the
    // mode, plus the progression and level count for HTJ2K.
    std::string name;
    Bytes chunk;
    // When true, the one-thread decoding must equal the input chunk. Every HTJ2K job sets it, but
    // ZFP jobs set it only in "reversible" mode, so lossy modes are checked only against their own
    // one-thread result.
    bool lossless;
    // Both closures capture shape, element type and options by value, so a Job carries all of its
    // arguments and the shared jobs vector is only read while the threads run.
    std::function<Result<Bytes>(const Bytes&)> encode;
    std::function<Result<Bytes>(const Bytes&)> decode;
};

// An empty encoded field means encoding failed, and an empty decoded field means decoding failed.
// The defaulted comparison checks both fields, so a thread whose encoding differs fails even when
// its decoding matches.
struct Outcome {
    Bytes encoded;
    Bytes decoded;
    bool operator==(const Outcome&) const = default;
};

// Product of the extents; an empty shape gives 1.
std::uint64_t count(const Shape& shape) {
    std::uint64_t n = 1;
    for (std::uint64_t extent : shape) n *= extent;
    return n;
}

// Smooth waves plus hashed noise, `size` bytes per element; floating-point
// elements hold finite values.
Bytes chunk_of(const Shape& shape, std::size_t size, bool floating, std::uint32_t seed) {
    const std::uint64_t n = count(shape);
    Bytes bytes(n * size);
    for (std::uint64_t i = 0; i < n; ++i) {
        const double wave = std::sin(0.05 * static_cast<double>(i) + seed) * 0.8;
        // Noise is a multiplicative hash of the index plus the seed, with the low 7 bits dropped;
        // the sine term stays within [-0.8, 0.8].
        const std::uint64_t noise = (i * 2654435761u + seed) >> 7;
        if (floating && size == 8) {
            const double v = wave * 1e3 + static_cast<double>(noise % 100) * 1e-2;
            std::memcpy(&bytes[i * size], &v, size);
        } else if (floating) {
            const float v = static_cast<float>(wave * 50.0) + static_cast<float>(noise % 7);
            std::memcpy(&bytes[i * size], &v, size);
        } else {
            // Integer ceiling: 2^20 for 4- and 8-byte elements, otherwise the largest unsigned
            // value of the width.
            const std::uint64_t top = size >= 4 ? (1u << 20) : (std::uint64_t{1} << (8 * size)) - 1;
            // (wave + 1) / 2 * 0.9 lies in [0.09, 0.81], and the noise stays below top / 10 + 1,
            // so values fit the width. For 2 bytes, top 65535 gives at most 53083 + 6553 = 59636;
            // for 1 byte it gives 206 + 25 = 231.
            const std::uint64_t v = static_cast<std::uint64_t>((wave + 1.0) / 2.0 * 0.9 * top) + noise % (top / 10 + 1);
            // memcpy takes the first size bytes of v, which are its low bytes on a little-endian
            // host.
            std::memcpy(&bytes[i * size], &v, size);
        }
    }
    return bytes;
}

Job htj2k_job(const Shape& shape, Htj2kElementType type, const char* progression, std::uint8_t levels, bool index) {
    // Positional initialisation in the order Htj2kOptions declares its fields; every job passes
    // true as the second field.
    const Htj2kOptions options{progression, true, index, levels};
    return {"htj2k " + std::string(element_name(type)) + " " + progression + " L" + std::to_string(levels),
            chunk_of(shape, element_size(type), false, static_cast<std::uint32_t>(shape.back() + levels)), true,
            [=](const Bytes& chunk) { return htj2k_encode_chunk(chunk, shape, type, options); },
            [=](const Bytes& coded) { return htj2k_decode_chunk(coded, shape, type); }};
}

Job zfp_job(const Shape& shape, ZfpElementType type, const char* mode, double parameter) {
    ZfpOptions options;
    options.mode = mode;
    // Only the option that the mode reads is set; "reversible" jobs pass 0 and set none of them.
    if (options.mode == "fixed_rate") options.rate = parameter;
    if (options.mode == "fixed_accuracy") options.tolerance = parameter;
    if (options.mode == "fixed_precision") options.precision = static_cast<std::uint32_t>(parameter);
    // Integer ZFP types take the integer branch of chunk_of, so their bytes come from the bounded
    // integer pattern.
    const bool floating = type == ZfpElementType::F32 || type == ZfpElementType::F64;
    return {"zfp " + std::string(element_name(type)) + " " + mode,
            chunk_of(shape, element_size(type), floating, static_cast<std::uint32_t>(shape.size() * 7)),
            options.mode == "reversible",
            [=](const Bytes& chunk) { return zfp_encode_chunk(chunk, shape, type, options); },
            [=](const Bytes& stream) { return zfp_decode_chunk(stream, shape, type, options); }};
}

// A failed encode leaves both fields empty, and a failed decode leaves decoded empty. Any failure
// on a thread therefore shows up as a mismatch against the one-thread baseline.
Outcome run(const Job& job) {
    Outcome outcome;
    const Result<Bytes> encoded = job.encode(job.chunk);
    if (!encoded) return outcome;
    outcome.encoded = *encoded;
    const Result<Bytes> decoded = job.decode(*encoded);
    if (decoded) outcome.decoded = *decoded;
    return outcome;
}

TEST(ConcurrentCodecs, ManyThreadsMatchOneThreadByteForByte) {
    using H = Htj2kElementType;
    using Z = ZfpElementType;
    // Ten jobs cover all five HTJ2K progressions, level counts from 0 to 7 with and without an
    // index, and the four ZFP modes set here over one to four dimensions.
    const std::vector<Job> jobs = {
        htj2k_job({3, 40, 57}, H::U16, "RPCL", 5, true),
        htj2k_job({90, 70}, H::I8, "LRCP", 3, true),
        htj2k_job({2, 2, 33, 31}, H::I32, "PCRL", 2, false),
        htj2k_job({1, 129}, H::U8, "CPRL", 7, true),
        htj2k_job({48, 48}, H::I16, "RLCP", 0, true),
        zfp_job({20, 30, 9}, Z::F64, "fixed_accuracy", 1e-4),
        zfp_job({64, 50}, Z::F32, "fixed_rate", 10.5),
        zfp_job({7, 9, 11, 5}, Z::I32, "reversible", 0),
        zfp_job({300}, Z::U16, "fixed_precision", 14),
        zfp_job({33, 17}, Z::I64, "reversible", 0),
    };

    // Baseline computed on the main thread before any worker starts.
    std::vector<Outcome> alone;
    for (const Job& job : jobs) {
        alone.push_back(run(job));
        // A non-empty baseline decoding ensures that a failed run on a thread, which yields an
        // empty field, cannot compare equal to it.
        ASSERT_FALSE(alone.back().decoded.empty()) << job.name << " fails on one thread";
        if (job.lossless) {
            EXPECT_EQ(alone.back().decoded, job.chunk) << job.name;
        }
    }

    // Every thread runs every job twice, each from a different first job, so
    // different codecs and shapes overlap in time.
    constexpr std::size_t kThreads = 8;
    constexpr std::size_t kRounds = 2;
    // Each thread writes only its own row of preallocated slots, so results are gathered without
    // locking.
    std::vector<std::vector<Outcome>> seen(kThreads, std::vector<Outcome>(jobs.size() * kRounds));
    // Each thread arrives and then waits, so all eight begin their loops together and the codec
    // calls overlap.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Slot k holds job (t + k) % 10. For example, thread 3 runs jobs 3 to 9, then 0 to 9,
            // then 0 to 2, so each job runs exactly twice in its 20 runs.
            for (std::size_t k = 0; k < jobs.size() * kRounds; ++k) seen[t][k] = run(jobs[(t + k) % jobs.size()]);
        });
    }
    // Joining makes the workers' writes to seen visible before the main thread reads them.
    for (std::thread& thread : threads) thread.join();

    for (std::size_t t = 0; t < kThreads; ++t) {
        for (std::size_t k = 0; k < jobs.size() * kRounds; ++k) {
            // Same job index the thread used, so each slot is compared with that job's baseline.
            const std::size_t j = (t + k) % jobs.size();
            EXPECT_TRUE(seen[t][k] == alone[j]) << jobs[j].name << " on thread " << t << ", run " << k;
        }
    }
}

}  // namespace
}  // namespace quarvel

#include "common/batch_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quarvel {
namespace {

TEST(BatchThreadCount, StaysWithinTasksCoresAndTheBound) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    struct Case {
        std::size_t tasks, requested, expected;
    };
    const Case cases[] = {
        {0, 4, 1},                                            // an empty batch still names one thread
        {5, 0, 1},                                            // asking for none gets the caller alone
        {1, 8, 1},                                            // never more threads than tasks
        {1000, 1, 1},
        {1000, 2, std::min<std::size_t>(2, cores)},
        {1000, 1000, std::min(cores, kMaxBatchThreads)},     // the cores and the bound cap it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(batch_thread_count(c.tasks, c.requested), c.expected) << c.tasks << " tasks, " << c.requested;
    }
}

TEST(RunBatch, RunsEveryTaskOnceOnAtMostTheCountedThreads) {
    for (const std::size_t count : {0u, 1u, 7u, 500u}) {
        for (const std::size_t requested : {1u, 2u, 3u, 100u}) {
            std::vector<std::atomic<int>> runs(count);
            std::mutex mutex;
            std::set<std::thread::id> threads;
            run_batch(count, requested, [&](std::size_t i) {
                runs[i].fetch_add(1);
                const std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            });
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i << " of " << count;
            EXPECT_LE(threads.size(), batch_thread_count(count, requested)) << count << " tasks, " << requested;
        }
    }
}

TEST(RunBatch, TheCallingThreadTakesPartAndHelpersAreJoinedOnReturn) {
    // A task of a one-thread batch runs on the caller; helpers of a larger
    // batch have all finished their tasks (and written) before it returns.
    std::thread::id ran_on;
    run_batch(1, 8, [&](std::size_t) { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());

    std::vector<int> written(256, 0);
    run_batch(written.size(), 4, [&](std::size_t i) { written[i] = static_cast<int>(i) + 1; });
    for (std::size_t i = 0; i < written.size(); ++i) ASSERT_EQ(written[i], static_cast<int>(i) + 1);
}

}  // namespace
}  // namespace quarvel

/*
 * Decides how many threads a batch runs on from the task count, the request and the cores, then
 * runs it with every thread pulling the next index from one shared atomic counter until the count
 * is passed; the calling thread always takes part.
 */
#include "common/batch_threads.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace quarvel {

std::size_t batch_thread_count(std::size_t tasks, std::size_t requested) {
    // hardware_concurrency may report 0 when unknown; the max treats that as one core.
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return std::max<std::size_t>(1, std::min({tasks, requested, cores, kMaxBatchThreads}));
}

void run_batch(std::size_t count, std::size_t requested, const std::function<void(std::size_t)>& task) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            task(i);
        }
    };
    std::vector<std::jthread> helpers;
    const std::size_t threads = batch_thread_count(count, requested);
    try {
        // threads is at least 1, so threads - 1 cannot wrap around.
        helpers.reserve(threads - 1);
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers: the others and this thread take their share.
    } catch (const std::bad_alloc&) {
    }
    work();
    // The helpers join as `helpers` goes out of scope.
}

}  // namespace quarvel

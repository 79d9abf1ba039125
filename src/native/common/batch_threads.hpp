// Running a batch of independent tasks across a few threads. The helpers are
// started for the batch and joined before it returns: no thread outlives the
// call that needed it, and nothing is kept between calls.
#pragma once

#include <cstddef>
#include <functional>

namespace quarvel {

// No batch runs on more threads than this, whatever it asks for.
inline constexpr std::size_t kMaxBatchThreads = 64;

// The threads a batch of `tasks` runs on when it asks for `requested`: at
// least one, and no more than the tasks, the processor's cores or
// kMaxBatchThreads.
std::size_t batch_thread_count(std::size_t tasks, std::size_t requested);

// Calls task(i) once for each i in [0, count), on the calling thread and up to
// batch_thread_count(count, requested) - 1 helpers, each taking the next index
// when it is done with one. `task` must not throw. A helper the system refuses
// to start leaves its share to the threads already running.
void run_batch(std::size_t count, std::size_t requested, const std::function<void(std::size_t)>& task);

}  // namespace quarvel

// How the codecs get memory. Buffers sized by the input (planes, streams,
// results) come from here, so a request the machine cannot meet becomes the
// caller's CodecError (reason OutOfMemory), never an abort. Small allocations
// of bounded size may throw std::bad_alloc; the host module turns that into
// MemoryError at its one catch point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "common/codec_error.hpp"

namespace quarvel {

// The storage of allocate_releasable, or nullptr.
std::uint8_t* allocate_releasable_raw(std::size_t size);

// `on_failure()` makes the error; it runs only when the allocation fails.
template <class T, class OnFailure>
Result<std::vector<T>> allocate_vector(std::size_t count, OnFailure&& on_failure) {
    try {
        return std::vector<T>(count);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return fail(on_failure().with_reason(ErrorReason::OutOfMemory));
}

// Uninitialised storage, for buffers the caller overwrites in full.
template <class T, class OnFailure>
Result<std::unique_ptr<T[]>> allocate_uninitialized(std::size_t count, OnFailure&& on_failure) {
    if (count <= PTRDIFF_MAX / sizeof(T)) {
        if (T* storage = new (std::nothrow) T[count]) return std::unique_ptr<T[]>(storage);
    }
    return fail(on_failure().with_reason(ErrorReason::OutOfMemory));
}

// Storage freed back to the system, not to the heap: a heap may keep a freed
// block resident, so buffers released while a call goes on (to make room for
// its result) take large ones straight from the system's pages.
struct ReleaseStorage {
    std::size_t size = 0;
    void operator()(std::uint8_t* data) const;
};
using ReleasableBytes = std::unique_ptr<std::uint8_t[], ReleaseStorage>;

// Uninitialised storage of `size` bytes, from the system's pages when large.
template <class OnFailure>
Result<ReleasableBytes> allocate_releasable(std::size_t size, OnFailure&& on_failure) {
    std::uint8_t* data = allocate_releasable_raw(size);
    if (data == nullptr) return fail(on_failure().with_reason(ErrorReason::OutOfMemory));
    return ReleasableBytes(data, ReleaseStorage{size});
}

// Asks the system to back a large buffer about to be written in full with
// huge pages, as the array libraries do: a 32 MiB result then costs a few
// dozen page faults instead of eight thousand. Small buffers are left alone.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace quarvel

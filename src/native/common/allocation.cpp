#include "common/allocation.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quarvel {
namespace {

// From this size on storage is mapped pages; below it the heap serves.
constexpr std::size_t kPageStorageThreshold = std::size_t{64} << 10;

}  // namespace

std::uint8_t* allocate_releasable_raw(std::size_t size) {
#if defined(__linux__)
    if (size >= kPageStorageThreshold) {
        void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return data == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(data);
    }
#endif
    return new (std::nothrow) std::uint8_t[size];
}

void ReleaseStorage::operator()(std::uint8_t* data) const {
#if defined(__linux__)
    if (size >= kPageStorageThreshold) {
        munmap(data, size);
        return;
    }
#endif
    delete[] data;
}

void advise_huge_pages(void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kThreshold = std::size_t{4} << 20;
    constexpr std::uintptr_t kPage = 4096;
    if (size < kThreshold) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (start + size) & ~(kPage - 1);
    // Only a hint about pages not yet touched: when refused, nothing changes.
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace quarvel

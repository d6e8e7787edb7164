#include "stages/release_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace pluvex {

void ReleasePages(void* data, size_t bytes) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (start + page - 1) / page * page;
    const uintptr_t end = (start + bytes) / page * page;
    // Only advice: where the system declines, the pages simply stay.
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

}  // namespace pluvex

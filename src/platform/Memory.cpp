/*
 * Rounds a buffer inward to whole 2 MiB pages and passes that range to madvise, whose result is
 * ignored.
 */
#include "platform/Memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace tzssh::platform {

void preferHugePages(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // Start rounds up, end down: a buffer from 1 to 5 MiB gives 2 to 4 MiB.
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace tzssh::platform

#pragma once

#include <cstddef>

namespace tzssh::platform {

/// Asks the system to back the whole 2 MiB pages inside [data, data + size) with huge pages.
/// A result buffer filled at network speed otherwise takes one page fault per 4 KiB. Only a
/// hint: ignored where unsupported, and for buffers too small to hold such a page.
void preferHugePages(void* data, std::size_t size) noexcept;

}  // namespace tzssh::platform

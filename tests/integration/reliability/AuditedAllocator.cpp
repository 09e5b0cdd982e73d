// Every allocation of this binary goes through malloc and free, so that every freed block can
// be searched for a secret while a FreedSecretScan is armed. Kept in its own file: with the
// definitions in sight, the optimiser pairs an inlined malloc with operator delete and warns.

#include <malloc.h>

#include <cstdlib>
#include <new>

#include "support/SecretAudit.h"

void* operator new(std::size_t size) {
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* block) noexcept {
    if (block) tzssh::test::auditFreedBlock(block, malloc_usable_size(block));
    std::free(block);
}
void operator delete[](void* block) noexcept { ::operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { ::operator delete(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }

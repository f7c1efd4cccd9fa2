/*
 * Serves big buffers from aligned anonymous mappings that the kernel may back with huge pages, and
 * small ones from operator new.
 */
#include "core/base/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace qf {

namespace {

// Both functions choose their path by this test, so a block must be freed with the byte count it
// was allocated with.
bool is_large(size_t bytes) { return bytes >= kHugePageBytes / 2; }
size_t mapped_size(size_t bytes) { return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes; }

}  // namespace

void* allocate_large(size_t bytes) {
  if (!is_large(bytes)) return ::operator new(bytes);
  const size_t len = mapped_size(bytes);
  // One huge page more than needed, to find an aligned start inside; the
  // rest is given back at once.
  void* raw = ::mmap(nullptr, len + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<uintptr_t>(raw);
  // Rounds up to the next boundary; an already aligned address stays.
  const uintptr_t start = (at + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
  if (start > at) ::munmap(raw, start - at);
  if (const uintptr_t tail = at + len + kHugePageBytes - (start + len); tail > 0)
    ::munmap(reinterpret_cast<void*>(start + len), tail);
  (void)::madvise(reinterpret_cast<void*>(start), len, MADV_HUGEPAGE);
  // The madvise result is ignored because the memory works with ordinary pages too.
  return reinterpret_cast<void*>(start);
}

void deallocate_large(void* p, size_t bytes) noexcept {
  if (!is_large(bytes)) return ::operator delete(p);
  ::munmap(p, mapped_size(bytes));
}

}  // namespace qf

#pragma once
// Large buffers in whole huge pages where the kernel allows it.

#include <cstddef>
#include <string>

namespace qf {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Blocks of half a huge page and more: a mapping of their own, aligned on
// and rounded up to huge pages, asked to be backed by them. The first touch
// of each huge page is then one fault, not one per 4 KiB page: faults are
// most of what a fresh megabyte buffer costs to fill (several milliseconds
// each under some hypervisors), for our writes and for the kernel's copies
// out of it alike. Smaller blocks come from the allocator as usual. Where
// the kernel has no huge pages it is an ordinary mapping.
void* allocate_large(size_t bytes);
void deallocate_large(void* p, size_t bytes) noexcept;

template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { deallocate_large(p, n * sizeof(T)); }
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) { return true; }
};

// Bytes received in bulk (file ranges, whole payloads).
using LargeBytes = std::basic_string<char, std::char_traits<char>, HugePageAllocator<char>>;

}  // namespace qf

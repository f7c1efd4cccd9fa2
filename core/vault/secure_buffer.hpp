#pragma once
// Buffers for keys and decrypted clip content. The allocator wipes every
// block it hands back over its whole size, so growth, shrinking and release
// never leave a readable copy behind in freed memory. Blocks of a megabyte
// and more are huge-page mappings of their own (core/base/huge_pages): a
// decrypted file clip of 16 MiB in 4 KiB pages cost 60-80 ms of page faults
// to fill on a VM, where the decryption itself takes about 10.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

#include "core/base/huge_pages.hpp"

namespace qf::vault {

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    deallocate_large(p, n * sizeof(T));
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Plaintext bytes: decrypted payloads and content about to be sealed.
using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline std::string_view as_view(const SecureBytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
inline SecureBytes to_secure(std::string_view s) {
  return SecureBytes(reinterpret_cast<const uint8_t*>(s.data()), reinterpret_cast<const uint8_t*>(s.data()) + s.size());
}

// A 32-byte mesh key; every copy wipes itself when it goes away.
struct Key32 {
  std::array<uint8_t, 32> bytes{};
  Key32() = default;
  Key32(const Key32&) = default;
  Key32& operator=(const Key32&) = default;
  ~Key32() { sodium_memzero(bytes.data(), bytes.size()); }
  const uint8_t* data() const { return bytes.data(); }
  uint8_t* data() { return bytes.data(); }
  std::string_view view() const { return std::string_view(reinterpret_cast<const char*>(bytes.data()), 32); }
  // Constant-time comparison over all 32 bytes.
  bool equals(const Key32& o) const { return sodium_memcmp(bytes.data(), o.bytes.data(), 32) == 0; }
};

}  // namespace qf::vault

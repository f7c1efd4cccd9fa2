#pragma once
// The one random source: the kernel's CSPRNG (through libsodium), with a seam
// so tests can pin it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qf {

void random_bytes(void* buf, size_t len);
// Uniform in [0, upper); upper must be > 0.
uint32_t random_below(uint32_t upper);
// A random version 4 UUID, lower-case hyphenated.
std::string uuid_v4();

class ScopedTestRandom {
 public:
  explicit ScopedTestRandom(std::function<void(void*, size_t)> source);
  ~ScopedTestRandom();
  ScopedTestRandom(const ScopedTestRandom&) = delete;
  ScopedTestRandom& operator=(const ScopedTestRandom&) = delete;
};

}  // namespace qf

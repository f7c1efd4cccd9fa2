/*
 * Draws bytes from libsodium, or from a test source while one is installed. Bounded numbers and
 * UUIDs are both built on random_bytes, so a ScopedTestRandom steers them too.
 */
#include "core/base/random.hpp"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace qf {

namespace {
std::mutex g_mu;
std::function<void(void*, size_t)> g_test_source;

void ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // without a random source nothing here is safe
}
}  // namespace

void random_bytes(void* buf, size_t len) {
  {
    // The lock is held while the test source runs, so that source must not call back into
    // random_bytes.
    std::lock_guard lk(g_mu);
    if (g_test_source) {
      g_test_source(buf, len);
      return;
    }
  }
  ensure_sodium();
  randombytes_buf(buf, len);
}

uint32_t random_below(uint32_t upper) {
  if (upper <= 1) return 0;
  // Rejection sampling keeps the draw uniform.
  uint32_t min = -upper % upper;
  // For upper 10, min is 6: draws 0 to 5 are rejected, leaving 4294967290 values, a multiple of
  // 10.
  for (;;) {
    uint32_t r;
    random_bytes(&r, sizeof r);
    if (r >= min) return r % upper;
  }
}

std::string uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // Sets the version nibble to 4 and, below, the variant bits to 10: 0xFF becomes 0x4F and 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

ScopedTestRandom::ScopedTestRandom(std::function<void(void*, size_t)> source) {
  std::lock_guard lk(g_mu);
  g_test_source = std::move(source);
}

ScopedTestRandom::~ScopedTestRandom() {
  std::lock_guard lk(g_mu);
  g_test_source = nullptr;
}

}  // namespace qf

#pragma once
// The wall clock in milliseconds since the Unix epoch, with a seam so tests
// can pin it.

#include <cstdint>
#include <functional>
#include <optional>

namespace qf {

// 0 when the clock reads before the epoch.
int64_t now_ms();
// Nothing, instead of 0, when the clock reads before the epoch.
std::optional<int64_t> now_ms_checked();

// Replaces the clock until the guard is destroyed.
class ScopedTestClock {
 public:
  explicit ScopedTestClock(std::function<int64_t()> clock);
  ~ScopedTestClock();
  ScopedTestClock(const ScopedTestClock&) = delete;
  ScopedTestClock& operator=(const ScopedTestClock&) = delete;
};

// a - b and a + b on time values read from files, saturating at the ends of
// the signed 64-bit range.
int64_t sat_sub(int64_t a, int64_t b);
int64_t sat_add(int64_t a, int64_t b);

}  // namespace qf

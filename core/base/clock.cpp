/*
 * Reads the system clock, or a test function installed in its place, and does time arithmetic that
 * clamps instead of wrapping. The mutex guards the replacement function.
 */
#include "core/base/clock.hpp"

#include <chrono>
#include <limits>
#include <mutex>

namespace qf {

namespace {
std::mutex g_mu;
std::function<int64_t()> g_test_clock;
}  // namespace

std::optional<int64_t> now_ms_checked() {
  {
    std::lock_guard lk(g_mu);
    if (g_test_clock) {
      // Runs with g_mu held, so the test function must not call now_ms or create a guard itself:
      // it would deadlock.
      int64_t v = g_test_clock();
      if (v < 0) return std::nullopt;
      return v;
    }
  }
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return std::nullopt;
  return static_cast<int64_t>(ms);
}

int64_t now_ms() { return now_ms_checked().value_or(0); }

ScopedTestClock::ScopedTestClock(std::function<int64_t()> clock) {
  std::lock_guard lk(g_mu);
  g_test_clock = std::move(clock);
}

ScopedTestClock::~ScopedTestClock() {
  std::lock_guard lk(g_mu);
  g_test_clock = nullptr;
}

int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  // Only the sign of b decides the end: 5 minus the smallest value overflows upwards and gives the
  // maximum.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

}  // namespace qf

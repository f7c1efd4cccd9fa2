/*
 * Checks that calling a stub loads the real library and that arguments and results pass through
 * unchanged. Order matters: the check that the library is not yet loaded must come before any
 * lazyprobe call.
 */
#include <dlfcn.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lazy_probe.hpp"

namespace {

bool probe_loaded() {
  // RTLD_NOLOAD loads nothing and only finds a library already present; a found handle counts as a
  // reference, so it is closed again.
  void* h = ::dlopen("libqf_lazy_probe.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

// One test only: the first call is what binds, and it can happen once per process.
TEST(LazyLibrary, FirstCallsLoadTheLibraryAndPassEveryArgumentThrough) {
#if defined(__x86_64__)
  EXPECT_FALSE(probe_loaded());
#endif
  // Several threads make the first calls together.
  std::vector<std::thread> threads;
  std::vector<lazyprobe::Mixed> results(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      results[t] = lazyprobe::mix(-1, 1L << 40, -3, 'x', 4000000000u, -(1LL << 50), 7, t, 0.5, 1.5, 2.5, 3.5,
                                  4.5, 5.5, 6.5, 7.5, 8.5);
    });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(probe_loaded());
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(results[t].text, "-1,1099511627776,-3,x,4000000000,-1125899906842624,7," + std::to_string(t));
    // Each term is weight times value, from 1 * 0.5 and 2 * 1.5 = 3 up to 9 * 8.5 = 76.5.
    EXPECT_DOUBLE_EQ(results[t].sum, 0.5 + 3 + 7.5 + 14 + 22.5 + 33 + 45.5 + 60 + 76.5);
  }

  EXPECT_EQ(lazyprobe::format("%d %.2f %s %.1f", 42, 3.25, "x", -1.5), "42 3.25 x -1.5");

  lazyprobe::Counter c;
  EXPECT_EQ(c.add(5), 5);
  EXPECT_EQ(c.add(-2), 3);
  EXPECT_EQ(c.value(), 3);
}

}  // namespace

/*
 * Fills the monitor's follow-up slots with timer coroutines, checks that one more is refused, then
 * waits for them to drain and checks that a slot can be used again.
 */
#include "cli/clipboard_monitor/follow_ups.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qf {
namespace {

using namespace std::chrono_literals;

rt::Task<void> wait_a_while(std::chrono::milliseconds d, std::atomic<int>* done) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  ++*done;
}

TEST(MonitorFollowUps, AreBoundedAndEndOnTheirOwn) {
  std::atomic<int> done{0};
  // The 300 ms delay keeps the first tasks in flight while the extra one is tried.
  for (size_t i = 0; i < kMaxMonitorFollowUps; ++i) EXPECT_TRUE(start_monitor_follow_up(wait_a_while(300ms, &done)));
  EXPECT_FALSE(start_monitor_follow_up(wait_a_while(1ms, &done)));
  EXPECT_EQ(monitor_follow_ups_in_flight(), kMaxMonitorFollowUps);

  auto end = std::chrono::steady_clock::now() + 5s;
  while (monitor_follow_ups_in_flight() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(monitor_follow_ups_in_flight(), 0u);
  // An exact count also shows that the refused task never ran.
  EXPECT_EQ(done.load(), static_cast<int>(kMaxMonitorFollowUps));
  EXPECT_TRUE(start_monitor_follow_up(wait_a_while(1ms, &done)));
}

}  // namespace
}  // namespace qf

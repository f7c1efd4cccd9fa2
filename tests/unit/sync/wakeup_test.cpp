#include "daemon/sync/wakeup.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"

namespace qf::sync {
namespace {

using namespace std::chrono_literals;

rt::Task<bool> woken_within(std::chrono::milliseconds pause) { co_return co_await wait_sync_wakeup_for(pause); }

struct WakeupTest : ::testing::Test {
  std::unique_ptr<rt::Runtime> runtime = std::move(rt::Runtime::build().value());
  void SetUp() override {
    // Each test starts without a stored wake-up, and with no cycle on
    // record: the loop tests of this program (and an earlier repeat of
    // this one) leave their last cycle start behind.
    while (runtime->block_on(woken_within(1ms))) {
    }
    forget_sync_cycle_starts();
  }
};

TEST_F(WakeupTest, RaisesWhileNotWaitingCoalesceIntoOne) {
  for (int i = 0; i < 10; ++i) request_sync_now();
  EXPECT_TRUE(sync_wakeup_pending());
  EXPECT_TRUE(runtime->block_on(woken_within(5s)));
  EXPECT_FALSE(sync_wakeup_pending());
  EXPECT_FALSE(runtime->block_on(woken_within(100ms))) << "the next wait runs its full length";
}

// Every node's loop probes for an absent peer each cycle and hears its own
// broadcast and its neighbours': if each probe raised, nodes would cycle back
// to back for as long as the peer stays away.
TEST_F(WakeupTest, AProbeRaisesOnlyWhenNoCycleStartedLately) {
  request_sync_after_probe();
  EXPECT_TRUE(sync_wakeup_pending()) << "no cycle has run yet";
  EXPECT_TRUE(runtime->block_on(woken_within(5s)));
  note_sync_cycle_started();
  request_sync_after_probe();
  EXPECT_FALSE(sync_wakeup_pending()) << "a cycle has just started";
  request_sync_now();
  EXPECT_TRUE(sync_wakeup_pending()) << "an explicit request still raises";
}

TEST_F(WakeupTest, RaiseFromAnotherThreadEndsTheWait) {
  std::thread raiser([] {
    std::this_thread::sleep_for(50ms);
    request_sync_now();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(runtime->block_on(woken_within(30s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  raiser.join();
  EXPECT_FALSE(sync_wakeup_pending());
}

// Cancelling an untimed wait (here by losing a race) keeps a stored wake-up.
TEST_F(WakeupTest, CancelledWaitKeepsNothingItDidNotTake) {
  using namespace asio::experimental::awaitable_operators;
  auto race = []() -> rt::Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await (wait_sync_wakeup() || timer.async_wait(asio::use_awaitable));
  };
  runtime->block_on(race());
  EXPECT_FALSE(sync_wakeup_pending());
  request_sync_now();
  EXPECT_TRUE(runtime->block_on(woken_within(5s))) << "no stale waiter took the raise";
}

// A pause that ends by its timer leaves no waiter behind, and a raise made
// after it is stored for the next wait; raises racing with the end of the
// pause are never lost.
TEST_F(WakeupTest, TimedOutWaitsLoseNothing) {
  EXPECT_FALSE(runtime->block_on(woken_within(10ms)));
  request_sync_now();
  EXPECT_TRUE(sync_wakeup_pending());
  EXPECT_TRUE(runtime->block_on(woken_within(5s)));

  for (int round = 0; round < 200; ++round) {
    std::thread raiser([] { request_sync_now(); });
    const bool woken = runtime->block_on(woken_within(1ms));
    raiser.join();
    if (!woken) {
      ASSERT_TRUE(runtime->block_on(woken_within(5s))) << "round " << round;
    }
  }
}

// The loop's runtime ended while it waited (a test, the tray closing): a
// later raise must neither touch that runtime nor be lost.
TEST(WakeupAcrossRuntimes, RaiseAfterTheWaitersRuntimeIsGone) {
  {
    auto old = std::move(rt::Runtime::build().value());
    asio::co_spawn(old->executor(), wait_sync_wakeup_for(1h), asio::detached);
    for (int i = 0; i < 1000 && !sync_wakeup_waiting(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(sync_wakeup_waiting());
  }
  request_sync_now();
  EXPECT_TRUE(sync_wakeup_pending());
  auto runtime = std::move(rt::Runtime::build().value());
  EXPECT_TRUE(runtime->block_on(woken_within(5s)));
  EXPECT_FALSE(runtime->block_on(woken_within(10ms)));
}

}  // namespace
}  // namespace qf::sync

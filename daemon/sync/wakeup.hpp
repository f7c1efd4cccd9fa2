#pragma once
// The process-wide wake-up of the mesh sync loop. A raise while the loop
// waits ends the wait; raises while it does not wait leave one pending
// wake-up, so any number of them cause a single early cycle.

#include <chrono>

#include <asio/awaitable.hpp>

namespace qf::sync {

// Raise: returns at once, from any thread or task.
void request_sync_now();

// The loop's wait between cycles: true when raised (or at once when a
// wake-up is pending, which it consumes), false when `pause` ran out first.
// The pause is part of the wait so that a raise at the moment it ends is
// either taken or stays pending: racing an untimed wait against a timer
// (`||`) could consume a wake-up that the race then throws away.
asio::awaitable<bool> wait_sync_wakeup_for(std::chrono::steady_clock::duration pause);

// Waits without a pause. Cancelling it leaves a pending wake-up alone.
asio::awaitable<void> wait_sync_wakeup();

// Whether a wake-up is pending (tests, and a loop that polls between steps).
bool sync_wakeup_pending();
// Whether a wait is registered (tests).
bool sync_wakeup_waiting();

}  // namespace qf::sync

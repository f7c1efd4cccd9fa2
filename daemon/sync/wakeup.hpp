#pragma once
// The process-wide wake-up of the mesh sync loop. A raise while the loop
// waits ends the wait; raises while it does not wait leave one pending
// wake-up, so any number of them cause a single early cycle.

#include <chrono>

#include <asio/awaitable.hpp>

namespace qf::sync {

// Raise: returns at once, from any thread or task.
void request_sync_now();

// A peer's discovery probe asks for a cycle too. But every node's loop sends
// such probes while one of its trusted peers is away, and hears its own
// broadcasts: raising on each would keep every node of a LAN cycling back to
// back for as long as a peer stays away. So a probe raises only when no
// cycle has started within `kProbeWakeQuiet` (one quiet wait between cycles).
inline constexpr std::chrono::seconds kProbeWakeQuiet{15};
void request_sync_after_probe();
// The loop marks the start of each cycle.
void note_sync_cycle_started();
// Back to "no cycle has started yet": the record is process-wide and
// outlives any one loop, so a test that counts on its absence clears it.
void forget_sync_cycle_starts();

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

#pragma once
// The process-wide wake-up of the mesh sync loop. A raise while the loop
// waits ends the wait; raises while it does not wait leave one pending
// wake-up, so any number of them cause a single early cycle.

#include <asio/awaitable.hpp>

namespace qf::sync {

// Raise: returns at once, from any thread or task.
void request_sync_now();

// The loop's wait: completes when raised, or at once when a wake-up is
// pending; completing consumes it. One waiter at a time. Cancellation (e.g.
// losing a race against a timer) ends the wait without consuming anything.
asio::awaitable<void> wait_sync_wakeup();

// Whether a wake-up is pending (tests, and a loop that polls between steps).
bool sync_wakeup_pending();

}  // namespace qf::sync

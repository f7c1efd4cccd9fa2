#pragma once
// The monitor's follow-up work (peer hand-off and intake of captured clips,
// peer notices after a purge) runs on one thread of its own with its own
// event loop, so a slow daemon or peer never stalls the next tick. The number
// of follow-ups in flight is bounded; beyond it a follow-up is dropped (the
// clip itself is already stored).

#include <cstddef>

#include "core/runtime/runtime.hpp"

namespace qf {

inline constexpr size_t kMaxMonitorFollowUps = 32;

// Starts the task on the follow-up thread (started on first use). False when
// the bound was reached or the thread could not be started.
bool start_monitor_follow_up(rt::Task<void> task);

// Follow-ups still running (for tests).
size_t monitor_follow_ups_in_flight();

}  // namespace qf

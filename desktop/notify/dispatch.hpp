#pragma once
// Fire-and-forget desktop notices: `notify_desktop` decides at once whether
// a notice is wanted, queues it (at most 64 waiting, a full queue drops) and
// returns; one worker thread, "quillfern-notify-pool", sends each entry under
// a deadline of 150 ms and drops every outcome. A caller on a thread of the
// process runtime waits at most 150 ms for its entry; any other caller does
// not wait at all.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/base/error.hpp"
#include "desktop/notify/bus_client.hpp"

namespace qf::notify {

inline constexpr size_t kNotifyQueueCapacity = 64;
inline constexpr std::chrono::milliseconds kNotifyCallerWait{150};
inline constexpr std::chrono::milliseconds kNotifySendDeadline{150};

// Nothing when QUILLFERN_CONFIG_DIR or QUILLFERN_IPC_SOCKET is set (any
// value) or `enable_desktop_notifications` is off; never fails.
void notify_desktop(std::string_view title, std::string_view body);

// Whether notify_desktop would take a notice now (the same two gates), for
// callers with work that only serves the notice.
bool desktop_notifications_wanted();

// One entry as the worker sends it: the preferences read again (off: no bus
// call), then the bus client's calling order within 150 ms of the start.
Result<uint32_t> send_notification_blocking(const DesktopNotification& n);

struct NotifyPoolCounts {
  bool started = false;   // the worker thread runs
  uint64_t queued = 0;    // entries taken into the queue
  uint64_t dropped = 0;   // entries refused (queue full, no worker)
  uint64_t finished = 0;  // entries the worker is done with
};
NotifyPoolCounts notify_pool_counts();

// Tests: the worker hands each entry to `send` instead of sending it.
void set_notify_sender_for_tests(std::function<void(const DesktopNotification&)> send);

}  // namespace qf::notify

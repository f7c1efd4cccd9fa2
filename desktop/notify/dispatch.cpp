#include "desktop/notify/dispatch.hpp"

#include <pthread.h>
#include <sys/prctl.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "core/base/env.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "core/runtime/runtime.hpp"
#include "desktop/dbus/connection.hpp"

namespace qf::notify {

namespace {

constexpr size_t kWorkerStackBytes = 2u << 20;

struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

struct Entry {
  DesktopNotification notification;
  std::shared_ptr<Completion> completion;  // only for a caller that waits
};

struct Pool {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Entry> queue;
  bool worker_running = false;
  NotifyPoolCounts counts;
  std::function<void(const DesktopNotification&)> test_sender;
};

void* notify_pool_worker(void* arg);

// Created once, with its worker, by the first notice that gets past the
// gates; never destroyed (the worker outlives every caller).
Pool* start_notify_pool() {
  auto* pool = new Pool;
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (::pthread_attr_init(&attr) == 0) {
    ::pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    started = ::pthread_create(&thread, &attr, notify_pool_worker, pool) == 0;
    ::pthread_attr_destroy(&attr);
  }
  std::lock_guard lock(pool->mu);
  pool->worker_running = started;
  pool->counts.started = started;
  return pool;
}

Pool& pool() {
  static Pool* p = start_notify_pool();
  return *p;
}

void* notify_pool_worker(void* arg) {
  auto* pool = static_cast<Pool*>(arg);
  // The kernel keeps the first 15 characters.
  ::prctl(PR_SET_NAME, "quillfern-notify-pool", 0, 0, 0);
  for (;;) {
    Entry entry;
    std::function<void(const DesktopNotification&)> sender;
    {
      std::unique_lock lock(pool->mu);
      pool->ready.wait(lock, [&] { return !pool->queue.empty(); });
      entry = std::move(pool->queue.front());
      pool->queue.pop_front();
      sender = pool->test_sender;
    }
    try {
      if (sender)
        sender(entry.notification);
      else
        (void)send_notification_blocking(entry.notification);
    } catch (...) {
      // Whatever happened to this entry, the next one is sent.
    }
    if (entry.completion) {
      std::lock_guard lock(entry.completion->mu);
      entry.completion->done = true;
      entry.completion->cv.notify_all();
    }
    std::lock_guard lock(pool->mu);
    ++pool->counts.finished;
  }
  return nullptr;
}

bool on_runtime_thread() {
  rt::Runtime* runtime = rt::current_runtime();
  return runtime && runtime->io().get_executor().running_in_this_thread();
}

}  // namespace

bool desktop_notifications_wanted() {
  if (env_is_set("QUILLFERN_CONFIG_DIR") || env_is_set("QUILLFERN_IPC_SOCKET")) return false;
  return load_preferences_or_default(resolve_config_dir()).enable_desktop_notifications;
}

void notify_desktop(std::string_view title, std::string_view body) {
  if (!desktop_notifications_wanted()) return;
  DesktopNotification n;
  n.title = std::string(title);
  n.body = std::string(body);
  n.icon = resolve_notification_icon();
  n.timeout_ms = 3500;

  // The worker's 150 ms are for the desktop's answer. Loading the D-Bus
  // library (on first use, docs/dbus.md) counted against them in the first
  // notice of a process; on a loaded machine it alone overran them, and a
  // command's notice was given up, or the command ended first.
  dbus::load_dbus_library();
  Pool& p = pool();
  std::shared_ptr<Completion> completion;
  if (on_runtime_thread()) completion = std::make_shared<Completion>();
  {
    std::lock_guard lock(p.mu);
    if (!p.worker_running || p.queue.size() >= kNotifyQueueCapacity) {
      ++p.counts.dropped;
      return;
    }
    p.queue.push_back(Entry{std::move(n), completion});
    ++p.counts.queued;
  }
  p.ready.notify_one();
  if (!completion) return;
  // The wait includes the time the entry spends behind earlier ones.
  std::unique_lock lock(completion->mu);
  completion->cv.wait_for(lock, kNotifyCallerWait, [&] { return completion->done; });
}

Result<uint32_t> send_notification_blocking(const DesktopNotification& n) {
  const Deadline deadline = std::chrono::steady_clock::now() + kNotifySendDeadline;
  if (!load_preferences_or_default(resolve_config_dir()).enable_desktop_notifications)
    return Error("Desktop notifications are switched off");
  return send_notification_until(n, deadline);
}

NotifyPoolCounts notify_pool_counts() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return p.counts;
}

void set_notify_sender_for_tests(std::function<void(const DesktopNotification&)> send) {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  p.test_sender = std::move(send);
}

}  // namespace qf::notify

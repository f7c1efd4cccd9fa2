#include "cli/clipboard_monitor/follow_ups.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>

namespace qf {

namespace {

struct FollowUpLoop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  std::atomic<size_t> in_flight{0};

  FollowUpLoop() {
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "qf-clipmon-fu");
      io.run();
    });
  }
};

// Never destroyed: the monitor thread has no stop and may still start a
// follow-up while the process exits.
std::mutex& loop_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
FollowUpLoop* g_loop = nullptr;

FollowUpLoop* loop() {
  std::lock_guard lock(loop_mutex());
  if (!g_loop) {
    try {
      g_loop = new FollowUpLoop();
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  return g_loop;
}

}  // namespace

bool start_monitor_follow_up(rt::Task<void> task) {
  FollowUpLoop* l = loop();
  if (!l) return false;
  if (l->in_flight.fetch_add(1) >= kMaxMonitorFollowUps) {
    l->in_flight.fetch_sub(1);
    return false;
  }
  asio::co_spawn(l->io, std::move(task), [l](std::exception_ptr) { l->in_flight.fetch_sub(1); });
  return true;
}

size_t monitor_follow_ups_in_flight() {
  std::lock_guard lock(loop_mutex());
  return g_loop ? g_loop->in_flight.load() : 0;
}

}  // namespace qf

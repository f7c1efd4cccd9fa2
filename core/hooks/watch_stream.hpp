#pragma once
// The process-wide state of the watch stream, shared by the clip intake (the
// one publisher) and the IPC server's Watch connections: the live
// subscriptions and the broadcast of clip events.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>

#include "core/hooks/disposition.hpp"
#include "core/hooks/watch_event.hpp"
#include "core/runtime/runtime.hpp"

namespace qf {

struct WatchSubscription {
  uint64_t id = 0;
  std::vector<std::string> prefixes;
  std::optional<std::string> mesh;
  bool case_sensitive = false;
  bool strip_prefix = false;
  HookDisposition disposition = HookDisposition::kKeep;
};

// The list behind its one lock.
struct WatchSubscriptions {
  std::mutex mu;
  std::vector<WatchSubscription> list;
};
WatchSubscriptions& watch_subscriptions();
uint64_t next_watch_subscription_id();
void remove_watch_subscription(uint64_t id);

// A broadcast of clip events that keeps the last 256: a receiver that falls
// further behind skips what it missed; the publisher never waits.
class ClipEventChannel {
 public:
  static constexpr size_t kCapacity = 256;

  class Receiver {
   public:
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // The next event, or nothing once the channel is closed.
    rt::Task<std::optional<WatchClipEvent>> recv();

   private:
    friend class ClipEventChannel;
    Receiver(ClipEventChannel& ch, asio::any_io_executor ex);
    ClipEventChannel& ch_;
    uint64_t next_;
    asio::experimental::concurrent_channel<void(std::error_code, int)> wake_;  // two arguments: 1.22 cannot take one
  };

  // Must be called on a runtime thread's executor the receiver then waits on.
  std::unique_ptr<Receiver> subscribe(asio::any_io_executor ex);
  // Returns the number of receivers that will see the event.
  size_t publish(WatchClipEvent e);
  size_t receiver_count();
  void close();

 private:
  std::mutex mu_;
  std::deque<std::shared_ptr<const WatchClipEvent>> ring_;
  uint64_t first_seq_ = 0;  // sequence number of ring_.front()
  bool closed_ = false;
  std::vector<Receiver*> receivers_;
};

ClipEventChannel& clip_event_channel();

}  // namespace qf

#pragma once
// The process-wide Watch state shared by the IPC connections and the clip
// intake: the live subscriptions and the broadcast of clip events.
//
// WatchClipEvent, HookDisposition, parse_clip_disposition,
// match_text_prefixes and serialize_watch_clip_event_json belong to the hook
// engine; they live here until that module exists and then move there.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>

#include "core/runtime/runtime.hpp"

namespace qf {

enum class HookDisposition { kKeep = 0, kSkip = 1, kSwallow = 2 };

// Trimmed, ASCII case ignored: skip/noclipboard/no-clipboard give skip;
// delete/swallow/consume/ephemeral give swallow; every other word keep.
HookDisposition parse_clip_disposition(std::string_view word);
std::string_view disposition_word(HookDisposition d);

struct PrefixMatch {
  std::string matched_prefix;
  std::string text;  // after the prefix when stripping, else the whole text
};
// The first matching prefix wins; an empty list matches every text.
std::optional<PrefixMatch> match_text_prefixes(std::string_view text, const std::vector<std::string>& prefixes,
                                               bool case_sensitive, bool strip_prefix);

struct WatchClipEvent {
  std::string clip_id;
  std::string mesh;
  std::string mime;
  std::string origin;
  std::string disposition;
  std::optional<std::string> matched_prefix;
  std::string text;
  std::optional<std::string> stripped_text;
  uint64_t timestamp_ms = 0;
};
std::string serialize_watch_clip_event_json(const WatchClipEvent& e);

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

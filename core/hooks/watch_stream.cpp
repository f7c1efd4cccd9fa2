/*
 * Holds the process-wide list of watch subscriptions and broadcasts clip events to receivers
 * through a shared ring of numbered events. A publisher appends under the lock and nudges each
 * receiver; a receiver keeps only its next sequence number, takes what it can from the ring and
 * sleeps when it has caught up.
 */
#include "core/hooks/watch_stream.hpp"

#include <algorithm>
#include <atomic>

#include <asio/experimental/as_tuple.hpp>

namespace qf {

// Allocated once and not freed, so no destructor runs on it while the process exits.
WatchSubscriptions& watch_subscriptions() {
  static auto* s = new WatchSubscriptions;
  return *s;
}

uint64_t next_watch_subscription_id() {
  // Starts at 1, so the 0 of a default WatchSubscription is not handed out as a fresh id.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

void remove_watch_subscription(uint64_t id) {
  auto& s = watch_subscriptions();
  std::lock_guard lock(s.mu);
  std::erase_if(s.list, [&](const WatchSubscription& w) { return w.id == id; });
}

ClipEventChannel& clip_event_channel() {
  static auto* c = new ClipEventChannel;
  return *c;
}

ClipEventChannel::Receiver::Receiver(ClipEventChannel& ch, asio::any_io_executor ex)
    : ch_(ch), next_(0), wake_(ex, 1) {}

// Taking the channel's lock here keeps publish and close from waking a receiver that is being
// destroyed. The channel must outlive its receivers.
ClipEventChannel::Receiver::~Receiver() {
  std::lock_guard lock(ch_.mu_);
  std::erase(ch_.receivers_, this);
  if (ch_.receivers_.empty()) {
    // Nobody left to read them: let the events go.
    ch_.first_seq_ += ch_.ring_.size();
    // The sequence has already moved past the dropped events, so numbering goes on without reuse.
    ch_.ring_.clear();
  }
}

std::unique_ptr<ClipEventChannel::Receiver> ClipEventChannel::subscribe(asio::any_io_executor ex) {
  // Made before the lock is taken: should push_back throw, the lock is released first and the
  // receiver's destructor can take it again.
  std::unique_ptr<Receiver> r(new Receiver(*this, ex));
  std::lock_guard lock(mu_);
  r->next_ = first_seq_ + ring_.size();  // only what is published from now on
  receivers_.push_back(r.get());
  return r;
}

size_t ClipEventChannel::publish(WatchClipEvent e) {
  std::lock_guard lock(mu_);
  if (closed_ || receivers_.empty()) return 0;
  ring_.push_back(std::make_shared<const WatchClipEvent>(std::move(e)));
  // With 256 events numbered 0 to 255, publishing number 256 drops number 0 and first_seq_ becomes
  // 1.
  if (ring_.size() > kCapacity) {
    ring_.pop_front();
    ++first_seq_;
  }
  // The wake channel holds one message. A failed send into a full one loses nothing, since the
  // pending wake already makes the receiver look at the ring again.
  for (Receiver* r : receivers_) r->wake_.try_send(std::error_code{}, 0);
  return receivers_.size();
}

size_t ClipEventChannel::receiver_count() {
  std::lock_guard lock(mu_);
  return receivers_.size();
}

void ClipEventChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (Receiver* r : receivers_) r->wake_.try_send(std::error_code{}, 0);
}

rt::Task<std::optional<WatchClipEvent>> ClipEventChannel::Receiver::recv() {
  for (;;) {
    {
      // The lock's scope ends before the wait below, so the mutex is not held across a suspension.
      std::lock_guard lock(ch_.mu_);
      uint64_t end = ch_.first_seq_ + ch_.ring_.size();
      // Fell behind by more than the ring holds: skip what was lost.
      if (next_ < ch_.first_seq_) next_ = ch_.first_seq_;
      // With first_seq_ 10 and three events in the ring, end is 13: a next_ of 11 reads ring_[1],
      // and a next_ of 13 has to wait.
      if (next_ < end) {
        auto ev = ch_.ring_[next_ - ch_.first_seq_];
        ++next_;
        co_return *ev;
      }
      // Tested only after the ring is drained, so events published before the close are still
      // delivered.
      if (ch_.closed_) co_return std::nullopt;
    }
    auto [ec, unused] = co_await wake_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)unused;
    if (ec) co_return std::nullopt;
  }
}

}  // namespace qf

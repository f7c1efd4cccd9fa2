#include "daemon/sync/wakeup.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qf::sync {

namespace {

struct Signal {
  std::mutex mu;
  bool pending = false;
  uint64_t last_waiter = 0;
  uint64_t waiter = 0;                        // 0: nobody waits
  std::function<void(bool woken)> complete;  // the waiter's completion, run outside the lock
};

// Created on first use, never destroyed: raisers on plain threads may
// outlive static destruction order.
Signal& signal() {
  static Signal* s = new Signal;
  return *s;
}

// Takes the registered completion of waiter `id` (any waiter when 0).
std::function<void(bool)> take_waiter(Signal& s, uint64_t id) {
  if (s.waiter == 0 || (id != 0 && s.waiter != id)) return nullptr;
  s.waiter = 0;
  return std::exchange(s.complete, nullptr);
}

}  // namespace

void request_sync_now() {
  Signal& s = signal();
  std::function<void(bool)> wake;
  {
    std::lock_guard lock(s.mu);
    wake = take_waiter(s, 0);
    if (!wake) s.pending = true;
  }
  if (wake) wake(true);
}

bool sync_wakeup_pending() {
  Signal& s = signal();
  std::lock_guard lock(s.mu);
  return s.pending;
}

asio::awaitable<void> wait_sync_wakeup() {
  auto ex = co_await asio::this_coro::executor;
  auto woken = std::make_shared<bool>(false);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [ex, woken](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto hex = asio::get_associated_executor(handler, ex);
        auto h = std::make_shared<std::optional<Handler>>(std::move(handler));
        // Always resumed through the executor: a raiser on a plain thread
        // must never run the loop's code.
        auto complete = [h, hex, woken](bool w) {
          *woken = w;
          asio::post(hex, [h]() mutable {
            Handler handler = std::move(**h);
            h->reset();
            std::move(handler)();
          });
        };
        Signal& s = signal();
        std::unique_lock lock(s.mu);
        if (s.pending) {
          s.pending = false;
          lock.unlock();
          complete(true);
          return;
        }
        const uint64_t id = ++s.last_waiter;
        s.waiter = id;
        s.complete = complete;
        lock.unlock();
        if (slot.is_connected()) {
          slot.assign([id](asio::cancellation_type) {
            Signal& s = signal();
            std::function<void(bool)> c;
            {
              std::lock_guard lock(s.mu);
              c = take_waiter(s, id);
            }
            if (c) c(false);
          });
        }
      },
      asio::use_awaitable);
  // A wake-up that raced with a cancellation (the loop's pause ended first)
  // is kept for the next wait instead of being lost.
  auto state = co_await asio::this_coro::cancellation_state;
  if (*woken && state.cancelled() != asio::cancellation_type::none) request_sync_now();
}

}  // namespace qf::sync

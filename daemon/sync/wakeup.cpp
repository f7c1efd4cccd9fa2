#include "daemon/sync/wakeup.hpp"

#include <atomic>
#include <limits>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime/runtime.hpp"

namespace qf::sync {

namespace {

// Whoever takes the registered waiter (a raise, the pause's timer or a
// cancellation) completes it; the mutex makes that exactly one of them.
struct Signal {
  std::mutex mu;
  bool pending = false;
  uint64_t last_waiter = 0;
  uint64_t waiter = 0;                       // 0: nobody waits
  std::function<bool(bool woken)> complete;  // run outside the lock; false: its runtime is gone
};

// Created on first use, never destroyed: raisers on plain threads may run
// during static destruction.
Signal& signal() {
  static Signal* s = new Signal;
  return *s;
}

// Takes the completion of waiter `id` (of any waiter when 0).
std::function<bool(bool)> take_waiter(uint64_t id) {
  Signal& s = signal();
  std::lock_guard lock(s.mu);
  if (s.waiter == 0 || (id != 0 && s.waiter != id)) return nullptr;
  s.waiter = 0;
  return std::exchange(s.complete, nullptr);
}

asio::awaitable<bool> wait(std::optional<std::chrono::steady_clock::duration> pause) {
  auto ex = co_await asio::this_coro::executor;
  auto woken = std::make_shared<bool>(false);
  // Named, not built inside the co_await: GCC 12 would destroy the closure
  // (and its copy of `woken`) twice.
  auto initiate = [ex, woken, pause](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto hex = asio::get_associated_executor(handler, ex);
    auto h = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto timer = std::make_shared<asio::steady_timer>(hex);
    // Always resumed through the executor: a raiser on a plain thread
    // must never run the loop's code.
    // A waiter whose runtime has gone is left alone rather than resumed on a
    // destroyed io_context; false tells a raiser to keep its wake-up.
    // What it holds is handed to finish_blocking, which lets go of it under
    // the gate's lock: a raiser on a plain thread dropping the last handler
    // or timer after the runtime has gone would touch a freed io_context.
    auto complete = [h, hex, woken, timer, gate = rt::detail::gate_for(hex)](bool w) mutable -> bool {
      if (gate) {
        std::lock_guard lock(gate->mu);
        if (!gate->open) return false;
      }
      *woken = w;
      auto resume = [h, timer]() mutable {
        timer->cancel();
        Handler handler = std::move(**h);
        h->reset();
        std::move(handler)();
      };
      rt::detail::finish_blocking(gate, std::move(hex), std::pair{std::move(h), std::move(timer)}, std::move(resume));
      return true;
    };
    Signal& s = signal();
    uint64_t id = 0;
    {
      std::unique_lock lock(s.mu);
      if (s.pending) {
        s.pending = false;
        lock.unlock();
        complete(true);
        return;
      }
      // There is one waiter at a time; one left behind by a runtime that has
      // gone is kept, never destroyed (its timer belongs to that runtime).
      if (s.complete) rt::detail::park_forever(std::make_shared<std::function<bool(bool)>>(std::move(s.complete)));
      id = ++s.last_waiter;
      s.waiter = id;
      s.complete = complete;
      // Armed under the lock: its handler and the raisers wait for it,
      // so the timer is never touched by two threads at once.
      if (pause) {
        timer->expires_after(*pause);
        timer->async_wait([id](std::error_code ec) {
          if (ec) return;
          if (auto c = take_waiter(id)) c(false);
        });
      }
    }
    if (slot.is_connected()) {
      slot.assign([id](asio::cancellation_type) {
        if (auto c = take_waiter(id)) c(false);
      });
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
  // A wake-up taken just as the wait was cancelled stays for the next wait.
  auto state = co_await asio::this_coro::cancellation_state;
  if (*woken && state.cancelled() != asio::cancellation_type::none) {
    request_sync_now();
    co_return false;
  }
  co_return *woken;
}

}  // namespace

void request_sync_now() {
  Signal& s = signal();
  std::function<bool(bool)> wake;
  {
    std::lock_guard lock(s.mu);
    if (s.waiter != 0) {
      s.waiter = 0;
      wake = std::exchange(s.complete, nullptr);
    } else {
      s.pending = true;
    }
  }
  if (wake && !wake(true)) {
    // Kept, never destroyed: it holds a timer of the runtime that has gone.
    rt::detail::park_forever(std::make_shared<std::function<bool(bool)>>(std::move(wake)));
    std::lock_guard lock(s.mu);
    s.pending = true;
  }
}

bool sync_wakeup_pending() {
  Signal& s = signal();
  std::lock_guard lock(s.mu);
  return s.pending;
}

bool sync_wakeup_waiting() {
  Signal& s = signal();
  std::lock_guard lock(s.mu);
  return s.waiter != 0;
}

asio::awaitable<bool> wait_sync_wakeup_for(std::chrono::steady_clock::duration pause) { return wait(pause); }

asio::awaitable<void> wait_sync_wakeup() { co_await wait(std::nullopt); }

namespace {
// Steady-clock ticks of the last cycle start; the minimum: none yet.
constexpr auto kNoCycleYet = std::numeric_limits<std::chrono::steady_clock::rep>::min();
std::atomic<std::chrono::steady_clock::rep> last_cycle_start{kNoCycleYet};
}  // namespace

void note_sync_cycle_started() {
  last_cycle_start.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void forget_sync_cycle_starts() { last_cycle_start.store(kNoCycleYet, std::memory_order_relaxed); }

void request_sync_after_probe() {
  const auto last = last_cycle_start.load(std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto quiet = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kProbeWakeQuiet).count();
  if (last != kNoCycleYet && now - last < quiet) return;
  request_sync_now();
}

}  // namespace qf::sync

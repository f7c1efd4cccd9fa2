#pragma once
// A set of tasks owned by one operation (a push, a fan-out): results are
// taken in the order the tasks finish, and dropping the set cancels every
// task still running. The owner, its tasks and the set's destructor all run
// on one strand, so a cancellation never meets a task running on another
// thread.

#include <chrono>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "core/runtime/runtime.hpp"

namespace qf::sync {

template <class R>
class TaskSet {
 public:
  // `strand` is the executor the owner runs on.
  explicit TaskSet(asio::any_io_executor strand) : strand_(strand), state_(std::make_shared<State>(strand)) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() {
    for (auto& s : state_->signals) s.emit(asio::cancellation_type::terminal);
  }

  void spawn(rt::Task<R> task) {
    auto& sig = state_->signals.emplace_back();
    ++state_->pending;
    asio::co_spawn(strand_, std::move(task),
                   asio::bind_cancellation_slot(sig.slot(), [st = state_](std::exception_ptr e, R r) {
                     if (e) st->done.emplace_back(std::nullopt);
                     else st->done.emplace_back(std::move(r));
                     --st->pending;
                     st->ready.cancel();
                   }));
  }

  size_t size() const { return state_->signals.size(); }

  // The next result in finish order; nothing when every task has been taken,
  // when `deadline` passed first, or when this task ended abnormally
  // (cancelled or thrown), which ends the collection.
  rt::Task<std::optional<R>> next(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    auto st = state_;
    while (st->done.empty()) {
      if (st->pending == 0 || std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      st->ready.expires_at(deadline);
      std::error_code ec;
      co_await st->ready.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::optional<R> r = std::move(st->done.front());
    st->done.pop_front();
    if (!r) st->ended = true;
    if (st->ended) co_return std::nullopt;
    co_return r;
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : ready(ex) {}
    std::list<asio::cancellation_signal> signals;  // stable addresses
    std::deque<std::optional<R>> done;
    size_t pending = 0;
    bool ended = false;
    asio::steady_timer ready;
  };
  asio::any_io_executor strand_;
  std::shared_ptr<State> state_;
};

// Runs `body` on a fresh strand of the calling task's executor; cancelling
// the caller cancels the body (and with it the task sets it owns).
template <class T>
rt::Task<T> on_own_strand(rt::Task<T> body) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  } else {
    co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  }
}

}  // namespace qf::sync

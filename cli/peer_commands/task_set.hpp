#pragma once
// Running a set of tasks at once and waiting for all of them, on whatever
// runtime drives the caller (the dispatcher's multi-threaded one, or a
// thread's private single-threaded one): every task is spawned on a strand
// of the caller's own executor, never on the process runtime.

#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <vector>

#include "core/runtime/runtime.hpp"

namespace qf {

namespace detail {

template <class T>
struct TaskSet {
  explicit TaskSet(asio::any_io_executor ex) : strand(asio::make_strand(ex)), all_done(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer all_done;
  size_t left = 0;
  std::vector<T> results;
};

template <class T>
rt::Task<std::vector<T>> gather_on_strand(std::shared_ptr<TaskSet<T>> set, std::vector<rt::Task<T>> tasks) {
  set->left = tasks.size();
  set->all_done.expires_at(asio::steady_timer::time_point::max());
  for (auto& task : tasks) {
    asio::co_spawn(set->strand, std::move(task), [set](std::exception_ptr failed, T value) {
      // A task that fails contributes nothing.
      if (!failed) set->results.push_back(std::move(value));
      if (--set->left == 0) set->all_done.cancel();
    });
  }
  if (set->left > 0) {
    auto [ec] = co_await set->all_done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  co_return std::move(set->results);
}

struct Done {};

inline rt::Task<Done> as_done(rt::Task<void> task) {
  co_await std::move(task);
  co_return Done{};
}

}  // namespace detail

// The results of the tasks that finished without an exception, in the order
// they finished.
template <class T>
rt::Task<std::vector<T>> gather_in_completion_order(std::vector<rt::Task<T>> tasks) {
  if (tasks.empty()) co_return std::vector<T>{};
  auto ex = co_await asio::this_coro::executor;
  auto set = std::make_shared<detail::TaskSet<T>>(ex);
  auto run = detail::gather_on_strand<T>(set, std::move(tasks));
  co_return co_await asio::co_spawn(set->strand, std::move(run), asio::use_awaitable);
}

inline rt::Task<void> gather_all(std::vector<rt::Task<void>> tasks) {
  std::vector<rt::Task<detail::Done>> wrapped;
  wrapped.reserve(tasks.size());
  for (auto& t : tasks) wrapped.push_back(detail::as_done(std::move(t)));
  auto run = gather_in_completion_order(std::move(wrapped));
  (void)co_await std::move(run);
}

}  // namespace qf

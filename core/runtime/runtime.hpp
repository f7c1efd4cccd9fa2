#pragma once
// The process's one asynchronous runtime: a single io_context served by two
// worker threads with small stacks, a pool for blocking work, and awaitable
// time-outs. Coroutines are Asio's C++20 awaitables.
//
// GCC 12 destroys an aggregate temporary twice when it is built inside a
// co_await expression: `co_await f(Rec{text})` and `co_await g(Variant(Rec{text}))`
// end in a double free. Name such values first (`Rec r{text}; co_await f(r);`).
// Constructor calls such as std::string(x) or Variant{std::move(r)} are fine.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/base/error.hpp"

namespace qf::rt {

template <class T = void>
using Task = asio::awaitable<T>;

namespace detail {
struct Gate;
}

inline constexpr int kWorkerThreads = 2;
inline constexpr size_t kWorkerStackBytes = 512 * 1024;

class Runtime {
 public:
  // When the workers start: at once, or once the first task given to
  // block_on waits for something (a short command that never waits runs on
  // the caller's thread alone and starts none).
  enum class Workers { kAtOnce, kWhenTaskWaits };
  // Starts the two worker threads (or arranges their start). Fails when a
  // thread cannot be created.
  static Result<std::unique_ptr<Runtime>> build(Workers start = Workers::kAtOnce);
  // Stops the workers: tasks that have not finished are dropped without
  // being resumed (their frames are destroyed with the io_context).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return *io_; }
  asio::any_io_executor executor() { return io_->get_executor(); }

  // Runs a task on the runtime and waits for it on the calling thread, which
  // must not be a worker of this runtime. With Workers::kWhenTaskWaits the
  // calling thread runs the task until it first waits, then the workers
  // start and take it over.
  template <class T>
  T block_on(Task<T> task);

 private:
  Runtime();
  struct WorkerThreads;
  Status start_workers();
  // Runs what is ready on the calling thread until `done` or nothing is
  // ready; then starts the workers unless `done`. A failed start is thrown.
  void run_here_first(const std::function<bool()>& done);
  std::shared_ptr<asio::io_context> io_;
  std::shared_ptr<detail::Gate> gate_;
  std::unique_ptr<WorkerThreads> workers_;
  bool workers_started_ = false;
};

// The newest runtime still alive (the process's one, outside tests), or nullptr.
Runtime* current_runtime();

// Runs a job on the blocking pool: threads started on demand (idle ones end
// after a while), so blocking work never holds a worker.
void submit_blocking(std::function<void()> job);

// Runs `f` on the blocking pool and resumes the calling coroutine on its own
// executor with f's result. `f` must not throw.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F f);

// Sleeps without holding a thread.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Races `op` against a timer. Nothing when the time ran out first: `op` is
// then cancelled (it must stop at cancellation, as socket and timer
// operations do; work on the blocking pool is not stopped and is waited for).
// An exception thrown by `op` is rethrown.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration d);
// True when `op` finished in time.
Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration d);

// ---- implementation ----

namespace detail {

void block_until_done(std::function<void(std::function<void()>)> start,
                      const std::function<void(const std::function<bool()>&)>& run_here = nullptr);

// Open while the runtime that owns an io_context lives. Blocking jobs post
// their completion through it; once it is closed the waiting coroutine is
// left alone for good rather than resumed on a destroyed io_context.
struct Gate {
  std::mutex mu;
  bool open = true;
};
// The gate of the runtime whose io_context runs `ex`; nullptr for an
// io_context that no Runtime owns.
std::shared_ptr<Gate> gate_for(const asio::any_io_executor& ex);
// Keeps an object alive until the process ends.
void park_forever(std::shared_ptr<void> keep);

// Posts `complete` to `ex` unless its runtime has gone; then `keep` (the
// suspended coroutine's handler) is leaked instead of being destroyed from
// this thread. Whatever of the runtime the caller hands over (`ex`, `keep`)
// is let go under the gate's lock, while the io_context surely lives: a copy
// of a strand or of a handler released a moment later, once the runtime has
// gone, would touch its freed services (a use after free, or a double free
// at exit). `complete` must hold nothing more once it has been moved from.
template <class Keep, class Complete>
void finish_blocking(const std::shared_ptr<Gate>& gate, asio::any_io_executor ex, Keep keep,
                     Complete complete) {
  if (!gate) {
    asio::post(ex, std::move(complete));
    return;
  }
  std::lock_guard lock(gate->mu);
  if (gate->open) {
    asio::post(ex, std::move(complete));
    ex = asio::any_io_executor();
    [[maybe_unused]] Keep released = std::move(keep);
  } else {
    using Parked = std::tuple<asio::any_io_executor, Keep, Complete>;
    park_forever(std::make_shared<Parked>(std::move(ex), std::move(keep), std::move(complete)));
  }
}

// The outcome of an operation, kept as a plain struct so that the awaitable
// operators do not flatten it into their own variant.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
Task<Outcome<T>> guarded(Task<T> op) {
  Outcome<T> out;
  try {
    out.value.emplace(co_await std::move(op));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}
Task<std::exception_ptr> guarded_void(Task<void> op);

}  // namespace detail

template <class T>
T Runtime::block_on(Task<T> task) {
  std::optional<T> value;
  std::exception_ptr error;
  // Through a void task: the result type need not be default-constructible.
  auto keep = [](Task<T> t, std::optional<T>& out) -> Task<void> { out.emplace(co_await std::move(t)); };
  detail::block_until_done(
      [&](std::function<void()> done) {
        asio::co_spawn(*io_, keep(std::move(task), value), [&, done](std::exception_ptr e) {
          error = e;
          done();
        });
      },
      [this](const std::function<bool()>& done) { run_here_first(done); });
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

template <>
inline void Runtime::block_on<void>(Task<void> task) {
  std::exception_ptr error;
  detail::block_until_done(
      [&](std::function<void()> done) {
        asio::co_spawn(*io_, std::move(task), [&, done](std::exception_ptr e) {
          error = e;
          done();
        });
      },
      [this](const std::function<bool()>& done) { run_here_first(done); });
  if (error) std::rethrow_exception(error);
}

template <class F>
Task<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  // The initiations are named: GCC 12 destroys a closure built inside the
  // co_await expression twice, and with it the copy of `ex`, which released
  // a strand's shared state once too often (freed while still in use).
  // The job hands every copy it holds of the runtime's (the executor, the
  // handler, `f` and what it captured) to finish_blocking, which lets go of
  // them while the runtime surely lives: nothing of it is released on the
  // pool thread after it has gone.
  if constexpr (std::is_void_v<R>) {
    auto initiate = [&f, ex](auto handler) {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      submit_blocking([h, f = std::move(f), ex, gate = detail::gate_for(ex)]() mutable {
        f();
        auto hex = asio::get_associated_executor(*h, ex);
        auto keep = std::make_tuple(h, std::move(ex), std::move(f));
        detail::finish_blocking(gate, std::move(hex), std::move(keep), [h = std::move(h)]() mutable { std::move (*h)(); });
      });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
  } else {
    auto initiate = [&f, ex](auto handler) {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      submit_blocking([h, f = std::move(f), ex, gate = detail::gate_for(ex)]() mutable {
        auto r = std::make_shared<R>(f());
        auto hex = asio::get_associated_executor(*h, ex);
        auto keep = std::make_tuple(h, std::move(ex), std::move(f));
        detail::finish_blocking(gate, std::move(hex), std::move(keep),
                                [h = std::move(h), r = std::move(r)]() mutable { std::move (*h)(std::move(*r)); });
      });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(initiate, asio::use_awaitable);
  }
}

template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (detail::guarded(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  auto& got = std::get<0>(r);
  if (got.error) std::rethrow_exception(got.error);
  co_return std::move(got.value);
}

}  // namespace qf::rt

#include "core/runtime/runtime.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <fmt/format.h>

namespace qf::rt {

namespace {

// Live runtimes, oldest first; the current one is the newest.
std::vector<Runtime*>& live_runtimes() {
  static auto* v = new std::vector<Runtime*>;
  return *v;
}

// Gates of the live runtimes, by the address of their io_context.
std::mutex g_gates_mu;
std::vector<std::pair<const asio::execution_context*, std::shared_ptr<detail::Gate>>>& gates() {
  static auto* g = new std::vector<std::pair<const asio::execution_context*, std::shared_ptr<detail::Gate>>>;
  return *g;
}

// Starts a thread with the given stack size and every signal blocked, so that
// process-directed signals reach the main thread.
Result<pthread_t> start_thread(size_t stack_bytes, void* (*fn)(void*), void* arg, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, fn, arg);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error("Failed to start a runtime thread", Error::from_errno(rc));
  return tid;
}

// The blocking pool: grows by one thread whenever a job finds no idle thread
// free to take it, up to a bound; a thread idle for 10 s ends. Its state
// outlives any runtime.
class BlockingPool {
 public:
  void submit(std::function<void()> job) {
    std::unique_lock lock(state_->mu);
    state_->jobs.push_back(std::move(job));
    // An idle thread already woken for a queued job is not free: jobs
    // submitted together each get a thread, not a queue behind one.
    if (state_->jobs.size() <= static_cast<size_t>(state_->idle) || state_->threads >= kMaxThreads) {
      state_->cv.notify_one();
      return;
    }
    ++state_->threads;
    lock.unlock();
    auto* arg = new std::shared_ptr<State>(state_);
    if (!start_thread(kStackBytes, &BlockingPool::loop, arg, true)) {
      delete arg;
      std::lock_guard again(state_->mu);
      --state_->threads;
      // With no thread at all the job would never run: run it here.
      if (state_->threads == 0 && !state_->jobs.empty()) {
        auto j = std::move(state_->jobs.front());
        state_->jobs.pop_front();
        j();
      }
    }
  }

 private:
  static constexpr int kMaxThreads = 64;
  static constexpr size_t kStackBytes = 2u << 20;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    int threads = 0;
    int idle = 0;
  };
  static void* loop(void* arg) {
    std::shared_ptr<State> s = *static_cast<std::shared_ptr<State>*>(arg);
    delete static_cast<std::shared_ptr<State>*>(arg);
    std::unique_lock lock(s->mu);
    for (;;) {
      if (s->jobs.empty()) {
        ++s->idle;
        bool woke = s->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !s->jobs.empty(); });
        --s->idle;
        if (!woke) {
          --s->threads;
          return nullptr;
        }
      }
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

BlockingPool& pool() {
  static BlockingPool* p = new BlockingPool;  // never destroyed: detached threads use it
  return *p;
}

}  // namespace

struct Runtime::WorkerThreads {
  std::shared_ptr<asio::io_context> io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<pthread_t> threads;
  explicit WorkerThreads(std::shared_ptr<asio::io_context> c) : io(std::move(c)), guard(io->get_executor()) {}
  static void* run(void* arg) {
    auto* io = static_cast<asio::io_context*>(arg);
    for (;;) {
      try {
        io->run();
        return nullptr;
      } catch (...) {
        // A task's exception escaped its handler; the runtime goes on.
      }
    }
  }
};

// Asio's hint of one keeps its locking but stops a worker that takes a socket
// event from waking the other to watch the sockets while it runs the handlers,
// and lets work posted from a worker continue on that worker: a request goes
// from read to answer on one thread with no futex hand-off. The other worker
// still takes work posted from outside (callers, the blocking pool), and the
// sockets whenever it is the one free. bench/rpc.cpp builds its io_contexts
// the same way.
constexpr int kWorkerConcurrencyHint = 1;

Runtime::Runtime()
    : io_(std::make_shared<asio::io_context>(kWorkerConcurrencyHint)), gate_(std::make_shared<detail::Gate>()) {
  std::lock_guard lock(g_gates_mu);
  gates().emplace_back(io_.get(), gate_);
}

Status Runtime::start_workers() {
  if (workers_started_) return {};
  workers_started_ = true;
  for (int i = 0; i < kWorkerThreads; ++i) {
    auto t = start_thread(kWorkerStackBytes, &WorkerThreads::run, io_.get(), false);
    if (!t) return std::move(t).error();  // the destructor stops and joins the others
    workers_->threads.push_back(*t);
  }
  return {};
}

void Runtime::run_here_first(const std::function<bool()>& done) {
  if (workers_started_) return;
  // The task was posted; a short command runs to its end right here without
  // a thread start or a hand-over. Handlers run on this thread only until
  // nothing is ready: what the task then waits for completes on the workers.
  while (!done() && io_->poll_one() > 0) {
  }
  if (done()) return;
  if (auto started = start_workers(); !started) throw std::runtime_error(started.error().message);
}

Result<std::unique_ptr<Runtime>> Runtime::build(Workers start) {
  std::unique_ptr<Runtime> rt(new Runtime());
  rt->workers_ = std::make_unique<WorkerThreads>(rt->io_);
  if (start == Workers::kAtOnce)
    if (auto started = rt->start_workers(); !started) return std::move(started).error();
  {
    std::lock_guard lock(g_gates_mu);
    live_runtimes().push_back(rt.get());
  }
  return rt;
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(g_gates_mu);
    std::erase(live_runtimes(), this);
  }
  {
    // No blocking job resumes anything here from now on.
    std::lock_guard lock(gate_->mu);
    gate_->open = false;
  }
  {
    std::lock_guard lock(g_gates_mu);
    std::erase_if(gates(), [&](const auto& e) { return e.second == gate_; });
  }
  if (workers_) {
    workers_->guard.reset();
    io_->stop();
    for (pthread_t t : workers_->threads) pthread_join(t, nullptr);
  }
  workers_.reset();
  // Pending handlers (unfinished tasks) are destroyed with the last reference
  // to the io_context, never resumed.
}

Runtime* current_runtime() {
  std::lock_guard lock(g_gates_mu);
  return live_runtimes().empty() ? nullptr : live_runtimes().back();
}

void submit_blocking(std::function<void()> job) { pool().submit(std::move(job)); }

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

std::shared_ptr<Gate> gate_for(const asio::any_io_executor& ex) {
  const asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
  std::lock_guard lock(g_gates_mu);
  for (const auto& [c, g] : gates())
    if (c == ctx) return g;
  return nullptr;
}

void park_forever(std::shared_ptr<void> keep) {
  static std::mutex mu;
  static auto* parked = new std::vector<std::shared_ptr<void>>;
  std::lock_guard lock(mu);
  parked->push_back(std::move(keep));
}

void block_until_done(std::function<void(std::function<void()>)> start,
                      const std::function<void(const std::function<bool()>&)>& run_here) {
  struct Flag {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto flag = std::make_shared<Flag>();
  start([flag] {
    std::lock_guard lock(flag->mu);
    flag->done = true;
    flag->cv.notify_all();
  });
  if (run_here) run_here([&] {
    std::lock_guard lock(flag->mu);
    return flag->done;
  });
  std::unique_lock lock(flag->mu);
  flag->cv.wait(lock, [&] { return flag->done; });
}

Task<std::exception_ptr> guarded_void(Task<void> op) {
  try {
    co_await std::move(op);
    co_return nullptr;
  } catch (...) {
    co_return std::current_exception();
  }
}

}  // namespace detail

Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (detail::guarded_void(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return false;
  if (auto e = std::get<0>(r)) std::rethrow_exception(e);
  co_return true;
}

}  // namespace qf::rt

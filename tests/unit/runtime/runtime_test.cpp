#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <asio/local/stream_protocol.hpp>
#include <asio/connect_pipe.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime/entry.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::rt {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, TwoWorkersWithSmallStacks) {
  auto rt = Runtime::build();
  ASSERT_TRUE(rt.ok());
  std::mutex mu;
  std::set<pthread_t> seen;
  std::set<size_t> stacks;
  auto probe = [&]() -> Task<void> {
    for (int i = 0; i < 20; ++i) {
      pthread_attr_t attr;
      pthread_getattr_np(pthread_self(), &attr);
      size_t size = 0;
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
      {
        std::lock_guard lock(mu);
        seen.insert(pthread_self());
        stacks.insert(size);
      }
      co_await sleep_for(1ms);
    }
  };
  (*rt)->block_on([&]() -> Task<void> {
    // Several tasks at once, so both workers get some.
    std::atomic<int> left{8};
    for (int i = 0; i < 8; ++i)
      asio::co_spawn(co_await asio::this_coro::executor, probe(), [&](std::exception_ptr) { --left; });
    while (left > 0) co_await sleep_for(5ms);
  }());
  EXPECT_LE(seen.size(), 2u);
  EXPECT_FALSE(seen.count(pthread_self()));
  EXPECT_EQ(stacks, std::set<size_t>{kWorkerStackBytes});
}

TEST(Runtime, DeferredWorkersStartOnlyWhenTheTaskWaits) {
  auto threads_now = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
  };
  const int before = threads_now();
  auto rt = Runtime::build(Runtime::Workers::kWhenTaskWaits);
  ASSERT_TRUE(rt.ok());
  // (At most: an idle pool thread of an earlier test may end meanwhile.)
  EXPECT_LE(threads_now(), before);
  // A task that never waits runs to its end on the caller's thread alone.
  pthread_t ran_on{};
  int got = (*rt)->block_on([&]() -> Task<int> {
    ran_on = pthread_self();
    co_return 5;
  }());
  EXPECT_EQ(got, 5);
  EXPECT_TRUE(pthread_equal(ran_on, pthread_self()));
  EXPECT_LE(threads_now(), before);
  // One that waits is taken over by the two workers, and later tasks run there.
  // Its first wait ends only once the workers run: a timer of its own could
  // be over before the caller's thread looks again on a loaded machine, and
  // the caller would rightly go on with it.
  std::set<pthread_t> after_wait;
  asio::steady_timer gate((*rt)->io(), asio::steady_timer::time_point::max());
  std::thread opener([&] {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // (This thread counts too.)
    while (threads_now() < before + kWorkerThreads + 1 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    asio::post((*rt)->executor(), [&] { gate.cancel(); });
  });
  (*rt)->block_on([&]() -> Task<void> {
    std::error_code ec;
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    after_wait.insert(pthread_self());
    co_await sleep_for(1ms);
    after_wait.insert(pthread_self());
  }());
  opener.join();
  EXPECT_FALSE(after_wait.count(pthread_self()));
  EXPECT_GE(threads_now(), before + kWorkerThreads);
  pthread_t later{};
  (*rt)->block_on([&]() -> Task<void> {
    later = pthread_self();
    co_return;
  }());
  EXPECT_FALSE(pthread_equal(later, pthread_self()));
}

TEST(Runtime, BlockingWorkLeavesTheWorkersFree) {
  auto rt = Runtime::build();
  ASSERT_TRUE(rt.ok());
  auto result = (*rt)->block_on([]() -> Task<int> {
    // Three sleeps of 300 ms on the pool run together while a timer task on
    // the workers still ticks.
    std::atomic<int> ticks{0};
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> Task<void> {
      for (int i = 0; i < 5; ++i) {
        co_await sleep_for(20ms);
        ++ticks;
      }
    }, asio::detached);
    auto t0 = std::chrono::steady_clock::now();
    auto slow = [] { std::this_thread::sleep_for(300ms); return 7; };
    std::atomic<int> sum{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(ex, [&]() -> Task<void> { sum += co_await run_blocking(slow); ++done; }, asio::detached);
    while (done < 3) co_await sleep_for(10ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
    EXPECT_EQ(ticks.load(), 5);
    co_await run_blocking([] {});
    co_return sum.load();
  }());
  EXPECT_EQ(result, 21);
}

TEST(Runtime, JobsSubmittedTogetherEachGetAThread) {
  // A thread left idle by an earlier job must not take a whole batch: each
  // job here waits for all the others to start, which only threads of
  // their own let them do.
  auto rt = Runtime::build();
  ASSERT_TRUE(rt.ok());
  (*rt)->block_on([]() -> Task<void> { co_await run_blocking([] {}); }());
  constexpr int kJobs = 16;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, met = 0, finished = 0;
  for (int i = 0; i < kJobs; ++i)
    submit_blocking([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      if (cv.wait_for(lock, 5s, [&] { return started == kJobs; })) ++met;
      ++finished;
      cv.notify_all();
    });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return finished == kJobs; }));
  EXPECT_EQ(met, kJobs);
}

TEST(Runtime, TimeOutCancelsASocketRead) {
  auto rt = Runtime::build();
  ASSERT_TRUE(rt.ok());
  auto outcome = (*rt)->block_on([]() -> Task<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket a(ex), b(ex);
    asio::local::connect_pair(a, b);
    char c;
    auto read_one = [&]() -> Task<size_t> {
      co_return co_await asio::async_read(a, asio::buffer(&c, 1), asio::use_awaitable);
    };
    auto first = co_await with_timeout(read_one(), 100ms);
    co_await asio::async_write(b, asio::buffer("x", 1), asio::use_awaitable);
    auto second = co_await with_timeout(read_one(), 1s);
    co_return std::make_pair(first.has_value(), second.has_value() && *second == 1);
  }());
  EXPECT_FALSE(outcome.first);
  EXPECT_TRUE(outcome.second);
  // The error of the operation itself comes through.
  EXPECT_THROW((*rt)->block_on([]() -> Task<bool> {
    co_return co_await with_timeout([]() -> Task<void> { throw std::runtime_error("x"); co_return; }(), 1s);
  }()), std::runtime_error);
}

TEST(Runtime, DroppingTheRuntimeAbandonsDetachedTasks) {
  std::atomic<bool> resumed{false};
  auto frame_gone = std::make_shared<std::atomic<bool>>(false);
  struct OnDestroy {
    std::shared_ptr<std::atomic<bool>> flag;
    ~OnDestroy() { *flag = true; }
  };
  {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    (*rt)->block_on([&]() -> Task<void> {
      spawn_cli_task([](std::atomic<bool>& r, std::shared_ptr<std::atomic<bool>> f) -> Task<void> {
        OnDestroy guard{f};
        co_await sleep_for(10s);
        r = true;
      }(resumed, frame_gone));
      co_return;
    }());
    EXPECT_EQ(current_runtime(), rt->get());
  }
  EXPECT_EQ(current_runtime(), nullptr);
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(*frame_gone);
}

TEST(Runtime, CurrentIsTheNewestStillAlive) {
  EXPECT_EQ(current_runtime(), nullptr);
  auto a = std::move(Runtime::build()).value();
  {
    auto b = std::move(Runtime::build()).value();
    EXPECT_EQ(current_runtime(), b.get());
  }
  EXPECT_EQ(current_runtime(), a.get());
  a.reset();
  EXPECT_EQ(current_runtime(), nullptr);
}

TEST(Runtime, BlockingWorkThatOutlivesTheRuntimeIsDropped) {
  std::atomic<bool> finished{false}, resumed{false};
  {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    (*rt)->block_on([&]() -> Task<void> {
      spawn_cli_task([](std::atomic<bool>& fin, std::atomic<bool>& res) -> Task<void> {
        co_await run_blocking([&fin] {
          std::this_thread::sleep_for(300ms);
          fin = true;
        });
        res = true;
      }(finished, resumed));
      co_return;
    }());
  }
  // The job ends after its runtime is gone: nothing is resumed, nothing crashes.
  for (int i = 0; i < 100 && !finished; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(resumed);
}

// The job of a task on a strand has handed its result over; the runtime then
// goes before the job has let go of what it held. Released on the pool thread
// after that, the task's handler would take its frame (and the strand) down
// with the io_context already freed: AddressSanitizer reports the use after
// free, a plain build damages the heap. What the job holds goes under the
// gate's lock, before the runtime can go.
TEST(Runtime, BlockingJobThatOutlivesItsRuntimeReleasesNothingAfterIt) {
  struct Flags {
    std::atomic<bool> started{false}, release{false}, letting_go{false}, runtime_gone{false}, resumed{false};
  };
  auto flags = std::make_shared<Flags>();
  const auto wait_for = [](const std::atomic<bool>& flag, std::chrono::milliseconds bound) {
    for (auto until = std::chrono::steady_clock::now() + bound; !flag && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
  };
  // Held by the job's closure; its end waits (a while at most) for the
  // runtime to be gone, which keeps the job alive across its destruction.
  struct Holder {
    std::shared_ptr<Flags> f;
    std::function<void(const std::atomic<bool>&, std::chrono::milliseconds)> wait;
    ~Holder() {
      f->letting_go = true;
      wait(f->runtime_gone, 1s);
    }
  };
  auto rt = std::move(Runtime::build()).value();
  auto holder = std::make_shared<Holder>();
  holder->f = flags;
  holder->wait = wait_for;
  asio::co_spawn(asio::make_strand(rt->io()), [](std::shared_ptr<Flags> f, std::shared_ptr<Holder> h, auto wait) -> Task<void> {
    auto job = [f, h = std::move(h), wait] {
      f->started = true;
      wait(f->release, 10s);
    };
    co_await run_blocking(std::move(job));
    f->resumed = true;
  }(flags, std::move(holder), wait_for), asio::detached);
  wait_for(flags->started, 10s);
  ASSERT_TRUE(flags->started);
  // Nothing runs the task's completion: it stays queued until the
  // io_context goes, as at the end of a program.
  rt->io().stop();
  flags->release = true;
  wait_for(flags->letting_go, 10s);
  rt.reset();
  // The task went with its runtime, and the job kept nothing of it.
  EXPECT_EQ(flags.use_count(), 1);
  flags->runtime_gone = true;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       flags.use_count() > 1 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(flags->resumed);
}

// Runs `body` in a child process with standard error captured.
std::pair<int, std::string> in_child(std::function<int()> body) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 2);
    close(p[0]);
    _exit(body());
  }
  close(p[1]);
  std::string err;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) err.append(buf, n);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

TEST(MainEntry, ExitStatusAndErrorReport) {
  struct Case {
    std::function<Status()> result;
    int status;
    std::string err;
  } cases[] = {
      {[] { return Status(); }, 0, ""},
      {[] { return Status(Error("m")); }, 1, "Error: m\n"},
      {[] { return Status(Error("top", Error("mid", Error("root")))); }, 1,
       "Error: top\n\nCaused by:\n    0: mid\n    1: root\n"},
  };
  for (auto& c : cases) {
    auto [status, err] = in_child([&] {
      return main_entry([&]() -> Task<Status> { co_return c.result(); });
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err, c.err);
  }
}

TEST(MainEntry, ClosedStandardDescriptorsBecomeDevNullAndSigpipeIsIgnored) {
  auto [status, err] = in_child([] {
    close(0);
    close(1);
    signal(SIGPIPE, SIG_DFL);
    guard_standard_fds_and_sigpipe();
    char target[64] = {};
    for (int fd : {0, 1}) {
      auto link = "/proc/self/fd/" + std::to_string(fd);
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n < 0 || std::string(target, n) != "/dev/null") return 10 + fd;
    }
    if (fcntl(2, F_GETFD) < 0) return 12;
    // A write into a pipe without reader fails instead of killing us.
    int p[2];
    if (pipe(p) != 0) return 13;
    close(p[0]);
    if (write(p[1], "x", 1) != -1 || errno != EPIPE) return 14;
    return 0;
  });
  EXPECT_EQ(status, 0) << err;
}

}  // namespace
}  // namespace qf::rt

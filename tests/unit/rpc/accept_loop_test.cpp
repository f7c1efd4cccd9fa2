// The accept loop with the process out of descriptors: it rests instead of
// spinning on a listener that stays readable, and takes the waiting
// connections once descriptors are free again.

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <gtest/gtest.h>
#include <thread>

#include "core/rpc/accept_loop.hpp"

namespace qf::rpc {
namespace {

using namespace std::chrono_literals;

// The descriptor limit that leaves exactly `free` numbers unused.
rlim_t limit_leaving(int free) {
  std::set<int> open;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    open.insert(std::stoi(e.path().filename().string()));
  int limit = 0;
  for (int left = free; left > 0; ++limit)
    if (!open.count(limit)) --left;
  return static_cast<rlim_t>(limit);
}

double thread_cpu_seconds(std::thread& t) {
  clockid_t clock;
  if (pthread_getcpuclockid(t.native_handle(), &clock) != 0) return 0;
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(RpcAcceptLoop, OutOfDescriptorsPausesInsteadOfSpinning) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<int> accepted{0};
  std::vector<asio::ip::tcp::socket> taken;  // held open: they use up descriptors
  asio::co_spawn(io, accept_connections(acceptor, [&](asio::ip::tcp::socket s) {
                   taken.push_back(std::move(s));
                   ++accepted;
                 }),
                 asio::detached);
  // 60 clients wait in the listen queue before the loop first runs.
  asio::io_context client_io;
  std::vector<asio::ip::tcp::socket> clients;
  for (int i = 0; i < 60; ++i) {
    clients.emplace_back(client_io);
    clients.back().connect(acceptor.local_endpoint());
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = limit_leaving(10);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::thread runner([&] { io.run(); });
  const bool some_taken = wait_until([&] { return accepted.load() >= 10; }, 10s);
  // Let it settle into the out-of-descriptors state, then watch its CPU.
  std::this_thread::sleep_for(200ms);
  const int stuck_at = accepted.load();
  const double cpu_before = thread_cpu_seconds(runner);
  std::this_thread::sleep_for(1s);
  const double cpu_used = thread_cpu_seconds(runner) - cpu_before;
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(some_taken);
  EXPECT_LT(stuck_at, 60);
  // A loop that spins burns most of a core; one that rests uses next to none.
  EXPECT_LT(cpu_used, 0.1);
  // With descriptors back, the rest are taken.
  EXPECT_TRUE(wait_until([&] { return accepted.load() == 60; }, 10s)) << accepted.load();
  asio::post(io, [&] {
    std::error_code ec;
    acceptor.close(ec);
  });
  runner.join();
}

}  // namespace
}  // namespace qf::rpc

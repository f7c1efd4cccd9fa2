// What desktop notifications cost their callers, against python3-dbusmock's
// notification server on a private session bus (started here; run under the
// shared test lock): notify_desktop called inside the runtime with a server
// that answers and with one that never answers in time, and the worker
// draining 64 entries against the stalled server (each given up at 150 ms).

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/base/process.hpp"
#include "core/runtime/runtime.hpp"
#include "desktop/notify/dispatch.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string run(std::vector<std::string> argv) {
  qf::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stderr_mode = qf::StreamMode::kNull;
  spec.timeout = 60s;
  auto r = qf::run_process(spec);
  return r && r->success() ? r->out : std::string();
}

// A private session bus with the mock server; ended with the process.
struct Server {
  fs::path dir;
  pid_t bus = 0, mock = 0;

  Server() {
    dir = fs::temp_directory_path() / ("qf-bench-notify-" + std::to_string(::getpid()));
    fs::create_directories(dir / "xdg" / "quillfern");
    ::unsetenv("QUILLFERN_CONFIG_DIR");
    ::unsetenv("QUILLFERN_IPC_SOCKET");
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
    const std::string address = "unix:path=" + (dir / "bus").string();
    std::istringstream out(run({"dbus-daemon", "--session", "--fork", "--print-pid=1", "--address=" + address}));
    out >> bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    qf::ProcessSpec m;
    m.argv = {"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon"};
    m.stdout_mode = m.stderr_mode = qf::StreamMode::kNull;
    mock = qf::spawn_detached(m).value_or(0);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (run({"busctl", "--user", "status", "org.freedesktop.Notifications"}).empty() &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
  }
  ~Server() {
    if (mock > 0) ::kill(mock, SIGTERM);
    if (bus > 0) ::kill(bus, SIGTERM);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void stall() {
    run({"gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
         "/org/freedesktop/Notifications", "--method", "org.freedesktop.DBus.Mock.AddMethod",
         "org.freedesktop.Notifications", "Notify", "susssasa{sv}i", "u", "time.sleep(5); ret = 1"});
  }
};

// Ended (bus, mock, files) when the program returns from main.
Server& server() {
  static Server s;
  return s;
}

qf::rt::Runtime& runtime() {
  static auto* r = qf::rt::Runtime::build().value().release();
  return *r;
}

void caller_in_runtime(benchmark::State& state) {
  server();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    runtime().block_on([]() -> qf::rt::Task<void> {
      qf::notify::notify_desktop("QuillFern", "bench");
      co_return;
    }());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

void BM_NotifyDesktopInRuntime_Answering(benchmark::State& state) { caller_in_runtime(state); }
BENCHMARK(BM_NotifyDesktopInRuntime_Answering)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_NotifyDesktopInRuntime_Stalled(benchmark::State& state) {
  server().stall();
  caller_in_runtime(state);
}
BENCHMARK(BM_NotifyDesktopInRuntime_Stalled)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// 64 entries queued from outside the runtime (no caller waits); the time
// until the worker is done with all of them.
void BM_Drain64AgainstStalledServer(benchmark::State& state) {
  server().stall();
  for (auto _ : state) {
    // What the stalled calls above left in the queue goes first.
    const auto idle_until = std::chrono::steady_clock::now() + 30s;
    auto settled = [] {
      auto c = qf::notify::notify_pool_counts();
      return c.finished == c.queued;
    };
    while (!settled() && std::chrono::steady_clock::now() < idle_until) std::this_thread::sleep_for(10ms);
    const uint64_t start = qf::notify::notify_pool_counts().finished;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 64; ++i) qf::notify::notify_desktop("QuillFern", "queued");
    while (qf::notify::notify_pool_counts().finished < start + 64) std::this_thread::sleep_for(1ms);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.counters["dropped"] = static_cast<double>(qf::notify::notify_pool_counts().dropped);
  }
}
BENCHMARK(BM_Drain64AgainstStalledServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

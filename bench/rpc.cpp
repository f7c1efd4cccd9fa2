// Mesh RPC throughput over loopback, server and client in separate
// processes: a PullPayload stream of 100 MiB in 64 KiB chunks, and 10,000
// small unary calls on one connection. Reports MB/s or calls/s and the peak
// RSS of both sides.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/rpc/client.hpp"
#include "core/rpc/server.hpp"

namespace {

// As the runtime's io_context: handlers stay on the worker that took the event.
constexpr int kWorkerConcurrencyHint = 1;

using namespace qf::rpc;
using namespace std::chrono_literals;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kChunks = 100 * 1024 * 1024 / kChunk;
constexpr int kWarmUpCalls = 1000;

// Peak resident set of a process, in MiB.
double peak_rss_mib(pid_t pid) {
  std::ifstream in(pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

int thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

// User plus system CPU seconds a process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in(pid == 0 ? "/proc/self/stat" : "/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stod(f);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

ClipboardMeshHandlers bench_handlers() {
  ClipboardMeshHandlers h;
  h.sync_clips = [](RpcRequest<SyncRequest> r) -> asio::awaitable<CallResult<SyncResponse>> {
    SyncResponse resp;
    resp.mesh_id = r.message.mesh;
    co_return RpcResponse<SyncResponse>{std::move(resp), {}};
  };
  h.pull_payload = [](RpcRequest<PayloadRequest> r) -> asio::awaitable<CallResult<PayloadStream>> {
    auto data = std::make_shared<const std::string>(kChunk, 'x');
    auto index = std::make_shared<uint64_t>(0);
    PayloadStream s;
    s.next = [data, index, id = r.message.clip_id]() -> asio::awaitable<std::optional<PayloadStreamItem>> {
      if (*index == kChunks) co_return std::nullopt;
      PayloadChunk c;
      c.clip_id = id;
      c.chunk_index = (*index)++;
      c.total_chunks = kChunks;
      c.chunk_ciphertext = *data;
      co_return PayloadStreamItem{std::move(c)};
    };
    co_return RpcResponse<PayloadStream>{std::move(s), {}};
  };
  return h;
}

// The server runs in a child process with the daemon's two worker threads.
struct ServerProcess {
  pid_t pid = -1;
  uint16_t port = 0;

  ServerProcess() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      asio::io_context io(kWorkerConcurrencyHint);
      asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
      const uint16_t p = acceptor.local_endpoint().port();
      if (write(fds[1], &p, sizeof p) != sizeof p) _exit(1);
      close(fds[1]);
      ClipboardMeshServer server;
      server.handlers = std::make_shared<const ClipboardMeshHandlers>(bench_handlers());
      asio::co_spawn(io, serve_clipboard_mesh_listener(acceptor, server), asio::detached);
      std::thread other([&] { io.run(); });
      io.run();
      other.join();
      _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &port, sizeof port) != sizeof port) port = 0;
    close(fds[0]);
  }
  ~ServerProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

struct ClientRuntime {
  asio::io_context io{kWorkerConcurrencyHint};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread t1{[this] { io.run(); }}, t2{[this] { io.run(); }};
  ~ClientRuntime() {
    work.reset();
    io.stop();
    t1.join();
    t2.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
};

asio::awaitable<ClipboardMeshClient> connect(uint16_t port) {
  auto ch = co_await open_channel(co_await asio::this_coro::executor, channel_address("127.0.0.1", port), 2000ms,
                                  60000ms);
  if (!ch.ok()) throw std::runtime_error(ch.error().message);
  co_return ClipboardMeshClient{*ch, 268435456, 268435456, std::nullopt};
}

struct CpuMark {
  double server, client;
};
CpuMark cpu_mark(const ServerProcess& server) { return {cpu_seconds(server.pid), cpu_seconds(0)}; }

// CPU per iteration shows the cost apart from the machine's other load.
void report(benchmark::State& state, const ServerProcess& server, CpuMark start) {
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["server_cpu_ms"] = (cpu_seconds(server.pid) - start.server) * 1000 / n;
  state.counters["client_cpu_ms"] = (cpu_seconds(0) - start.client) * 1000 / n;
  state.counters["server_peak_rss_MiB"] = peak_rss_mib(server.pid);
  state.counters["client_peak_rss_MiB"] = peak_rss_mib(0);
  state.counters["server_threads"] = thread_count(server.pid);
  state.counters["client_threads"] = thread_count(getpid());
}

void BM_PullPayload100MiB(benchmark::State& state) {
  ServerProcess server;
  ClientRuntime rt;
  auto client = rt.run(connect(server.port));
  const CpuMark start = cpu_mark(server);
  for (auto _ : state) {
    const size_t got = rt.run([&]() -> asio::awaitable<size_t> {
      PayloadRequest req{"bench", 0};
      auto call = co_await call_pull_payload(client, req);
      if (!call.ok()) throw std::runtime_error(call.status().message);
      size_t bytes = 0;
      while (auto item = co_await call.message().next()) {
        if (auto* c = std::get_if<PayloadChunk>(&*item)) bytes += c->chunk_ciphertext.size();
        else throw std::runtime_error(std::get<RpcStatus>(*item).message);
      }
      co_return bytes;
    }());
    if (got != kChunks * kChunk) state.SkipWithError("short stream");
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(got));
  }
  report(state, server, start);
}
BENCHMARK(BM_PullPayload100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Unary10k(benchmark::State& state) {
  ServerProcess server;
  ClientRuntime rt;
  auto client = rt.run(connect(server.port));
  constexpr int kCalls = 10000;
  // Warm-up, as in the gRPC C++ program: the first calls set things up.
  rt.run([&]() -> asio::awaitable<void> {
    SyncRequest req{"default"};
    for (int i = 0; i < kWarmUpCalls; ++i) (void)co_await call_sync_clips(client, req);
  }());
  const CpuMark start = cpu_mark(server);
  for (auto _ : state) {
    rt.run([&]() -> asio::awaitable<void> {
      SyncRequest req{"default"};
      for (int i = 0; i < kCalls; ++i) {
        auto r = co_await call_sync_clips(client, req);
        if (!r.ok()) throw std::runtime_error(r.status().message);
      }
    }());
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(kCalls) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  report(state, server, start);
}
// A fixed count, so that `strace -c` totals divide into calls.
BENCHMARK(BM_Unary10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same calls against a running daemon's port (QF_BENCH_DAEMON_PORT, set
// by bench/daemon.sh): through the accept loop's split into its gRPC queue.
// Its handlers are not built yet, so every answer is a status (12); a call
// counts when any answer came.
void BM_Unary10kThroughDaemon(benchmark::State& state) {
  const char* port_text = std::getenv("QF_BENCH_DAEMON_PORT");
  if (!port_text) {
    state.SkipWithError("QF_BENCH_DAEMON_PORT not set (run bench/daemon.sh)");
    for (auto _ : state) {
    }
    return;
  }
  ClientRuntime rt;
  auto client = rt.run(connect(static_cast<uint16_t>(std::atoi(port_text))));
  constexpr int kCalls = 10000;
  for (auto _ : state) {
    rt.run([&]() -> asio::awaitable<void> {
      SyncRequest req{"default"};
      for (int i = 0; i < kCalls; ++i) {
        auto r = co_await call_sync_clips(client, req);
        if (!r.ok() && r.status().code != StatusCode::Unimplemented) throw std::runtime_error(r.status().message);
      }
    }());
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(kCalls) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Unary10kThroughDaemon)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

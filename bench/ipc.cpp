// Round trips over the local IPC socket against a server in a child process:
// a Ping, and a Paste answered by a PasteSuccess line of exactly 16 MiB.
// Counters give the peak resident memory (VmHWM) of both processes.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/ipc/client.hpp"
#include "core/runtime/entry.hpp"
#include "daemon/ipc_server/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qf;

// The text that makes the PasteSuccess line, its line feed included, exactly 16 MiB.
std::string paste_text() {
  // The frame around an empty text is measured, and the rest is filled up, less one byte for the
  // line feed. The letter 'a' needs no JSON escape, so each one adds exactly one byte.
  std::string empty = ipc::serialize_ipc_response(ipc::resp::PasteSuccess{"", "text/plain"});
  return std::string(ipc::MAX_IPC_FRAME_BYTES - empty.size() - 1, 'a');
}

// A pid of 0 means this process. The result is 0 when the file cannot be read or has no such line.
double peak_rss_mib(pid_t pid) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      in >> kib;
      return kib / 1024.0;
    }
    // Drops the rest of the line, so that the next word read is again a key.
    std::getline(in, key);
  }
  return 0;
}

struct ServerChild {
  pid_t pid = -1;
  fs::path dir;
  ServerChild() {
    char tmpl[] = "/tmp/qf-bench-ipc-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::path sock = dir / "daemon.sock";
    // Set before the fork, so that the server and the client inherit the same socket path and
    // configuration directory.
    setenv("QUILLFERN_IPC_SOCKET", sock.c_str(), 1);
    setenv("QUILLFERN_CONFIG_DIR", (dir / "cfg").c_str(), 1);
    pid = fork();
    if (pid == 0) {
      // Ends the server even if the bench dies without running the destructor.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      rt::limit_allocator();
      auto ctx = std::make_shared<IpcServerContext>();
      ctx->config_dir = dir / "cfg";
      // Captured by reference below; it stays alive because block_on runs within this scope.
      const std::string text = paste_text();
      // Every lookup finds the same made-up clip, so no vault has to be filled.
      ctx->clips.resolve = [](const std::string&,
                              const std::optional<std::string>&) -> Result<std::optional<IpcStoredClip>> {
        IpcStoredClip clip;
        clip.clip_id = "c";
        return std::optional<IpcStoredClip>(clip);
      };
      ctx->clips.load_payload = [&text](const std::string&,
                                        const IpcStoredClip&) -> Result<std::optional<IpcClipPayload>> {
        return std::optional<IpcClipPayload>(IpcClipPayload{{"text/plain"}, text});
      };
      auto runtime = std::move(rt::Runtime::build()).value();
      auto listener = bind_ipc_server(ipc_server_paths());
      if (!listener) _exit(1);
      runtime->block_on(serve_ipc(std::move(listener).value(), ctx));
      // Leaves without running the exit handlers and static destructors inherited from the parent.
      _exit(0);
    }
    // Waits up to 500 * 10 ms, about 5 seconds, for the socket to appear. If it does not, the
    // constructor still returns and the first request has to report the failure.
    for (int i = 0; i < 500 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~ServerChild() {
    kill(pid, SIGKILL);
    // Reaps the child before its directory is removed, so it can no longer be using the files.
    waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
  }
};

// Started on first use and shared by both benchmarks and all their repetitions.
ServerChild& server() {
  static ServerChild s;
  return s;
}

rt::Runtime& client_runtime() {
  static auto r = [] {
    rt::limit_allocator();
    return std::move(rt::Runtime::build()).value();
  }();
  return *r;
}

void round_trip(benchmark::State& state, const ipc::IpcRequest& request, size_t expect_index) {
  // Comes before client_runtime so that the server is forked before this process builds its
  // runtime.
  auto& s = server();
  auto& rt = client_runtime();
  for (auto _ : state) {
    auto r = rt.block_on(ipc::send_ipc_request(request));
    // The index is the position of the answer's type in the response variant: 0 for the Ping, 3
    // for the Paste.
    if (!r || r->index() != expect_index) {
      state.SkipWithError(r ? "unexpected answer" : r.error().message.c_str());
      break;
    }
  }
  // Both peaks cover the whole life of the process, so a later benchmark's figure includes what
  // earlier ones needed.
  state.counters["client_peak_rss_MiB"] = peak_rss_mib(0);
  state.counters["server_peak_rss_MiB"] = peak_rss_mib(s.pid);
}

void BM_PingRoundTrip(benchmark::State& state) { round_trip(state, ipc::req::Ping{}, 0); }
BENCHMARK(BM_PingRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_Paste16MiBRoundTrip(benchmark::State& state) {
  round_trip(state, ipc::req::Paste{}, 3);
  // Counts the response line only; the small request is left out.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ipc::MAX_IPC_FRAME_BYTES));
}
BENCHMARK(BM_Paste16MiBRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

// `history --no-sync --json` and the table against vaults of 1,000 and
// 10,000 clips. Each run happens in a forked child, so the index and preview
// caches start cold as in a fresh process; the peak RSS is that of the largest child.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "cli/history/history_command.hpp"
#include "core/base/fs.hpp"
#include "core/base/random.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/vault/index.hpp"
#include "core/vault/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qf;

// A vault of `clips` text clips. A handful are stored for real; the rest
// reuse their sealed blobs under new ids, which open the same way.
struct HistoryVault {
  fs::path root;
  explicit HistoryVault(size_t clips) {
    char tmpl[] = "/tmp/qf-history-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("QUILLFERN_CONFIG_DIR", (root / "config").c_str(), 1);
    ::setenv("QUILLFERN_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    // Built in a child, so that the runs forked later do not inherit (and
    // count in their RSS) the memory spent on building it.
    pid_t pid = ::fork();
    if (pid == 0) {
      build(clips);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  static void build(size_t clips) {
    auto paths = *vault::prepare_vault_paths("default");
    std::vector<vault::StoredClipEntry> seeds;
    for (int i = 0; i < 16; ++i)
      seeds.push_back(*vault::store_clip_in_vault(
          paths, "benchmark clip text number " + std::to_string(i) + " with a few more words", "text/plain", false,
          std::nullopt, {}));
    auto index = *vault::load_vault_index(paths);
    for (size_t i = seeds.size(); i < clips; ++i) {
      vault::StoredClipEntry e = seeds[i % seeds.size()];
      std::string from = *vault::clip_blob_path(paths.blobs_dir, e.clip_id);
      e.clip_id = uuid_v4();
      e.timestamp_ms -= static_cast<int64_t>(i) * 1000;
      fs::copy_file(from, *vault::clip_blob_path(paths.blobs_dir, e.clip_id));
      vault::insert_vault_clip(index, std::move(e));
    }
    (void)vault::save_vault_index(paths, index);
  }
  ~HistoryVault() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The child's peak RSS in KiB.
long run_history_in_child(bool json) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    cli::History h;
    h.no_sync = true;
    h.json = json;
    RunContext ctx;
    ctx.config_dir = std::getenv("QUILLFERN_CONFIG_DIR");
    ctx.registry = default_mesh_registry();
    ctx.mesh = "default";
    asio::io_context io;
    bool ok = false;
    asio::co_spawn(io, run_history_command(h, ctx), [&](std::exception_ptr e, Status s) { ok = !e && s.ok(); });
    io.run();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  return ru.ru_maxrss;
}

void history_bench(benchmark::State& state, bool json) {
  HistoryVault v(static_cast<size_t>(state.range(0)));
  long peak = 0;
  for (auto _ : state) peak = std::max(peak, run_history_in_child(json));
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

void BM_HistoryJson(benchmark::State& state) { history_bench(state, true); }
void BM_HistoryTable(benchmark::State& state) { history_bench(state, false); }

BENCHMARK(BM_HistoryJson)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_HistoryTable)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

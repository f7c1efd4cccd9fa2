// Rotating a mesh key over a large vault: 10,000 small text clips and one
// 200 MiB clip, re-sealed under a new key (what `revoke` and `pair` run).
// Reports the wall time and the peak resident memory of the rotation alone
// (the peak is reset through /proc/self/clear_refs after filling the vault).
//   build/bench/bench_rotation --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/random.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/index.hpp"
#include "core/vault/rotation.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"

namespace {

namespace fs = std::filesystem;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_RotateTenThousandClipsAndA200MiBClip(benchmark::State& state) {
  char tmpl[] = "/tmp/qf-bench-rotation-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ::setenv("QUILLFERN_CONFIG_DIR", (root / "config").c_str(), 1);
  auto paths = qf::vault::prepare_vault_paths("default");
  if (!paths) {
    state.SkipWithError("vault");
    return;
  }
  // Filled directly (blobs sealed under the key, one index save), not
  // through 10,000 stores that each rewrite the index.
  auto key = qf::vault::load_or_create_vault_key(*paths);
  qf::vault::VaultIndex index;
  auto add = [&](int i, std::string_view payload, const char* mime) {
    qf::vault::StoredClipEntry e;
    e.clip_id = "bench-" + std::to_string(i);
    e.origin_node_id = "bench-node";
    e.timestamp_ms = 1700000000000 + i;
    e.mime_types = {mime};
    e.payload_size_bytes = payload.size();
    e.nonce = qf::vault::generate_aead_nonce();
    auto sealed = qf::vault::encrypt_chacha20_poly1305(*key, payload, e.nonce);
    std::ofstream(paths->blobs_dir / (e.clip_id + ".bin"), std::ios::binary) << *sealed;
    qf::vault::insert_vault_clip(index, std::move(e));
  };
  for (int i = 0; i < 10000; ++i) add(i, "clip text number " + std::to_string(i), "text/plain");
  {
    std::string big(200u << 20, '\0');
    qf::random_bytes(big.data(), 4096);
    add(10000, big, "application/octet-stream");
  }
  (void)qf::vault::save_vault_index(*paths, std::move(index));
  ::sync();
  for (auto _ : state) {
    qf::vault::Key32 key;
    qf::random_bytes(key.data(), 32);
    reset_peak_rss();
    const long before = status_kib("VmRSS:");
    auto done = qf::vault::rotate_vault_key(*paths, key);
    state.counters["peak_rss_MiB"] = static_cast<double>(status_kib("VmHWM:")) / 1024.0;
    state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
    if (!done) state.SkipWithError(done.error().message.c_str());
  }
  fs::remove_all(root);
}
BENCHMARK(BM_RotateTenThousandClipsAndA200MiBClip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

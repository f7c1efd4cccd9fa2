// Costs of the clip vault: storing into vaults of growing size, listing,
// a cold index load, and sealing large payloads.

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "core/base/random.hpp"
#include "core/vault/index.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/rotation.hpp"
#include "core/vault/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qf::vault;

struct BenchVault {
  fs::path root;
  VaultPaths paths;
  explicit BenchVault(size_t clips) {
    char tmpl[] = "/tmp/qf-vault-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("QUILLFERN_CONFIG_DIR", root.c_str(), 1);
    paths = *prepare_vault_paths_at(root / "vault", "bench");
    // The key first: a vault that holds clips never makes a new one.
    (void)load_or_create_vault_key(paths);
    VaultIndex idx;
    for (size_t i = 0; i < clips; ++i) {
      StoredClipEntry e;
      e.clip_id = qf::uuid_v4();
      e.origin_node_id = "host-user-word";
      e.timestamp_ms = static_cast<int64_t>(1'700'000'000'000 + i);
      e.mime_types = {"text/plain", "x-qf-plain-b64:aGVsbG8gd29ybGQ="};
      e.payload_size_bytes = 11;
      e.ttl_seconds = 86400;
      e.nonce = std::string(12, '\x07');
      insert_vault_clip(idx, std::move(e));
    }
    (void)save_vault_index(paths, idx);
  }
  ~BenchVault() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_StoreTextClip(benchmark::State& state) {
  BenchVault v(static_cast<size_t>(state.range(0)));
  size_t n = 0;
  for (auto _ : state) {
    // A length of its own keeps the duplicate search from opening blobs.
    std::string text(100 + n++, 'x');
    auto r = store_clip_in_vault(v.paths, text, "text/plain", false, std::nullopt, {});
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
  }
}
BENCHMARK(BM_StoreTextClip)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)->Iterations(20);

// A 100 KiB text stored beside `range(0)` stored texts of that same size
// (each of other content): the anchor is the same store into an empty vault.
void BM_StoreBesideSameSizeClips(benchmark::State& state) {
  BenchVault v(0);
  constexpr size_t kSize = 100 << 10;
  auto text_of = [](size_t n) {
    std::string t(kSize, 'y');
    std::string tag = std::to_string(n);
    t.replace(0, tag.size(), tag);
    return t;
  };
  for (int64_t i = 0; i < state.range(0); ++i)
    if (!store_clip_in_vault(v.paths, text_of(static_cast<size_t>(i)), "text/plain", false, std::nullopt, {}).ok())
      state.SkipWithError("setting up the vault failed");
  size_t n = 1'000'000;
  for (auto _ : state) {
    auto r = store_clip_in_vault(v.paths, text_of(n++), "text/plain", false, std::nullopt, {});
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
  }
}
BENCHMARK(BM_StoreBesideSameSizeClips)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ListNewestFirst(benchmark::State& state) {
  BenchVault v(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(list_vault_clips_newest_first(v.paths));
}
BENCHMARK(BM_ListNewestFirst)->Arg(1000)->Arg(30000)->Unit(benchmark::kMillisecond);

void BM_ColdIndexLoad(benchmark::State& state) {
  BenchVault v(static_cast<size_t>(state.range(0)));
  std::string text = serialize_vault_index(*load_vault_index(v.paths));
  for (auto _ : state) benchmark::DoNotOptimize(parse_vault_index(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ColdIndexLoad)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

void BM_SealOpen(benchmark::State& state) {
  Key32 key;
  qf::random_bytes(key.data(), 32);
  std::string payload(static_cast<size_t>(state.range(0)), 'p');
  std::string nonce = generate_aead_nonce();
  for (auto _ : state) {
    auto sealed = encrypt_chacha20_poly1305(key, payload, nonce);
    auto opened = decrypt_chacha20_poly1305(key, *sealed, nonce);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_SealOpen)->Arg(1 << 20)->Arg(8 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Resident set (VmRSS) or its peak (VmHWM) of this process, in MiB.
double rss_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// A peer's rekey of a vault whose clips all open: every blob sealed afresh.
// The peak is reset once the vault is filled, so it is the rotation's own.
void BM_RotateVaultKey(benchmark::State& state) {
  BenchVault v(0);
  for (int64_t i = 0; i < state.range(0); ++i)
    (void)store_clip_in_vault(v.paths, "clip text " + std::to_string(i), "text/plain", false, std::nullopt, {});
  std::ofstream("/proc/self/clear_refs") << "5";
  const double rss_before = rss_mib("VmRSS:");
  uint8_t fill = 1;
  for (auto _ : state) {
    Key32 k;
    k.bytes.fill(fill++);
    auto r = rotate_vault_key(v.paths, k);
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
  }
  state.counters["rss_before_MiB"] = rss_before;
  state.counters["peak_rss_MiB"] = rss_mib("VmHWM:");
}
BENCHMARK(BM_RotateVaultKey)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A rekey of a vault holding one large clip (MiB): the clip is re-sealed a
// piece at a time, so the peak should stay near the filled process's size.
void BM_RotateVaultKeyLargeClip(benchmark::State& state) {
  BenchVault v(0);
  {
    std::string big(static_cast<size_t>(state.range(0)) << 20, 'x');
    (void)store_clip_in_vault(v.paths, big, "application/octet-stream", false, std::nullopt, {});
  }
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const double rss_before = rss_mib("VmRSS:");
  uint8_t fill = 1;
  for (auto _ : state) {
    Key32 k;
    k.bytes.fill(fill++);
    auto r = rotate_vault_key(v.paths, k);
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
  }
  state.counters["rss_before_MiB"] = rss_before;
  state.counters["peak_rss_MiB"] = rss_mib("VmHWM:");
}
BENCHMARK(BM_RotateVaultKeyLargeClip)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

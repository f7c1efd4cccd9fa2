// Sync rounds against a real daemon (started by bench/sync_round.sh, which
// passes its port and vault): a round that pulls every clip into an empty
// vault, and a round where both sides already hold the same clips. The
// rounds go over TLS to the daemon's certificate (read from its
// configuration directory, beside the vault); the daemon serves this
// process as its own user on loopback.
// Counters: clips received, and this process's peak RSS (VmHWM, MiB).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/peer_tls/identity.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/layout.hpp"
#include "daemon/sync/round.hpp"
#include "daemon/sync/round_delivery.hpp"

namespace {

namespace fs = std::filesystem;

double peak_rss_mib() {
  std::ifstream f("/proc/self/status");
  for (std::string key; f >> key;) {
    if (key == "VmHWM:") {
      double kib = 0;
      f >> kib;
      return kib / 1024;
    }
    f.ignore(1 << 20, '\n');
  }
  return 0;
}

struct Peer {
  uint16_t port = 0;
  fs::path vault;  // the daemon's vault directory
  qf::tls::PeerPin pin;
};

// The daemon's node id is the script's "bench-peer-a".
std::optional<Peer> peer_from_env() {
  const char* port = std::getenv("QF_BENCH_PEER_PORT");
  const char* vault = std::getenv("QF_BENCH_PEER_VAULT");
  if (!port || !vault) return std::nullopt;
  Peer peer{static_cast<uint16_t>(std::atoi(port)), vault, {"bench-peer-a", {}}};
  auto credentials = qf::tls::load_or_create_tls_credentials(peer.vault.parent_path() / "certs", peer.pin.peer_id);
  if (!credentials) return std::nullopt;
  peer.pin.fingerprint = credentials->fingerprint;
  return peer;
}

// This process's vault of "default", replaced by `source` (or emptied).
qf::vault::VaultPaths reset_own_vault(const fs::path& source, bool copy_clips) {
  const fs::path dir = fs::path(std::getenv("QUILLFERN_CONFIG_DIR")) / "vault";
  fs::remove_all(dir);
  if (copy_clips) {
    fs::copy(source, dir, fs::copy_options::recursive);
  } else {
    fs::create_directories(dir / "blobs");
    fs::copy_file(source / "vault-default.key", dir / "vault-default.key");
  }
  fs::permissions(dir, fs::perms::owner_all);
  return qf::vault::prepare_vault_paths("default").value();
}

void run_round(benchmark::State& state, bool copy_clips) {
  auto peer = peer_from_env();
  if (!peer) {
    state.SkipWithError("run bench/sync_round.sh, which starts the peer daemon");
    return;
  }
  auto runtime = std::move(qf::rt::Runtime::build().value());
  uint64_t received = 0;
  qf::vault::VaultPaths paths = reset_own_vault(peer->vault, copy_clips);
  for (auto _ : state) {
    if (!copy_clips) {
      state.PauseTiming();
      paths = reset_own_vault(peer->vault, false);
      state.ResumeTiming();
    }
    auto counts = runtime->block_on(qf::sync::sync_with_peers(paths, "127.0.0.1", peer->port, peer->pin, "default",
                                                              "bench-round-b", 20000));
    received = counts.received;
    // The round's deliveries and relays run on after it; they finish before
    // the next round (and before the runtime goes), untimed.
    state.PauseTiming();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (qf::sync::round_deliveries_in_flight() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.ResumeTiming();
  }
  state.counters["received"] = static_cast<double>(received);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_RoundPullingEveryClip(benchmark::State& state) { run_round(state, false); }
void BM_RoundWithNoChange(benchmark::State& state) { run_round(state, true); }

BENCHMARK(BM_RoundPullingEveryClip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RoundWithNoChange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

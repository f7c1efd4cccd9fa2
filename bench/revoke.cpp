// What `revoke` costs when a remaining peer never answers: one peer removed,
// one left that is silent (its notices are given up on at the notice limit,
// one after the other), three clips re-sealed under the new key. The peer
// service is a stand-in inside the process: nothing leaves it.
//   build/bench/bench_revoke
// The wall time is about two notice limits plus the rotation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "cli/peer_commands/peer_commands.hpp"
#include "cli/peer_commands/peer_services.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_registry.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/store.hpp"
#include "tests/common/isolated_node.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

qf::PeerEntry verified_peer(const std::string& id, const std::string& host) {
  qf::PeerEntry p;
  p.peer_id = id;
  p.host = host;
  p.port = 5288;
  // A fingerprint as pairing pins it (the notices never leave the process).
  p.cert_fingerprint = "sha256:" + std::string(64, 'a');
  p.is_trusted = true;
  p.paired_at_ms = 1;
  p.verified_host = host;
  return p;
}

// A node with the two peers and three clips; its root, or empty.
fs::path make_node() {
  fs::path root = qf::testing_support::isolate_node_environment("qf-bench-revoke");
  if (root.empty()) return root;
  qf::PeerRegistry reg;
  reg.peers["gone-1"] = verified_peer("gone-1", "127.0.0.2");
  reg.peers["silent-2"] = verified_peer("silent-2", "127.0.0.3");
  auto paths = qf::vault::prepare_vault_paths("default");
  if (!qf::save_peer_registry_for_mesh(reg, qf::resolve_config_dir(), "default").ok() || !paths) return {};
  for (const char* text : {"one", "two", "three"})
    if (!qf::vault::store_clip_in_vault(*paths, text, "text/plain", false, std::nullopt, {}).ok()) return {};
  return root;
}

void BM_RevokeWithASilentPeer(benchmark::State& state) {
  auto runtime = qf::rt::Runtime::build();
  if (!runtime) {
    state.SkipWithError("runtime");
    return;
  }
  qf::peer_services().notify_peer_of_update = [](qf::sync::PeerRoute route, std::string, std::string, std::string,
                                                 uint64_t) -> qf::rt::Task<bool> {
    if (route.pin.peer_id == "silent-2") co_await qf::rt::sleep_for(30s);
    co_return true;
  };
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = make_node();
    if (root.empty()) {
      state.SkipWithError("node");
      return;
    }
    const fs::path config = qf::resolve_config_dir();
    state.ResumeTiming();
    auto s = (*runtime)->block_on(qf::run_peers_command(std::string("gone-1"), false, config, "default"));
    state.PauseTiming();
    if (!s.ok()) state.SkipWithError(s.error().message.c_str());
    std::error_code ec;
    fs::remove_all(root, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RevokeWithASilentPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

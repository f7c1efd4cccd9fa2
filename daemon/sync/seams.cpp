/*
 * Keeps one process-wide set of replaceable functions behind a mutex. Setting swaps in a whole
 * set, with inert functions filling the gaps, and reading hands out a copy, so callers run the
 * functions without holding the lock. The mesh sync loop copies the set once as it starts, so a
 * later change does not reach it.
 */
#include "daemon/sync/seams.hpp"

#include <mutex>

namespace qf::sync {

namespace {

SyncSeams inert() {
  SyncSeams s;
  s.discover_peer = [](std::string, uint16_t) -> rt::Task<std::optional<FoundPeer>> { co_return std::nullopt; };
  s.run_bluetooth_receiver = [](std::string) -> rt::Task<void> { co_return; };
  s.list_local_addresses = [] { return std::vector<std::string>{}; };
  s.probe_bluetooth_devices = [] { return std::vector<std::string>{}; };
  s.poll_peer_versions = [](std::string, uint16_t, tls::PeerPin) -> rt::Task<std::optional<binaries::PolledPeer>> {
    co_return std::nullopt;
  };
  s.has_local_binary = [](const std::string&) { return false; };
  s.start_self_update = [](const std::string&) {};
  return s;
}

std::mutex g_mu;
SyncSeams& current() {
  // Never deleted, so a task still running while statics are destroyed can read it.
  static SyncSeams* s = new SyncSeams(inert());
  return *s;
}

}  // namespace

void set_sync_seams(SyncSeams seams) {
  // Gaps are filled from a fresh inert set, not from the current one: setting only discover_peer
  // and then only has_local_binary leaves discover_peer finding nothing again.
  SyncSeams base = inert();
  std::lock_guard lock(g_mu);
  SyncSeams& s = current();
  s.discover_peer = seams.discover_peer ? std::move(seams.discover_peer) : std::move(base.discover_peer);
  s.run_bluetooth_receiver =
      seams.run_bluetooth_receiver ? std::move(seams.run_bluetooth_receiver) : std::move(base.run_bluetooth_receiver);
  s.list_local_addresses =
      seams.list_local_addresses ? std::move(seams.list_local_addresses) : std::move(base.list_local_addresses);
  s.probe_bluetooth_devices = seams.probe_bluetooth_devices ? std::move(seams.probe_bluetooth_devices)
                                                            : std::move(base.probe_bluetooth_devices);
  s.poll_peer_versions =
      seams.poll_peer_versions ? std::move(seams.poll_peer_versions) : std::move(base.poll_peer_versions);
  s.has_local_binary = seams.has_local_binary ? std::move(seams.has_local_binary) : std::move(base.has_local_binary);
  s.start_self_update =
      seams.start_self_update ? std::move(seams.start_self_update) : std::move(base.start_self_update);
}

SyncSeams sync_seams() {
  std::lock_guard lock(g_mu);
  return current();
}

}  // namespace qf::sync

/*
 * Turns a mesh name and an optional target into a list of addresses with pinned certificates, then
 * tries them in order until one leads to an installed build. Each round fetches the peer's
 * manifest, records what the peer reports about itself, compares versions and checks the entries
 * under the mesh key before downloading and installing. The manifest is kept in two forms: as
 * received for authentication, normalized for comparisons. A peer that fails before the install
 * step hands the run to the next one, while a failed install ends it.
 */
#include "daemon/update/mesh_update.hpp"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/base/version.hpp"
#include "core/base/version_compare.hpp"
#include "core/binaries/artifacts.hpp"
#include "core/binaries/digest.hpp"
#include "core/binaries/peer_probe.hpp"
#include "core/binaries/source_repo.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_ids.hpp"
#include "core/config/peer_registry.hpp"
#include "core/base/private_dir.hpp"
#include "core/net/socket_owner.hpp"
#include "core/peer_http/peer_http.hpp"
#include "core/peer_tls/connect.hpp"
#include "core/peer_tls/pin.hpp"
#include "daemon/update/companion.hpp"
#include "daemon/update/download.hpp"

namespace qf::update {

namespace {

namespace fs = std::filesystem;
using binaries::BinaryManifest;
using binaries::kOwnPlatform;

// These serve both as manifest keys and as file names in the binaries directory. The list is fixed
// here, so a received manifest cannot introduce other names to store.
constexpr std::array<std::string_view, 2> kPhonePackages = {"quillfern-android.apk", "quillfern-android-kmp.apk"};

void print_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string shown(std::string_view peer_text) { return sanitize_for_terminal(peer_text); }

// Only text that does not parse or a value above 65535 falls back: "70000" gives 5288, while "0"
// stays 0.
uint16_t parse_port(std::string_view text) {
  auto v = parse_plus_u64(text);
  if (!v || *v > 65535) return 5288;
  return static_cast<uint16_t>(*v);
}

// The peers a run asks: each at an address with the certificate its entry
// pinned. Nothing of a run reaches a host that does not hold that key.
struct Target {
  std::string host;
  uint16_t port = 0;
  // Carries the peer's id besides its fingerprint; the run later uses that id to find the registry
  // records to refresh.
  tls::PeerPin pin;
  // This node's own daemon on loopback (its own certificate): asked only
  // when every socket listening on the port is this user's.
  bool own_daemon = false;
};

// Revocation is looked up under the registry key, not the entry's peer_id, and it wins over a
// trust flag that is still set.
bool usable(const PeerRegistry& reg, const std::string& key, const PeerEntry& e) {
  return e.is_trusted && !reg.revoked.count(key);
}

// A peer with a pinned certificate at its address, then at the one it was
// verified at when that is another (routing only: the pin proves the peer).
void add_entry_targets(std::vector<Target>& out, const PeerEntry& e) {
  auto pin = tls::pin_for(e);
  if (!pin) return;
  std::string host(trim(e.host)), verified(trim(e.verified_host));
  if (!host.empty()) out.push_back({host, e.port, *pin, false});
  // A verified port of 0 means none was recorded, so the entry's port stands in. With host "nas"
  // at 5300 and verified host "NAS" with port 0, both addresses are the same and one target
  // results; a verified port of 5400 adds a second.
  const uint16_t verified_port = e.verified_port ? e.verified_port : e.port;
  if (!verified.empty() && !(eq_ignore_ascii_case(verified, host) && verified_port == e.port))
    out.push_back({verified, verified_port, *pin, false});
}

// Every trusted peer of the mesh with a pinned certificate.
std::vector<Target> mesh_targets(const PeerRegistry& reg, const std::string& own_id) {
  std::vector<Target> out;
  // Leaves out this node's own entry, so that a run over the whole mesh does not ask itself. The
  // order of the map becomes the order in which peers are asked.
  for (const auto& [key, e] : reg.peers)
    if (usable(reg, key, e) && !eq_ignore_ascii_case(e.peer_id, own_id)) add_entry_targets(out, e);
  return out;
}

// What a named target stands for: a trusted entry's id (at its address), or
// an address at which trusted entries are (each with its own pin), or on
// loopback this node's own daemon. An entry without a pinned certificate is
// never called; an address nobody of the mesh is known at is refused.
Result<std::vector<Target>> named_targets(const PeerRegistry& reg, const std::string& mesh, std::string_view text,
                                          const std::optional<tls::PeerPin>& own_pin) {
  const std::string id = canonicalize_peer_id(trim(text));
  auto pair_again = [&](const PeerEntry& e) {
    return Error(fmt::format("Refusing to update from peer '{}': it was paired by an earlier build and must pair "
                             "again before it is asked for anything",
                             shown(e.peer_id)));
  };
  // A usable id settles the matter here, with targets or with an error. An id that is unknown,
  // untrusted or revoked falls through, and the same text is then read as an address.
  if (auto it = reg.peers.find(id); it != reg.peers.end() && usable(reg, it->first, it->second)) {
    // Tested before collecting addresses because add_entry_targets also adds nothing without a
    // pin; an empty list below can then only mean that no address is known.
    if (!tls::pin_for(it->second)) return pair_again(it->second);
    std::vector<Target> found;
    add_entry_targets(found, it->second);
    if (found.empty())
      return Error(fmt::format("Refusing to update from peer '{}': no address is known for it", shown(it->second.peer_id)));
    return found;
  }
  UpdateTarget t = parse_update_target(text);
  std::vector<Target> out;
  // Remembered while the search goes on: an entry without a pin matters only if no pinned one is
  // found at the same address.
  const PeerEntry* unpinned = nullptr;
  for (const auto& [key, e] : reg.peers) {
    if (!usable(reg, key, e)) continue;
    // Only the host is compared, against both addresses of the entry. The targets made below use
    // the port from the text, not the entry's, and several entries at one host give one target
    // each, told apart by their pins.
    if (!eq_ignore_ascii_case(trim(e.host), t.host) && !eq_ignore_ascii_case(trim(e.verified_host), t.host)) continue;
    if (auto pin = tls::pin_for(e)) out.push_back({t.host, t.port, std::move(*pin), false});
    else unpinned = &e;
  }
  if (!out.empty()) return out;
  if (unpinned) return pair_again(*unpinned);
  // Reached only when no trusted entry matches the address. The last field set to true makes
  // run_mesh_update check who owns the listening sockets before each port is asked.
  if (is_loopback_host(t.host) && own_pin) {
    out.push_back({t.host, t.port, *own_pin, true});
    return out;
  }
  return Error(fmt::format("Refusing to update from {}: no paired peer of mesh '{}' is known there",
                           shown(peer_http_authority(t.host, t.port)), mesh));
}

// A loopback port is asked only when every socket listening there is this
// user's: another user's program must not pose as our daemon.
bool loopback_port_is_ours(uint16_t port) {
  auto owners = loopback_listener_owners(port);
  // Without this test an empty list would pass the loop below and count as ours.
  if (owners.empty()) return false;
  for (uid_t uid : owners)
    if (uid != ::geteuid()) return false;
  return true;
}

// The peer record refresh: platform and version of the entry whose key
// answered, under the peers file's lock.
void refresh_peer_records(const fs::path& dir, const std::string& mesh, const std::string& peer_id,
                          const std::optional<binaries::PolledPeer>& polled, const std::string& manifest_version) {
  std::string new_platform = polled ? std::string(trim(polled->manifest.platform)) : std::string();
  std::string new_version = polled ? std::string(trim(polled->manifest.version)) : std::string();
  // The manifest's version stands in when the poll failed or reported a blank version.
  if (new_version.empty()) new_version = std::string(trim(manifest_version));
  (void)update_peer_registry_for_mesh(dir, mesh, [&](PeerRegistry& reg) -> Status {
    bool changed = false;
    for (auto& [key, e] : reg.peers) {
      // The loop does not stop at the first match, so several entries with the same id are all
      // brought up to date.
      if (!eq_ignore_ascii_case(e.peer_id, peer_id)) continue;
      std::string derived = normalize_platform(e.peer_id);
      if (derived == "android" || derived == "ios") {
        // For a phone the id decides the platform. If the id gives "android" and the peer reports
        // "linux-x64", the entry is skipped whole, so its version stays as it was too.
        if (!new_platform.empty() && new_platform != derived) continue;
        if (e.platform != derived) e.platform = derived, changed = true;
      } else if (!new_platform.empty() && new_platform != e.platform) {
        // For other peers the reported platform replaces the stored one; the platform derived from
        // the id only fills a blank field, and only when nothing was reported.
        e.platform = new_platform, changed = true;
      } else if (new_platform.empty() && is_blank(e.platform) && !derived.empty()) {
        e.platform = derived, changed = true;
      }
      if (!new_version.empty() && new_version != e.version) e.version = new_version, changed = true;
    }
    // Tells the registry helper that no field moved. The helper's result is discarded above, so
    // this error does not reach the caller.
    if (!changed) return Error("unchanged");
    return {};
  });
}

rt::Task<std::optional<BinaryManifest>> manifest_at(std::string host, uint16_t port, tls::PeerPin pin) {
  // The pin is passed on by copy here because the second attempt still needs it; both ways of
  // getting the manifest are held to the same certificate.
  auto pulled = co_await binaries::pull_peer_manifest_as_sent(host, port, pin);
  if (pulled) co_return pulled;
  co_return co_await binaries::fetch_peer_manifest_as_sent(host, port, std::move(pin));
}

// This node's own pin, for its own daemon on loopback; nothing when its
// credentials cannot be had.
rt::Task<std::optional<tls::PeerPin>> own_pin() {
  auto contexts = co_await tls::local_tls_contexts_async();
  if (!contexts) co_return std::nullopt;
  std::string fingerprint = (*contexts)->own_fingerprint();
  std::string id = co_await rt::run_blocking([] { return tls::local_node_id(); });
  co_return tls::PeerPin{std::move(id), std::move(fingerprint)};
}

// An entry missing on either side counts as different, so a binary that is absent locally is not
// mistaken for one already installed.
bool same_sha(const BinaryManifest& a, const BinaryManifest& b, const std::string& name) {
  auto x = a.binaries.find(name), y = b.binaries.find(name);
  return x != a.binaries.end() && y != b.binaries.end() && x->second.sha256 == y->second.sha256;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  // The test works on the text alone and looks no name up. Brackets are removed first, so "[::1]"
  // is compared as "::1"; the size test leaves a bare "[]" as it is.
  std::string h = ascii_lower(trim(host));
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h == "localhost" || h == "::1" || h.starts_with("127.") || h.starts_with("::ffff:127.");
}

UpdateTarget parse_update_target(std::string_view text) {
  std::string_view t = trim(text);
  UpdateTarget out;
  // "[::1]:5300" gives host "::1" and port 5300. Text after the bracket that does not start with a
  // colon is ignored, and a bracket that is never closed falls through to the colon rules below.
  if (t.starts_with('[')) {
    size_t close = t.find(']');
    if (close != std::string_view::npos) {
      out.host = std::string(t.substr(1, close - 1));
      std::string_view rest = t.substr(close + 1);
      if (rest.starts_with(':')) out.port = parse_port(rest.substr(1));
      return out;
    }
  }
  // "nas:5300" has one colon and splits into "nas" and 5300. In "fe80::1" a second colon is found,
  // so the whole text is the host and the port stays 5288.
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || t.find(':', colon + 1) != std::string_view::npos) {
    out.host = std::string(t);
    return out;
  }
  out.host = std::string(t.substr(0, colon));
  out.port = parse_port(t.substr(colon + 1));
  return out;
}

// Pass the manifest as the peer sent it, not the normalized one: its entries are verified again
// here. The parameters are values because the coroutine still uses them after it has been
// suspended.
rt::Task<void> refresh_android_packages(std::string host, uint16_t port, tls::PeerPin pin, BinaryManifest received,
                                        std::optional<binaries::ManifestKey> key, std::string mesh,
                                        UpdateCaller caller) {
  auto home = binaries::home_dir();
  // Without a mesh key no entry could be verified, so nothing is fetched.
  if (!home || !key) co_return;
  const fs::path dir = *home / ".config" / "quillfern" / "binaries";
  (void)ensure_private_dir(dir);
  const fs::path staging = binaries::binary_staging_dir();
  for (std::string_view name_view : kPhonePackages) {
    const std::string name(name_view);
    auto it = received.binaries.find(name);
    // Each package stands alone: one that is missing, fails to verify or fails to download is
    // skipped and the next is still tried.
    if (it == received.binaries.end()) continue;
    if (!binaries::verify_manifest_entry(received, name, *key, mesh)) continue;
    const binaries::BinaryInfo info = it->second;
    const fs::path dest = dir / name;
    // Hashed on the blocking pool: a package is many MiB, and a worker
    // held that long holds up every socket of the daemon.
    Result<std::pair<uint64_t, std::string>> have = Error("not hashed");
    co_await rt::run_blocking([&] { have = binaries::file_sha256_cached(dest); });
    if (have && have->first == info.size && eq_ignore_ascii_case(have->second, info.sha256)) continue;
    // Digest and size come from the entry verified just above, so the download is held to what the
    // mesh key vouches for.
    auto got = co_await download_to_part_file(host, port, pin, staging, name, info.sha256, info.size);
    if (!got) continue;
    (void)replace_binary_atomically(dest, got->bytes, caller);
    ::unlink(got->path.c_str());
  }
}

rt::Task<Result<bool>> run_mesh_update(std::string mesh, std::optional<std::string> target, bool force,
                                       UpdateCaller caller) {
  const fs::path dir = resolve_config_dir();
  auto loaded = load_peer_registry_for_mesh(dir, mesh);
  if (!loaded) co_return std::move(loaded).error();
  // A snapshot for choosing targets. Record refreshes during the run go through the registry
  // helper and do not change this copy or the target list.
  const PeerRegistry reg = std::move(loaded).value();

  std::vector<Target> targets;
  if (target) {
    std::optional<tls::PeerPin> own;
    // The node's own credentials are loaded only when the target is on loopback; for other targets
    // the pin stays empty and named_targets cannot choose the own daemon.
    if (is_loopback_host(parse_update_target(*target).host)) own = co_await own_pin();
    auto named = named_targets(reg, mesh, *target, own);
    if (!named) co_return std::move(named).error();
    targets = std::move(named).value();
  } else {
    std::string own_id = co_await rt::run_blocking([] { return tls::local_node_id(); });
    targets = mesh_targets(reg, own_id);
  }
  if (targets.empty())
    co_return Error(fmt::format("No remote peers found in mesh '{}' to query for application update.", mesh));

  const std::string own(kVersion);
  // These four decide the outcome once no peer has led to a return: whether anyone answered,
  // whether a port was refused, and which build was offered but not installed, and why.
  size_t reached = 0;
  std::optional<std::string> refused;
  std::optional<std::string> offered_version, last_failure;

  for (const Target& t : targets) {
    // Step 1: the manifest, as the peer sent it (its MACs are checked on
    // exactly these texts), on the port and, for 5288, on 5287.
    std::optional<BinaryManifest> received;
    // Ends up as the port that answered. The poll and the downloads below must use it, since a
    // peer reached on 5287 did not answer on 5288.
    uint16_t port = t.port;
    std::vector<uint16_t> ports{t.port};
    if (t.port == 5288) ports.push_back(5287);
    for (uint16_t p : ports) {
      // Checked separately for each port, just before it is asked. The first refusal is kept and
      // reported only if no target could be reached at all.
      if (t.own_daemon && !loopback_port_is_ours(p)) {
        if (!refused)
          refused = fmt::format("Refusing to update from {}: that port is not served by this user",
                                shown(peer_http_authority(t.host, p)));
        continue;
      }
      received = co_await manifest_at(t.host, p, t.pin);
      if (received) {
        port = p;
        break;
      }
    }
    if (!received) continue;
    ++reached;

    // Step 3: what the peer reports about itself goes into its records.
    std::optional<binaries::PolledPeer> polled = co_await binaries::poll_peer_versions(t.host, port, t.pin);
    const std::string received_version = received->version;
    // Done before the platform and version tests, so that a peer with nothing to install still
    // gets its records refreshed.
    co_await rt::run_blocking([&] { refresh_peer_records(dir, mesh, t.pin.peer_id, polled, received_version); });

    BinaryManifest manifest;
    // Normalizing works on a copy, because verification further down needs the received texts
    // untouched.
    BinaryManifest copy = *received;
    co_await rt::run_blocking([&] { manifest = binaries::normalize_peer_manifest(std::move(copy)); });

    // Step 4: only a build for this platform, newer (or equal with force).
    if (!manifest.platform.empty() && manifest.platform != kOwnPlatform) continue;
    // A manifest without the main binary is of no use here, even if it lists a companion or phone
    // packages.
    if (manifest.binaries.empty() || !manifest.binaries.count("quillfern")) continue;
    // compare_versions is true when its first argument is newer. Running 1.5, an offered 1.4 is
    // skipped even with force, 1.5 passes only with force, and 1.6 passes.
    if (compare_versions(own, manifest.version)) continue;
    if (!compare_versions(manifest.version, own) && !force) continue;

    // Step 5: a build already among the local ones.
    BinaryManifest local;
    co_await rt::run_blocking([&] { local = binaries::select_advertised_build(std::nullopt); });
    // A peer that offers no companion sets no condition on it, so a matching main binary is then
    // enough.
    const bool desktop_matches =
        !manifest.binaries.count("quillfern-desktop") || same_sha(manifest, local, "quillfern-desktop");
    std::optional<binaries::ManifestKey> key;
    co_await rt::run_blocking([&] { key = binaries::mesh_manifest_key(mesh); });
    if (same_sha(manifest, local, "quillfern") && desktop_matches) {
      BinaryManifest sent = *received;
      co_await refresh_android_packages(t.host, port, t.pin, std::move(sent), key, mesh, caller);
      // The files on disk are already the newer build, but this process still runs the old one.
      // Returning true lets the daemon re-execute into them; with an equal version there is
      // nothing to switch to and the next peer is asked.
      if (compare_versions(manifest.version, own)) {
        co_await rt::run_blocking([] { restart_desktop_companion(); });
        co_return true;
      }
      continue;
    }

    // Step 6: download, verify and install.
    const std::string where = shown(peer_http_authority(t.host, port));
    // Set before authentication, so an offer that fails to verify still ends the run with an error
    // if no later peer succeeds, not with "nothing newer".
    offered_version = manifest.version;
    // Reports a failure and keeps its message for the final error; leaving the round is up to the
    // caller.
    auto fail = [&](const Error& e) {
      std::string text = fmt::format("⚠️  Update from {} failed: {}", where, shown(e.message));
      print_line(text);
      last_failure = e.message;
    };
    Status authentic = key ? binaries::verify_manifest_entry(*received, "quillfern", *key, mesh)
                           : Status(Error(fmt::format("Mesh '{}' has no key to authenticate updates with", mesh)));
    // The key is dereferenced only while authentic holds, which implies that a key exists. A
    // listed companion that fails to verify rejects the main binary with it.
    if (authentic && received->binaries.count("quillfern-desktop"))
      authentic = binaries::verify_manifest_entry(*received, "quillfern-desktop", *key, mesh);
    if (!authentic) {
      fail(authentic.error());
      continue;
    }

    // Remembers whether a terminal line was cleared; each way out of the download and install
    // steps has to ask for a redraw when it was.
    const bool background = clear_background_terminal_line();
    print_line(fmt::format("Receiving QuillFern {} ({}) from mesh peer {}...", version_label(shown(manifest.version)),
                           kOwnPlatform, where));
    fs::path staging;
    co_await rt::run_blocking([&] { staging = binaries::binary_staging_dir(); });
    // Taken from the received manifest, whose entry was just verified, and not from the normalized
    // copy.
    const binaries::BinaryInfo main_info = received->binaries.at("quillfern");
    auto main =
        co_await download_to_part_file(t.host, port, t.pin, staging, "quillfern", main_info.sha256, main_info.size);
    if (!main) {
      if (background) nudge_terminal_redraw();
      fail(main.error());
      continue;
    }
    std::optional<Downloaded> companion;
    // Both files are fetched before either is installed, so a failed companion download leaves the
    // installed main binary as it was.
    if (auto it = received->binaries.find("quillfern-desktop"); it != received->binaries.end()) {
      const binaries::BinaryInfo info = it->second;
      auto got =
          co_await download_to_part_file(t.host, port, t.pin, staging, "quillfern-desktop", info.sha256, info.size);
      if (!got) {
        if (background) nudge_terminal_redraw();
        fail(got.error());
        continue;
      }
      companion = std::move(got).value();
    }
    Status installed;
    const std::string version = manifest.version;
    co_await rt::run_blocking([&] {
      std::optional<std::string_view> companion_bytes;
      // Only a view: the bytes stay owned by companion, which outlives the awaited call.
      if (companion) companion_bytes = companion->bytes;
      installed = install_downloaded_binary(shown(version), main->bytes, companion_bytes, caller);
    });
    if (background) nudge_terminal_redraw();
    // Unlike a failed download, this ends the run, and the remaining peers are not asked.
    if (!installed) {
      fail(installed.error());
      co_return Error(fmt::format("A newer build ({}) was offered but could not be installed: {}",
                                  version_label(shown(version)), installed.error().message));
    }
    ::unlink(main->path.c_str());
    if (companion) ::unlink(companion->path.c_str());
    BinaryManifest sent = *received;
    // Comes after the install and reports nothing back, so trouble with phone packages cannot turn
    // a finished update into a failure.
    co_await refresh_android_packages(t.host, port, t.pin, std::move(sent), key, mesh, caller);
    co_return true;
  }

  if (reached == 0) {
    if (refused) co_return Error(*refused);
    co_return Error("Could not connect to any mesh peer(s) to check for updates. Verify peer connectivity and trust.");
  }
  // Version and message belong to the same peer, the last that made an offer: after
  // offered_version is set, a round either returns or calls fail.
  if (offered_version)
    co_return Error(fmt::format("A newer build ({}) was offered but could not be installed: {}",
                                version_label(shown(*offered_version)), last_failure.value_or("")));
  co_return false;
}

}  // namespace qf::update

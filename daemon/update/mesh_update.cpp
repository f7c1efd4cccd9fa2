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
#include "daemon/update/companion.hpp"
#include "daemon/update/download.hpp"

namespace qf::update {

namespace {

namespace fs = std::filesystem;
using binaries::BinaryManifest;
using binaries::kOwnPlatform;

constexpr std::array<std::string_view, 2> kPhonePackages = {"quillfern-android.apk", "quillfern-android-kmp.apk"};

void print_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string shown(std::string_view peer_text) { return sanitize_for_terminal(peer_text); }

uint16_t parse_port(std::string_view text) {
  auto v = parse_plus_u64(text);
  if (!v || *v > 65535) return 5288;
  return static_cast<uint16_t>(*v);
}

// The hosts of the mesh's trusted peers that a run may download from: the
// addresses their trust was verified at.
struct TrustedAt {
  std::string host;
  uint16_t port = 0;
};

std::vector<TrustedAt> verified_peers(const PeerRegistry& reg) {
  std::vector<TrustedAt> out;
  for (const auto& [key, e] : reg.peers) {
    if (!e.is_trusted || reg.revoked.count(key)) continue;
    std::string host(trim(e.verified_host));
    if (host.empty() || host == "127.0.0.1") continue;
    out.push_back({host, e.port});
  }
  return out;
}

bool verified_host_of_mesh(const PeerRegistry& reg, std::string_view host) {
  for (const auto& [key, e] : reg.peers)
    if (e.is_trusted && !reg.revoked.count(key) && !is_blank(e.verified_host) &&
        eq_ignore_ascii_case(trim(e.verified_host), host))
      return true;
  return false;
}

// A loopback port is asked only when every socket listening there is this
// user's: another user's program must not pose as our daemon.
bool loopback_port_is_ours(uint16_t port) {
  auto owners = loopback_listener_owners(port);
  if (owners.empty()) return false;
  for (uid_t uid : owners)
    if (uid != ::geteuid()) return false;
  return true;
}

struct Target {
  std::string host;
  uint16_t port = 0;
  bool loopback = false;
};

// The peer record refresh: platform and version of every entry at the
// target's address, under the peers file's lock.
void refresh_peer_records(const fs::path& dir, const std::string& mesh, const std::string& host,
                          const std::optional<binaries::PolledPeer>& polled, const std::string& manifest_version) {
  std::string new_platform = polled ? std::string(trim(polled->manifest.platform)) : std::string();
  std::string new_version = polled ? std::string(trim(polled->manifest.version)) : std::string();
  if (new_version.empty()) new_version = std::string(trim(manifest_version));
  (void)update_peer_registry_for_mesh(dir, mesh, [&](PeerRegistry& reg) -> Status {
    bool changed = false;
    for (auto& [key, e] : reg.peers) {
      if (!eq_ignore_ascii_case(trim(e.host), host) && !eq_ignore_ascii_case(trim(e.verified_host), host)) continue;
      std::string derived = normalize_platform(e.peer_id);
      if (derived == "android" || derived == "ios") {
        if (!new_platform.empty() && new_platform != derived) continue;
        if (e.platform != derived) e.platform = derived, changed = true;
      } else if (!new_platform.empty() && new_platform != e.platform) {
        e.platform = new_platform, changed = true;
      } else if (new_platform.empty() && is_blank(e.platform) && !derived.empty()) {
        e.platform = derived, changed = true;
      }
      if (!new_version.empty() && new_version != e.version) e.version = new_version, changed = true;
    }
    if (!changed) return Error("unchanged");
    return {};
  });
}

rt::Task<std::optional<BinaryManifest>> manifest_at(std::string host, uint16_t port) {
  auto pulled = co_await binaries::pull_peer_manifest_as_sent(host, port);
  if (pulled) co_return pulled;
  co_return co_await binaries::fetch_peer_manifest_as_sent(host, port);
}

bool same_sha(const BinaryManifest& a, const BinaryManifest& b, const std::string& name) {
  auto x = a.binaries.find(name), y = b.binaries.find(name);
  return x != a.binaries.end() && y != b.binaries.end() && x->second.sha256 == y->second.sha256;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string h = ascii_lower(trim(host));
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h == "localhost" || h == "::1" || h.starts_with("127.") || h.starts_with("::ffff:127.");
}

UpdateTarget parse_update_target(std::string_view text) {
  std::string_view t = trim(text);
  UpdateTarget out;
  if (t.starts_with('[')) {
    size_t close = t.find(']');
    if (close != std::string_view::npos) {
      out.host = std::string(t.substr(1, close - 1));
      std::string_view rest = t.substr(close + 1);
      if (rest.starts_with(':')) out.port = parse_port(rest.substr(1));
      return out;
    }
  }
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || t.find(':', colon + 1) != std::string_view::npos) {
    out.host = std::string(t);
    return out;
  }
  out.host = std::string(t.substr(0, colon));
  out.port = parse_port(t.substr(colon + 1));
  return out;
}

rt::Task<void> refresh_android_packages(std::string host, uint16_t port, BinaryManifest received,
                                        std::optional<binaries::ManifestKey> key, std::string mesh,
                                        UpdateCaller caller) {
  auto home = binaries::home_dir();
  if (!home || !key) co_return;
  const fs::path dir = *home / ".config" / "quillfern" / "binaries";
  (void)ensure_private_dir(dir);
  const fs::path staging = binaries::binary_staging_dir();
  for (std::string_view name_view : kPhonePackages) {
    const std::string name(name_view);
    auto it = received.binaries.find(name);
    if (it == received.binaries.end()) continue;
    if (!binaries::verify_manifest_entry(received, name, *key, mesh)) continue;
    const binaries::BinaryInfo info = it->second;
    const fs::path dest = dir / name;
    auto have = binaries::file_sha256_cached(dest);
    if (have && have->first == info.size && eq_ignore_ascii_case(have->second, info.sha256)) continue;
    auto got = co_await download_to_part_file(host, port, staging, name, info.sha256, info.size);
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
  const PeerRegistry reg = std::move(loaded).value();

  std::vector<Target> targets;
  if (target) {
    UpdateTarget t = parse_update_target(*target);
    bool loopback = is_loopback_host(t.host);
    if (!loopback && !verified_host_of_mesh(reg, t.host))
      co_return Error(fmt::format("Refusing to update from {}: it is not a trusted peer of mesh '{}' at the address "
                                  "its trust was verified at",
                                  shown(peer_http_authority(t.host, t.port)), mesh));
    targets.push_back({t.host, t.port, loopback});
  } else {
    for (auto& p : verified_peers(reg)) targets.push_back({p.host, p.port, is_loopback_host(p.host)});
  }
  if (targets.empty())
    co_return Error(fmt::format("No remote peers found in mesh '{}' to query for application update.", mesh));

  const std::string own(kVersion);
  size_t reached = 0;
  std::optional<std::string> refused;
  std::optional<std::string> offered_version, last_failure;

  for (const Target& t : targets) {
    // Step 1: the manifest, as the peer sent it (its MACs are checked on
    // exactly these texts), on the port and, for 5288, on 5287.
    std::optional<BinaryManifest> received;
    uint16_t port = t.port;
    std::vector<uint16_t> ports{t.port};
    if (t.port == 5288) ports.push_back(5287);
    for (uint16_t p : ports) {
      if (t.loopback && !loopback_port_is_ours(p)) {
        if (!refused)
          refused = fmt::format("Refusing to update from {}: that port is not served by this user",
                                shown(peer_http_authority(t.host, p)));
        continue;
      }
      received = co_await manifest_at(t.host, p);
      if (received) {
        port = p;
        break;
      }
    }
    if (!received) continue;
    ++reached;

    // Step 3: what the peer reports about itself goes into its records.
    std::optional<binaries::PolledPeer> polled = co_await binaries::poll_peer_versions(t.host, port);
    const std::string received_version = received->version;
    co_await rt::run_blocking([&] { refresh_peer_records(dir, mesh, t.host, polled, received_version); });

    BinaryManifest manifest;
    BinaryManifest copy = *received;
    co_await rt::run_blocking([&] { manifest = binaries::normalize_peer_manifest(std::move(copy)); });

    // Step 4: only a build for this platform, newer (or equal with force).
    if (!manifest.platform.empty() && manifest.platform != kOwnPlatform) continue;
    if (manifest.binaries.empty() || !manifest.binaries.count("quillfern")) continue;
    if (compare_versions(own, manifest.version)) continue;
    if (!compare_versions(manifest.version, own) && !force) continue;

    // Step 5: a build already among the local ones.
    BinaryManifest local;
    co_await rt::run_blocking([&] { local = binaries::select_advertised_build(std::nullopt); });
    const bool desktop_matches =
        !manifest.binaries.count("quillfern-desktop") || same_sha(manifest, local, "quillfern-desktop");
    std::optional<binaries::ManifestKey> key;
    co_await rt::run_blocking([&] { key = binaries::mesh_manifest_key(mesh); });
    if (same_sha(manifest, local, "quillfern") && desktop_matches) {
      BinaryManifest sent = *received;
      co_await refresh_android_packages(t.host, port, std::move(sent), key, mesh, caller);
      if (compare_versions(manifest.version, own)) {
        co_await rt::run_blocking([] { restart_desktop_companion(); });
        co_return true;
      }
      continue;
    }

    // Step 6: download, verify and install.
    const std::string where = shown(peer_http_authority(t.host, port));
    offered_version = manifest.version;
    auto fail = [&](const Error& e) {
      std::string text = fmt::format("⚠️  Update from {} failed: {}", where, shown(e.message));
      print_line(text);
      last_failure = e.message;
    };
    Status authentic = key ? binaries::verify_manifest_entry(*received, "quillfern", *key, mesh)
                           : Status(Error(fmt::format("Mesh '{}' has no key to authenticate updates with", mesh)));
    if (authentic && received->binaries.count("quillfern-desktop"))
      authentic = binaries::verify_manifest_entry(*received, "quillfern-desktop", *key, mesh);
    if (!authentic) {
      fail(authentic.error());
      continue;
    }

    const bool background = clear_background_terminal_line();
    print_line(fmt::format("Receiving QuillFern v{} ({}) from mesh peer {}...", shown(manifest.version), kOwnPlatform,
                           where));
    fs::path staging;
    co_await rt::run_blocking([&] { staging = binaries::binary_staging_dir(); });
    const binaries::BinaryInfo main_info = received->binaries.at("quillfern");
    auto main = co_await download_to_part_file(t.host, port, staging, "quillfern", main_info.sha256, main_info.size);
    if (!main) {
      if (background) nudge_terminal_redraw();
      fail(main.error());
      continue;
    }
    std::optional<Downloaded> companion;
    if (auto it = received->binaries.find("quillfern-desktop"); it != received->binaries.end()) {
      const binaries::BinaryInfo info = it->second;
      auto got = co_await download_to_part_file(t.host, port, staging, "quillfern-desktop", info.sha256, info.size);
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
      if (companion) companion_bytes = companion->bytes;
      installed = install_downloaded_binary(shown(version), main->bytes, companion_bytes, caller);
    });
    if (background) nudge_terminal_redraw();
    if (!installed) {
      fail(installed.error());
      co_return Error(fmt::format("A newer build (v{}) was offered but could not be installed: {}", shown(version),
                                  installed.error().message));
    }
    ::unlink(main->path.c_str());
    if (companion) ::unlink(companion->path.c_str());
    BinaryManifest sent = *received;
    co_await refresh_android_packages(t.host, port, std::move(sent), key, mesh, caller);
    co_return true;
  }

  if (reached == 0) {
    if (refused) co_return Error(*refused);
    co_return Error("Could not connect to any mesh peer(s) to check for updates. Verify peer connectivity and trust.");
  }
  if (offered_version)
    co_return Error(fmt::format("A newer build (v{}) was offered but could not be installed: {}",
                                shown(*offered_version), last_failure.value_or("")));
  co_return false;
}

}  // namespace qf::update

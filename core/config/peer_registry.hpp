#pragma once
// peers-<mesh>.json: the known peers of one mesh and the revoked ids.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qf {

struct PeerEntry {
  std::string peer_id;
  std::string host;
  uint16_t port = 0;
  std::string cert_fingerprint;
  bool is_trusted = false;
  int64_t paired_at_ms = 0;
  std::string platform;  // written only when not empty
  std::string version;   // written only when not empty
  // The address that authorizes this peer's control requests and deletes:
  // set by pairing, a local command or a sync round whose clips opened under
  // the mesh key, never by discovery or peer lists (those move `host` only).
  // Written only when not empty; readers that do not know it skip it.
  std::string verified_host;
  // The port that went with `verified_host` (0: none recorded, the entry's
  // `port` stands in). Moves with it, never alone; written only when set.
  uint16_t verified_port = 0;
  bool operator==(const PeerEntry&) const = default;
};

struct PeerRegistry {
  std::map<std::string, PeerEntry> peers;  // key: canonical peer id
  std::set<std::string> revoked;
  bool operator==(const PeerRegistry&) const = default;
};

// The peers file of a mesh in `dir`: "peers-default.json" (or the older
// "peers.json" while only that exists) for the default mesh, else
// "peers-<mesh_file_name>.json", so every spelling of a name ("Work",
// "WORK") is one file. Unsafe names are refused. Creates nothing of its own;
// a peers file an earlier build left under another spelling of the name is
// merged into the mesh's file first (under its lock) and kept aside as
// "<name>.merged-<ms>". Every function below that takes a mesh goes
// through it.
Result<std::filesystem::path> peers_file_for_mesh(const std::filesystem::path& dir, std::string_view mesh);
// The file a save of the mesh goes to ("peers.json" for the default mesh; the
// mirror rule writes "peers-default.json" as well).
Result<std::filesystem::path> peers_save_file_for_mesh(const std::filesystem::path& dir, std::string_view mesh);

// Loads and cleans up the file (writing it back when the clean-up changed
// it); a missing file is created empty. Unparsable content gives an empty
// registry, leaves the file alone and is said on standard error (once per
// process and failure).
Result<PeerRegistry> load_peer_registry(const std::filesystem::path& path);
Result<PeerRegistry> load_peer_registry_for_mesh(const std::filesystem::path& dir, std::string_view mesh);
// The same view without touching the file: no lock, nothing created or
// written back (a missing or unparsable file reads as empty, cleaned up in
// memory only; an unparsable one is said as above). For decisions that must
// change nothing, such as refusing a caller: the first by the file's own
// path, the second by mesh name (which may still merge another spelling's
// file, as peers_file_for_mesh does).
Result<PeerRegistry> read_peer_registry_file(const std::filesystem::path& path);
Result<PeerRegistry> read_peer_registry_for_mesh(const std::filesystem::path& dir, std::string_view mesh);

// Writes the whole file (0600), then the mirror copy between "peers.json" and
// "peers-default.json". A file that did not parse is kept aside first.
Status save_peer_registry(const PeerRegistry& reg, const std::filesystem::path& path);
Status save_peer_registry_for_mesh(const PeerRegistry& reg, const std::filesystem::path& dir, std::string_view mesh);

// Load (with clean-up), change, save under the file's lock. Nothing is saved
// when `mutate` fails.
Status update_peer_registry(const std::filesystem::path& path, const std::function<Status(PeerRegistry&)>& mutate);
Status update_peer_registry_for_mesh(const std::filesystem::path& dir, std::string_view mesh,
                                     const std::function<Status(PeerRegistry&)>& mutate);

Result<PeerRegistry> peer_registry_from_json(std::string_view text);
std::string peer_registry_to_json(const PeerRegistry& reg);

// The next key (strictly after `after`, or the first when none) that the
// load clean-up would move: a loopback placeholder, or a non-canonical key.
std::optional<std::string> find_loopback_placeholder_peer(const PeerRegistry& reg,
                                                          std::optional<std::string_view> after = std::nullopt);
std::optional<std::string> find_noncanonical_peer_key(const PeerRegistry& reg,
                                                      std::optional<std::string_view> after = std::nullopt);

// The clean-up every load applies; true when it changed the registry in a way
// that must be written back.
bool clean_peer_registry(PeerRegistry& reg);

}  // namespace qf

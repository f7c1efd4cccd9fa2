// InitiatePairing and ConfirmPairing: knowing the live PIN is the only
// admission. The key handed out is that of the PIN's mesh, or of a mesh the
// candidate named that did not exist before and was created for it under
// the same PIN.
#include <sodium.h>

#include <map>
#include <mutex>
#include <set>

#include "core/base/clock.hpp"
#include "core/base/text.hpp"
#include "core/config/mesh_ops.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/pairing_state.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_ids.hpp"
#include "core/config/peer_trust.hpp"
#include "core/config/preferences.hpp"
#include "core/vault/layout.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/request_context.hpp"

namespace qf::server {

namespace {

// Meshes created for a candidate, by the PIN (its creation time) that
// admitted it; forgotten when another PIN is seen.
struct CreatedMeshes {
  std::mutex mu;
  int64_t pin_created_at = -1;
  std::set<std::string> names;
};
CreatedMeshes& created_meshes() {
  static CreatedMeshes c;
  return c;
}

void wipe(std::string& s) {
  sodium_memzero(s.data(), s.size());
  s.clear();
}

struct PinOutcome {
  std::optional<PairingState> state;  // set when the PIN matched
  std::string failure;
};

PinOutcome check_pin(uint32_t number) {
  auto dir = resolve_config_dir();
  auto ttl = static_cast<int64_t>(pairing_ttl_ms(dir));
  std::string given = std::to_string(number);
  if (given.size() < 6) given.insert(0, 6 - given.size(), '0');
  auto path = dir / "pairing.json";
  PinOutcome out;
  switch (verify_pairing_pin(path, given, ttl)) {
    case PinCheck::kAccepted:
      out.state = load_pairing_state_at(path, ttl, now_ms());
      if (!out.state) out.failure = "Pairing PIN expired or inactive";
      break;
    case PinCheck::kRejected: out.failure = "PIN mismatch"; break;
    case PinCheck::kInvalidated: out.failure = "Too many failed attempts; PIN invalidated"; break;
    case PinCheck::kNoPairing: out.failure = "Pairing PIN expired or inactive"; break;
  }
  sodium_memzero(given.data(), given.size());
  return out;
}

std::string pin_mesh(const PairingState& s) {
  std::string m = unicode_lower(trim(s.mesh));
  return m.empty() ? "default" : m;
}

bool mesh_exists(const std::filesystem::path& dir, const std::string& name) {
  if (name == "default") return true;
  auto reg = load_mesh_registry(mesh_registry_path(dir));
  if (!reg) return true;  // unknown: never create over what we cannot read
  for (const auto& m : reg->meshes)
    if (eq_ignore_ascii_case(m.name, name)) return true;
  return false;
}

std::string mesh_key_text(const std::string& mesh) {
  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths) return {};
  auto key = vault::load_or_create_vault_key(*paths);
  if (!key) return {};
  return hex_lower_32(key->data());
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_lower_32(d);
}

}  // namespace

std::string hex_lower_32(const uint8_t* bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (size_t i = 0; i < 32; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

rpc::PairingResponse handle_initiate_pairing(const MeshServiceState& state,
                                             const rpc::RpcRequest<rpc::PairingRequest>& req) {
  const auto& r = req.message;
  auto addr = connection_address(req.connection);
  std::string host = addr.value_or("127.0.0.1");
  uint16_t port = 5288;
  std::string requested = "default";
  bool explicit_mesh = false;
  std::string platform(trim(r.platform)), version(trim(r.version));
  std::string_view rest = r.friendly_name;
  bool first = true;
  while (true) {
    auto bar = rest.find('|');
    std::string_view part = rest.substr(0, bar);
    if (!first) {
      auto value = [&](size_t n) { return std::string(trim(part.substr(n))); };
      if (part.starts_with("host=")) {
        std::string v = value(5);
        if (!v.empty() && v != "::1" && v != "0.0.0.0" && v != "127.0.0.1") host = v;
      } else if (part.starts_with("port=")) {
        std::string_view v = trim(part.substr(5));
        if (v.starts_with('+')) v.remove_prefix(1);
        if (!v.empty() && v.size() <= 5 && is_ascii_digits(v) && std::stoul(std::string(v)) <= 65535)
          port = static_cast<uint16_t>(std::stoul(std::string(v)));
      } else if (part.starts_with("mesh=")) {
        std::string v = unicode_lower(trim(part.substr(5)));
        if (!v.empty()) requested = v;
      } else if (part.starts_with("meshexplicit=")) {
        explicit_mesh = part.substr(13) == "1";
      } else if (part.starts_with("platform=")) {
        if (platform.empty()) platform = value(9);
      } else if (part.starts_with("version=")) {
        if (version.empty()) version = value(8);
      }
    }
    first = false;
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }

  rpc::PairingResponse resp;
  resp.host_node_id = state.node_id;
  auto pin = check_pin(r.pin_challenge);
  if (!pin.state) {
    resp.host_friendly_name = pin.failure;
    return resp;
  }
  auto dir = resolve_config_dir();
  std::string mesh = pin_mesh(*pin.state);
  if (explicit_mesh && requested != mesh) {
    // Another mesh only when it is new: a PIN for one mesh never hands out
    // the key of another existing one.
    auto& c = created_meshes();
    std::lock_guard lock(c.mu);
    if (c.pin_created_at != pin.state->created_at_ms) {
      c.pin_created_at = pin.state->created_at_ms;
      c.names.clear();
    }
    if (c.names.count(requested)) {
      mesh = requested;
    } else if (!mesh_exists(dir, requested)) {
      auto reg = load_mesh_registry(mesh_registry_path(dir));
      if (reg && create_mesh(*reg, requested).ok() && save_mesh_registry(*reg, mesh_registry_path(dir)).ok()) {
        c.names.insert(requested);
        mesh = requested;
      }
    }
  }

  if (!host.empty() && !(host == "127.0.0.1" && is_generic_host_name(r.candidate_node_id))) {
    PeerEntry e;
    e.peer_id = is_blank(r.candidate_node_id) ? "node-" + host : r.candidate_node_id;
    e.host = host;
    e.port = port;
    e.cert_fingerprint = r.certificate_der.empty() ? "" : "sha256:" + sha256_hex(r.certificate_der);
    e.is_trusted = true;
    e.paired_at_ms = std::max<int64_t>(now_ms(), 0);
    e.platform = platform.empty() ? normalize_platform(e.peer_id) : platform;
    e.version = version;
    // The address the pairing came from is the one that later authorizes
    // this peer's control requests.
    e.verified_host = addr.value_or("");
    if (!e.verified_host.empty()) e.verified_port = port;
    if (auto reg = load_peer_registry_for_mesh(dir, mesh)) {
      merge_peer_entry(*reg, e);
      (void)save_peer_registry_for_mesh(*reg, dir, mesh);
    }
    if (mesh == "default" && state.ipc) {
      std::lock_guard lock(state.ipc->peers_mu);
      merge_peer_entry(state.ipc->peers, e);
    }
  }

  std::string key = mesh_key_text(mesh);
  resp.accepted = true;
  resp.host_friendly_name = "QuillFern linux Daemon|mesh=" + mesh + "|platform=" + std::string(kServedPlatform) +
                            "|version=" + std::string(kServedVersion);
  resp.certificate_der = "key:" + key + "|mesh:" + mesh;
  resp.session_token = "session-" + key + "|mesh:" + mesh;
  resp.platform = std::string(kServedPlatform);
  resp.version = std::string(kServedVersion);
  wipe(key);
  return resp;
}

rpc::PairingAck handle_confirm_pairing(const MeshServiceState&, const rpc::RpcRequest<rpc::PairingConfirmation>& req) {
  rpc::PairingAck ack;
  auto pin = check_pin(req.message.entered_pin);
  if (!pin.state) {
    ack.error_message = pin.failure;
    return ack;
  }
  std::string mesh = pin_mesh(*pin.state), named;
  std::string_view rest = req.message.session_token;
  while (true) {
    auto bar = rest.find('|');
    std::string_view part = rest.substr(0, bar);
    if (part.starts_with("mesh:")) {
      std::string v = unicode_lower(trim(part.substr(5)));
      if (!v.empty()) named = v;
    }
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (!named.empty() && named != mesh) {
    auto& c = created_meshes();
    std::lock_guard lock(c.mu);
    if (c.pin_created_at == pin.state->created_at_ms && c.names.count(named)) mesh = named;
  }
  std::string key = mesh_key_text(mesh);
  ack.success = true;
  ack.assigned_mesh_id = "key:" + key + "|mesh:" + mesh;
  wipe(key);
  return ack;
}

}  // namespace qf::server

// InitiatePairing and ConfirmPairing: a PIN exchange (CPace) in two steps.
// InitiatePairing answers the host's share and remembers the session;
// ConfirmPairing checks the candidate's tag, which only a holder of the PIN
// can make (a wrong one counts as a failed attempt), and only then records
// the candidate, pinned to the certificate fingerprint it sealed, and hands
// out the mesh key and this node's fingerprint, sealed under the session key.
// A candidate whose id this mesh already pins to another certificate is
// refused and its entry left as it was: a device takes another's place only
// once that one is revoked.
// The key handed out is that of the PIN's mesh, or of a mesh the candidate
// named that did not exist before and was created for it under the same PIN.
#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/config/mesh_ops.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/pairing_state.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_ids.hpp"
#include "core/config/peer_trust.hpp"
#include "core/config/preferences.hpp"
#include "core/pairing/cpace.hpp"
#include "core/peer_tls/context.hpp"
#include "core/vault/layout.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/request_context.hpp"

namespace qf::server {

namespace {

namespace cpace = pairing::cpace;

// A candidate that began the exchange and has not confirmed yet. Sessions
// live for one confirmation at most and a short while; the table is small,
// the oldest giving way, so unconfirmed starts cost nothing lasting.
constexpr int64_t kSessionLifetimeMs = 30'000;
constexpr size_t kMaxSessions = 32;

struct PairingSession {
  std::string token;
  int64_t started_ms = 0;
  int64_t pin_created_at = 0;  // the PIN the tags were derived from
  std::string mesh;
  bool create_mesh = false;  // an explicit mesh that did not exist yet
  std::optional<PeerEntry> candidate;
  cpace::SessionKeys keys;
};

struct Sessions {
  std::mutex mu;
  std::vector<PairingSession> live;
};
Sessions& sessions() {
  static Sessions s;
  return s;
}

void drop_expired_locked(Sessions& s, int64_t now) {
  std::erase_if(s.live, [now](const PairingSession& p) {
    return now < p.started_ms || now - p.started_ms > kSessionLifetimeMs;
  });
}

void keep_session(PairingSession session) {
  auto& s = sessions();
  std::lock_guard lock(s.mu);
  drop_expired_locked(s, session.started_ms);
  if (s.live.size() >= kMaxSessions) s.live.erase(s.live.begin());
  s.live.push_back(std::move(session));
}

// The session of this token, taken out: one confirmation per session.
std::optional<PairingSession> take_session(std::string_view token) {
  auto& s = sessions();
  std::lock_guard lock(s.mu);
  drop_expired_locked(s, now_ms());
  for (auto it = s.live.begin(); it != s.live.end(); ++it)
    if (it->token.size() == token.size() && sodium_memcmp(it->token.data(), token.data(), token.size()) == 0) {
      PairingSession out = std::move(*it);
      s.live.erase(it);
      return out;
    }
  return std::nullopt;
}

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

std::string session_token() {
  uint8_t raw[16];
  random_bytes(raw, sizeof raw);
  char hex[2 * sizeof raw + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return std::string("session-") + hex;
}

// The mesh a PIN admits into: the PIN's, or an explicitly named one that
// does not exist yet (created only once the candidate proved the PIN).
struct MeshChoice {
  std::string name;
  bool create = false;
};
MeshChoice choose_mesh(const std::filesystem::path& dir, const PairingState& pin, const std::string& requested,
                       bool explicit_mesh) {
  MeshChoice out{pin_mesh(pin), false};
  if (!explicit_mesh || requested == out.name) return out;
  // Another mesh only when it is new: a PIN for one mesh never hands out
  // the key of another existing one.
  auto& c = created_meshes();
  std::lock_guard lock(c.mu);
  if (c.pin_created_at == pin.created_at_ms && c.names.count(requested)) return {requested, false};
  if (!mesh_exists(dir, requested)) return {requested, true};
  return out;
}

// Creates a chosen new mesh; false when it cannot be had.
bool create_chosen_mesh(const std::filesystem::path& dir, const std::string& name, int64_t pin_created_at) {
  auto& c = created_meshes();
  std::lock_guard lock(c.mu);
  if (c.pin_created_at != pin_created_at) {
    c.pin_created_at = pin_created_at;
    c.names.clear();
  }
  if (c.names.count(name)) return true;
  if (mesh_exists(dir, name)) return false;
  auto reg = load_mesh_registry(mesh_registry_path(dir));
  if (!reg || !create_mesh(*reg, name).ok() || !save_mesh_registry(*reg, mesh_registry_path(dir)).ok()) return false;
  c.names.insert(name);
  return true;
}

struct FriendlyFields {
  std::string host;
  uint16_t port = 5288;
  std::string mesh = "default";
  bool explicit_mesh = false;
  std::string platform, version;
};

// A device that takes the place of another of the same id must wait for
// that one's revocation: the way out, as the host's user types it.
std::string revoke_command(std::string_view id, std::string_view mesh) {
  std::string out = fmt::format("quillfern revoke {}", id);
  if (mesh != "default") out += fmt::format(" --mesh {}", mesh);
  return out;
}

// The refusal of a candidate whose id the mesh pins to another certificate:
// told to the candidate (whose user reads it) and to this daemon's log.
std::string same_id_refusal(const std::string& host_id, const PeerEntry& candidate, const std::string& mesh) {
  const std::string way_out = revoke_command(candidate.peer_id, mesh);
  std::fputs(fmt::format("⚠️  Pairing refused: device '{}' is already paired on mesh '{}' under another key; revoke "
                         "it first: {}\n",
                         sanitize_for_terminal(candidate.peer_id), sanitize_for_terminal(mesh),
                         sanitize_for_terminal(way_out))
                 .c_str(),
             stderr);
  return fmt::format("Device '{}' is already paired with '{}' under another key; revoke it on '{}' first: {}",
                     candidate.peer_id, host_id, host_id, way_out);
}

FriendlyFields read_friendly_name(std::string_view name, std::string host, std::string platform,
                                  std::string version) {
  FriendlyFields f{std::move(host), 5288, "default", false, std::move(platform), std::move(version)};
  std::string_view rest = name;
  bool first = true;
  while (true) {
    auto bar = rest.find('|');
    std::string_view part = rest.substr(0, bar);
    if (!first) {
      auto value = [&](size_t n) { return std::string(trim(part.substr(n))); };
      if (part.starts_with("host=")) {
        std::string v = value(5);
        if (!v.empty() && v != "::1" && v != "0.0.0.0" && v != "127.0.0.1") f.host = v;
      } else if (part.starts_with("port=")) {
        std::string_view v = trim(part.substr(5));
        if (v.starts_with('+')) v.remove_prefix(1);
        if (!v.empty() && v.size() <= 5 && is_ascii_digits(v) && std::stoul(std::string(v)) <= 65535)
          f.port = static_cast<uint16_t>(std::stoul(std::string(v)));
      } else if (part.starts_with("mesh=")) {
        std::string v = unicode_lower(trim(part.substr(5)));
        if (!v.empty()) f.mesh = v;
      } else if (part.starts_with("meshexplicit=")) {
        f.explicit_mesh = part.substr(13) == "1";
      } else if (part.starts_with("platform=")) {
        if (f.platform.empty()) f.platform = value(9);
      } else if (part.starts_with("version=")) {
        if (f.version.empty()) f.version = value(8);
      }
    }
    first = false;
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return f;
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
  FriendlyFields f =
      read_friendly_name(r.friendly_name, addr.value_or("127.0.0.1"), std::string(trim(r.platform)),
                         std::string(trim(r.version)));

  rpc::PairingResponse resp;
  resp.host_node_id = state.node_id;
  // Nothing here is written and no attempt is counted: what this answer
  // gives away does not depend on the PIN.
  if (r.cpace_share.empty()) {
    resp.host_friendly_name = "Pairing request carries no key share";
    return resp;
  }
  if (same_node_id(r.candidate_node_id, state.node_id)) {
    resp.host_friendly_name = "Candidate has this device's own node id '" + state.node_id + "'";
    return resp;
  }
  auto dir = resolve_config_dir();
  auto ttl = static_cast<int64_t>(pairing_ttl_ms(dir));
  auto pin = load_pairing_state_at(dir / "pairing.json", ttl, now_ms());
  if (!pin) {
    resp.host_friendly_name = "Pairing PIN expired or inactive";
    return resp;
  }
  MeshChoice mesh = choose_mesh(dir, *pin, f.mesh, f.explicit_mesh);

  PairingSession session;
  session.token = session_token();
  session.started_ms = now_ms();
  session.pin_created_at = pin->created_at_ms;
  session.mesh = mesh.name;
  session.create_mesh = mesh.create;
  if (!f.host.empty() && !(f.host == "127.0.0.1" && is_generic_host_name(r.candidate_node_id))) {
    PeerEntry e;
    e.peer_id = is_blank(r.candidate_node_id) ? "node-" + f.host : r.candidate_node_id;
    e.host = f.host;
    e.port = f.port;
    // Pinned once the confirmation brings the candidate's sealed fingerprint.
    e.is_trusted = true;
    e.platform = f.platform.empty() ? normalize_platform(e.peer_id) : f.platform;
    e.version = f.version;
    // The address the pairing came from is the one that later authorizes
    // this peer's control requests.
    e.verified_host = addr.value_or("");
    if (!e.verified_host.empty()) e.verified_port = f.port;
    session.candidate = std::move(e);
  }

  const std::string host_name = "QuillFern linux Daemon|mesh=" + mesh.name +
                                "|platform=" + std::string(kServedPlatform) + "|version=" + std::string(kServedVersion);
  std::string password(trim(pin->pin));
  auto party = cpace::start(password);
  sodium_memzero(password.data(), password.size());
  if (!party) {
    resp.host_friendly_name = "Pairing PIN expired or inactive";
    return resp;
  }
  cpace::Transcript t{r.candidate_node_id, state.node_id, session.token, r.cpace_share,
                      r.friendly_name,     party->share,  host_name};
  auto keys = cpace::finish(*party, cpace::Role::kHost, t);
  if (!keys) {
    resp.host_friendly_name = "Invalid key share";
    return resp;
  }
  session.keys = std::move(*keys);

  resp.accepted = true;
  resp.host_friendly_name = host_name;
  resp.session_token = session.token;
  resp.platform = std::string(kServedPlatform);
  resp.version = std::string(kServedVersion);
  resp.cpace_share = party->share;
  keep_session(std::move(session));
  return resp;
}

rpc::PairingAck handle_confirm_pairing(const MeshServiceState& state,
                                       const rpc::RpcRequest<rpc::PairingConfirmation>& req) {
  rpc::PairingAck ack;
  auto session = take_session(req.message.session_token);
  if (!session) {
    ack.error_message = "Pairing session expired or unknown";
    return ack;
  }
  auto dir = resolve_config_dir();
  auto ttl = static_cast<int64_t>(pairing_ttl_ms(dir));
  const bool proved = cpace::tag_matches(req.message.cpace_tag, session->keys.candidate_tag);
  switch (verify_pairing_proof(dir / "pairing.json", ttl, session->pin_created_at, proved)) {
    case PinCheck::kAccepted: break;
    case PinCheck::kRejected: ack.error_message = "PIN mismatch"; return ack;
    case PinCheck::kInvalidated: ack.error_message = "Too many failed attempts; PIN invalidated"; return ack;
    case PinCheck::kNoPairing: ack.error_message = "Pairing PIN expired or inactive"; return ack;
  }

  // The candidate proved the PIN: from here no refusal counts as a failed
  // attempt, and each carries this host's tag, so that the candidate can tell
  // the reason from a stranger's words. Nothing is written before the last
  // check passed.
  auto refuse = [&](std::string why) {
    ack.error_message = std::move(why);
    ack.cpace_tag = std::string(cpace::as_text(session->keys.host_tag));
    return ack;
  };
  auto fingerprint =
      cpace::open_fingerprint(session->keys, cpace::Role::kCandidate, req.message.sealed_fingerprint);
  if (!fingerprint) return refuse("Pairing confirmation carries no certificate fingerprint to pin");
  auto contexts = tls::local_tls_contexts();
  if (!contexts) return refuse("This device's certificate is unavailable");
  std::string mesh = session->mesh;
  if (session->candidate) {
    session->candidate->cert_fingerprint = *fingerprint;
    auto known = read_peer_registry_for_mesh(dir, mesh);
    if (known && entry_pinned_elsewhere(*known, session->candidate->peer_id, *fingerprint))
      return refuse(same_id_refusal(state.node_id, *session->candidate, mesh));
  }
  if (session->create_mesh && !create_chosen_mesh(dir, mesh, session->pin_created_at))
    return refuse("Mesh '" + mesh + "' could not be created");
  auto paths = vault::prepare_vault_paths(mesh);
  auto key = paths ? vault::load_or_create_vault_key(*paths) : Result<vault::Key32>(paths.error());
  if (!key) return refuse("Mesh key unavailable");
  if (session->candidate) {
    PeerEntry& e = *session->candidate;
    e.paired_at_ms = std::max<int64_t>(now_ms(), 0);
    bool pinned_elsewhere = false;
    Status recorded = update_peer_registry_for_mesh(dir, mesh, [&](PeerRegistry& reg) -> Status {
      // Checked again under the file's lock: another pairing may have come
      // between.
      if (entry_pinned_elsewhere(reg, e.peer_id, e.cert_fingerprint)) {
        pinned_elsewhere = true;
        return Error("pinned elsewhere");
      }
      merge_peer_entry(reg, e);
      return {};
    });
    if (pinned_elsewhere) return refuse(same_id_refusal(state.node_id, e, mesh));
    if (!recorded) return refuse(fmt::format("The candidate could not be recorded: {}", recorded.error().message));
    if (mesh == "default" && state.ipc) {
      std::lock_guard lock(state.ipc->peers_mu);
      merge_peer_entry(state.ipc->peers, e);
    }
  }
  ack.success = true;
  ack.assigned_mesh_id = "mesh:" + mesh;
  ack.cpace_tag = std::string(cpace::as_text(session->keys.host_tag));
  ack.sealed_mesh_key = cpace::seal_mesh_key(session->keys, key->data(), mesh);
  ack.sealed_fingerprint =
      cpace::seal_fingerprint(session->keys, cpace::Role::kHost, (*contexts)->own_fingerprint());
  return ack;
}

}  // namespace qf::server

// The daemon's peer handlers (SyncClips, AnnounceClip, PullPayload,
// RevokeClip, and the host side of InitiatePairing / ConfirmPairing) as the
// server reaches them: each call's head goes through the daemon's own
// admission (admit_mesh_call: the connection's certificate against the
// pinned peers files), and the handler gets the caller it resolved, as the
// server hands it on. An input is a run of calls from three callers:
//   - a stranger: plain HTTP/2, or a certificate no trusted entry pins (one
//     nobody pinned, one pinned for an untrusted entry, one for a revoked id);
//   - the trusted peer laptop-ann-otter with its pinned certificate (trusted
//     on the mesh "default" only);
//   - a wrong key: the certificate pinned for desk-bob-swift (on "work")
//     presented by a call that names laptop-ann-otter, in any spelling.
// and of a candidate that holds the pairing PIN, pairing under any id (the
// last call of an input).
//
// After every call: a stranger's and a wrong key's change no file but the
// pairing state (a failed attempt is counted there), and neither is admitted
// beyond pairing; the trusted peer's leave every vault index loadable, every
// clip's blob opening under its mesh's keys, no pinned entry re-pinned, and
// every file of the mesh it is not trusted on as it was; a PIN holder's
// pairing re-pins no trusted entry. Refused calls reach their handler too,
// with no caller, as a server without an admission would hand them on.
// Runs in a chroot over a small configuration directory (see sandbox.hpp),
// restored before each input.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/pairing_state.hpp"
#include "core/config/peer_registry.hpp"
#include "core/pairing/cpace.hpp"
#include "core/peer_tls/caller.hpp"
#include "core/peer_tls/context.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/references.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/sealed_markers.hpp"
#include "core/vault/store.hpp"
#include "daemon/server/announce.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/update/self_update.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace cpace = qf::pairing::cpace;
using namespace qf;

qf_fuzz::ChrootSandbox* sandbox;  // lives as long as the process
std::unique_ptr<rt::Runtime> runtime;  // drains PullPayload streams
const fs::path kConfig = "/cfg";
const std::string kPin = "482913";

const std::string kAnn = "laptop-ann-otter";  // trusted on "default"
const std::string kBob = "desk-bob-swift";    // trusted on "work"
const std::string kCat = "tablet-cat-heron";  // untrusted on "default"
const std::string kDan = "phone-dan-heron";   // revoked on "default", entry left
const std::string kPinAnn = "sha256:" + std::string(64, 'a');
const std::string kPinBob = "sha256:" + std::string(64, 'b');
const std::string kPinCat = "sha256:" + std::string(64, 'c');
const std::string kPinDan = "sha256:" + std::string(64, 'd');
const std::string kPinNobody = "sha256:" + std::string(64, 'e');
const std::string kPinNew = "sha256:" + std::string(64, 'f');

// Fixed mesh keys, so that seeds can carry clips that open.
const std::map<std::string, char> kMeshKeys{{"default", 'D'}, {"work", 'W'}};
std::string file_clip_id;  // a stored file clip of the mesh "default"

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

vault::Key32 fixed_key(char b) {
  vault::Key32 k;
  k.bytes.fill(static_cast<uint8_t>(b));
  return k;
}

vault::VaultPaths paths_of(const std::string& mesh) {
  auto p = vault::prepare_vault_paths(mesh);
  if (!p) fail("vault paths of " + mesh);
  return *p;
}

void commit(const std::string& mesh, const std::string& id, std::string_view plain, bool placeholder) {
  const auto p = paths_of(mesh);
  vault::ClipMetadata meta;
  meta.clip_id = id;
  meta.origin_node_id = mesh == "default" ? kAnn : kBob;
  meta.timestamp_ms = now_ms();
  meta.mime_types = {"text/plain"};
  meta.payload_size_bytes = placeholder ? 100000 : plain.size();
  meta.nonce = std::string(12, static_cast<char>('0' + id.size()));
  const auto key = fixed_key(kMeshKeys.at(mesh));
  auto sealed = placeholder ? vault::seal_remote_placeholder(key, meta.nonce)
                            : vault::encrypt_chacha20_poly1305(key, plain, meta.nonce);
  if (!sealed || !vault::commit_clip_to_vault(p, meta, *sealed)) fail("fixture clip not stored: " + id);
}

PeerEntry entry(const std::string& id, const std::string& host, const std::string& pin, bool trusted) {
  PeerEntry e;
  e.peer_id = id;
  e.host = host;
  e.port = 5288;
  e.cert_fingerprint = pin;
  e.is_trusted = trusted;
  e.paired_at_ms = 1700000000000;
  e.platform = "linux-x64";
  e.version = "0.13.0";
  e.verified_host = host;
  return e;
}

void build_fixture() {
  fs::create_directories(kConfig / "vault");
  fs::create_directories("/run");
  fs::create_directories("/home");
  fs::create_directories("/files/docs");
  ::chmod(kConfig.c_str(), 0700);
  ::chmod("/run", 0700);
  qf_fuzz::write_text("/files/docs/a.txt", "the first file");
  qf_fuzz::write_text("/files/b.bin", std::string(66000, 'b'));
  MeshRegistry meshes;
  meshes.active_mesh = "default";
  meshes.meshes = {{"default", "mesh-id-default", 1}, {"work", "mesh-id-work", 2}};
  if (!save_mesh_registry(meshes, mesh_registry_path(kConfig))) fail("fixture meshes.json not written");
  for (const auto& [mesh, key] : kMeshKeys) {
    const auto p = paths_of(mesh);
    qf_fuzz::write_text(p.key_path, std::string(32, key));
    ::chmod(p.key_path.c_str(), 0600);
    vault::evict_cached_vault_key(p.key_path);
  }
  // A keyring key in "default": a clip sealed before a rotation.
  vault::push_key_into_keyring(paths_of("default"), fixed_key('O'));

  PeerRegistry def;
  def.peers[kAnn] = entry(kAnn, "10.0.0.5", kPinAnn, true);
  def.peers[kCat] = entry(kCat, "10.0.0.6", kPinCat, false);
  def.peers[kDan] = entry(kDan, "10.0.0.7", kPinDan, true);
  def.revoked.insert(kDan);
  if (!save_peer_registry_for_mesh(def, kConfig, "default").ok()) fail("fixture peers of default not written");
  PeerRegistry work;
  work.peers[kBob] = entry(kBob, "10.0.0.8", kPinBob, true);
  if (!save_peer_registry_for_mesh(work, kConfig, "work").ok()) fail("fixture peers of work not written");

  commit("default", "clip-a1", "hello from ann", false);
  commit("default", "place-1", "", true);
  commit("default", "gone-1", "deleted", false);
  auto deleted = vault::delete_vault_clip_by_id(paths_of("default"), "gone-1");
  if (!deleted || !*deleted) fail("fixture clip not deleted");
  commit("work", "clip-w1", "hello from bob", false);
  // Larger than a desktop takes inline.
  commit("work", "clip-w2", std::string(66000, 'w'), false);
  const std::string manifest = "QFMETA1\n66014\n14\tdocs/a.txt\t/files/docs/a.txt\n66000\tb.bin\t/files/b.bin\n";
  auto stored =
      vault::store_clip_in_vault(paths_of("default"), manifest, "application/x-quillfern-files", false, std::nullopt, {});
  if (!stored) fail("fixture file clip not stored");
  file_clip_id = stored->clip_id;

  // This node's id and certificate, made once here rather than by a call.
  (void)tls::local_node_id();
  if (!tls::local_tls_contexts()) fail("fixture certificate not made");

  auto built = rt::Runtime::build();
  if (!built) fail("runtime");
  runtime = std::move(*built);
  fs::copy(kConfig, "/pristine", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// A PIN made now, with a creation time no input saw before: the meshes
// pairing created are remembered by the PIN's time, and the directory they
// were created in is restored.
void fresh_pin() {
  static int64_t last = 0;
  PairingState s;
  s.pin = kPin;
  s.mesh = "default";
  s.created_at_ms = std::max(now_ms(), last + 1);
  last = s.created_at_ms;
  qf_fuzz::write_text(kConfig / "pairing.json", pairing_state_to_json(s));
  ::chmod((kConfig / "pairing.json").c_str(), 0600);
}

void restore_config() {
  fs::remove_all(kConfig);
  fs::copy("/pristine", kConfig, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const auto& [mesh, key] : kMeshKeys) vault::evict_cached_vault_key(paths_of(mesh).key_path);
  fresh_pin();
}

// ---- reading the input ----

struct Reader {
  std::string_view in;
  bool empty() const { return in.empty(); }
  uint8_t byte() {
    if (in.empty()) return 0;
    const uint8_t b = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    return b;
  }
  // A length byte, then that many bytes.
  std::string str() {
    const size_t n = std::min<size_t>(byte(), in.size());
    std::string out(in.substr(0, n));
    in.remove_prefix(n);
    return out;
  }
  uint64_t num() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  // One of `table`, or (past its end) bytes of the input.
  std::string pick(const std::vector<std::string>& table) {
    const uint8_t b = byte();
    if (b < table.size()) return table[b];
    if (b < 2 * table.size()) return table[b - table.size()] + str();
    return str();
  }
};

// ---- the callers ----

enum class Caller { kStranger, kAnn, kWrongKey };

struct Call {
  Caller who;
  rpc::Metadata metadata;
  rpc::ConnectionInfo connection;
};

Call read_call_head(Caller who, Reader& r) {
  Call c{who, {}, {}};
  const uint8_t h = r.byte();
  switch (who) {
    case Caller::kStranger: {
      static const std::vector<std::string> kProofs{"", kPinNobody, kPinCat, kPinDan};
      c.connection.peer_certificate = kProofs[(h >> 6) & 3];
      break;
    }
    case Caller::kAnn: c.connection.peer_certificate = kPinAnn; break;
    case Caller::kWrongKey: c.connection.peer_certificate = kPinBob; break;
  }
  static const std::vector<std::string> kAnnSpellings{kAnn, "LAPTOP-ANN-OTTER", " laptop ann otter ", "Laptop.Ann_Otter",
                                                      kAnn + "@work", "laptop-ann"};
  if (h & 1) {
    std::string id;
    if (who == Caller::kWrongKey) {
      // Always a spelling of ann's id: the key proves bob, the call says ann.
      id = kAnnSpellings[r.byte() % kAnnSpellings.size()] + r.str();
    } else {
      id = r.pick({kAnn, "LAPTOP-ANN-OTTER", kBob, kCat, kDan, ""});
    }
    c.metadata.emplace_back("x-quillfern-node-id", std::move(id));
  } else if (who == Caller::kWrongKey) {
    c.metadata.emplace_back("x-quillfern-node-id", kAnn);
  }
  if (h & 2) c.metadata.emplace_back("x-quillfern-platform", r.pick({"linux-x64", "android-arm64", "ios"}));
  if (h & 4) c.metadata.emplace_back("x-quillfern-version", r.pick({"0.13.0", "0.14.0", "0.1.0", "v0.13.0"}));
  if (h & 8)
    c.metadata.emplace_back("x-quillfern-endpoint",
                            r.pick({"10.0.0.77:7301", "10.0.0.5:5288", "10.0.0.8:5288", "127.0.0.1:1", "0.0.0.0:5287"}));
  if (h & 16) c.metadata.emplace_back("x-quillfern-force-sync", r.pick({"1", "true", "0"}));
  if (h & 32) c.metadata.emplace_back("x-quillfern-have-prefixes", r.pick({"clip-a1,place-1", "none", ""}));
  // Where the connection comes from: ann's address, bob's, or one new to
  // every peers file.
  static const char* const kAddresses[] = {"10.0.0.5", "10.0.0.8", "10.0.0.77", "::ffff:10.0.0.5"};
  const uint8_t a = r.byte();
  c.connection.remote_address = asio::ip::tcp::endpoint(asio::ip::make_address(kAddresses[a & 3]), 40000 + (a >> 2));
  c.connection.local_address = asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.1"), 5288);
  return c;
}

// The admission the server runs on the call's head; the caller it resolved
// is what the handler gets.
template <class M>
rpc::RpcRequest<M> admitted(const Call& c, std::string_view path, M message, bool& refused) {
  rpc::CallHead head{std::string(path), c.metadata, c.connection};
  rpc::CallAdmission a = server::admit_mesh_call(head);
  refused = a.refusal.has_value();
  const bool pairing = path == rpc::kInitiatePairingPath || path == rpc::kConfirmPairingPath;
  if (c.who != Caller::kAnn && !pairing && !refused) fail("a caller no mesh trusts was admitted to " + std::string(path));
  if (c.who != Caller::kAnn && a.caller) fail("a caller no mesh trusts was resolved");
  if (pairing && (refused || a.caller)) fail("pairing was refused or resolved a caller");
  if (a.caller && (a.caller->peer_id != kAnn || a.caller->fingerprint != kPinAnn || a.caller->own_user))
    fail("ann's certificate resolved as someone else");
  return rpc::RpcRequest<M>{std::move(message), c.metadata, c.connection, a.caller};
}

// ---- the calls ----

server::MeshServiceState state{"host-node-falcon", nullptr};
// Session tokens the host gave out in this input, for later confirmations.
std::vector<std::string> tokens;

const std::vector<std::string> kMeshNames{"", "default", "work", " WORK ", "nosuch", "Default"};

void sync_clips(const Call& c, Reader& r) {
  rpc::SyncRequest m;
  m.mesh = r.pick(kMeshNames);
  bool refused = false;
  auto req = admitted(c, rpc::kSyncClipsPath, std::move(m), refused);
  auto answer = server::handle_sync_clips(state, req);
  if (answer.ok() && !req.caller) fail("SyncClips answered a caller no mesh trusts");
}

std::string nonce_of(Reader& r) {
  const uint8_t b = r.byte();
  if (b < 200) return std::string(12, static_cast<char>(b));
  return r.str();
}

void announce_clip(const Call& c, Reader& r) {
  rpc::ClipAnnouncement m;
  const uint8_t flags = r.byte();
  if (!(flags & 1)) {
    rpc::ClipMetadata md;
    md.clip_id = r.pick({"clip-a1", "clip-w1", "gone-1", "place-1", "new-1", "__control__:update", file_clip_id,
                         "a@work", "new-1:manifest", ".hidden"});
    md.origin_node_id = r.pick({kAnn, kAnn + "@work", kBob + "@work", kAnn + "@nosuch", kAnn + "@WORK", kAnn + "@"});
    md.timestamp_ms = static_cast<int64_t>(r.num());
    md.nonce = nonce_of(r);
    md.is_pinned = flags & 2;
    md.ttl_seconds = static_cast<int64_t>(r.num());
    const size_t n = r.byte() % 4;
    for (size_t i = 0; i < n; ++i)
      md.mime_types.push_back(r.pick({"text/plain", "image/png", "x-qf-plain-b64:aGk=", "x-qf-source:firefox",
                                      "x-qf-files:1", "application/x-quillfern-files"}));
    // Sealed as a peer of the mesh seals it: under the mesh's key (bit 3
    // picks which), a wrong key, or as a placeholder; or bytes as they come.
    const std::string plain = r.str();
    const uint8_t how = r.byte();
    const char key_char = (how & 8) ? 'W' : (how & 16) ? 'X' : 'D';
    const auto key = fixed_key(key_char);
    std::string sealed;
    switch (how % 4) {
      case 0: sealed = r.str(); break;
      case 1:
        if (auto s = vault::encrypt_chacha20_poly1305(key, plain, md.nonce)) sealed = *s;
        break;
      case 2:
        if (auto s = vault::seal_remote_placeholder(key, md.nonce)) sealed = *s;
        break;
      default: break;  // nothing: metadata only
    }
    md.payload_size_bytes = (how & 32) ? static_cast<int64_t>(r.num()) : static_cast<int64_t>(plain.size());
    if (how % 4 == 2 && !(how & 32)) md.payload_size_bytes = 100000;
    if (how & 64)
      if (auto wire = vault::seal_wire_markers(md.mime_types, md.clip_id, key)) md.mime_types = *wire;
    if (sealed.size() >= vault::kTagBytes && !(how & 128)) {
      m.auth_tag = sealed.substr(sealed.size() - vault::kTagBytes);
      sealed.resize(sealed.size() - vault::kTagBytes);
    }
    m.preview_ciphertext = std::move(sealed);
    m.metadata = std::move(md);
  }
  bool refused = false;
  auto req = admitted(c, rpc::kAnnounceClipPath, std::move(m), refused);
  auto out = server::handle_announce_clip(state, std::move(req));
  if (out.answer.ok() && out.answer.message().accepted && out.ingest && c.who != Caller::kAnn)
    fail("AnnounceClip took a clip from a caller no mesh trusts");
}

void pull_payload(const Call& c, Reader& r) {
  rpc::PayloadRequest m;
  m.clip_id = r.pick({"clip-a1", "place-1", "gone-1", file_clip_id, "clip-w1@work", "clip-w2@work",
                      "clip-a1:manifest", file_clip_id + ":manifest", "clip-a1:chunk:0:3:5",
                      file_clip_id + ":chunk:0:10:70000", "__binary__:manifest", "__binary__:quillfern:linux-x64",
                      "clip-w1"});
  m.chunk_offset = r.byte() & 1 ? r.num() : 0;
  bool refused = false;
  auto req = admitted(c, rpc::kPullPayloadPath, std::move(m), refused);
  auto answer = server::handle_pull_payload(state, req);
  if (!answer.ok()) return;
  if (!req.caller) fail("PullPayload answered a caller no mesh trusts");
  // Drained as the server takes it (pieces when the stream makes them),
  // up to a few chunks' worth; the rest is dropped unread, as when a
  // client goes away.
  auto drain = [](rpc::PayloadStream* s) -> rt::Task<void> {
    for (int i = 0; i < 8; ++i) {
      if (s->next_piece) {
        auto item = co_await s->next_piece(96 * 1024);
        if (!item || std::holds_alternative<rpc::RpcStatus>(*item)) break;
      } else {
        auto item = co_await s->next();
        if (!item || std::holds_alternative<rpc::RpcStatus>(*item)) break;
      }
    }
  };
  rpc::PayloadStream stream = std::move(answer.message());
  if (stream.next || stream.next_piece) runtime->block_on(drain(&stream));
}

void revoke_clip(const Call& c, Reader& r) {
  rpc::ClipRevocation m;
  const std::string hex64(64, '4');
  m.clip_id = r.pick({"clip-a1", "clip-a1@default", "clip-w1@work", "clip-w1", "__control__:update",
                      "__control__:unpair:" + kAnn, "__control__:unpair:" + kBob + "@work",
                      "__control__:unpair:" + kCat, "__control__:rekey:" + hex64,
                      "__control__:rekey:" + hex64 + "@work", "__control__:rekey:" + hex64 + "@nosuch",
                      "place-1@DEFAULT", file_clip_id});
  m.origin_node_id = r.pick({kAnn, kBob, ""});
  m.revoked_at_ms = static_cast<int64_t>(r.num());
  bool refused = false;
  auto req = admitted(c, rpc::kRevokeClipPath, std::move(m), refused);
  auto out = server::handle_revoke_clip(state, req);
  if (!req.caller && (out.followup || (out.answer.ok() && out.answer.message().purged)))
    fail("RevokeClip acted for a caller no mesh trusts");
}

// A candidate without the PIN: shares and tags as bytes.
void initiate_pairing(const Call& c, Reader& r) {
  rpc::PairingRequest m;
  m.candidate_node_id = r.pick({kAnn, kBob, "host-node-falcon", "new-eve-lynx", ""});
  m.friendly_name = r.pick({"QuillFern linux", "x|mesh=work|meshexplicit=1", "x|mesh=fresh|meshexplicit=1|port=7301",
                            "x|host=10.0.0.5"});
  m.platform = r.str();
  m.version = r.str();
  const uint8_t b = r.byte();
  if (b & 1) {
    // A real share for another password.
    if (auto party = cpace::start(r.str())) m.cpace_share = party->share;
  } else {
    m.cpace_share = r.str();
  }
  bool refused = false;
  auto req = admitted(c, rpc::kInitiatePairingPath, std::move(m), refused);
  auto resp = server::handle_initiate_pairing(state, req);
  if (resp.accepted) tokens.push_back(resp.session_token);
}

void confirm_pairing(const Call& c, Reader& r) {
  rpc::PairingConfirmation m;
  const uint8_t b = r.byte();
  m.session_token = !tokens.empty() && (b & 1) ? tokens[(b >> 1) % tokens.size()] : r.str();
  m.cpace_tag = r.str();
  m.sealed_fingerprint = r.str();
  bool refused = false;
  auto req = admitted(c, rpc::kConfirmPairingPath, std::move(m), refused);
  auto ack = server::handle_confirm_pairing(state, req);
  if (ack.success) fail("a confirmation without the PIN paired");
}

// A candidate that holds the PIN, under any id, pinning any certificate.
void pair_with_pin(const Call& c, Reader& r) {
  auto party = cpace::start(kPin);
  if (!party) fail("cpace start");
  rpc::PairingRequest first;
  first.candidate_node_id = r.pick({kAnn, "LAPTOP-ANN-OTTER", "Laptop.Ann.Otter", kBob, kCat, kDan, "new-eve-lynx",
                                    "laptop-ann-otter@work", " laptop-ann-otter "});
  first.friendly_name = r.pick({"QuillFern linux|port=7301", "x|mesh=work|meshexplicit=1", "x|mesh=fresh|meshexplicit=1",
                                "x|host=10.0.0.5", "x|mesh=default|meshexplicit=1"});
  first.platform = "linux-x64";
  first.version = "0.13.0";
  first.cpace_share = party->share;
  bool refused = false;
  auto req1 = admitted(c, rpc::kInitiatePairingPath, first, refused);
  const auto hello = server::handle_initiate_pairing(state, req1);
  if (!hello.accepted) return;
  cpace::Transcript t{first.candidate_node_id, hello.host_node_id, hello.session_token, party->share,
                      first.friendly_name,     hello.cpace_share,  hello.host_friendly_name};
  auto keys = cpace::finish(*party, cpace::Role::kCandidate, t);
  if (!keys) return;
  rpc::PairingConfirmation second;
  second.session_token = hello.session_token;
  second.cpace_tag = std::string(cpace::as_text(keys->candidate_tag));
  const std::string pin = r.pick({kPinNew, kPinAnn, kPinBob, kPinCat, kPinDan});
  second.sealed_fingerprint = cpace::seal_fingerprint(*keys, cpace::Role::kCandidate, pin);
  auto req2 = admitted(c, rpc::kConfirmPairingPath, second, refused);
  (void)server::handle_confirm_pairing(state, req2);
}

// ---- what the files must show ----

using Contents = std::map<std::string, std::string>;

// Every file of the configuration directory, by its bytes.
Contents contents() {
  Contents out;
  for (auto it = fs::recursive_directory_iterator(kConfig); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string& bytes = out[it->path().native()];
    bytes.resize(it->file_size());
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
  }
  return out;
}

// The pairing state counts failed attempts whoever makes them.
bool is_pairing_state(const std::string& p) { return p.starts_with((kConfig / "pairing.json").native()); }

void same_except_pairing(const Contents& before, const Contents& after, const char* who) {
  auto differs = [&](const Contents& a, const Contents& b) -> std::optional<std::string> {
    for (const auto& [p, v] : a) {
      if (is_pairing_state(p)) continue;
      auto it = b.find(p);
      if (it == b.end() || it->second != v) return p;
    }
    return std::nullopt;
  };
  auto p = differs(after, before);
  if (!p) p = differs(before, after);
  if (p) fail(std::string(who) + " changed " + *p);
}

// Pinned entries of a mesh's peers file (unrevoked; trusted ones only when
// `trusted_only`) and their pins.
std::map<std::string, std::string> pins_of(const Contents& files, const std::string& mesh, bool trusted_only) {
  std::map<std::string, std::string> out;
  auto path = peers_file_for_mesh(kConfig, mesh);
  if (!path) return out;
  auto it = files.find(path->native());
  if (it == files.end()) return out;
  auto reg = peer_registry_from_json(it->second);
  if (!reg) return out;
  for (const auto& [key, e] : reg->peers)
    if (!e.cert_fingerprint.empty() && !reg->revoked.count(key) && (e.is_trusted || !trusted_only))
      out[key] = e.cert_fingerprint;
  return out;
}

std::vector<std::string> mesh_names() {
  std::vector<std::string> out{"default", "work"};
  if (auto reg = load_mesh_registry(mesh_registry_path(kConfig)))
    for (const auto& m : reg->meshes)
      if (m.name != "default" && m.name != "work") out.push_back(m.name);
  return out;
}

// No pinned, unrevoked entry pinned to another certificate (an entry may
// go). Pairing with the PIN may pin again an entry that is not trusted
// (entry_pinned_elsewhere): only trusted entries hold their pins then.
void no_entry_repinned(const Contents& before, const Contents& after, const char* who, bool trusted_only) {
  for (const auto& mesh : mesh_names()) {
    const auto was = pins_of(before, mesh, trusted_only), now = pins_of(after, mesh, trusted_only);
    for (const auto& [key, pin] : was)
      if (auto it = now.find(key); it != now.end() && it->second != pin)
        fail(std::string(who) + " re-pinned " + key + " on " + mesh);
  }
}

// Every index loads and every clip it holds opens under its mesh's keys.
void vaults_sound(const char* who) {
  for (const auto& mesh : mesh_names()) {
    auto p = vault::prepare_vault_paths(mesh);
    if (!p || !fs::exists(p->index_path)) continue;
    auto index = vault::load_vault_index(*p);
    if (!index) fail(std::string(who) + " left the index of " + mesh + " unreadable: " + index.error().message);
    for (const auto& [id, e] : index->clips) {
      auto opened = vault::decrypt_clip_blob(*p, e);
      if (!opened || !*opened) fail(std::string(who) + " left clip " + id + " of " + mesh + " that does not open");
    }
  }
}

// The files of the mesh "work", where ann is not trusted.
std::vector<std::string> work_files() {
  const auto p = paths_of("work");
  std::vector<std::string> out{p.index_path.native(), p.key_path.native(), vault::keyring_path(p).native()};
  if (auto peers = peers_file_for_mesh(kConfig, "work")) out.push_back(peers->native());
  if (auto index = vault::load_vault_index(p))
    for (const auto& [id, e] : index->clips)
      if (auto blob = vault::clip_blob_path(p.blobs_dir, id)) out.push_back(blob->native());
  return out;
}

// `after` is what the files hold once the call is over.
void check_call(Caller who, bool with_pin, const Contents& before, const Contents& after) {
  // Nothing changed: nothing to look at.
  if (after == before) return;
  if (with_pin) {
    no_entry_repinned(before, after, "a PIN holder's pairing", true);
    vaults_sound("a PIN holder's pairing");
    return;
  }
  switch (who) {
    case Caller::kStranger: same_except_pairing(before, after, "a stranger"); break;
    case Caller::kWrongKey: same_except_pairing(before, after, "a wrong key"); break;
    case Caller::kAnn:
      no_entry_repinned(before, after, "the trusted peer", false);
      vaults_sound("the trusted peer");
      for (const auto& f : work_files()) {
        auto b = before.find(f), a = after.find(f);
        if ((b == before.end()) != (a == after.end()) || (b != before.end() && b->second != a->second))
          fail("the trusted peer changed " + f + " of a mesh that does not trust it");
      }
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Read by the handlers (resolve_config_dir and friends) inside the sandbox.
  ::setenv("HOME", "/home", 1);
  ::setenv("QUILLFERN_CONFIG_DIR", kConfig.c_str(), 1);
  ::setenv("QUILLFERN_RUNTIME_DIR", "/run", 1);
  ::setenv("QUILLFERN_IPC_SOCKET", "/run/daemon.sock", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("QUILLFERN_TRACE_SELF_UPDATE");
  // A control request from a trusted peer starts a self-update: counted, never run.
  update::set_self_update_run([](std::optional<std::string>, bool) {});
  // OpenSSL is loaded on first use (core/peer_tls); the new root holds no
  // library, so it is loaded before the sandbox is entered. The loader then
  // finds it by its name without looking at any file.
  for (const char* so : {"libcrypto.so.3", "libssl.so.3"})
    if (!::dlopen(so, RTLD_NOW | RTLD_LOCAL)) fail(std::string("cannot load ") + so);
  sandbox = new qf_fuzz::ChrootSandbox(build_fixture);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{std::string_view(reinterpret_cast<const char*>(data), size)};
  sandbox->run([&] {
    restore_config();
    tokens.clear();
    Contents before = contents();
    for (int calls = 0; calls < 6 && !r.empty(); ++calls) {
      const uint8_t b = r.byte();
      const Caller who = static_cast<Caller>((b & 3) % 3);
      const int method = (b >> 2) % 7;
      const Call c = read_call_head(who, r);
      switch (method) {
        case 0: sync_clips(c, r); break;
        case 1: announce_clip(c, r); break;
        case 2: pull_payload(c, r); break;
        case 3: revoke_clip(c, r); break;
        case 4: initiate_pairing(c, r); break;
        case 5: confirm_pairing(c, r); break;
        default: pair_with_pin(c, r); break;
      }
      Contents after = contents();
      check_call(who, method == 6, before, after);
      // A PIN holder may pin any certificate under any id, a stranger's or
      // ann's included: after its pairing the callers are no longer who
      // they were, so it ends the input.
      if (method == 6) break;
      before = std::move(after);
    }
  });
  return 0;
}

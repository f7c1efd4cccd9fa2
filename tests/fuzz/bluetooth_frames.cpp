// Encrypted Bluetooth clip frames as they reach a node: relay datagrams
// (whole frames and chunks) through the relay's import, and RFCOMM batches
// through the batch import. Raw bytes almost never open, so most inputs are
// envelope texts the harness seals as a peer would, for a mesh of the node
// (under its key or a wrong one) or for a mesh it does not have.
//
// Whatever arrives: a frame that does not open, or whose clip may not be
// written (a bad or reserved id, a tombstone, a clip held with its payload),
// changes no file; one that is written changes only its mesh's index and
// its own blob, and the vault then gives back exactly the envelope's bytes
// for it; a clip held before keeps its payload. Runs in a chroot over a small
// configuration directory (see sandbox.hpp), restored after each input.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/pairing_state.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/references.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "daemon/bluetooth/envelope.hpp"
#include "daemon/bluetooth/frame.hpp"
#include "daemon/bluetooth/relay_chunks.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qf;
using namespace qf::bluetooth;

qf_fuzz::ChrootSandbox* sandbox;  // lives as long as the process
const fs::path kConfig = "/cfg";
const fs::path kVault = "/cfg/vault";
const std::string kHeldPayload = "held before";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

vault::Key32 fixed_key(char b) {
  vault::Key32 k;
  k.bytes.fill(static_cast<uint8_t>(b));
  return k;
}

// The node's meshes and their keys; the active one is "work".
const std::map<std::string, char> kMeshKeys{{"default", 'D'}, {"work", 'W'}};

vault::VaultPaths paths_of(const fs::path& vault_dir, const std::string& mesh) {
  auto p = vault::prepare_vault_paths_at(vault_dir, mesh);
  if (!p) fail("vault paths");
  return *p;
}

// `size` is the clip's own size: a placeholder's is the payload it stands for.
void commit(const fs::path& vault_dir, const std::string& mesh, const std::string& id, std::string_view plain,
            int64_t size) {
  const auto p = paths_of(vault_dir, mesh);
  vault::ClipMetadata meta;
  meta.clip_id = id;
  meta.origin_node_id = "peer-1";
  meta.timestamp_ms = now_ms();
  meta.mime_types = {"text/plain"};
  meta.payload_size_bytes = size;
  meta.nonce = std::string(12, 'n');
  auto sealed = vault::encrypt_chacha20_poly1305(fixed_key(kMeshKeys.at(mesh)), plain, meta.nonce);
  if (!sealed || !vault::commit_clip_to_vault(p, meta, *sealed)) fail("fixture clip not stored");
}

void build_fixture() {
  const fs::path dir = "/pristine/cfg";
  fs::create_directories(dir / "vault");
  ::chmod(dir.c_str(), 0700);
  ::chmod((dir / "vault").c_str(), 0700);
  MeshRegistry reg;
  reg.active_mesh = "work";
  reg.meshes = {{"default", "", 1}, {"Work", "", 2}};
  if (!save_mesh_registry(reg, mesh_registry_path(dir))) fail("fixture meshes.json not written");
  for (const auto& [mesh, key] : kMeshKeys) {
    const auto p = paths_of(dir / "vault", mesh);
    qf_fuzz::write_text(p.key_path, std::string(32, key));
    ::chmod(p.key_path.c_str(), 0600);
    vault::evict_cached_vault_key(p.key_path);
  }
  commit(dir / "vault", "work", "held-1", kHeldPayload, kHeldPayload.size());
  commit(dir / "vault", "work", "remote-1", vault::kRemotePlaceholderMagic, 100000);
  commit(dir / "vault", "default", "gone-1", "deleted", 7);
  auto deleted = vault::delete_vault_clip_by_id(paths_of(dir / "vault", "default"), "gone-1");
  if (!deleted || !*deleted) fail("fixture clip not deleted");
}

void restore_config() {
  fs::remove_all(kConfig);
  fs::copy("/pristine/cfg", kConfig, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const auto& [mesh, key] : kMeshKeys) vault::evict_cached_vault_key(paths_of(kVault, mesh).key_path);
}

// A frame as a peer seals it: byte `how` picks the mesh named in its tag
// (low two bits: default, work, "Work" as spelt in meshes.json, a mesh this
// node lacks) and whether the key is that mesh's (bit 2 clear) or another.
struct Sealed {
  std::string frame;
  std::optional<std::string> opens_in;  // the mesh whose key opens it
};

Sealed seal_as_peer(uint8_t how, std::string_view plain) {
  static const char* const kTagMeshes[] = {"default", "work", "Work", "elsewhere"};
  const std::string tag_mesh = kTagMeshes[how & 3];
  const bool right_key = !(how & 4);
  const std::string mesh = tag_mesh == "Work" ? "work" : tag_mesh;
  const auto key_char = kMeshKeys.find(mesh);
  const vault::Key32 key = fixed_key(right_key && key_char != kMeshKeys.end() ? key_char->second : 'X');
  const std::string nonce(12, static_cast<char>(how));
  auto sealed = vault::encrypt_chacha20_poly1305(key, plain, nonce);
  if (!sealed) fail("sealing");
  Sealed out;
  const Tag6 tag = mesh_tag(tag_mesh);
  out.frame.append(kFrameMagic);
  out.frame.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  out.frame.append(nonce);
  out.frame.append(*sealed);
  if (right_key && key_char != kMeshKeys.end()) out.opens_in = mesh;
  return out;
}

// The envelope a frame carries, when it opens for one of the node's meshes.
std::optional<std::pair<std::string, BleClipEnvelope>> opened(std::string_view frame) {
  for (const auto& [mesh, key] : kMeshKeys)
    if (auto env = decode_ble_clip_frame(frame, kVault, mesh)) return std::make_pair(mesh, std::move(*env));
  return std::nullopt;
}

std::optional<std::string> payload_in_vault(const std::string& mesh, const std::string& id) {
  const auto p = paths_of(kVault, mesh);
  auto entry = vault::find_vault_clip(p, id);
  if (!entry || !*entry) return std::nullopt;
  auto payload = vault::decrypt_clip_blob(p, **entry);
  if (!payload || !*payload) return std::string("(does not open)");
  return std::string(vault::as_view(**payload));
}

// Every changed file is a written clip's blob or its mesh's index (with
// that index's lock and temporary files).
void check_changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after,
                   const std::set<std::pair<std::string, std::string>>& written) {
  std::set<std::string> changed;
  for (const auto& [p, v] : after)
    if (auto it = before.find(p); it == before.end() || it->second != v) changed.insert(p);
  for (const auto& [p, v] : before)
    if (!after.count(p)) changed.insert(p);
  for (const auto& p : changed) {
    bool allowed = false;
    for (const auto& [id, mesh] : written) {
      allowed |= p == (kVault / "blobs" / (id + ".bin")).native();
      allowed |= std::string_view(p).starts_with((kVault / ("index-" + mesh + ".json")).native());
    }
    if (!allowed) {
      std::fprintf(stderr, "changed: %s\n", p.c_str());
      fail(written.empty() ? "a file changed though no clip was written" : "a file changed beside the written clips");
    }
  }
}

void check_written(const std::string& mesh, const std::string& id, const BleClipEnvelope& env) {
  if (payload_in_vault(mesh, id) != std::string(vault::as_view(env.payload)))
    fail("the vault does not give back the envelope's payload");
}

void check_held_clip() {
  if (payload_in_vault("work", "held-1") != kHeldPayload) fail("a held clip's payload was replaced");
}

// The relay: datagrams of "<length: 2 bytes><clock step: 1 byte><bytes>".
void relay_datagrams(std::string_view in, std::set<std::pair<std::string, std::string>>& written) {
  ChunkSets sets;
  int64_t now = 0;
  auto import = [&](std::string_view frame) {
    const auto env = opened(frame);
    auto stored = import_relayed_ble_frame("work", kConfig, kVault, frame);
    if (stored && !env) fail("a frame that opens in no mesh was stored");
    if (stored) written.emplace(stored->entry.clip_id, stored->mesh);
  };
  while (in.size() >= 3) {
    const size_t len = (static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]);
    now += static_cast<uint8_t>(in[2]) * 100;
    in.remove_prefix(3);
    const std::string_view d = in.substr(0, len);
    in.remove_prefix(d.size());
    const RelayDatagram r = classify_relay_datagram(d);
    if (r.kind == RelayKind::kFrame) import(r.body);
    if (r.kind == RelayKind::kChunk)
      if (auto joined = sets.add("sender", r.body, now); joined && joined->ok()) import(**joined);
  }
}

// One envelope text sealed as `how` says, through the relay's import.
void relay_sealed(uint8_t how, std::string_view plain, std::set<std::pair<std::string, std::string>>& written) {
  const Sealed s = seal_as_peer(how, plain);
  const auto env = s.opens_in ? opened(s.frame) : std::nullopt;
  if (s.opens_in && (!env || env->first != *s.opens_in) && parse_ble_clip_envelope(plain))
    fail("a frame sealed for a mesh of this node does not open there");
  auto stored = import_relayed_ble_frame("work", kConfig, kVault, s.frame);
  if (!stored) return;
  if (!env) fail("a frame that opens in no mesh was stored");
  if (stored->mesh != env->first || stored->entry.clip_id != env->second.clip_id) fail("stored as another clip");
  written.emplace(stored->entry.clip_id, stored->mesh);
  check_written(stored->mesh, stored->entry.clip_id, env->second);
}

// An RFCOMM batch: records of "<length: 2 bytes><how: 1 byte><envelope>".
void rfcomm_batch(std::string_view in, std::set<std::pair<std::string, std::string>>& written) {
  std::vector<std::string> frames;
  std::map<std::string, std::pair<std::string, BleClipEnvelope>> first_of_id;
  while (in.size() >= 3 && frames.size() < 20) {
    const size_t len = (static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]);
    const uint8_t how = static_cast<uint8_t>(in[2]);
    in.remove_prefix(3);
    const std::string_view plain = in.substr(0, len);
    in.remove_prefix(plain.size());
    frames.push_back(seal_as_peer(how, plain).frame);
    if (auto env = opened(frames.back())) first_of_id.try_emplace(env->second.clip_id, std::move(*env));
  }
  const ImportResult r = import_ble_clip_frames(kConfig, frames);
  if (r.count != r.clips.size()) fail("count differs from the clips listed");
  std::set<std::string> ids;
  for (const auto& c : r.clips) {
    auto it = first_of_id.find(c.entry.clip_id);
    if (it == first_of_id.end() || it->second.first != c.mesh) fail("a clip stored that no frame carried");
    if (!ids.insert(c.entry.clip_id).second) fail("one clip stored twice");
    written.emplace(c.entry.clip_id, c.mesh);
    check_written(c.mesh, c.entry.clip_id, it->second.second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sandbox = new qf_fuzz::ChrootSandbox(build_fixture);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  sandbox->run([&] {
    restore_config();
    const auto before = qf_fuzz::snapshot(fs::path());
    std::set<std::pair<std::string, std::string>> written;
    switch (data[0] % 3) {
      case 0: relay_datagrams(in, written); break;
      case 1: relay_sealed(data[1], in, written); break;
      default: rfcomm_batch(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), written);
    }
    check_held_clip();
    check_changes(before, qf_fuzz::snapshot(fs::path()), written);
  });
  return 0;
}

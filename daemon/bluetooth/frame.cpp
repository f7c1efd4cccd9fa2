/*
 * Moves clips between the per-mesh vaults and encrypted Bluetooth frames. Going out, clips are
 * read from each candidate mesh in turn, wrapped in an envelope and sealed under that mesh's vault
 * key. Coming in, a frame is tried against the candidate meshes in order; the first one that opens
 * it decides the vault, where the payload is sealed again under a new nonce. Batches and relayed
 * frames share the decoding and sealing steps but commit differently: a batch in one go per mesh,
 * a relayed clip by itself.
 */
#include "daemon/bluetooth/frame.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/pairing_state.hpp"
#include "core/vault/references.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"

namespace qf::bluetooth {

namespace fs = std::filesystem;

namespace {

// Mesh names are compared in this form, so " Work " and "work" count as one mesh.
std::string normalized(std::string_view mesh) { return ascii_lower(trim(mesh)); }

std::string_view tag_view(const Tag6& t) { return std::string_view(reinterpret_cast<const char*>(t.data()), t.size()); }

// Judges by sizes alone, without decrypting. A 24-byte blob is 8 bytes of content plus the 16-byte
// Poly1305 tag, so an entry recorded with more than 8 bytes cannot have its content there. A real
// 8-byte clip has a 24-byte blob too, which is why the recorded size is tested as well.
bool is_placeholder(const vault::VaultPaths& paths, const vault::StoredClipEntry& e) {
  return e.payload_size_bytes > 8 && vault::clip_blob_size(paths.blobs_dir, e.clip_id) == 24;
}

std::optional<std::string> seal_frame(const vault::VaultPaths& paths, std::string_view mesh,
                                      const vault::SecureBytes& json) {
  auto key = vault::load_or_create_vault_key(paths);
  if (!key) return std::nullopt;
  // Drawn anew for each frame: ChaCha20-Poly1305 must not see the same nonce twice under one key.
  const std::string nonce = vault::generate_aead_nonce();
  auto sealed = vault::encrypt_chacha20_poly1305(*key, vault::as_view(json), nonce);
  if (!sealed) return std::nullopt;
  std::string frame;
  frame.reserve(kFrameHeaderBytes + sealed->size());
  // The append order fixes the offsets the decoder cuts at: magic at 0, mesh tag at 4, nonce at
  // 10, ciphertext at 22.
  frame.append(kFrameMagic);
  frame.append(tag_view(mesh_tag(mesh)));
  frame.append(nonce);
  frame.append(*sealed);
  return frame;
}

// The frame of one clip, or nothing when the clip must not travel.
std::optional<std::string> frame_of(const vault::VaultPaths& paths, std::string_view mesh,
                                    const vault::StoredClipEntry& e) {
  // The recorded size is tested first because it costs no decryption; the real size is tested
  // again below, since the two may differ.
  if (e.payload_size_bytes < 1 || e.payload_size_bytes > kMaxBlePayloadBytes) return std::nullopt;
  if (is_placeholder(paths, e)) return std::nullopt;
  auto payload = vault::decrypt_clip_blob(paths, e);
  if (!payload || !*payload) return std::nullopt;
  const vault::SecureBytes& bytes = **payload;
  if (bytes.empty() || bytes.size() > kMaxBlePayloadBytes) return std::nullopt;
  // Catches the placeholders that the size test lets through, such as an entry recorded with 8
  // bytes or fewer.
  if (vault::as_view(bytes).starts_with(vault::kRemotePlaceholderMagic)) return std::nullopt;
  // The envelope has room for one MIME type, so only the first of the entry's list travels.
  BleClipEnvelope env{e.clip_id, e.origin_node_id, e.mime_types.empty() ? "text/plain" : e.mime_types.front(),
                      e.timestamp_ms, e.is_pinned, {}};
  // From here on `bytes` refers to a moved-from buffer and must not be read.
  env.payload = std::move(**payload);
  const vault::SecureBytes json = serialize_ble_clip_envelope(env);
  // This is often the tighter limit, because the payload travels as decimal text. A byte of three
  // digits takes 4 characters with its comma, so about 2 MiB of such bytes already fills a frame,
  // well below the 8 MiB payload limit.
  if (kFrameHeaderBytes + json.size() + vault::kTagBytes > kMaxFrameBytes) return std::nullopt;
  return seal_frame(paths, mesh, json);
}

}  // namespace

// Keeps the first place of each name and drops later repeats. With leading names "work" and
// "default" and a registry of "Default" and "Home", the result is work, default, home. When the
// registry cannot be loaded, the leading names alone are returned.
std::vector<std::string> candidate_meshes(const fs::path& config_dir, const std::vector<std::string>& leading) {
  std::vector<std::string> out;
  auto add = [&](std::string name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  for (const auto& l : leading) add(normalized(l));
  if (auto reg = load_mesh_registry(mesh_registry_path(config_dir)))
    for (const auto& m : reg->meshes) add(normalized(m.name));
  return out;
}

// The limit of 15 is shared by all meshes and filled in mesh order, so newest first holds only
// within one mesh: 15 sendable clips in the preferred mesh leave no room for a newer one
// elsewhere. A mesh whose vault cannot be prepared or listed is passed over.
std::vector<std::string> encode_ble_clip_frames(const fs::path& config_dir, std::optional<std::string_view> preferred_mesh,
                                                const std::set<std::string>& exclude) {
  std::vector<std::string> leading;
  if (preferred_mesh) leading.push_back(normalized(*preferred_mesh));
  if (leading.empty() || leading.front() != "default") leading.push_back("default");
  std::vector<std::string> frames;
  const fs::path vault_dir = config_dir / "vault";
  for (const auto& mesh : candidate_meshes(config_dir, leading)) {
    if (frames.size() >= kMaxFramesPerBatch) break;
    auto paths = vault::prepare_vault_paths_at(vault_dir, mesh);
    if (!paths) continue;
    auto clips = vault::list_vault_clips_newest_first(*paths);
    if (!clips) continue;
    for (const auto& e : *clips) {
      if (frames.size() >= kMaxFramesPerBatch) break;
      if (exclude.contains(e.clip_id)) continue;
      if (auto f = frame_of(*paths, mesh, e)) frames.push_back(std::move(*f));
    }
  }
  return frames;
}

// The checks run from cheap to costly, and callers treat any error as "not this mesh" and go on to
// the next name. A frame must have at least 38 bytes, the 22-byte header and a 16-byte
// authentication tag.
Result<BleClipEnvelope> decode_ble_clip_frame(std::string_view frame, const fs::path& vault_dir,
                                              std::string_view mesh) {
  if (frame.size() <= kFrameHeaderBytes + 15)
    return Error(fmt::format("BLE encrypted clip frame is truncated ({} bytes)", frame.size()));
  if (!frame.starts_with(kFrameMagic)) return Error("Invalid BLE clip frame magic header");
  if (frame.substr(4, 6) != tag_view(mesh_tag(mesh))) return Error("BLE clip frame targets a different mesh network");
  QF_TRY(paths, vault::prepare_vault_paths_at(vault_dir, mesh));
  QF_TRY(key, vault::load_or_create_vault_key(paths));
  auto plain = vault::decrypt_chacha20_poly1305(key, frame.substr(kFrameHeaderBytes), frame.substr(10, 12));
  if (!plain) return Error("BLE clip decryption failed (key mismatch or tampered frame)");
  bool too_large = false;
  auto env = parse_ble_clip_envelope(vault::as_view(*plain), &too_large);
  // Tested before the general parse error, which would otherwise hide the specific reason.
  if (too_large) return Error("Decrypted BLE clip exceeds maximum allowed BLE payload size");
  if (!env) return Error("Failed to parse decrypted BleClipEnvelope", std::move(env).error());
  return env;
}

namespace {

// A received clip sealed for its mesh's vault, waiting for its batch.
struct SealedBleClip {
  // Its nonce is the one `sealed` was made with; the two must stay together or the blob cannot be
  // opened.
  vault::ClipMetadata meta;
  std::string sealed;
};

// Checks one envelope against the vault and seals its payload. Nothing when
// the clip is not to be written: a reserved or tombstoned id, or a clip held
// with its payload (a placeholder is replaced).
Result<std::optional<SealedBleClip>> seal_ble_clip(const BleClipEnvelope& env, const vault::VaultPaths& paths) {
  // A malformed id is an error, unlike the cases below, which succeed with nothing inside. It is
  // tested before the id is used for any lookup.
  QF_CHECK(vault::validate_clip_id(env.clip_id));
  // Never a clip: an id that reads as a control request or another target.
  if (vault::is_reserved_clip_id(env.clip_id)) return std::optional<SealedBleClip>{};
  if (vault::is_clip_tombstoned(paths, env.clip_id)) return std::optional<SealedBleClip>{};
  // A held entry blocks the new clip only when its payload decrypts and is not a placeholder, so
  // an entry with an unreadable blob is replaced too.
  if (auto held = vault::find_vault_clip(paths, env.clip_id); held && *held) {
    auto payload = vault::decrypt_clip_blob(paths, **held);
    if (payload && *payload && !vault::as_view(**payload).starts_with(vault::kRemotePlaceholderMagic))
      return std::optional<SealedBleClip>{};
  }
  QF_TRY(key, vault::load_or_create_vault_key(paths));
  SealedBleClip out;
  vault::ClipMetadata& meta = out.meta;
  meta.clip_id = env.clip_id;
  meta.origin_node_id = env.origin_peer_id;
  meta.timestamp_ms = env.created_at_ms;
  meta.mime_types = {env.mime_type};
  // Size and hash describe the plain payload, not the sealed blob; the placeholder test depends on
  // the size being the plain one.
  meta.payload_size_bytes = env.payload.size();
  meta.sha256_hash.resize(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(meta.sha256_hash.data()), env.payload.data(), env.payload.size());
  // The blob gets its own nonce. The frame's nonce already served for the envelope JSON under this
  // mesh's key.
  meta.nonce = vault::generate_aead_nonce();
  meta.is_pinned = env.is_pinned;
  // The envelope carries no lifetime to copy.
  meta.ttl_seconds = 0;
  QF_TRY(sealed, vault::encrypt_chacha20_poly1305(key, vault::as_view(env.payload), meta.nonce));
  out.sealed = std::move(sealed);
  return std::optional<SealedBleClip>(std::move(out));
}

}  // namespace

Result<bool> store_ble_clip_envelope(const BleClipEnvelope& env, const fs::path& vault_dir, std::string_view mesh) {
  QF_TRY(paths, vault::prepare_vault_paths_at(vault_dir, mesh));
  QF_TRY(clip, seal_ble_clip(env, paths));
  if (!clip) return false;
  QF_CHECK(vault::commit_clip_to_vault(paths, clip->meta, clip->sealed));
  return true;
}

// Works in two passes, so that nothing is written until every frame has been tried. A frame that
// opens puts its id in `seen` even when its clip is then refused, while `count` and `clips` cover
// committed clips only.
ImportResult import_ble_clip_frames(const fs::path& config_dir, const std::vector<std::string>& frames) {
  ImportResult result;
  if (frames.empty()) return result;
  const fs::path vault_dir = config_dir / "vault";
  const auto meshes = candidate_meshes(config_dir, {"default"});
  // Every frame is opened and sealed first; then each mesh's clips enter its
  // vault as one batch (one index save, one sync of the blobs), and a clip
  // counts only once its batch is on disk.
  struct MeshBatch {
    vault::VaultPaths paths;
    std::vector<SealedBleClip> clips;
    std::vector<size_t> order;  // each clip's place in the stream
  };
  std::map<std::string, MeshBatch> batches;
  size_t place = 0;
  for (const auto& frame : frames) {
    for (const auto& mesh : meshes) {
      auto env = decode_ble_clip_frame(frame, vault_dir, mesh);
      if (!env) continue;
      // A second frame of a clip already in this stream adds nothing.
      if (!result.seen.insert(env->clip_id).second) break;
      auto paths = vault::prepare_vault_paths_at(vault_dir, mesh);
      if (!paths) break;
      // Ends the search by sizes alone for a clip already held, before anything is decrypted for
      // the comparison or sealed again.
      if (auto held = vault::find_vault_clip(*paths, env->clip_id); held && *held && !is_placeholder(*paths, **held))
        break;
      auto clip = seal_ble_clip(*env, *paths);
      // Only a clip that is written counts: a tombstoned id wakes nothing.
      if (!clip || !*clip) break;
      auto [it, fresh] = batches.try_emplace(mesh);
      // `paths` is moved from here for the first clip of a mesh, so it must not be used after this
      // line.
      if (fresh) it->second.paths = std::move(*paths);
      it->second.clips.push_back(std::move(**clip));
      it->second.order.push_back(place++);
      break;
    }
  }
  // The map is walked by mesh name, not by arrival. If A and C came for "home" and B for
  // "default", the places are A 0, B 1, C 2, but the walk yields B, A, C; sorting by place
  // restores A, B, C.
  std::vector<std::pair<size_t, StoredBleClip>> stored;
  for (auto& [mesh, batch] : batches) {
    std::vector<vault::IncomingClip> in;
    in.reserve(batch.clips.size());
    for (const auto& c : batch.clips) in.push_back(vault::IncomingClip{c.meta, c.sealed});
    auto outcomes = vault::commit_clips_to_vault(batch.paths, in);
    // `outcomes[i]` is taken to belong to `batch.clips[i]`, so one failed clip does not take the
    // others of its batch with it.
    for (size_t i = 0; i < outcomes.size(); ++i) {
      if (!outcomes[i].status.ok() || !outcomes[i].entry) continue;
      ++result.count;
      stored.emplace_back(batch.order[i], StoredBleClip{std::move(*outcomes[i].entry), mesh});
    }
  }
  // In the order the frames came.
  std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& s : stored) result.clips.push_back(std::move(s.second));
  return result;
}

// The first mesh that opens the frame settles the matter: if its vault refuses the clip or fails
// to write it, no other mesh is tried.
std::optional<StoredBleClip> import_relayed_ble_frame(std::string_view active_mesh, const fs::path& config_dir,
                                                      const fs::path& vault_dir, std::string_view frame) {
  std::vector<std::string> leading{normalized(active_mesh)};
  if (leading.front() != "default") leading.push_back("default");
  for (const auto& mesh : candidate_meshes(config_dir, leading)) {
    auto env = decode_ble_clip_frame(frame, vault_dir, mesh);
    if (!env) continue;
    auto stored = store_ble_clip_envelope(*env, vault_dir, mesh);
    if (!stored || !*stored) return std::nullopt;
    auto paths = vault::prepare_vault_paths_at(vault_dir, mesh);
    if (!paths) return std::nullopt;
    // Storing reports only true or false, so the entry is read back from the vault for the caller.
    auto entry = vault::find_vault_clip(*paths, env->clip_id);
    if (!entry || !*entry) return std::nullopt;
    return StoredBleClip{std::move(**entry), mesh};
  }
  return std::nullopt;
}

}  // namespace qf::bluetooth

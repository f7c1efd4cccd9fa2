#pragma once
// Encrypted Bluetooth clip frames: "QFBF", the 6-byte mesh tag, a 12-byte
// nonce, then the envelope JSON sealed with ChaCha20-Poly1305 under the
// mesh's current vault key. Which clips a node sends, how a received frame
// finds its mesh, and how its clip goes into that mesh's vault.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/vault/index.hpp"
#include "daemon/bluetooth/envelope.hpp"

namespace qf::bluetooth {

inline constexpr std::string_view kFrameMagic = "QFBF";
inline constexpr size_t kFrameHeaderBytes = 22;  // magic, tag, nonce
inline constexpr size_t kMaxFramesPerBatch = 15;
// The RFCOMM reader ends a stream at a frame longer than this; the encoder
// never builds one (it would cost the peer the rest of the batch).
inline constexpr size_t kMaxFrameBytes = 8392704;

// Up to 15 frames, newest clips first: the preferred mesh (when given), then
// "default", then the other meshes of meshes.json. Clips in `exclude`,
// placeholders, empty or oversized payloads and unreadable clips are left out.
std::vector<std::string> encode_ble_clip_frames(const std::filesystem::path& config_dir,
                                                std::optional<std::string_view> preferred_mesh,
                                                const std::set<std::string>& exclude);

// Opens a frame as one mesh's. The mesh tag is compared before any key file
// is read.
Result<BleClipEnvelope> decode_ble_clip_frame(std::string_view frame, const std::filesystem::path& vault_dir,
                                              std::string_view mesh);

// True when the clip was written: false for a tombstoned id or a clip already
// held with its payload (a placeholder is replaced).
Result<bool> store_ble_clip_envelope(const BleClipEnvelope& env, const std::filesystem::path& vault_dir,
                                     std::string_view mesh);

struct StoredBleClip {
  vault::StoredClipEntry entry;
  std::string mesh;
};

struct ImportResult {
  std::set<std::string> seen;  // ids of every frame that opened
  uint64_t count = 0;          // frames whose clip was written
  std::vector<StoredBleClip> clips;
};

// Frames of an RFCOMM batch: each tried against "default" first, then every
// mesh of meshes.json. Frames no mesh opens are dropped.
ImportResult import_ble_clip_frames(const std::filesystem::path& config_dir, const std::vector<std::string>& frames);

// A frame from the relay: tried against the active mesh first, then
// "default", then the others. The clip when it was written.
std::optional<StoredBleClip> import_relayed_ble_frame(std::string_view active_mesh,
                                                      const std::filesystem::path& config_dir,
                                                      const std::filesystem::path& vault_dir, std::string_view frame);

// The ordered mesh names a frame is tried against (or a batch drawn from).
std::vector<std::string> candidate_meshes(const std::filesystem::path& config_dir,
                                          const std::vector<std::string>& leading);

}  // namespace qf::bluetooth

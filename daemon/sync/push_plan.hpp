#pragma once
// What a push sends to whom, worked out from the files before anything is
// sent: the peers of the mesh that get an announce task, each with the
// payload its platform takes (the whole blob, or the remote placeholder for
// a large non-text clip and for a clip held here only as a placeholder).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config/peer_registry.hpp"
#include "core/vault/index.hpp"
#include "core/vault/secure_buffer.hpp"
#include "daemon/sync/announce.hpp"

namespace qf::sync {

inline constexpr uint64_t kInlineLimit = 65552;       // 64 KiB + tag
inline constexpr uint64_t kPhoneInlineLimit = 33554448;  // 32 MiB + tag

// The clip's remote placeholder (vault::seal_remote_placeholder: 24 bytes,
// under the placeholder key of the mesh key, with the clip's own nonce);
// nothing without a key or when sealing fails. The working copy of the key
// is wiped before returning.
std::optional<std::string> build_remote_placeholder(const std::optional<vault::Key32>& key, std::string_view nonce);

// The origin id peers see: qualified with the mesh on any mesh but "default".
std::string announced_origin(const std::string& origin, const std::string& mesh);

struct PushPlan {
  std::filesystem::path config_dir;
  std::vector<PeerPushRequest> requests;
};

// Whether a push would announce to anyone: a trusted peer with a pinned
// certificate and a host that is not excluded and not this device's own
// entry.
bool has_push_targets(const std::filesystem::path& config_dir, const std::string& mesh,
                      const std::optional<std::string>& exclude_peer_id, const std::optional<std::string>& exclude_host);

// Nothing when the push ends before anything is sent (no registry, no
// peers, no vault, no blob).
std::optional<PushPlan> plan_push(const std::filesystem::path& config_dir, const vault::StoredClipEntry& entry,
                                  const std::string& mesh, const std::optional<std::string>& exclude_peer_id,
                                  const std::optional<std::string>& exclude_host);

}  // namespace qf::sync

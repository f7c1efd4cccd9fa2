#pragma once
// Pushing one clip at once to the trusted peers of its mesh, and telling
// them about deletions and control requests.

#include <cstddef>
#include <optional>
#include <string>

#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"

namespace qf::sync {

// Announces a stored or changed clip to every eligible trusted peer of the
// mesh, leaving out the sender (by id and/or host) of a relayed clip.
// Reports nothing.
rt::Task<void> push_clip_to_trusted_peers(vault::StoredClipEntry entry, std::string mesh,
                                          std::optional<std::string> exclude_peer_id = std::nullopt,
                                          std::optional<std::string> exclude_host = std::nullopt);

// Sends a deleted clip's id or a control id to the trusted peers of the mesh
// (leaving out the given peer id and host); the number that acknowledged.
// A control id ("__control__:…", which may carry the mesh key) goes only to
// peers with a verified address, there and on the port recorded with it; a
// clip id goes to each peer's `host`.
rt::Task<size_t> fan_out_to_trusted_peers(std::string id, std::string mesh,
                                          std::optional<std::string> exclude_peer_id = std::nullopt,
                                          std::optional<std::string> exclude_host = std::nullopt);
// The same for a clip removed here: sends nothing (0) unless `id` is a real
// clip id (the vault's check, not a reserved form).
rt::Task<size_t> fan_out_clip_removal(std::string id, std::string mesh,
                                      std::optional<std::string> exclude_peer_id = std::nullopt,
                                      std::optional<std::string> exclude_host = std::nullopt);

}  // namespace qf::sync

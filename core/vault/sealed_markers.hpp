#pragma once
// The MIME list of a clip as it travels to a peer: the entries that carry
// content or names ("x-qf-plain-b64:", "x-qf-files:", "x-qf-file:",
// "x-qf-source:") go as one "x-qf-sealed:" entry, sealed under the mesh key
// and bound to the clip id, standing where the first of them stood. The
// receiver puts them back in their places, so both indexes hold the same
// list. Encoding in docs/vault.md ("Sealed markers on the wire").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/vault/secure_buffer.hpp"

namespace qf::vault {

struct VaultPaths;

inline constexpr std::string_view kSealedMarker = "x-qf-sealed:";

// Whether an entry travels only inside the sealed entry: the four content
// and name markers, and an "x-qf-sealed:" entry a clip already held (so the
// list on the wire never has two).
bool travels_sealed(std::string_view entry);

// The list as it leaves the device. A list with nothing to seal comes back
// as it is, with or without a key; otherwise a key is needed and every call
// uses a fresh nonce.
Result<std::vector<std::string>> seal_wire_markers(const std::vector<std::string>& mime_types,
                                                   std::string_view clip_id, const std::optional<Key32>& key);

// The list as its sender holds it. Without an "x-qf-sealed:" entry the list
// comes back as it is. Errors: more than one such entry, or one that does
// not decode, open under `key` for this clip id, or describe a valid
// restoration.
Result<std::vector<std::string>> open_wire_markers(const std::vector<std::string>& mime_types,
                                                   std::string_view clip_id, const Key32& key);

// open_wire_markers under the mesh's current key, in place; a list without
// a sealed entry needs no key and is left alone.
Status open_peer_markers(const VaultPaths& paths, std::string_view clip_id, std::vector<std::string>& mime_types);

// The "x-qf-sealed:" entry for a given plaintext (the format of the sealed
// content is the caller's); for tests that need well-sealed bad content.
std::string seal_marker_entry(std::string_view plaintext, std::string_view clip_id, const Key32& key);

}  // namespace qf::vault

#pragma once
// Content this device itself put on the clipboard is remembered as SHA-256
// digests, so the clipboard monitor does not capture its own writes as new
// clips and echo them back to the mesh. The digests live in a process-wide
// list and in two small files shared by every process of the user.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// "self-copied-hashes.txt" in the configuration directory (created private
// when missing; a failure there is ignored).
std::filesystem::path self_copied_hashes_path();
// "/tmp/quillfern-self-copied-<uid>.txt", or the primary file again when
// QUILLFERN_CONFIG_DIR, XDG_CONFIG_HOME or QUILLFERN_NO_INJECT is present.
std::filesystem::path self_copied_fallback_path();

// Records the bytes, and for text also its trimmed and tag-stripped forms.
void record_self_copied_content(std::string_view content);
// Records the digest of exactly these bytes.
void append_self_copied_hash(std::string_view content);
// The digests of the non-empty forms, each once, into both files.
void record_self_copied_hash(const std::vector<std::string>& forms);
bool is_self_copied_content(std::string_view content);

// "[tag]: text" -> "text" for tags of 1 to 24 letters, digits, '-' or '_'.
std::optional<std::string> strip_clip_tag_prefix(std::string_view text);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace qf

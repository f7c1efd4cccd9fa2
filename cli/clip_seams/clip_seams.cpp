#include "cli/clip_seams/clip_seams.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/vault/references.hpp"

namespace qf {

rt::Task<HookDisposition> apply_clip_hooks(vault::StoredClipEntry entry, std::string mesh, std::string,
                                           std::optional<HookDisposition> requested) {
  HookDisposition d = requested.value_or(HookDisposition::kKeep);
  if (d == HookDisposition::kSwallow) {
    if (auto paths = vault::prepare_vault_paths(mesh)) {
      (void)vault::delete_vault_clips_by_ref(*paths, {entry.clip_id});
    }
  }
  co_return d;
}

rt::Task<std::optional<std::string>> paste_file_clip(std::string, vault::VaultPaths, vault::StoredClipEntry) {
  co_return std::nullopt;
}

void notify_clip_sent(std::string_view, std::string_view, std::string_view, std::string_view) {}
void notify_desktop_with_icon(std::string_view, std::string_view) {}

Result<std::string> synthesize_text_input(std::string_view) {
  return Error("No keystroke synthesis backend is available");
}

void send_key_shortcut(std::string_view) {}

}  // namespace qf

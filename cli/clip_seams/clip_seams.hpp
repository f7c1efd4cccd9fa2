#pragma once
// Stand-ins for services of subsystems that are not part of this build yet:
// keystroke synthesis and desktop notifications. (The sync engine's
// stand-ins live in cli/peer_seams.)
// Each does the least that is right on a device without peers, hooks, typing
// backend or notification service; the subsystem that owns it replaces the
// body, not the callers. `paste_file_clip` is the real file receiver
// (cli/file_receiver) wired with the notification stand-ins below.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"
#include "core/vault/layout.hpp"
// HookDisposition, parse_clip_disposition and disposition_word, for the
// clip commands.
#include "core/hooks/disposition.hpp"
// install_app_icon and notify_desktop_with_icon.
#include "desktop/notify/app_icon.hpp"

namespace qf {

// Fetches a file clip's files or a placeholder's payload from the peers
// (cli/file_receiver), with progress on standard error and the notification
// stand-ins below; nothing when no peer gives it.
rt::Task<std::optional<std::string>> paste_file_clip(std::string mesh, vault::VaultPaths paths,
                                                    vault::StoredClipEntry entry);

// Desktop notifications: fire and forget. Without a notification service
// they are dropped.
void notify_clip_sent(std::string_view action, std::string_view mime, std::string_view payload,
                      std::string_view mesh);

// Keystroke synthesis. Without a typing backend, typing fails with a sentence
// (which paste drops) and shortcuts are not sent.
Result<std::string> synthesize_text_input(std::string_view text);
void send_key_shortcut(std::string_view shortcut);

}  // namespace qf

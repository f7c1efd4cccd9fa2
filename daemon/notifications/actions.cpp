// What the actions of a clip notification do: always on the clip the id
// table names, by its exact id (never a position or a prefix).
#include <memory>

#include "core/base/text.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/references.hpp"
#include "core/vault/store.hpp"
#include "daemon/notifications/action_listener.hpp"
#include "daemon/server/peer_handoff.hpp"
#include "desktop/clipboard/writer.hpp"
#include "desktop/notify/id_table.hpp"

namespace qf::notifications {

namespace {

// A clip whose payload still lies on its origin peer: its blob is the
// sealed 8-byte placeholder.
bool is_remote_stub(const vault::VaultPaths& paths, const vault::StoredClipEntry& entry) {
  return entry.payload_size_bytes >= 9 && vault::clip_blob_size(paths.blobs_dir, entry.clip_id) == 24;
}

std::shared_ptr<vault::StoredClipEntry> store_reply(const std::string& mesh, const std::string& text) {
  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths) return nullptr;
  auto stored = vault::store_clip_in_vault(*paths, text, "text/plain", false, std::nullopt, {});
  if (!stored) return nullptr;
  return std::make_shared<vault::StoredClipEntry>(std::move(stored).value());
}

std::shared_ptr<vault::StoredClipEntry> pin_clip(const std::string& mesh, const std::string& clip_id) {
  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths) return nullptr;
  // The stored time stays; pin never unpins.
  (void)vault::apply_peer_clip_state(*paths, clip_id, std::nullopt, true);
  auto found = vault::find_vault_clip(*paths, clip_id);
  if (!found || !*found) return nullptr;
  return std::make_shared<vault::StoredClipEntry>(std::move(**found));
}

bool delete_clip(const std::string& mesh, const std::string& clip_id) {
  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths) return false;
  auto removed = vault::delete_vault_clip_by_id(*paths, clip_id);
  return removed && *removed;
}

// The clip the notification named, unless it is a remote stub.
void copy_clip(const std::string& mesh, const std::string& clip_id) {
  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths) return;
  auto found = vault::find_vault_clip(*paths, clip_id);
  if (!found || !*found) return;
  const vault::StoredClipEntry& entry = **found;
  // A stub's placeholder bytes mean nothing to the user: nothing is copied.
  if (is_remote_stub(*paths, entry)) return;
  auto plain = vault::decrypt_clip_blob(*paths, entry);
  if (!plain || !*plain) return;
  put_payload_on_clipboard(vault::as_view(**plain), entry.clip_id, entry.mime_types);
}

}  // namespace

void put_payload_on_clipboard(std::string_view payload, std::string_view clip_id,
                              const std::vector<std::string>& mime_types) {
  if (payload.starts_with(vault::kRemotePlaceholderMagic)) return;
  const std::string mime = mime_types.empty() ? std::string("text/plain") : mime_types.front();
  write_system_clipboard(clip_id, payload, mime, mime_types, std::nullopt);
}

rt::Task<void> handle_notification_action(NotificationSignal signal, std::string node_id) {
  if (signal.kind == NotificationSignal::Kind::kClosed) {
    notify::forget_notification_clip(signal.id);
    co_return;
  }
  // The entry stays until its notification is closed: the same action may
  // come twice.
  auto context = notify::lookup_notification_clip(signal.id);
  if (!context) co_return;
  const std::string mesh = context->mesh;
  const std::string clip_id = context->clip_id;

  if (signal.kind == NotificationSignal::Kind::kReplied) {
    const std::string text(trim(signal.text));
    if (text.empty()) co_return;
    std::shared_ptr<vault::StoredClipEntry> stored = co_await rt::run_blocking([&] { return store_reply(mesh, text); });
    if (stored) co_await server::fan_out_clip_to_peers(std::move(*stored), mesh, node_id, std::nullopt);
    co_return;
  }

  const std::string& action = signal.text;
  if (action == "copy" || action == "default") {
    co_await rt::run_blocking([&] { copy_clip(mesh, clip_id); });
  } else if (action == "pin") {
    std::shared_ptr<vault::StoredClipEntry> pinned = co_await rt::run_blocking([&] { return pin_clip(mesh, clip_id); });
    if (pinned) co_await server::fan_out_clip_to_peers(std::move(*pinned), mesh, node_id, std::nullopt);
  } else if (action == "delete") {
    const bool removed = co_await rt::run_blocking([&] { return delete_clip(mesh, clip_id); });
    if (removed) co_await server::schedule_peer_update_notice(clip_id, mesh, std::nullopt, std::nullopt);
  }
}

}  // namespace qf::notifications

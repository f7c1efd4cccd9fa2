/*
 * Turns a clip stored from another device into at most one desktop notification.
 * deliver_received_clip drops clips that carry this device's own label, records the forms of a
 * tagged text, asks the preferences, and only then consults the list of recent ids. Because the
 * recording comes before the preferences are read, it also happens with notifications switched
 * off. The list of recent ids is shared by the whole process behind a mutex.
 */
#include "daemon/server/delivery.hpp"

#include <deque>
#include <mutex>

#include "core/base/env.hpp"
#include "core/base/text.hpp"
#include "core/clipboard_rules/own_copies.hpp"
#include "core/config/device_name.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/store.hpp"
#include "core/vault/text_extract.hpp"
#include "desktop/notify/bus_client.hpp"
#include "desktop/notify/clip_notifications.hpp"
#include "desktop/notify/id_table.hpp"

namespace qf::server {

namespace {

constexpr size_t kRecentDeliveries = 256;
// The whole notification attempt (capabilities, connect, send, one resend):
// the delivery runs on the blocking pool, and a stalled notification server
// must not hold a thread there for long.
constexpr auto kClipNotificationBudget = std::chrono::seconds(2);

std::string label_of(std::string_view identity) {
  std::string_view t = trim(identity);
  return std::string(trim(t.substr(0, t.find('@'))));
}

std::string first_mime(const vault::StoredClipEntry& e) {
  return e.mime_types.empty() ? std::string("text/plain") : e.mime_types.front();
}

std::string_view skip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  return s;
}

}  // namespace

// A repeat leaves the id where it stands in the queue, so an id is forgotten by the age of its
// first sighting, not its last. A blank id counts as already seen and is not recorded.
bool check_recent_delivery(std::string_view clip_id) {
  if (is_blank(clip_id)) return false;
  static std::mutex mu;
  static std::deque<std::string> recent;
  std::lock_guard lock(mu);
  for (const auto& r : recent)
    if (r == clip_id) return false;
  if (recent.size() >= kRecentDeliveries) recent.pop_front();
  recent.emplace_back(clip_id);
  return true;
}

// Drops byte order marks, quotes and a leading "[tag]": "'[work-pc]' - hello" gives "hello".
// Nothing is returned when there is no well-formed tag or no text after it, so a result is never
// empty.
std::optional<std::string> strip_clip_tag(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = skip_quotes(trim_start(text));
  text = trim_start(text);
  if (!text.starts_with('[')) return std::nullopt;
  auto close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view tag = trim(text.substr(1, close - 1));
  if (tag.empty() || tag.size() > 24) return std::nullopt;
  for (char c : tag)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return std::nullopt;
  std::string_view rest = trim_start(skip_quotes(text.substr(close + 1)));
  // One separator at most is removed: "[a]:- x" leaves "- x".
  if (rest.starts_with(':') || rest.starts_with('-')) rest.remove_prefix(1);
  rest = trim(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

void deliver_received_clip(const vault::StoredClipEntry& entry, const std::string& mesh,
                           const std::string& local_identity) {
  if (env_is_set("QUILLFERN_CONFIG_DIR") || env_is_set("QUILLFERN_IPC_SOCKET")) return;
  std::string origin = label_of(entry.origin_node_id), local = label_of(local_identity);
  if (origin.empty()) return;
  if (!local.empty() && eq_ignore_ascii_case(local, origin)) return;

  std::string mime = first_mime(entry);
  if (mime.size() >= 5 && mime.starts_with("text/")) {
    if (auto paths = vault::prepare_vault_paths(mesh)) {
      auto text = vault::extract_clip_text(*paths, entry);
      if (text && *text && !(*text)->empty()) {
        // The text is recorded both with its tag and without, since either form may turn up on the
        // clipboard.
        if (auto body = strip_clip_tag(**text))
          record_self_copied_hash({**text, std::string(trim(**text)), *body, std::string(trim(*body))});
      }
    }
  }

  auto dir = resolve_config_dir();
  auto prefs_path = dir / "config.json";
  AppPreferences prefs = load_preferences_or_default(prefs_path);
  if (!prefs.enable_desktop_notifications) return;
  // Without a local label the comparison above could not run, so this device's own id from the
  // preferences takes its place.
  if (local.empty()) {
    std::string id(trim(ensure_local_peer_id(prefs, prefs_path)));
    if (!id.empty() && eq_ignore_ascii_case(id, origin)) return;
  }
  std::string active = "default";
  if (auto reg = load_mesh_registry(mesh_registry_path(dir))) {
    std::string a = ascii_lower(trim(reg->active_mesh));
    if (!a.empty()) active = a;
  }
  bool in_active = eq_ignore_ascii_case(mesh, active);
  if (in_active ? !prefs.notify_active_mesh_clips : !prefs.notify_foreign_mesh_clips) return;
  // This check has to stay last: it records the id, and a clip turned away by a preference must
  // not use up its one notification.
  if (!check_recent_delivery(entry.clip_id)) return;

  std::string title = in_active ? "Clip from " + origin : "Clip from " + origin + " [" + mesh + "]";
  std::string body;
  if (mime.size() >= 5 && mime.starts_with("text/")) {
    if (auto paths = vault::prepare_vault_paths(mesh)) {
      // Such an entry is not decrypted; its notification shows type and size instead.
      bool stub = entry.payload_size_bytes >= 9 && vault::clip_blob_size(paths->blobs_dir, entry.clip_id) == 24;
      if (!stub) {
        auto plain = vault::decrypt_clip_blob(*paths, entry);
        if (plain && *plain && is_valid_utf8(vault::as_view(**plain)))
          body = notify::preview_first_line(vault::as_view(**plain), 60);
      }
    }
  }
  // Reached for non-text clips and whenever no preview could be made, for example "image/png (2048
  // B)".
  if (body.empty()) body = mime + " (" + std::to_string(entry.payload_size_bytes) + " B)";
  const notify::DesktopNotification n = notify::build_clip_notification(title, body, origin, mesh, entry.clip_id);
  auto id = notify::send_notification_until(n, std::chrono::steady_clock::now() + kClipNotificationBudget);
  // Id 0 is treated like a failed send. The clip id stays recorded as delivered either way, so a
  // failure is not retried on the next delivery.
  if (id && *id != 0) notify::remember_notification_clip(*id, {entry.clip_id, mesh, origin});
}

}  // namespace qf::server

#include "cli/clipboard_monitor/monitor.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "cli/clip_commands/submit.hpp"
#include "cli/clip_seams/clip_seams.hpp"
#include "desktop/clipboard/duplicates.hpp"
#include "desktop/clipboard/reader.hpp"
#include "desktop/clipboard/writer.hpp"
#include "cli/clipboard_monitor/follow_ups.hpp"
#include "cli/clipboard_monitor/prefs_cache.hpp"
#include "cli/peer_seams/peer_seams.hpp"
#include "core/base/clock.hpp"
#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/base/unreadable_file.hpp"
#include "core/clipboard_rules/own_copies.hpp"
#include "core/clipboard_rules/sensitive.hpp"
#include "core/clipboard_rules/tool_run.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/paths.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/purge.hpp"
#include "core/vault/store.hpp"
#include "desktop/notify/clip_notifications.hpp"

namespace qf {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(800);

[[noreturn]] void poll_forever() {
  for (;;) {
    clipboard_monitor_tick();
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool contains_gnome_or_ubuntu(const char* var) {
  auto v = env_raw(var);
  if (!v) return false;
  std::string lower = ascii_lower(*v);
  return lower.find("gnome") != std::string::npos || lower.find("ubuntu") != std::string::npos;
}

// When the exclusion pause has run out: switch the exclusion back on, and
// purge every vault as switching it on by hand does.
void end_expired_pause(AppPreferences& prefs, const fs::path& prefs_path, int64_t now) {
  if (!end_expired_exclusion_pause(prefs, prefs_path, now)) return;
  invalidate_cached_preferences();
  prefs = cached_preferences(prefs_path);

  auto purge = vault::purge_all_mesh_vaults(resolve_config_dir());
  clear_system_clipboard();
  if (!purge.meshes.empty()) start_monitor_follow_up(join_peer_request_tasks(std::move(purge.meshes)));
}

}  // namespace

bool is_gnome_wayland() {
  if (!wayland_display_set()) return false;
  return contains_gnome_or_ubuntu("XDG_CURRENT_DESKTOP") || contains_gnome_or_ubuntu("DESKTOP_SESSION");
}

void take_clipboard_baseline() {
  if (auto c = read_system_clipboard(); c && !c->data.empty()) record_self_copied_content(c->data);
}

rt::Task<void> submit_monitor_clip(vault::StoredClipEntry entry, std::string mesh) {
  co_await load_node_state(mesh, entry);
  co_await submit_local_clip(std::move(entry), std::move(mesh), std::nullopt);
}

void clipboard_monitor_tick() {
  const int64_t now = now_ms();
  const fs::path config_dir = resolve_config_dir();
  const fs::path prefs_path = join(config_dir, "config.json");
  AppPreferences prefs = cached_preferences(prefs_path);
  end_expired_pause(prefs, prefs_path, now);

  const bool excluded =
      prefs.exclude_password_managers ||
      (prefs.exclude_password_managers_until_ms && static_cast<uint64_t>(now) >= *prefs.exclude_password_managers_until_ms);
  if (excluded && is_clipboard_sensitive()) return;

  // Stored on the defaults, a capture could land in another mesh than the
  // user's and go to that mesh's peers.
  auto active = read_active_mesh_name_or_fail(config_dir);
  if (!active) {
    warn_unreadable_file(active.error(), "clipboard changes are not stored until it is fixed");
    return;
  }
  const std::string mesh = std::move(active).value();
  auto content = read_system_clipboard();
  if (!content || content->data.empty()) return;
  if (is_self_copied_content(content->data)) return;

  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths) return;
  if (find_recent_duplicate_clip(*paths, content->data, content->mime)) {
    record_self_copied_content(content->data);
    return;
  }

  const std::vector<std::string> no_extras;
  auto stored = (content->mime == "text/rtf" || content->mime == "text/html")
                    ? vault::store_rich_text_clip(*paths, content->data, content->mime, content->plain_text, false,
                                                  std::nullopt, no_extras)
                    : vault::store_clip_in_vault(*paths, content->data, content->mime, false, std::nullopt, no_extras);
  if (!stored) return;
  notify::notify_clip_sent("Copied", content->mime, content->data, mesh);
  start_monitor_follow_up(submit_monitor_clip(std::move(*stored), mesh));
}

void run_clipboard_monitor() {
  if (!wayland_display_set()) {
    if (!x11_display_set()) return;
    std::string why = watch_x11_clipboard();
    std::fprintf(stderr, "X11 clipboard monitor error: %s, falling back to polling.\n", why.c_str());
    poll_forever();
  }

  auto gnome_fallback = [] {
    if (x11_display_set()) {
      (void)watch_x11_clipboard();
      return;
    }
    std::fputs(
        "Note: GNOME Wayland disables wlr-data-control; background clipboard polling skipped (use hotkeys/CLI).\n",
        stderr);
  };

  take_clipboard_baseline();
  // wl-paste runs our own copy for every change; this thread only waits for
  // it (the child is reaped when it ends).
  ProcessSpec spec;
  spec.argv = {"wl-paste", "--watch", "quillfern", "copy", "--from-clipboard", "-q"};
  spec.stdin_mode = StreamMode::kInherit;
  spec.stdout_mode = StreamMode::kInherit;
  spec.stderr_mode = StreamMode::kInherit;
  spec.timeout = std::chrono::milliseconds(0);
  auto ran = run_process(spec);
  // A watcher that fails (wl-paste exits 1 at once on compositors without the
  // data-control protocol, e.g. weston) is treated like one that could not be
  // started: polling still works there, giving up would silently capture
  // nothing.
  if (!ran || !ran->success()) {
    if (is_gnome_wayland()) return gnome_fallback();
    take_clipboard_baseline();
    poll_forever();
  }
  if (is_gnome_wayland()) gnome_fallback();
}

}  // namespace qf

/*
 * Loads, normalizes and saves the preferences as one JSON file, and derives the pairing timeout
 * and inline clip limit from them. The public file functions take the state lock where they write,
 * then call the unlocked helpers; an update loads, changes and saves under one lock. Values are
 * normalized when an existing file is loaded, not when it is saved. Callers holding a directory or
 * an uncertain path go through preferences_file_for first.
 */
#include "core/config/preferences.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/state_file.hpp"

namespace qf {

AppPreferences default_app_preferences() { return AppPreferences{}; }

// A setting appears in the name list, in a QF_PREF line and in app_preferences_to_json. Without
// the QF_PREF line its stored value is not read, and without the writer's line it is lost at the
// next save.
Result<AppPreferences> app_preferences_from_json(std::string_view text) {
  // The history window writes the file too; a dialog key it repeats keeps
  // its later placement.
  static const json::LastEntryWins kLaterGeometryWins{{{"window_geometry"}}};
  QF_TRY(v, json::parse_strict(text, kLaterGeometryWins));
  json::Json scratch;
  QF_TRY(r, state::open_record(
                v, "AppPreferences",
                {"mru_limit", "quiet_default", "status_timeout_secs", "local_peer_id", "theme", "pin_icon",
                 "enable_multiselect", "hotkey_copy", "hotkey_cut", "hotkey_paste", "hotkey_quick_menu",
                 "hotkey_history", "mobile_tap_action", "mobile_double_tap_action", "mobile_long_press_action",
                 "mobile_swipe_left_action", "mobile_swipe_right_action", "mobile_stt_mode", "auto_sync_screenshots",
                 "enable_ble_transport", "pairing_timeout_mins", "strip_rich_text_in_terminals", "max_inline_clip_mb",
                 "show_history_details_pane", "history_details_splitter_pos", "enable_desktop_notifications",
                 "notify_active_mesh_clips", "notify_foreign_mesh_clips", "auto_copy_incoming_clips",
                 "exclude_password_managers", "exclude_password_managers_until_ms", "window_geometry"},
                0, scratch));
  AppPreferences p;
// The JSON key is the member's own name, so renaming a member also renames its key in existing
// files. The member's default stands in for a missing key, and the braces let each use declare its
// own `val`.
#define QF_PREF(field) \
  { QF_TRY(val, r.or_default<decltype(p.field)>(#field, p.field)); p.field = std::move(val); }
#define QF_PREF_OPT(field) \
  { QF_TRY(val, r.optional<decltype(p.field)::value_type>(#field)); p.field = std::move(val); }
  QF_PREF(mru_limit);
  QF_PREF(quiet_default);
  QF_PREF(status_timeout_secs);
  QF_PREF_OPT(local_peer_id);
  QF_PREF(theme);
  QF_PREF(pin_icon);
  QF_PREF(enable_multiselect);
  QF_PREF(hotkey_copy);
  QF_PREF(hotkey_cut);
  QF_PREF(hotkey_paste);
  QF_PREF(hotkey_quick_menu);
  QF_PREF(hotkey_history);
  QF_PREF(mobile_tap_action);
  QF_PREF(mobile_double_tap_action);
  QF_PREF(mobile_long_press_action);
  QF_PREF(mobile_swipe_left_action);
  QF_PREF(mobile_swipe_right_action);
  QF_PREF(mobile_stt_mode);
  QF_PREF(auto_sync_screenshots);
  QF_PREF(enable_ble_transport);
  QF_PREF(pairing_timeout_mins);
  QF_PREF(strip_rich_text_in_terminals);
  QF_PREF(max_inline_clip_mb);
  QF_PREF(show_history_details_pane);
  QF_PREF_OPT(history_details_splitter_pos);
  QF_PREF(enable_desktop_notifications);
  QF_PREF(notify_active_mesh_clips);
  QF_PREF(notify_foreign_mesh_clips);
  QF_PREF(auto_copy_incoming_clips);
  QF_PREF(exclude_password_managers);
  QF_PREF_OPT(exclude_password_managers_until_ms);
#undef QF_PREF
#undef QF_PREF_OPT
  // The geometry map has its own reader, whose error does not name the field, so the name is added
  // here.
  if (const json::Json* wg = r.find("window_geometry")) {
    auto m = read_window_geometry_map(*wg);
    if (!m) return Error(m.error().message + " for field `window_geometry`");
    p.window_geometry = std::move(m).value();
  }
  return p;
}

std::string app_preferences_to_json(const AppPreferences& p) {
  json::Json j = json::Json::object();
  j["mru_limit"] = p.mru_limit;
  j["quiet_default"] = p.quiet_default;
  j["status_timeout_secs"] = p.status_timeout_secs;
  // An absent peer id is written as null, whereas the other optional settings and an empty
  // geometry map are left out altogether.
  j["local_peer_id"] = p.local_peer_id ? json::Json(*p.local_peer_id) : json::Json(nullptr);
  j["theme"] = p.theme;
  j["pin_icon"] = p.pin_icon;
  j["enable_multiselect"] = p.enable_multiselect;
  j["hotkey_copy"] = p.hotkey_copy;
  j["hotkey_cut"] = p.hotkey_cut;
  j["hotkey_paste"] = p.hotkey_paste;
  j["hotkey_quick_menu"] = p.hotkey_quick_menu;
  j["hotkey_history"] = p.hotkey_history;
  j["mobile_tap_action"] = p.mobile_tap_action;
  j["mobile_double_tap_action"] = p.mobile_double_tap_action;
  j["mobile_long_press_action"] = p.mobile_long_press_action;
  j["mobile_swipe_left_action"] = p.mobile_swipe_left_action;
  j["mobile_swipe_right_action"] = p.mobile_swipe_right_action;
  j["mobile_stt_mode"] = p.mobile_stt_mode;
  j["auto_sync_screenshots"] = p.auto_sync_screenshots;
  j["enable_ble_transport"] = p.enable_ble_transport;
  j["pairing_timeout_mins"] = p.pairing_timeout_mins;
  j["strip_rich_text_in_terminals"] = p.strip_rich_text_in_terminals;
  j["max_inline_clip_mb"] = p.max_inline_clip_mb;
  j["show_history_details_pane"] = p.show_history_details_pane;
  if (p.history_details_splitter_pos) j["history_details_splitter_pos"] = *p.history_details_splitter_pos;
  j["enable_desktop_notifications"] = p.enable_desktop_notifications;
  j["notify_active_mesh_clips"] = p.notify_active_mesh_clips;
  j["notify_foreign_mesh_clips"] = p.notify_foreign_mesh_clips;
  j["auto_copy_incoming_clips"] = p.auto_copy_incoming_clips;
  j["exclude_password_managers"] = p.exclude_password_managers;
  if (p.exclude_password_managers_until_ms)
    j["exclude_password_managers_until_ms"] = *p.exclude_password_managers_until_ms;
  if (!p.window_geometry.empty()) {
    json::Json wg = json::Json::object();
    for (const auto& [key, e] : p.window_geometry) wg[key] = window_geometry_entry_to_json(e);
    j["window_geometry"] = std::move(wg);
  }
  return json::pretty(j);
}

// Blanks and ASCII case are ignored, so " Pin " gives "pin"; a word outside the list gives the
// fallback, which is returned unchecked.
std::string normalize_gesture_action(std::string_view value, std::string_view fallback) {
  std::string v = ascii_lower(trim(value));
  for (std::string_view w : {"copy", "pin", "none", "delete", "preview"})
    if (v == w) return v;
  return std::string(fallback);
}

std::string normalize_stt_mode(std::string_view value) {
  std::string v = ascii_lower(trim(value));
  if (v == "system" || v == "offline") return v;
  return "offline";
}

// Gives the nearest of 1, 4, 8, 16, 32, 64 and 128. For example 3 becomes 4, and 200 becomes 128.
uint32_t snap_inline_clip_mb(uint32_t mb) {
  if (mb == 0) return 1;
  uint32_t best = 1;
  uint32_t distance = mb - 1;
  for (uint32_t c : {4u, 8u, 16u, 32u, 64u, 128u}) {
    // The smaller value is subtracted from the larger because unsigned subtraction would wrap.
    uint32_t d = mb > c ? mb - c : c - mb;
    // With sizes in rising order, `<=` sends a tie to the larger one: 6 is two away from both 4
    // and 8 and becomes 8.
    if (d <= distance) {
      best = c;
      distance = d;
    }
  }
  return best;
}

// The value is snapped here too, so an unnormalized 6 counts as 8 MiB, or 8388608 bytes.
uint64_t max_inline_clip_bytes(uint32_t mb) { return uint64_t{snap_inline_clip_mb(mb)} * 1048576; }

// Each gesture has its own fallback, so an unknown word restores that gesture's default and not a
// common one. Repeating the call changes nothing further.
void normalize_preferences(AppPreferences& p) {
  p.mobile_tap_action = normalize_gesture_action(p.mobile_tap_action, "copy");
  p.mobile_double_tap_action = normalize_gesture_action(p.mobile_double_tap_action, "preview");
  p.mobile_long_press_action = normalize_gesture_action(p.mobile_long_press_action, "preview");
  p.mobile_swipe_left_action = normalize_gesture_action(p.mobile_swipe_left_action, "delete");
  p.mobile_swipe_right_action = normalize_gesture_action(p.mobile_swipe_right_action, "pin");
  p.mobile_stt_mode = normalize_stt_mode(p.mobile_stt_mode);
  p.pairing_timeout_mins = std::clamp<uint32_t>(p.pairing_timeout_mins, 1, 99);
  p.max_inline_clip_mb = snap_inline_clip_mb(p.max_inline_clip_mb);
}

namespace {

bool preferences_parse(std::string_view t) { return app_preferences_from_json(t).ok(); }

// The caller must hold the file's lock. A failure to create the directory is ignored here because
// the write that follows reports the problem.
Status save_unlocked(const AppPreferences& p, const fs::path& path) {
  if (path.has_parent_path()) (void)state::create_dirs(path.parent_path());
  if (auto s = state::write(path, app_preferences_to_json(p), preferences_parse); !s)
    return state::file_error("write", path, s.error());
  return {};
}

// A missing file is created with the defaults, which needs the lock. Failing to create or read the
// file is an error, but text that does not parse yields the defaults and is left on disk by this
// function.
Result<AppPreferences> load_unlocked(const fs::path& path) {
  if (!state::exists(path)) {
    AppPreferences p = default_app_preferences();
    if (path.has_parent_path()) {
      if (auto s = state::create_dirs(path.parent_path()); !s)
        return state::file_error("create the directory of", path, s.error());
    }
    QF_CHECK(save_unlocked(p, path));
    return p;
  }
  auto read = state::read_text(path);
  if (!read) return state::file_error("read", path, read.error());
  std::string text = std::move(read).value();
  auto parsed = app_preferences_from_json(text);
  AppPreferences p = parsed ? std::move(parsed).value() : default_app_preferences();
  normalize_preferences(p);
  return p;
}

}  // namespace

Result<AppPreferences> load_preferences_file(const fs::path& path) {
  // An existing file is read without the lock. Otherwise the lock is taken and load_unlocked
  // checks again, so a file that another lock holder created in between is read and not
  // overwritten with defaults.
  if (state::exists(path)) return load_unlocked(path);
  QF_TRY(lock, lock_state_file(path));
  return load_unlocked(path);
}

Status save_preferences_file(const AppPreferences& p, const fs::path& path) {
  QF_TRY(lock, lock_state_file(path));
  return save_unlocked(p, path);
}

Status update_preferences_file(const fs::path& path, const std::function<Status(AppPreferences&)>& mutate) {
  // The lock spans the load and the save, so two concurrent updates cannot overwrite each other's
  // change. A failing `mutate` returns before anything of its change is written.
  QF_TRY(lock, lock_state_file(path));
  QF_TRY(p, load_unlocked(path));
  QF_CHECK(mutate(p));
  return save_unlocked(p, path);
}

// An existing directory gets config.json appended even when its own name ends in ".json".
// Otherwise "prefs.json" is taken as the file, while a bare ".json" or "prefs.JSON" is treated as
// a directory name, since the first dot is at position 0 and the extension is compared with case.
fs::path preferences_file_for(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return join(path, "config.json");
  std::string name = path.filename().native();
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "json") return path;
  return join(path, "config.json");
}

// Every load error becomes the defaults, so the caller cannot tell a failure from an untouched
// configuration. A missing file may still be created on the way.
AppPreferences load_preferences_or_default(const fs::path& path) {
  auto p = load_preferences_file(preferences_file_for(path));
  return p ? std::move(p).value() : default_app_preferences();
}

uint64_t pairing_timeout_ms(const fs::path& path) {
  uint32_t m = load_preferences_or_default(path).pairing_timeout_mins;
  if (m == 0) return 60000;
  // Widened before multiplying; 5 minutes give 300000, and the cap of 99 gives 5940000.
  return uint64_t{std::min<uint32_t>(m, 99)} * 60000;
}

// Applies only while the exclusion is off with an end time set; switched off without one, it stays
// off. `path` must be the preferences file itself, as it is not resolved here.
bool end_expired_exclusion_pause(AppPreferences& prefs, const std::filesystem::path& path, int64_t now_ms) {
  if (prefs.exclude_password_managers || !prefs.exclude_password_managers_until_ms) return false;
  // The negative check has to come before the cast, which would turn -1 into a huge time and end
  // the pause. A time equal to the end counts as expired.
  if (now_ms < 0 || static_cast<uint64_t>(now_ms) < *prefs.exclude_password_managers_until_ms) return false;
  // The caller's copy is changed first and the result of the file update is ignored, so the pause
  // ends in memory even when saving fails.
  prefs.exclude_password_managers = true;
  prefs.exclude_password_managers_until_ms.reset();
  (void)update_preferences_file(path, [](AppPreferences& p) -> Status {
    // Only these two fields are set on the freshly loaded record, so other settings saved since
    // `prefs` was read are kept.
    p.exclude_password_managers = true;
    p.exclude_password_managers_until_ms.reset();
    return {};
  });
  return true;
}

uint64_t configured_pairing_timeout_ms() { return pairing_timeout_ms(resolve_config_dir()); }

}  // namespace qf

#pragma once
// config.json: the user's preferences record, its loading with defaults and
// normalisation, and its saving.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/config/window_geometry.hpp"

namespace qf {

struct AppPreferences {
  uint64_t mru_limit = 10;
  bool quiet_default = true;
  uint64_t status_timeout_secs = 5;
  std::optional<std::string> local_peer_id;
  std::string theme = "auto";
  std::string pin_icon = "pin";
  bool enable_multiselect = true;
  std::string hotkey_copy = "Ctrl+Win+C";
  std::string hotkey_cut = "Ctrl+Win+X";
  std::string hotkey_paste = "Ctrl+Win+V";
  std::string hotkey_quick_menu = "Ctrl+Win+H";
  std::string hotkey_history = "Ctrl+Win+Alt+H";
  std::string mobile_tap_action = "copy";
  std::string mobile_double_tap_action = "preview";
  std::string mobile_long_press_action = "preview";
  std::string mobile_swipe_left_action = "delete";
  std::string mobile_swipe_right_action = "pin";
  std::string mobile_stt_mode = "offline";
  bool auto_sync_screenshots = false;
  bool enable_ble_transport = true;
  uint32_t pairing_timeout_mins = 10;
  bool strip_rich_text_in_terminals = false;
  uint32_t max_inline_clip_mb = 16;
  bool show_history_details_pane = false;
  std::optional<uint32_t> history_details_splitter_pos;
  bool enable_desktop_notifications = true;
  bool notify_active_mesh_clips = true;
  bool notify_foreign_mesh_clips = false;
  bool auto_copy_incoming_clips = true;
  bool exclude_password_managers = true;
  std::optional<uint64_t> exclude_password_managers_until_ms;
  WindowGeometryMap window_geometry;
  bool operator==(const AppPreferences&) const = default;
};

AppPreferences default_app_preferences();
inline AppPreferences clone_app_settings(const AppPreferences& p) { return p; }

Result<AppPreferences> app_preferences_from_json(std::string_view text);
std::string app_preferences_to_json(const AppPreferences& p);

// The file itself. Missing: created with the defaults (directory chain too).
// Unparsable: the defaults, file untouched. Unreadable: an error. The result
// is normalised; nothing is written back.
Result<AppPreferences> load_preferences_file(const std::filesystem::path& path);
inline Result<AppPreferences> load_settings_or_defaults(const std::filesystem::path& path) {
  return load_preferences_file(path);
}
// A directory (its config.json), a *.json file, or a directory to be; never fails.
AppPreferences load_preferences_or_default(const std::filesystem::path& path);

// Writes the whole record (0600). A file that did not parse is kept aside
// first; when that copy cannot be made, nothing is written.
Status save_preferences_file(const AppPreferences& p, const std::filesystem::path& path);

// Load, change, save under the file's lock. Nothing is saved when `mutate` fails.
Status update_preferences_file(const std::filesystem::path& path,
                               const std::function<Status(AppPreferences&)>& mutate);

// When a temporary pause of the password-manager exclusion has run out at
// `now_ms`: switches the exclusion back on in `prefs` and in the file (under
// its lock; a failed save is ignored) and returns true. The caller then
// purges and clears what switching it on by hand would.
bool end_expired_exclusion_pause(AppPreferences& prefs, const std::filesystem::path& path, int64_t now_ms);

// The file load_preferences_or_default reads for a path.
std::filesystem::path preferences_file_for(const std::filesystem::path& path);

void normalize_preferences(AppPreferences& p);
std::string normalize_gesture_action(std::string_view value, std::string_view fallback);
std::string normalize_stt_mode(std::string_view value);
uint32_t snap_inline_clip_mb(uint32_t mb);
uint64_t max_inline_clip_bytes(uint32_t mb);

// Pairing PIN lifetime from the preferences at a directory or *.json path.
uint64_t pairing_timeout_ms(const std::filesystem::path& path);
uint64_t configured_pairing_timeout_ms();
// Other names the command and tray layers use for the same value.
inline uint64_t load_preferences(const std::filesystem::path& config_dir) { return pairing_timeout_ms(config_dir); }
inline uint64_t pairing_ttl_ms(const std::filesystem::path& path) { return pairing_timeout_ms(path); }
inline uint64_t pairing_pin_ttl_ms(const std::filesystem::path& path) { return pairing_timeout_ms(path); }

}  // namespace qf

// The preferences dialog: the script's window, else a zenity list of the
// thirteen settings with one editor each.
#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "core/vault/purge.hpp"
#include "desktop/clipboard/writer.hpp"
#include "desktop/notify/app_icon.hpp"
#include "desktop/dialogs/launchers.hpp"
#include "desktop/dialogs/preferences_rows.hpp"
#include "desktop/dialogs/runner.hpp"
#include "desktop/hotkeys/registration.hpp"

namespace qf::dialogs {

namespace {

std::mutex g_sender_mu;
RemovalSender g_sender;

void notify(const std::string& body) { notify::notify_desktop_with_icon("QuillFern", body); }

// Joins the messages in the order chain() gives them: "a" and "b" become "a: b", and a single
// message stays as it is.
std::string error_text(const Error& e) {
  std::string out;
  for (const auto& m : e.chain()) out += (out.empty() ? "" : ": ") + m;
  return out;
}

void send_removals(std::vector<std::pair<std::string, std::vector<std::string>>> removals) {
  RemovalSender sender;
  {
    std::lock_guard lock(g_sender_mu);
    // Only the copy is made under the lock. The sender runs after its release, so a slow one does
    // not hold up set_removal_sender, and one that calls set_removal_sender does not deadlock.
    sender = g_sender;
  }
  if (sender && !removals.empty()) sender(std::move(removals));
}

const char* enabled(bool b) { return b ? "Enabled" : "Disabled"; }

std::string mark(const std::string& stored, const char* option) { return stored == option ? "TRUE" : "FALSE"; }

// A scale: the answer as an unsigned number of the field's width, clamped.
template <class T>
void edit_scale(T& field, uint64_t max, const std::string& title, const std::string& text) {
  // The stored number may lie outside the scale's range, so it is brought inside before it is
  // shown: with max 100, a stored 0 opens at 1 and a stored 250 at 100. The field itself changes
  // only on an accepted answer.
  const uint64_t shown = std::clamp<uint64_t>(static_cast<uint64_t>(field), 1, max);
  auto a = ask_zenity({"--scale", title, text, fmt::format("--value={}", shown), "--min-value=1",
                       fmt::format("--max-value={}", max), "--step=1"});
  if (!a.ok() || a.text.empty()) return;
  auto n = parse_plus_u64(a.text);
  // The width test comes before the clamp: a number T cannot hold is dropped and the field stays,
  // while one that fits but exceeds max is lowered, so 150 with max 100 is stored as 100.
  if (!n || *n > std::numeric_limits<T>::max()) return;
  field = static_cast<T>(std::clamp<uint64_t>(*n, 1, max));
}

// The text is stored as typed; parse_accelerator later puts in the default keys when it finds no
// modifier or no key in it. Cancelling or an empty answer keeps the present shortcut.
void edit_hotkey(std::string& field, const std::string& label) {
  auto a = ask_zenity({"--entry", "--title=Assign Hotkey — " + label,
                       fmt::format("--text=<b>Enter keyboard shortcut for '<i>{}</i>':</b>\n<small>Format: "
                                   "Modifiers+Key (e.g. Ctrl+Win+C, Ctrl+Alt+V, Ctrl+Shift+H)</small>",
                                   pango_escape(label)),
                       "--entry-text=" + field, "--width=420"});
  if (a.ok() && !a.text.empty()) field = a.text;
}

// The dialog's record onto config.json as it is at save time, under its
// lock: only the settings the list shows (and the exclusion's pause, which
// its editor clears), so a window place or peer id written meanwhile by
// another process stays.
Status save_listed(const AppPreferences& p, bool exclusion_changed, const std::filesystem::path& path) {
  return update_preferences_file(path, [&](AppPreferences& cur) -> Status {
    copy_listed_fields(p, cur);
    // copy_listed_fields leaves the pause out, so this flag is the only thing that carries the
    // editor's reset into the file.
    if (exclusion_changed) cur.exclude_password_managers_until_ms.reset();
    return {};
  });
}

// Flips the exclusion in a fixed order: confirm, save, purge, clear the clipboard, send the
// removals. Switching it off ends after the save; switching it on goes on to the purge of the
// local vaults.
void edit_exclusion(AppPreferences& p, bool& exclusion_changed, const std::filesystem::path& path) {
  const bool on = p.exclude_password_managers;
  std::string message =
      on ? "<b>Security Warning: Disable Password Manager Exclusion?</b>\n\nDisabling this protection allows passwords, "
           "2FA tokens, and sensitive secrets copied from password managers (1Password, Bitwarden, KeePassXC, etc.) to "
           "be stored in your vault and synced across paired mesh peers.\n\nAre you sure you want to disable this "
           "protection?"
         : "<b>Enable Password Manager Exclusion &amp; Purge Vaults?</b>\n\nEnabling Password Manager Exclusion will "
           "permanently delete <b>ALL existing clips</b> (including pinned items) across all local vaults and "
           "broadcast revocations to paired mesh peers to ensure zero residual secrets remain.\n\nDo you want to purge "
           "all vaults and enable exclusion?";
  auto a = ask_zenity({"--question", "--title=Confirm Password Manager Exclusion", "--text=" + message,
                       on ? "--ok-label=Disable Protection" : "--ok-label=Purge Vaults & Enable",
                       "--cancel-label=Cancel", "--width=480"});
  // Cancel, a closed window and a zenity that did not start all end here, with p and the file
  // untouched.
  if (!a.ok()) return;
  p.exclude_password_managers = !on;
  p.exclude_password_managers_until_ms.reset();
  exclusion_changed = true;
  // The edits made so far are saved with it. A setting that did not take is
  // not reported as taken, and a vault is purged only for one that did.
  if (auto saved = save_listed(p, true, path); !saved) {
    notify("Error: " + error_text(saved.error()));
    return;
  }
  if (on) {
    notify("Password manager exclusion disabled");
    return;
  }
  auto purged = vault::purge_all_mesh_vaults(resolve_config_dir());
  clear_system_clipboard();
  // Sent before the failures are looked at, so the removals that did succeed go out even when
  // another mesh could not be purged. Only meshes is moved from; failed and removed are still read
  // below.
  send_removals(std::move(purged.meshes));
  if (!purged.failed.empty()) {
    std::string meshes;
    for (const auto& m : purged.failed) meshes += (meshes.empty() ? "'" : ", '") + m + "'";
    notify(fmt::format("Error: Could not purge the vault of mesh {}; purged {} clip(s) elsewhere", meshes,
                       purged.removed));
    return;
  }
  notify(fmt::format("Password manager exclusion enabled; purged {} clip(s)", purged.removed));
}

}  // namespace

// The labels double as keys: show_preferences_dialog compares zenity's answer with the same
// strings to pick an editor, so a label changed here has to change there too. A label that matches
// no branch just brings the list back.
std::vector<std::pair<std::string, std::string>> preference_rows(const AppPreferences& p) {
  return {{"Theme Mode", p.theme},
          {"Pin Icon Style", p.pin_icon},
          {"Recent clips in Quick Menu", std::to_string(p.mru_limit)},
          {"Status timeout (seconds)", std::to_string(p.status_timeout_secs)},
          {"Pairing PIN / QR timeout (minutes)", std::to_string(p.pairing_timeout_mins)},
          {"History Multi-Selection", enabled(p.enable_multiselect)},
          {"Desktop Notifications", enabled(p.enable_desktop_notifications)},
          {"Exclude Password Managers", enabled(p.exclude_password_managers)},
          {"Copy Selection", p.hotkey_copy},
          {"Cut Selection", p.hotkey_cut},
          {"Paste Latest Clip", p.hotkey_paste},
          {"Quick Menu Popup", p.hotkey_quick_menu},
          {"Full History Window", p.hotkey_history}};
}

void restore_listed_defaults(AppPreferences& p) { copy_listed_fields(default_app_preferences(), p); }

// Has to name the same settings as preference_rows, because saving and restoring both go through
// it: one shown in the list but absent here would change on screen and then be neither saved nor
// reset.
void copy_listed_fields(const AppPreferences& d, AppPreferences& p) {
  p.theme = d.theme;
  p.pin_icon = d.pin_icon;
  p.mru_limit = d.mru_limit;
  p.status_timeout_secs = d.status_timeout_secs;
  p.pairing_timeout_mins = d.pairing_timeout_mins;
  p.enable_multiselect = d.enable_multiselect;
  p.enable_desktop_notifications = d.enable_desktop_notifications;
  p.exclude_password_managers = d.exclude_password_managers;
  p.hotkey_copy = d.hotkey_copy;
  p.hotkey_cut = d.hotkey_cut;
  p.hotkey_paste = d.hotkey_paste;
  p.hotkey_quick_menu = d.hotkey_quick_menu;
  p.hotkey_history = d.hotkey_history;
}

void set_removal_sender(RemovalSender sender) {
  std::lock_guard lock(g_sender_mu);
  g_sender = std::move(sender);
}

// Runs the script's window and, only when that reports failure, the zenity list. The list edits
// the copy p in a loop, is redrawn from p each time, and p is written once the list is closed; the
// exclusion editor alone also saves in between.
void show_preferences_dialog(std::string_view mesh) {
  if (run_gui_script({"--preferences", "--mesh", std::string(mesh), "--quillfern-bin", program_path()})) return;
  const auto path = join(resolve_config_dir(), "config.json");
  auto loaded = load_preferences_file(path);
  AppPreferences p = loaded ? std::move(*loaded) : default_app_preferences();
  bool exclusion_changed = false;
  for (;;) {
    std::vector<std::string> args{
        "--list", "--title=QuillFern Preferences",
        "--text=<b><big>Preferences</big></b>\nConfigure appearance, clipboard history, and global hotkeys.\nSelect a "
        "setting and click <b>✎ Edit Selected</b>, or click <b>💾 Save &amp; Close</b>.",
        "--column=Setting", "--column=Current Value"};
    const auto rows = preference_rows(p);
    for (const auto& [label, value] : rows) {
      args.push_back(label);
      args.push_back(value);
    }
    for (const char* tail : {"--ok-label=✎ Edit Selected", "--cancel-label=💾 Save & Close",
                             "--extra-button=↺ Restore Defaults", "--width=500", "--height=490"})
      args.push_back(tail);
    auto a = ask_zenity(args);
    if (!a.started) return;
    // zenity prints an extra button's label and exits with a nonzero status, so this test has to
    // come before the status test, which would otherwise take the button for Save & Close. has()
    // looks for part of the text, so the arrow in the label does not matter.
    if (a.has("Restore Defaults")) {
      // Only what the list shows: the device's peer id, window places and a
      // running exclusion pause are not the user's preferences to reset here.
      restore_listed_defaults(p);
      continue;
    }
    // Save & Close is the cancel button and exits nonzero, as does closing the window; both leave
    // the loop for the save below.
    if (a.status != 0) break;
    // The answer is the first column of the selected row, its label. With no row selected it is
    // empty, no branch matches and the list opens again.
    const std::string& row = a.text;
    if (row == "Theme Mode") {
      auto t = ask_zenity({"--list", "--radiolist", "--title=Theme Mode", "--text=<b>Select QuillFern Theme Mode:</b>",
                           "--column=Active", "--column=Mode", mark(p.theme, "auto"), "auto", mark(p.theme, "dark"),
                           "dark", mark(p.theme, "light"), "light", "--width=360", "--height=220"});
      if (t.ok() && !t.text.empty()) p.theme = t.text;
    } else if (row == "Pin Icon Style") {
      auto t = ask_zenity({"--list", "--radiolist", "--title=Pin Icon Style",
                           "--text=<b>Select Pin Icon Style for Pinned Items:</b>", "--column=Active", "--column=Style",
                           "--column=Description", mark(p.pin_icon, "pin"), "pin", "📌 Pushpin (Default)",
                           mark(p.pin_icon, "heart"), "heart", "❤️ Favorite / Heart", mark(p.pin_icon, "star"), "star",
                           "⭐ Star / Bookmark", "--width=420", "--height=240"});
      if (t.ok() && !t.text.empty()) p.pin_icon = t.text;
    } else if (row == "Recent clips in Quick Menu") {
      edit_scale(p.mru_limit, 100, "--title=Recent Clips in Quick Menu",
                 "--text=Select maximum recent clips shown in Quick Menu (1–100):");
    } else if (row == "Status timeout (seconds)") {
      edit_scale(p.status_timeout_secs, 60, "--title=Status Timeout",
                 "--text=Select status message timeout in seconds (1–60):");
    } else if (row == "Pairing PIN / QR timeout (minutes)") {
      edit_scale(p.pairing_timeout_mins, 99, "--title=Pairing PIN / QR Timeout",
                 "--text=Select pairing PIN & QR code timeout in minutes (1–99, default 10):");
    } else if (row == "History Multi-Selection") {
      p.enable_multiselect = !p.enable_multiselect;
    } else if (row == "Desktop Notifications") {
      p.enable_desktop_notifications = !p.enable_desktop_notifications;
    } else if (row == "Exclude Password Managers") {
      edit_exclusion(p, exclusion_changed, path);
    } else if (row == "Copy Selection") {
      edit_hotkey(p.hotkey_copy, row);
    } else if (row == "Cut Selection") {
      edit_hotkey(p.hotkey_cut, row);
    } else if (row == "Paste Latest Clip") {
      edit_hotkey(p.hotkey_paste, row);
    } else if (row == "Quick Menu Popup") {
      edit_hotkey(p.hotkey_quick_menu, row);
    } else if (row == "Full History Window") {
      edit_hotkey(p.hotkey_history, row);
    }
  }
  // The save goes first because hotkey_bindings reads the shortcuts from config.json; bindings
  // built before it would carry the old ones. When the save fails, the hotkeys are not registered
  // again.
  if (auto saved = save_listed(p, exclusion_changed, path); !saved) {
    notify("Error: " + error_text(saved.error()));
    return;
  }
  (void)hotkeys::register_desktop_hotkeys(true);
  notify("Preferences & hotkeys saved");
}

}  // namespace qf::dialogs

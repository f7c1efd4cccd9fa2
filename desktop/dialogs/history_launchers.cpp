// The history window and the quick menu, with their zenity fallbacks read
// straight from the local vault.
#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "core/vault/index.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/preview.hpp"
#include "core/vault/references.hpp"
#include "desktop/notify/app_icon.hpp"
#include "desktop/dialogs/launchers.hpp"
#include "desktop/dialogs/rows.hpp"
#include "desktop/dialogs/runner.hpp"

namespace qf::dialogs {

namespace {

// Read from disk at each use, so a changed setting applies to the next window; a file that cannot
// be loaded gives the defaults.
AppPreferences current_preferences() {
  auto p = load_preferences_file(join(resolve_config_dir(), "config.json"));
  return p ? std::move(*p) : default_app_preferences();
}

// The paths stay beside the clips because previews, pinning and deleting need them. Clip `i` is
// shown as row `i + 1`.
struct Listing {
  vault::VaultPaths paths;
  std::vector<vault::StoredClipEntry> clips;
};

// Prepares and lists the mesh's vault; the error's text when either fails.
Result<Listing> list_mesh(std::string_view mesh, std::string* failed_step) {
  auto paths = vault::prepare_vault_paths(mesh);
  // `failed_step` is written only on failure and is worded to follow "Failed to" in the error
  // dialog.
  if (!paths) {
    *failed_step = "open vault";
    return std::move(paths).error();
  }
  auto clips = vault::list_vault_clips_newest_first(*paths);
  if (!clips) {
    *failed_step = "list clips";
    return std::move(clips).error();
  }
  return Listing{std::move(*paths), std::move(*clips)};
}

// Joins the chain's messages in order: "a" and "b" give "a: b".
std::string error_text(const Error& e) {
  std::string out;
  for (const auto& m : e.chain()) out += (out.empty() ? "" : ": ") + m;
  return out;
}

// Appends five cells per clip, which must match the five --column options of both lists that use
// it. The number comes first because zenity prints the first column of the chosen row, and that is
// what gets parsed back. At most `count` rows are added, fewer when the vault holds fewer.
void add_rows(std::vector<std::string>& args, const Listing& l, size_t count, size_t preview_limit) {
  // A clip stamped later than this clock gives a negative age, which format_age() shows as "just
  // now".
  const int64_t now = std::max<int64_t>(now_ms(), 0);
  for (size_t i = 0; i < l.clips.size() && i < count; ++i) {
    const auto& c = l.clips[i];
    args.push_back(std::to_string(i + 1));
    args.push_back(vault::render_clip_preview(l.paths, c, preview_limit));
    args.push_back(format_age(now - c.timestamp_ms));
    args.push_back(format_size(c.payload_size_bytes));
    args.push_back(c.is_pinned ? "📌" : "○");
  }
}

// `paste <n>` of the mesh puts the clip on the clipboard; the notification
// tells whether it did. Without keystrokes and without typing, but not with
// QUILLFERN_NO_INJECT: with that set, paste never writes the clipboard, and
// "copied to clipboard" would report a copy that did not happen.
void copy_clip(std::string_view mesh, uint64_t n) {
  auto run = run_program({"--mesh", std::string(mesh), "paste", std::to_string(n)},
                         {{"QUILLFERN_NO_KEYSTROKE", "1"}, {"QUILLFERN_TYPE_DIRECT", "0"}});
  if (run.ok()) notify::notify_desktop_with_icon("QuillFern", fmt::format("Clip #{} copied to clipboard", n));
  else notify::notify_desktop_with_icon("QuillFern", "Error: " + run.reason());
}

// A clip number asked for in an entry dialog, within 1..count.
std::optional<size_t> ask_clip_number(const std::string& title, const std::string& text, size_t count) {
  // Cancelling, text that is no number and a number out of range all give nothing, and the callers
  // then just show the list again. The result is still 1-based, so callers subtract one to index
  // the clips.
  auto a = ask_zenity({"--entry", title, text, "--entry-text=1"});
  if (!a.ok()) return std::nullopt;
  auto n = parse_row_number(a.text);
  if (!n || *n < 1 || *n > count) return std::nullopt;
  return static_cast<size_t>(*n);
}

void show_actions_dialog(std::string_view mesh) {
  // Each TRUE or FALSE is the radio button of the label after it, so the two must stay in pairs.
  // The answer is matched by a part of the label below; rewording a label means changing its match
  // too.
  auto a = ask_zenity({"--list", "--radiolist", fmt::format("--title=QuillFern Actions — Mesh: {}", mesh),
                       "--text=<b>Select an action:</b>", "--column=Pick", "--column=Action", "TRUE",
                       "🌐 Mesh Status & Peers...", "FALSE", "🔗 Pair Device...", "FALSE", "🧹 Clear History...",
                       "FALSE", "⚙ Preferences...", "FALSE", "🌐 Open Web Dashboard", "--ok-label=▶ Run",
                       "--cancel-label=✕ Back", "--width=440", "--height=310"});
  if (!a.ok()) return;
  if (a.has("Mesh Status")) show_status_dialog(mesh);
  else if (a.has("Pair Device")) show_pair_dialog(mesh);
  else if (a.has("Clear History")) show_clear_history_dialog(mesh);
  else if (a.has("Preferences")) show_preferences_dialog(mesh);
  else if (a.has("Web Dashboard")) open_web_dashboard();
}

void history_fallback(std::string_view mesh, size_t w) {
  // Only the --text markup needs the escaped name; a window title is plain text and takes the mesh
  // name as it is.
  const std::string escaped = pango_escape(mesh);
  // Each round lists the vault afresh, so a pin, a deletion or a change made in a sub-dialog shows
  // when the window comes back. The loop ends on a vault error, when zenity does not start, after
  // a copy, or when the window is closed.
  for (;;) {
    std::string step;
    auto listing = list_mesh(mesh, &step);
    if (!listing) {
      show_zenity_message({"--error", "--title=QuillFern — Vault Error",
                           fmt::format("--text=<b>Failed to {}:</b>\n{}", step, pango_escape(error_text(listing.error()))),
                           "--width=420"});
      return;
    }
    const Listing& l = *listing;
    const std::string title = fmt::format("--title=QuillFern History — Mesh: {}", mesh);
    if (l.clips.empty()) {
      auto a = ask_zenity({"--info", "--icon-name=quillfern", title,
                           fmt::format("--text=<b><big>QuillFern Clipboard History</big></b>\nMesh: <b>{}</b>  •  0 "
                                       "clips\n\nNo clipboard entries stored in this mesh vault yet.\nCopy text or "
                                       "files using <b>Ctrl+Win+C</b> or <tt>quillfern copy</tt>.",
                                       escaped),
                           "--ok-label=✕ Close", "--extra-button=🌐 Status", "--extra-button=🔗 Pair",
                           "--extra-button=⚙ Prefs", "--width=520"});
      if (!a.started) return;
      // Zenity reports an extra button by printing its label, so the buttons are told apart by
      // text. Closing the window matches none of them and ends the loop.
      if (a.has("Status")) show_status_dialog(mesh);
      else if (a.has("Pair")) show_pair_dialog(mesh);
      else if (a.has("Prefs")) show_preferences_dialog(mesh);
      else return;
      continue;
    }
    size_t pinned = 0;
    for (const auto& c : l.clips) pinned += c.is_pinned ? 1 : 0;
    std::vector<std::string> args{
        "--list", title,
        fmt::format("--text=<b>QuillFern Clipboard History</b>   <small>Mesh: <b>{}</b>  •  <b>{}</b> clips ({} "
                    "pinned)  •  🔒 ChaCha20-Poly1305</small>",
                    escaped, l.clips.size(), pinned),
        "--column=#", "--column=Preview", "--column=Created", "--column=Size", "--column=Pin", "--ok-label=📋 Copy",
        "--cancel-label=✕ Close", "--extra-button=📌 Pin/Unpin", "--extra-button=🗑 Delete",
        "--extra-button=⚙ Actions...", "--width=880", "--height=560"};
    // Five times the menu's limit, with 50 rows as the floor: a limit of 5 or 10 gives 50, 20
    // gives 100, and the largest, 100, gives 500.
    add_rows(args, l, w <= 10 ? 50 : 5 * w, 76);
    auto a = ask_zenity(args);
    if (!a.started) return;
    // Status 0 is the Copy button. Extra buttons and Close share a non-zero status, so those are
    // told apart by their text further down. Without a usable row number nothing is copied and the
    // window still closes.
    if (a.status == 0) {
      if (auto n = parse_row_number(a.text); n && *n >= 1 && *n <= l.clips.size()) copy_clip(mesh, *n);
      return;
    }
    if (a.has("Pin/Unpin")) {
      if (auto n = ask_clip_number(fmt::format("--title=Pin / Unpin Clip [{}]", mesh),
                                   "--text=Enter clip # (1-based index) to toggle pin state:", l.clips.size())) {
        const auto& clip = l.clips[*n - 1];
        // Works on the clip's id, not its row, so a clip stored since the listing cannot shift the
        // change onto another one.
        auto done = vault::set_clip_pinned(l.paths, clip.clip_id, !clip.is_pinned);
        // `clip` still holds the state from before the toggle, so a clip that reads as pinned here
        // has just been unpinned.
        if (done) notify::notify_desktop_with_icon("QuillFern", fmt::format("Clip #{} {}", *n, clip.is_pinned ? "unpinned" : "pinned 📌"));
        else notify::notify_desktop_with_icon("QuillFern", "Error: " + error_text(done.error()));
      }
      continue;
    }
    if (a.has("Delete")) {
      if (auto n = ask_clip_number(fmt::format("--title=Delete Clip [{}]", mesh),
                                   "--text=Enter clip # (1-based index) to delete from vault:", l.clips.size())) {
        auto done = vault::delete_vault_clip_by_id(l.paths, l.clips[*n - 1].clip_id);
        // Two ways to fail: an error from the vault, or success with false, which is reported as a
        // clip that was not found.
        if (done && *done) notify::notify_desktop_with_icon("QuillFern", fmt::format("Clip #{} deleted", *n));
        else notify::notify_desktop_with_icon("QuillFern", "Error: " + (done ? std::string("Clip not found") : error_text(done.error())));
      }
      continue;
    }
    if (a.has("Actions")) {
      show_actions_dialog(mesh);
      continue;
    }
    return;
  }
}

}  // namespace

// Takes milliseconds and rounds down to the largest whole unit: 59999 gives "59s ago", 3599999
// gives "59m ago" and 86400000 gives "1d ago".
std::string format_age(int64_t d) {
  if (d < 1000) return "just now";
  if (d < 60000) return fmt::format("{}s ago", d / 1000);
  if (d < 3600000) return fmt::format("{}m ago", d / 60000);
  if (d < 86400000) return fmt::format("{}h ago", d / 3600000);
  return fmt::format("{}d ago", d / 86400000);
}

// Units step by 1024. 1536 gives "1.5 KB"; since rounding happens after the unit is chosen,
// 1048575 gives "1024.0 KB" and one byte more gives "1.0 MB".
std::string format_size(uint64_t b) {
  if (b < 1024) return fmt::format("{} B", b);
  if (b < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(b) / 1024);
  if (b < 1073741824) return fmt::format("{:.1f} MB", static_cast<double>(b) / 1048576);
  return fmt::format("{:.2f} GB", static_cast<double>(b) / 1073741824);
}

// Zero counts as unset and gives 10; larger values are capped, so 250 gives 100. The result is
// thus within 1..100, which the row counts built on it rely on.
size_t list_limit(uint64_t mru) {
  if (mru == 0) return 10;
  return mru > 100 ? 100 : static_cast<size_t>(mru);
}

// An unreadable vault gives nothing, and the callers then leave out --initial-clips; an empty
// vault gives an empty array, which is still passed on.
std::optional<std::string> build_initial_clips_json(std::string_view mesh, size_t limit) {
  std::string step;
  auto listing = list_mesh(mesh, &step);
  if (!listing) return std::nullopt;
  json::Json arr = json::Json::array();
  for (size_t i = 0; i < listing->clips.size() && i < limit; ++i) {
    const auto& c = listing->clips[i];
    json::Json o = json::Json::object();
    o["clip_id"] = c.clip_id;
    // 1-based, the same numbering as the rows of the zenity lists.
    o["index"] = i + 1;
    o["is_pinned"] = c.is_pinned;
    o["mime_types"] = c.mime_types;
    o["origin_peer_id"] = c.origin_node_id;
    o["payload_size_bytes"] = c.payload_size_bytes;
    o["preview"] = vault::render_clip_preview(listing->paths, c, 60);
    o["timestamp_ms"] = c.timestamp_ms;
    arr.push_back(std::move(o));
  }
  return json::compact(arr);
}

void show_history_window(std::string_view mesh, std::optional<uint64_t> status_timeout_secs) {
  const std::string program = program_path();
  const AppPreferences prefs = current_preferences();
  // An explicit value wins over the preference, even when it is 0.
  const uint64_t t = status_timeout_secs.value_or(prefs.status_timeout_secs);
  const size_t w = list_limit(prefs.mru_limit);
  std::vector<std::string> args{"--mesh", std::string(mesh), "--status-timeout", std::to_string(t), "--quillfern-bin",
                                program};
  if (auto clips = build_initial_clips_json(mesh, w)) {
    args.push_back("--initial-clips");
    args.push_back(*clips);
  }
  // False means the GUI script did not take over, and only then does the zenity version open.
  if (run_gui_script(args)) return;
  history_fallback(mesh, w);
}

void show_quick_menu(std::string_view mesh, int32_t x, int32_t y, bool tray_click) {
  const std::string program = program_path();
  const size_t w = list_limit(current_preferences().mru_limit);
  auto clips = build_initial_clips_json(mesh, w);
  std::optional<std::string> target;
  // Asked before any menu opens, since the menu itself could be the active window afterwards.
  // Without DISPLAY, or when xdotool fails or prints nothing or "0", no --target-window is passed
  // and the menu opens all the same.
  if (env_is_set("DISPLAY")) {
    ProcessSpec spec;
    spec.argv = {"xdotool", "getactivewindow"};
    if (auto r = run_process(spec); r && r->success()) {
      std::string id(trim(utf8_lossy(r->out)));
      if (!id.empty() && id != "0") target = id;
    }
  }
  std::vector<std::string> args{"--quick-menu", "--mesh", std::string(mesh), "--quillfern-bin", program,
                                "--mru-limit", std::to_string(w), "--x", std::to_string(x), "--y", std::to_string(y)};
  if (tray_click) args.push_back("--tray-click");
  if (target) {
    args.push_back("--target-window");
    args.push_back(*target);
  }
  if (clips) {
    args.push_back("--initial-clips");
    args.push_back(*clips);
  }
  if (run_gui_script(args)) return;

  std::string step;
  auto listing = list_mesh(mesh, &step);
  if (!listing) {
    // The history window tries its own script first, and its fallback names the vault error in a
    // dialog, so the failure is not silent.
    show_history_window(mesh, std::nullopt);
    return;
  }
  std::vector<std::string> list{
      "--list", fmt::format("--title=QuillFern Quick Menu — Mesh: {}", mesh),
      fmt::format("--text=<b>QuillFern Quick Clipboard Menu</b>   <small>Active Mesh: <b>{}</b> (Top {} recent "
                  "clips)</small>",
                  pango_escape(mesh), w),
      "--column=#", "--column=Preview", "--column=Created", "--column=Size", "--column=Pin", "--ok-label=📋 Copy",
      "--cancel-label=✕ Close", "--extra-button=📋 History", "--extra-button=🌐 Status", "--extra-button=⚙ Prefs",
      "--width=720", "--height=440"};
  // `w` rows, as the heading says, with shorter previews than the history list because this window
  // is narrower (720 against 880).
  add_rows(list, *listing, w, 56);
  auto a = ask_zenity(list);
  // Zenity not starting is different from the user closing the menu: the first moves on to the
  // history window, the second ends here quietly.
  if (!a.started) {
    show_history_window(mesh, std::nullopt);
    return;
  }
  if (a.status == 0) {
    if (auto n = parse_row_number(a.text); n && *n >= 1 && *n <= listing->clips.size()) copy_clip(mesh, *n);
    return;
  }
  // Reached for the extra buttons and for Close; the latter matches no label, so nothing more
  // opens.
  if (a.has("History")) show_history_window(mesh, std::nullopt);
  else if (a.has("Status")) show_status_dialog(mesh);
  else if (a.has("Prefs")) show_preferences_dialog(mesh);
}

}  // namespace qf::dialogs

/*
 * Carries a `config` call from its options to the saved file. The dialog and the registration
 * options are handled first and return before config.json is loaded here. Otherwise a Changes
 * object applies each option to a working copy, records it for replay and holds back its
 * confirmation line. The exclusion switch comes after the simple options, so an invalid theme or
 * icon ends the command before any prompt or purge. The save replays the record, and only then are
 * the lines printed. Prompts and confirmations go to standard error, the listing and JSON to
 * standard output.
 */
#include "cli/config_command/config_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "desktop/clipboard/writer.hpp"
#include "cli/peer_seams/peer_seams.hpp"
#include "core/base/clock.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/vault/purge.hpp"
#include "desktop/dialogs/launchers.hpp"
#include "desktop/integration/entries.hpp"

namespace qf {

namespace {

namespace fs = std::filesystem;

void err(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// Flushed at once because standard output is normally buffered and standard error is not, so the
// two keep their order on a terminal.
void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

const char* word(bool b) { return b ? "true" : "false"; }
const char* enabled(bool b) { return b ? "Enabled" : "Disabled"; }

// Expects text already in lowercase. Several aliases fold into the three names that are stored,
// for example "starred" into "star"; other text gives nullopt.
std::optional<std::string> map_pin_icon(const std::string& lower) {
  if (lower == "pin" || lower == "pushpin") return "pin";
  if (lower == "star" || lower == "starred") return "star";
  if (lower == "heart" || lower == "favorite" || lower == "emblem-favorite") return "heart";
  return std::nullopt;
}

// Also expects lowercase. The names are repeated in the error text of apply_simple_options, so a
// new theme has to be added in both places.
bool is_theme(const std::string& lower) {
  return lower == "auto" || lower == "dark" || lower == "light" || lower == "sepia" || lower == "solarized";
}

// One line of the answer, at most 4096 bytes kept; nothing when standard
// input is closed or fails before a line ends.
std::optional<std::string> read_answer_line() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // A signal that interrupts the read is not an answer, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Bytes that arrived before the end of input count as the answer: "y" without a newline is
    // returned as "y".
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    // Bytes past the limit are still read and dropped up to the newline, so the tail of a long
    // line is not left in the input.
    if (line.size() < 4096) line.push_back(c);
  }
}

// true: go on. Without a person on both ends there is nobody to ask.
bool confirm_exclusion_change(bool enable, bool yes) {
  // Standard output is not tested, so a call whose JSON is redirected still prompts on the
  // terminal.
  if (yes || !::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO)) return true;
  err(enable ? "⚠️  Enabling Password Manager Exclusion will permanently purge ALL clips (including pinned clips) "
               "across all local vaults and broadcast revocations to mesh peers. Proceed? [y/N]: "
             : "⚠️  Security Warning: Disabling Password Manager Exclusion allows passwords, 2FA tokens, and "
               "sensitive secrets to be stored and synced across paired mesh peers. Proceed? [y/N]: ");
  auto line = read_answer_line();
  // No answer counts as a refusal, and so does a bare Enter, which gives an empty line.
  if (!line) return false;
  std::string a = unicode_lower(trim(*line));
  return a == "y" || a == "yes";
}

using Change = std::function<void(AppPreferences&)>;

// Applies one option to the working copy and remembers it, so that the save
// can replay it on the file as it is then. Each option's line waits for the
// save: a setting that was not saved is never reported as set.
struct Changes {
  // Refers to the caller's working copy, which must outlive this object.
  AppPreferences& prefs;
  std::vector<Change> list;
  std::string lines;
  // Each change runs twice, now on the working copy and later on the record being saved. It should
  // therefore set a fixed value and not build on what it finds.
  void add(Change c) {
    c(prefs);
    list.push_back(std::move(c));
  }
  void say(std::string line) { lines += line; }
};

// Steps 1 to 10 of the option order; false after an invalid theme or icon.
Status apply_simple_options(const cli::Config& c, Changes& ch) {
  // Options that were not given are skipped. The lambdas capture by value because they are
  // replayed after this function and its locals are gone. On an error the changes recorded so far
  // stay in ch, and the caller returns without saving them.
  if (c.mru_limit) {
    uint64_t v = *c.mru_limit;
    ch.add([v](AppPreferences& p) { p.mru_limit = v; });
    ch.say(fmt::format("✓ Set MRU history limit to {}.\n", v));
  }
  if (c.status_timeout) {
    uint64_t v = *c.status_timeout;
    ch.add([v](AppPreferences& p) { p.status_timeout_secs = v; });
    ch.say(fmt::format("✓ Set status notification timeout to {} seconds.\n", v));
  }
  if (c.pairing_timeout_mins) {
    // Out of range values are pulled in, not refused: 0 becomes 1 and 250 becomes 99. The
    // confirmation shows the value that is stored.
    uint32_t v = std::clamp<uint32_t>(*c.pairing_timeout_mins, 1, 99);
    ch.add([v](AppPreferences& p) { p.pairing_timeout_mins = v; });
    ch.say(fmt::format("✓ Set pairing PIN / QR timeout to {} minutes.\n", v));
  }
  if (c.theme) {
    // The lowercase form is checked and stored, while the error quotes the text as it was typed.
    std::string v = unicode_lower(*c.theme);
    if (!is_theme(v))
      return Error(fmt::format("Invalid theme '{}'. Choose 'auto', 'light', 'sepia', 'solarized', or 'dark'.", *c.theme));
    ch.add([v](AppPreferences& p) { p.theme = v; });
    ch.say(fmt::format("✓ Set theme to '{}'.\n", v));
  }
  if (c.pin_icon) {
    auto v = map_pin_icon(unicode_lower(*c.pin_icon));
    if (!v) return Error(fmt::format("Invalid pin icon style '{}'. Choose 'pin', 'heart', or 'star'.", *c.pin_icon));
    ch.add([v = *v](AppPreferences& p) { p.pin_icon = v; });
    ch.say(fmt::format("✓ Set pin icon style to '{}'.\n", *v));
  }
  if (c.multiselect) {
    bool v = *c.multiselect;
    ch.add([v](AppPreferences& p) { p.enable_multiselect = v; });
    ch.say(fmt::format("✓ Set multi-selection to {}.\n", word(v)));
  }
  if (c.strip_rich_in_terminals) {
    bool v = *c.strip_rich_in_terminals;
    ch.add([v](AppPreferences& p) { p.strip_rich_text_in_terminals = v; });
    ch.say(fmt::format("✓ Set strip rich text in terminals to {}.\n", word(v)));
  }
  if (c.max_inline_clip_mb) {
    // The adjusted size is what gets stored and reported, which may differ from the one typed.
    uint32_t v = snap_inline_clip_mb(*c.max_inline_clip_mb);
    ch.add([v](AppPreferences& p) { p.max_inline_clip_mb = v; });
    ch.say(fmt::format("✓ Set max inline clip size to {} MB.\n", v));
  }
  if (c.show_details_pane) {
    bool v = *c.show_details_pane;
    ch.add([v](AppPreferences& p) { p.show_history_details_pane = v; });
    ch.say(fmt::format("✓ Set show history details pane to {}.\n", word(v)));
  }
  if (c.desktop_notifications) {
    bool v = *c.desktop_notifications;
    ch.add([v](AppPreferences& p) { p.enable_desktop_notifications = v; });
    ch.say(fmt::format("✓ Set desktop notifications to {}.\n", word(v)));
  }
  return {};
}

// The number of clips purged.
rt::Task<size_t> enable_exclusion(const fs::path& config_dir) {
  // The vault purge comes first because its result names the meshes whose peer request tasks are
  // joined below. The count is returned only after that join, so the caller's save waits for it
  // too.
  auto purged = vault::purge_all_mesh_vaults(config_dir);
  clear_system_clipboard();
  co_await join_peer_request_tasks(purged.meshes);
  co_return purged.removed;
}

}  // namespace

std::string format_preferences_listing(const AppPreferences& p) {
  // The arguments fill the placeholders by position, so a new line needs its argument at the same
  // place in the list.
  return fmt::format(
      "QuillFern Preferences:\n"
      "  MRU Limit: {}\n"
      "  Status Timeout: {}s\n"
      "  Pairing Timeout: {}m\n"
      "  Theme: {}\n"
      "  Pin Icon: {}\n"
      "  Multi-Selection: {}\n"
      "  Strip Rich in Terminals: {}\n"
      "  Max Inline Clip Size: {} MB\n"
      "  Show Details Pane: {}\n"
      "  Desktop Notifications: {}\n"
      "  Exclude Password Managers: {}\n"
      "  Quiet Default: {}\n",
      p.mru_limit, p.status_timeout_secs, p.pairing_timeout_mins, p.theme, p.pin_icon, enabled(p.enable_multiselect),
      enabled(p.strip_rich_text_in_terminals), p.max_inline_clip_mb, enabled(p.show_history_details_pane),
      enabled(p.enable_desktop_notifications), enabled(p.exclude_password_managers), word(p.quiet_default));
}

std::string format_hotkey_registration_report(const hotkeys::HotkeyRegistrationReport& report) {
  using hotkeys::HotkeyRowKind;
  std::string text = fmt::format("QuillFern Global Hotkeys ({}):\n", report.desktop);
  for (const auto& r : report.rows) {
    switch (r.kind) {
      case HotkeyRowKind::kRegistered:
      case HotkeyRowKind::kInProcess:
        text += fmt::format("  ✓ {:<22} -> {}\n", r.action, r.binding);
        break;
      // Here binding is the replacement and primary_binding the one that was taken; in a conflict
      // row, binding itself is the taken one.
      case HotkeyRowKind::kFallback:
        text += fmt::format("  ! {:<22} -> {} (primary {} already used by '{}')\n", r.action, r.binding,
                            r.primary_binding, r.holder);
        break;
      case HotkeyRowKind::kConflict:
        text += fmt::format("  ✗ {:<22} -> CONFLICT ({} already used by '{}'; use --force to override)\n", r.action,
                            r.binding, r.holder);
        break;
    }
  }
  return text;
}

void print_hotkey_registration_report(const hotkeys::HotkeyRegistrationReport& report) {
  err(format_hotkey_registration_report(report));
}

// The parameters are taken by value so that the coroutine frame owns them across each suspension;
// references to a caller's temporaries could dangle.
rt::Task<Status> run_config_command(cli::Config c, RunContext ctx) {
  if (c.gui) {
    dialogs::show_preferences_dialog(ctx.mesh);
    co_return Status{};
  }
  // Both registrations may run in one call, hotkeys first, so the hotkey report is already printed
  // if the desktop step fails.
  if (c.register_hotkeys || c.register_desktop) {
    if (c.register_hotkeys) {
      print_hotkey_registration_report(
          hotkeys::hotkey_registration_report(hotkeys::register_desktop_hotkeys(c.force)));
    }
    if (c.register_desktop) {
      auto report = integration::register_desktop_integration(ctx.config_dir);
      if (!report) co_return std::move(report).error();
      integration::print_integration_status(*report);
    }
    co_return Status{};
  }

  fs::path path = join(ctx.config_dir, "config.json");
  // Without a loadable file the defaults stand in. This copy serves the listing and the first run
  // of each change; the save works on the record that update_preferences_file passes in.
  AppPreferences prefs = load_preferences_file(path).value_or(default_app_preferences());
  Changes ch{prefs, {}, {}};
  if (auto s = apply_simple_options(c, ch); !s) co_return s;

  if (c.exclude_password_managers) {
    bool enable = *c.exclude_password_managers;
    if (!confirm_exclusion_change(enable, c.yes)) {
      err("Cancelled.\n");
      // Declining ends with success and drops everything recorded so far: a theme given in the
      // same call is not saved either.
      co_return Status{};
    }
    if (enable) {
      ch.add([](AppPreferences& p) {
        p.exclude_password_managers = true;
        p.exclude_password_managers_until_ms.reset();
      });
      // Awaited before the save because the held line needs the count. The purge has therefore
      // already happened even if the save then fails.
      size_t removed = co_await enable_exclusion(ctx.config_dir);
      ch.say(fmt::format("✓ Enabled password manager exclusion and purged {} clip(s) across all vaults.\n", removed));
    } else if (c.duration) {
      uint64_t now = static_cast<uint64_t>(now_ms());
      uint64_t minutes = *c.duration;
      constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
      // Minutes become milliseconds, and both steps stop at the maximum instead of wrapping to an
      // early deadline. With 5 minutes and now at 1000000, span is 300000 and until is 1300000.
      uint64_t span = minutes > kMax / 60000 ? kMax : minutes * 60000;
      uint64_t until = span > kMax - now ? kMax : now + span;
      ch.add([until](AppPreferences& p) {
        p.exclude_password_managers = false;
        p.exclude_password_managers_until_ms = until;
      });
      ch.say(fmt::format("⚠️  Temporarily disabled password manager exclusion for {} minute(s).\n", minutes));
    } else {
      ch.add([](AppPreferences& p) {
        p.exclude_password_managers = false;
        // Drops a deadline left by an earlier timed disable, which would otherwise stay beside
        // this open-ended one.
        p.exclude_password_managers_until_ms.reset();
      });
      ch.say("⚠️  Disabled password manager exclusion.\n");
    }
  }

  if (!ch.list.empty()) {
    // The record is replayed onto config.json as it is at save time, under
    // its lock, so a window position or peer id written meanwhile by another
    // process is not lost.
    AppPreferences saved;
    auto s = update_preferences_file(path, [&](AppPreferences& p) -> Status {
      for (const auto& change : ch.list) change(p);
      // Copied out so that the JSON below shows the record as changed here, including values other
      // processes wrote, and not the older working copy.
      saved = p;
      return {};
    });
    if (!s) co_return s;
    err(ch.lines);
    if (c.json) out(app_preferences_to_json(saved) + "\n");
    co_return Status{};
  }
  // Reached only when no change was recorded. A duration without the exclusion option records
  // nothing, so it ends here as a plain listing.
  if (c.json)
    out(app_preferences_to_json(prefs) + "\n");
  else
    out(format_preferences_listing(prefs));
  co_return Status{};
}

}  // namespace qf

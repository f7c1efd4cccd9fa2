/*
 * Runs the history command. Subcommands and the graphical windows are handled first, without
 * opening the vault. Otherwise clips are listed by one of three routes: a page taken straight from
 * the index snapshot, a full list that is filtered and cut, or the terminal browser, whose chosen
 * clip is pasted. The last two may first wait for a pull from peers, after which the list is read
 * again.
 */
#include "cli/history/history_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "cli/brief_pull/brief_pull.hpp"
#include "cli/clip_commands/commands.hpp"
#include "desktop/dialogs/launchers.hpp"
#include "cli/history/chosen_paste.hpp"
#include "cli/history/listing.hpp"
#include "cli/history/search.hpp"
#include "cli/interactive_history/browser.hpp"
#include "core/base/clock.hpp"
#include "core/ipc/daemon_control.hpp"
#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/clip_format/format.hpp"
#include "core/config/device_name.hpp"
#include "core/config/preferences.hpp"
#include "core/vault/index_snapshot.hpp"
#include "core/vault/preview.hpp"

namespace qf {

namespace fs = std::filesystem;

namespace {

using Entries = std::vector<vault::StoredClipEntry>;

constexpr size_t kTablePreviewChars = 36;

void out(std::string_view s) {
  // A reader that went away early only ends the printing.
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Only presence and valid UTF-8 matter, not the value: CI=0 counts just like CI=1.
bool env_set_valid_utf8(const char* name) {
  auto v = env_raw(name);
  return v && is_valid_utf8(*v);
}

rt::Task<Status> run_sub_command(cli::HistoryCommand sub, RunContext ctx) {
  if (auto* c = std::get_if<cli::Pin>(&sub)) co_return co_await run_pin_command(*c, ctx);
  if (auto* c = std::get_if<cli::Unpin>(&sub)) co_return co_await run_unpin_command(*c, ctx);
  if (auto* c = std::get_if<cli::Delete>(&sub)) co_return co_await run_delete_command(*c, ctx);
  // std::get throws for any alternative but Clear, so a new subcommand needs its own branch above.
  const auto& clear = std::get<cli::Clear>(sub);
  if (clear.gui) {
    dialogs::show_clear_history_dialog(ctx.mesh);
    co_return Status{};
  }
  co_return run_clear_command(clear, ctx);
}

// The clips to show with their positions in the whole vault.
std::vector<ListedClip> filter_clips(const vault::VaultPaths& paths, const Entries& clips, bool pinned_only,
                                     const std::string& term) {
  std::vector<ListedClip> kept;
  for (size_t i = 0; i < clips.size(); ++i) {
    const auto& c = clips[i];
    if (pinned_only && !c.is_pinned) continue;
    if (!term.empty() && !clip_matches_search(paths, term, c)) continue;
    // Numbers are taken before filtering: if clips 2 and 4 of five are pinned, a pinned listing
    // shows 2 and 4, not 1 and 2. The page built from the snapshot numbers its rows the same way.
    kept.push_back(ListedClip{i + 1, c});
  }
  return kept;
}

std::vector<ListedClip> slice(std::vector<ListedClip> rows, const cli::History& cmd) {
  // Clamped so the erase stays in range: offset 12 on 10 rows leaves an empty list.
  size_t offset = std::min(cmd.offset.value_or(0), rows.size());
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(offset));
  if (cmd.limit) {
    // A limit of 0 is treated as 1. With offset 2 and limit 3, ten rows shrink to the third,
    // fourth and fifth.
    size_t limit = std::max<size_t>(*cmd.limit, 1);
    if (rows.size() > limit) rows.resize(limit);
  }
  return rows;
}

void print_table(const vault::VaultPaths& paths, const std::vector<ListedClip>& shown, const cli::History& cmd,
                 size_t total, size_t pinned_total, const std::string& mesh) {
  if (shown.empty()) {
    out(format_history_empty(cmd.pinned, mesh));
    return;
  }
  // Read once, so all ages in the table are measured from the same moment.
  int64_t now = now_ms();
  std::vector<TableRow> rows;
  rows.reserve(shown.size());
  for (const auto& s : shown)
    rows.push_back(TableRow{s.number, vault::render_clip_preview(paths, s.entry, kTablePreviewChars),
                            format_relative_age(sat_sub(now, s.entry.timestamp_ms)),
                            format_byte_size(s.entry.payload_size_bytes), s.entry.is_pinned});
  out(format_history_table(rows) + format_history_summary(cmd.pinned, shown.size(), total, pinned_total, mesh));
}

void print_json(const vault::VaultPaths& paths, const std::vector<ListedClip>& shown, const RunContext& ctx) {
  fs::path prefs_path = join(ctx.config_dir, "config.json");
  // Unreadable preferences or peer registry fall back to defaults and an empty registry, so the
  // listing is still printed.
  AppPreferences prefs = load_preferences_file(prefs_path).value_or(default_app_preferences());
  std::string local_id = ensure_local_peer_id(prefs, prefs_path);
  PeerRegistry peers = load_peer_registry_for_mesh(ctx.config_dir, ctx.mesh).value_or(PeerRegistry{});
  out(json::pretty(format_peer_display_names(shown, peers, local_id, paths)) + "\n");
}

}  // namespace

bool history_wants_browser(const cli::History& cmd, bool stdin_tty, bool stdout_tty, bool stderr_tty) {
  // An explicit request wins over everything, including json and missing terminals. Without it,
  // all three streams must be terminals, and a limit or offset is enough to choose the plain
  // table. Pinned and search filters do not rule the browser out.
  if (cmd.interactive) return true;
  return stdin_tty && stdout_tty && stderr_tty && !cmd.json && !cmd.limit && !cmd.offset &&
         !env_set_valid_utf8("QUILLFERN_NON_INTERACTIVE") && !env_set_valid_utf8("CI");
}

void refresh_history_in_background(const asio::any_io_executor& ex, fs::path config_dir, std::string mesh,
                                   vault::VaultPaths paths) {
  // The coroutine takes its values as parameters, which are kept in its frame; lambda captures
  // would be gone once the temporary lambda is destroyed. The call returns at once and nobody
  // waits for the result, so the executor has to keep running for the pull to progress.
  asio::co_spawn(
      ex,
      [](fs::path config_dir, std::string mesh, vault::VaultPaths paths) -> rt::Task<void> {
        co_await ipc::ensure_daemon_running();
        co_await pull_from_peers_briefly(std::move(config_dir), std::move(mesh), std::move(paths),
                                         kHistoryRefreshPullBudget);
      }(std::move(config_dir), std::move(mesh), std::move(paths)),
      asio::detached);
}

rt::Task<Status> run_history_command(cli::History cmd, RunContext ctx) {
  if (cmd.command) co_return co_await run_sub_command(*cmd.command, ctx);
  if (cmd.menu) {
    dialogs::show_quick_menu(ctx.mesh, 0, 0, false);
    co_return Status{};
  }
  if (cmd.gui) {
    dialogs::show_history_window(ctx.mesh, cmd.status_timeout);
    co_return Status{};
  }

  auto prepared = vault::prepare_vault_paths(ctx.mesh);
  if (!prepared) co_return std::move(prepared).error();
  vault::VaultPaths paths = std::move(prepared).value();
  auto snapshot = vault::load_vault_index_snapshot(paths);
  if (!snapshot) co_return std::move(snapshot).error();

  // No budget means no waiting for peers. sync wins over no_sync, and JSON output skips the pull
  // when the vault already holds clips, though an empty vault still gets one.
  std::optional<std::chrono::milliseconds> budget;
  if (cmd.sync)
    budget = kHistorySyncPullBudget;
  else if (!cmd.no_sync && !(cmd.json && (*snapshot)->clip_count() > 0))
    budget = kHistoryPullBudget;
  const bool browser = history_wants_browser(cmd, ::isatty(STDIN_FILENO), ::isatty(STDOUT_FILENO), ::isatty(STDERR_FILENO));
  if (!budget && !browser && !cmd.pinned && !cmd.search) {
    // A page of an unfiltered listing: only its rows are built, so a long
    // history costs what a short one does.
    const vault::IndexSnapshot& s = **snapshot;
    std::vector<ListedClip> shown;
    // Same clamping as slice: 50 clips with offset 10 and limit 5 give r from 10 to 14, numbered
    // 11 to 15.
    const size_t from = std::min(cmd.offset.value_or(0), s.clip_count());
    const size_t count = cmd.limit ? std::max<size_t>(*cmd.limit, 1) : s.clip_count();
    for (size_t r = from; r < s.clip_count() && shown.size() < count; ++r) shown.push_back(ListedClip{r + 1, s.entry_at(r)});
    if (cmd.json)
      print_json(paths, shown, ctx);
    else
      print_table(paths, shown, cmd, s.clip_count(), s.pinned_count(), ctx.mesh);
    co_return Status{};
  }
  auto listed = vault::list_vault_clips_newest_first(paths);
  if (!listed) co_return std::move(listed).error();
  Entries clips = std::move(listed).value();
  if (budget) {
    co_await ipc::ensure_daemon_running();
    co_await pull_from_peers_briefly(ctx.config_dir, ctx.mesh, paths, *budget);
    // The first list predates the pull, so it is replaced to include clips that have just arrived.
    auto again = vault::list_vault_clips_newest_first(paths);
    if (!again) co_return std::move(again).error();
    clips = std::move(again).value();
  }

  // Both totals are counted before filtering, so the summary describes the whole vault rather than
  // the rows shown.
  size_t total = clips.size();
  size_t pinned_total = static_cast<size_t>(std::count_if(clips.begin(), clips.end(), [](const auto& c) { return c.is_pinned; }));
  std::string term = cmd.search ? normalize_search_term(*cmd.search) : std::string();
  std::vector<ListedClip> filtered = filter_clips(paths, clips, cmd.pinned, term);

  if (browser) {
    auto ex = co_await asio::this_coro::executor;
    // Skipped when there is nothing to browse or syncing was declined. This comes on top of the
    // pull awaited above.
    if (!filtered.empty() && !cmd.no_sync) refresh_history_in_background(ex, ctx.config_dir, ctx.mesh, paths);
    Entries browse;
    browse.reserve(filtered.size());
    // Limit, offset and the vault numbers are not carried into the browser; it receives every
    // filtered entry.
    for (auto& f : filtered) browse.push_back(std::move(f.entry));
    BrowserHooks hooks;
    if (!term.empty())
      hooks.matches_search = [&paths, term](const vault::StoredClipEntry& e) {
        return clip_matches_search(paths, term, e);
      };
    hooks.executor = ex;
    auto chosen = browse_history_tui(paths, ctx.mesh, std::move(browse), cmd.pinned, cmd.search, hooks);
    if (!chosen) co_return std::move(chosen).error();
    // Leaving the browser without a choice is a success.
    if (!*chosen) co_return Status{};
    co_return co_await paste_chosen_clip(ctx.config_dir, ctx.mesh, paths, **chosen);
  }

  // Cut after filtering, so offset and limit count matching clips, not vault positions.
  std::vector<ListedClip> shown = slice(std::move(filtered), cmd);
  if (cmd.json)
    print_json(paths, shown, ctx);
  else
    print_table(paths, shown, cmd, total, pinned_total, ctx.mesh);
  co_return Status{};
}

}  // namespace qf

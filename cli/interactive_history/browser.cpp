/*
 * Runs the terminal browser over a list of clips and returns the id of the chosen one, or nothing.
 * One loop does all the work: it reloads the list if the index changed, checks the terminal size,
 * draws if something asked for it, then waits briefly for a key and acts on it. Pin and delete
 * write to the vault at once and, given an executor, start detached tasks that tell the peers.
 * Inside the loop the list is never empty and the selection always lies within it; each step that
 * shrinks the list restores this or ends the run.
 */
#include "cli/interactive_history/browser.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "cli/interactive_history/frame.hpp"
#include "cli/interactive_history/keys.hpp"
#include "cli/interactive_history/terminal.hpp"
#include "cli/peer_seams/peer_seams.hpp"
#include "core/base/clock.hpp"
#include "core/base/text.hpp"
#include "core/vault/index_journal.hpp"
#include "core/vault/preview.hpp"
#include "core/vault/references.hpp"

namespace qf {

namespace {

using Clock = std::chrono::steady_clock;
using Entries = std::vector<vault::StoredClipEntry>;

// Also bounds how long a change of the index or of the window goes unnoticed while no key is
// pressed.
constexpr int kInputWaitMs = 250;
constexpr auto kPeriodicRedraw = std::chrono::seconds(5);
constexpr auto kTaskWait = std::chrono::milliseconds(800);
constexpr size_t kPreviewChars = 300;

// The index with its journal: rewritten by rename, or a clip journaled.
std::optional<vault::IndexFileStamp> index_mtime(const vault::VaultPaths& paths) {
  return vault::vault_index_state(paths.index_path);
}

// Detached hand-offs to peers; the browser only learns when each has ended.
struct BrowserTasks {
  std::vector<std::shared_ptr<std::atomic<bool>>> done;

  void spawn(const asio::any_io_executor& ex, rt::Task<void> task) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    done.push_back(flag);
    // The handler also runs when the task threw: the exception is dropped and the task counts as
    // ended, so a failed hand-off cannot hold up the exit.
    asio::co_spawn(ex, std::move(task), [flag](std::exception_ptr) { flag->store(true); });
  }

  bool all_done() const {
    return std::all_of(done.begin(), done.end(), [](const auto& f) { return f->load(); });
  }
};

// Blocks this thread (the runtime's workers go on) until every task has
// ended or 800 ms have passed; tasks still running are left to finish.
void wait_for_browser_tasks(const BrowserTasks& tasks) {
  auto deadline = Clock::now() + kTaskWait;
  while (!tasks.all_done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

KeyInput stdin_key_input() { return KeyInput{poll_stdin_readable, read_stdin_byte}; }

Entries filter_clips(Entries all, bool pinned_only, const BrowserHooks& hooks) {
  // Without a search the hook is empty and the pinned test alone decides. The order of the clips
  // is kept.
  std::erase_if(all, [&](const vault::StoredClipEntry& c) {
    if (pinned_only && !c.is_pinned) return true;
    return hooks.matches_search && !hooks.matches_search(c);
  });
  return all;
}

class Browser {
 public:
  Browser(const vault::VaultPaths& paths, std::string_view mesh, Entries clips, bool pinned_only,
          const std::optional<std::string>& search, const BrowserHooks& hooks)
      : paths_(paths), mesh_(mesh), clips_(std::move(clips)), pinned_only_(pinned_only), search_(search),
        hooks_(hooks) {
    previews_.reserve(clips_.size());
  }

  Result<std::optional<std::string>> run() {
    QF_CHECK(term_.enter());
    mtime_ = index_mtime(paths_);
    auto sz = stdout_terminal_size();
    rows_ = sz.rows, cols_ = sz.cols;
    last_periodic_ = Clock::now();
    for (;;) {
      if (reload_if_changed()) return finish(std::nullopt, true);
      // Must come before the layout: it replaces a reported size of 0, which the first reading
      // above may have stored.
      check_size();
      // The frame is given the present time, so drawing it again keeps what depends on the time
      // current while nobody types.
      if (Clock::now() - last_periodic_ >= kPeriodicRedraw) {
        redraw_ = true;
        last_periodic_ = Clock::now();
      }
      // Computed on each turn and also handed to act(), so that a digit is resolved against the
      // page that is on the screen.
      BrowserLayout layout = compute_layout(rows_, cols_, selected_, clips_.size());
      if (redraw_) {
        draw(layout);
        redraw_ = false;
      }
      auto ready = poll_stdin_readable(kInputWaitMs);
      if (!ready) return finish(std::move(ready).error());
      if (!*ready) continue;
      uint8_t byte = 0;
      auto n = read_stdin_byte(byte);
      if (!n) return finish(std::move(n).error());
      if (*n == 0) {
        // Readable but nothing to read: the terminal is gone.
        return finish(std::nullopt, true);
      }
      // The decoder gets the means to poll and read as well, since one key can arrive as several
      // bytes.
      auto key = decode_browser_key(byte, stdin_key_input());
      if (!key) return finish(std::move(key).error());
      if (key->action == BrowserAction::kIgnore) continue;
      redraw_ = true;
      // The outer optional says whether the run ends, the inner one whether a clip was chosen:
      // quitting gives a set outer and an empty inner value.
      if (auto end = act(*key, layout)) return finish(std::move(*end), true);
    }
  }

 private:
  using Outcome = std::optional<std::string>;

  // An error: the screen and the terminal come back, the tasks are left.
  Result<Outcome> finish(Error e) {
    term_.leave();
    return e;
  }

  // The regular end: gives hand-offs to peers a short time to complete before the program may
  // exit, then restores the terminal.
  Result<Outcome> finish(Outcome chosen, bool) {
    if (!tasks_.done.empty() && hooks_.executor) wait_for_browser_tasks(tasks_);
    term_.leave();
    previews_.clear();
    return chosen;
  }

  // True when the list became empty, which ends the run.
  bool reload_if_changed() {
    auto now = index_mtime(paths_);
    if (!now || (mtime_ && *now == *mtime_)) return false;
    // Stored before the list is read. A write that lands between the two gives a new stamp on the
    // next turn and so another reload, instead of being missed.
    mtime_ = now;
    auto listed = vault::list_vault_clips_newest_first(paths_);
    if (!listed) return false;
    Entries fresh = filter_clips(std::move(listed).value(), pinned_only_, hooks_);
    if (fresh.empty()) return true;
    // The selection follows the clip, not the row: if a new clip arrives on top while row 2 is
    // selected, row 3 is selected next. If the clip is gone, the row number stays, capped at the
    // last row.
    std::string current = clips_[selected_].clip_id;
    auto it = std::find_if(fresh.begin(), fresh.end(), [&](const auto& c) { return c.clip_id == current; });
    selected_ = it != fresh.end() ? static_cast<size_t>(it - fresh.begin()) : std::min(selected_, fresh.size() - 1);
    clips_ = std::move(fresh);
    redraw_ = true;
    return false;
  }

  void check_size() {
    auto sz = stdout_terminal_size();
    if (sz.rows == 0 || sz.cols == 0) sz = {24, 80};
    if (sz.rows != rows_ || sz.cols != cols_) {
      rows_ = sz.rows, cols_ = sz.cols;
      redraw_ = true;
    }
  }

  void draw(const BrowserLayout& layout) {
    // Holds pointers to members and a callback on this object, so it is good only for the call
    // that composes the frame.
    FrameInput in;
    in.mesh = mesh_;
    in.pinned_only = pinned_only_;
    in.search = &search_;
    in.clips = &clips_;
    in.selected = selected_;
    in.layout = layout;
    in.now_ms = now_ms();
    in.preview = [this](const vault::StoredClipEntry& c) -> std::string {
      // Rendered once per clip id and kept for the run, so moving the selection does not render
      // the previews again.
      auto it = previews_.find(c.clip_id);
      if (it != previews_.end()) return it->second;
      std::string p = vault::render_clip_preview(paths_, c, kPreviewChars);
      previews_.emplace(c.clip_id, p);
      return p;
    };
    write_stderr_all(compose_frame(in));
  }

  // The run's result when the action ends it.
  std::optional<Outcome> act(const BrowserKey& key, const BrowserLayout& layout) {
    switch (key.action) {
      case BrowserAction::kEnter: return Outcome(clips_[selected_].clip_id);
      case BrowserAction::kQuit: return Outcome();
      case BrowserAction::kDigit:
        if (auto pos = digit_target(key.digit, layout.first, clips_.size())) return Outcome(clips_[*pos].clip_id);
        // A digit with no row behind it is ignored and the browser goes on.
        return std::nullopt;
      case BrowserAction::kPin: toggle_pin(); return std::nullopt;
      case BrowserAction::kDelete:
        if (delete_selected()) return Outcome();
        return std::nullopt;
      default: selected_ = move_selection(key.action, selected_, clips_.size(), layout.per_page); return std::nullopt;
    }
  }

  void toggle_pin() {
    auto& clip = clips_[selected_];
    bool pinned = !clip.is_pinned;
    (void)vault::set_clip_pinned(paths_, clip.clip_id, pinned);
    // Changed in the list directly, because the new stamp below prevents a reload. In a
    // pinned-only listing an unpinned clip thus stays in view until some other change reloads it.
    clip.is_pinned = pinned;
    // Our own write is not a change from elsewhere.
    mtime_ = index_mtime(paths_);
    if (!hooks_.executor) return;
    // Read back from the vault, so the peers are told of the entry as stored and not of the copy
    // held here.
    auto fresh = vault::find_vault_clip(paths_, clip.clip_id);
    if (fresh && *fresh) tasks_.spawn(*hooks_.executor, announce_changed_clip_task(**fresh, std::string(mesh_)));
  }

  // True when the list is now empty.
  bool delete_selected() {
    // A copy, since the entry it comes from is erased below while the id is still needed.
    std::string id = clips_[selected_].clip_id;
    (void)vault::delete_vault_clip(paths_, id);
    mtime_ = index_mtime(paths_);
    if (hooks_.executor)
      tasks_.spawn(*hooks_.executor,
                   [](std::string mesh, std::string id) -> rt::Task<void> {
                     // The lambda captures nothing and takes its strings by value: they live in
                     // the coroutine's frame, while captures would vanish with the lambda object
                     // at the end of the statement.
                     co_await fan_out_to_trusted_peers(std::move(mesh), std::move(id));
                   }(std::string(mesh_), id));
    previews_.erase(id);
    clips_.erase(clips_.begin() + static_cast<std::ptrdiff_t>(selected_));
    if (clips_.empty()) return true;
    // Deleting the last of 5 clips, row 4, leaves 4 clips and selects row 3; elsewhere the next
    // clip moves up into the selected row.
    selected_ = std::min(selected_, clips_.size() - 1);
    return false;
  }

  // The paths, mesh, search and hooks belong to the caller and are only referred to, so the
  // browser must not outlive the call that made it. Tasks that may do so get their own copies.
  const vault::VaultPaths& paths_;
  std::string_view mesh_;
  Entries clips_;
  bool pinned_only_;
  const std::optional<std::string>& search_;
  const BrowserHooks& hooks_;
  TerminalSession term_;
  size_t selected_ = 0;
  std::optional<vault::IndexFileStamp> mtime_;
  size_t rows_ = 0, cols_ = 0;
  Clock::time_point last_periodic_;
  bool redraw_ = true;
  std::unordered_map<std::string, std::string> previews_;
  BrowserTasks tasks_;
};

}  // namespace

rt::Task<void> announce_changed_clip_task(vault::StoredClipEntry entry, std::string mesh) {
  co_await load_node_state(std::move(mesh), std::move(entry));
}

Result<std::optional<std::string>> browse_history_tui(const vault::VaultPaths& paths, std::string_view mesh,
                                                      std::vector<vault::StoredClipEntry> clips, bool pinned_only,
                                                      const std::optional<std::string>& search,
                                                      const BrowserHooks& hooks) {
  // Has to come first: the answer without a terminal takes the front of the list, and the browser
  // needs at least one clip to select.
  if (clips.empty()) {
    write_stderr_all(pinned_only ? fmt::format("No pinned clips found in vault [{}].\n", mesh)
                                 : fmt::format("Clipboard vault [{}] is empty.\n", mesh));
    return std::optional<std::string>{};
  }
  // Without a person at a terminal on all three streams there is nothing to
  // draw on or read keys from: the newest listed clip is the answer.
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO) || !::isatty(STDERR_FILENO))
    return std::optional<std::string>(clips.front().clip_id);
  Browser b(paths, mesh, std::move(clips), pinned_only, search, hooks);
  return b.run();
}

}  // namespace qf

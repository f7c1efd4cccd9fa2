#include "cli/watch_command/watch_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "core/base/fs.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/clipboard_rules/own_copies.hpp"
#include "core/hooks/disposition.hpp"
#include "core/hooks/matching.hpp"
#include "core/hooks/runner.hpp"
#include "core/hooks/watch_event.hpp"
#include "core/ipc/client.hpp"
#include "core/ipc/line_io.hpp"
#include "core/ipc/peer_check.hpp"
#include "core/vault/index.hpp"
#include "core/vault/index_journal.hpp"
#include "core/vault/index_snapshot.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/references.hpp"
#include "core/vault/text_extract.hpp"

namespace qf {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr auto kConnectTimeout = 300ms;
constexpr auto kAnswerTimeout = 500ms;
constexpr auto kPollInterval = 250ms;
constexpr size_t kNewestLooked = 10;

// What wakes the loop: a poll tick, a line from the daemon, or the end of
// the daemon's stream. One inbox, so that neither source is ever cancelled
// half-way through a line.
enum Wake : int { kTick = 0, kLine = 1, kStreamEnd = 2 };
using Inbox = asio::experimental::concurrent_channel<void(std::error_code, int, std::string)>;

struct Subscription {
  explicit Subscription(const asio::any_io_executor& ex) : socket(ex), reader(socket) {}
  ipc::UnixSocket socket;
  ipc::IpcLineReader reader;
};

struct Watcher {
  cli::Watch opts;
  std::string mesh;
  HookDisposition disposition = HookDisposition::kKeep;
  std::unordered_set<std::string> seen;
  std::optional<vault::VaultPaths> paths;
  std::optional<vault::IndexFileStamp> last;
  // Clips the poll found while the daemon's stream is open, held for two
  // ticks: the daemon's event for the same clip says where it came from,
  // and it is sent only once the clip is on disk, so the poll can be first.
  struct Held {
    vault::StoredClipEntry clip;
    int ticks = 0;
  };
  std::vector<Held> held;
  // Filled by the blocking steps.
  std::vector<vault::StoredClipEntry> candidates;
  std::optional<WatchClipEvent> event;
};

bool prepare_paths(Watcher& w) {
  if (!w.paths) {
    auto p = vault::prepare_vault_paths(w.mesh);
    if (p) w.paths = std::move(p).value();
  }
  return w.paths.has_value();
}

// Every clip in the vault now is one that was there before the watch began.
void fill_seen(Watcher& w) {
  if (!prepare_paths(w)) return;
  auto snapshot = vault::load_vault_index_snapshot(*w.paths);
  if (!snapshot) return;
  for (size_t r = 0; r < (*snapshot)->clip_count(); ++r) w.seen.emplace((*snapshot)->clip_id_at(r));
}

// One stat while nothing changed; otherwise the ten newest clips not yet
// seen, oldest first.
void poll_index(Watcher& w) {
  w.candidates.clear();
  if (!prepare_paths(w)) return;
  auto now = vault::vault_index_state(w.paths->index_path);
  if (now && w.last && *now == *w.last) return;
  w.last = now;
  // Only the newest few are looked at, so a change costs the same in a
  // vault of any length.
  auto snapshot = vault::load_vault_index_snapshot(*w.paths);
  if (!snapshot) return;
  const size_t n = std::min(kNewestLooked, (*snapshot)->clip_count());
  for (size_t i = n; i-- > 0;) {
    // Seen from now on, whether or not it matches below.
    if (!w.seen.emplace((*snapshot)->clip_id_at(i)).second) continue;
    w.candidates.push_back((*snapshot)->entry_at(i));
  }
}

// The event of one polled clip, after its disposition was carried out; none
// for a clip without a text form or one that does not match.
void take_polled_clip(Watcher& w, const vault::StoredClipEntry& c) {
  w.event.reset();
  auto text = vault::extract_clip_text(*w.paths, c);
  if (!text || !*text) return;
  auto hit = match_text_prefixes(**text, w.opts.prefix, w.opts.case_sensitive, w.opts.strip_prefix);
  if (!hit) return;
  if (w.disposition != HookDisposition::kKeep) {
    record_self_copied_content(**text);
    // Exactly this clip, by its id.
    if (w.disposition == HookDisposition::kSwallow) (void)vault::delete_vault_clip_by_id(*w.paths, c.clip_id);
  }
  WatchClipEvent e;
  e.clip_id = c.clip_id;
  e.mesh = w.mesh;
  e.mime = c.mime_types.empty() ? std::string("text/plain") : c.mime_types.front();
  e.origin = "vault";
  e.disposition = std::string(disposition_word(w.disposition));
  e.matched_prefix = std::move(hit->matched_prefix);
  e.text = std::move(**text);
  e.stripped_text = std::move(hit->text);
  e.timestamp_ms = c.timestamp_ms;
  w.event = std::move(e);
}

enum class Reported { kGoOn, kOutputGone };

// Warnings are best effort: a closed standard error loses them.
void write_err(std::string_view text) { (void)write_all_fd(STDERR_FILENO, text); }

// Prints the event (its text or its JSON line), or hands it to the --exec
// command. Clip text is data here, written byte for byte like paste's.
rt::Task<Reported> report(const Watcher& w, const WatchClipEvent& e) {
  const std::string& out_text = w.opts.strip_prefix && !e.stripped_text.empty() ? e.stripped_text : e.text;
  if (!w.opts.exec) {
    std::string line = w.opts.json ? serialize_watch_clip_event_json(e) : out_text;
    line.push_back('\n');
    if (!write_all_fd(STDOUT_FILENO, line)) co_return Reported::kOutputGone;
    co_return Reported::kGoOn;
  }
  auto spec = std::make_shared<ProcessSpec>();
  spec->argv = {"sh", "-c", *w.opts.exec};
  spec->stdin_mode = StreamMode::kPipe;
  spec->input = out_text;
  spec->stdout_mode = StreamMode::kInherit;
  spec->stderr_mode = StreamMode::kInherit;
  spec->timeout = std::chrono::milliseconds(0);  // the command takes as long as it takes
  spec->env_set = clip_command_environment({.clip_id = e.clip_id,
                                             .mesh = e.mesh,
                                             .mime = e.mime,
                                             .origin = e.origin,
                                             .disposition = e.disposition,
                                             .matched_prefix = e.matched_prefix,
                                             .stripped_text = e.stripped_text});
  // A command that cannot start (a NUL in the text among others) is named on
  // standard error; one that fails is the user's to report. Either way the
  // next event is handled as usual.
  auto outcome = std::make_shared<std::optional<Error>>();
  auto job = [spec, outcome] {
    auto ran = run_process(*spec);
    if (!ran) *outcome = std::move(ran).error();
  };
  co_await rt::run_blocking(std::move(job));
  if (*outcome) {
    const Error& cause = (*outcome)->cause ? *(*outcome)->cause : **outcome;
    write_err(fmt::format("⚠️  Could not start the --exec command for clip {}: {}\n",
                          sanitize_for_terminal(e.clip_id.substr(0, 8)), sanitize_for_terminal(cause.message)));
  }
  co_return Reported::kGoOn;
}

// Connects, asks for the mesh's events and waits for the first answer line;
// nothing when no daemon of this user answers in time.
rt::Task<std::shared_ptr<Subscription>> subscribe(const Watcher& w) {
  auto sub = std::make_shared<Subscription>(co_await asio::this_coro::executor);
  const std::string path = ipc::client_socket_path();
  auto connect = ipc::connect_ipc_socket(sub->socket, path);
  auto connected = co_await rt::with_timeout(std::move(connect), kConnectTimeout);
  if (!connected || *connected) co_return nullptr;
  // Only a daemon of this very user: a socket another user planted at the
  // shared path must never feed events (and so commands) to this watch.
  auto uid = ipc::peer_uid(sub->socket.native_handle());
  if (!uid || *uid != ::getuid()) co_return nullptr;

  ipc::req::Watch request;
  request.mesh = w.mesh;
  request.prefixes = w.opts.prefix;
  request.case_sensitive = w.opts.case_sensitive;
  request.strip_prefix = w.opts.strip_prefix;
  request.disposition = std::string(disposition_word(w.disposition));
  const ipc::IpcRequest wrapped(std::move(request));
  const std::string line = ipc::serialize_ipc_request(wrapped) + "\n";
  Status sent = co_await ipc::write_line(sub->socket, line, kAnswerTimeout, "Timed out writing the Watch request");
  if (!sent) co_return nullptr;
  std::string answer;
  auto read = ipc::read_ipc_line(sub->reader, answer);
  auto got = co_await rt::with_timeout(std::move(read), kAnswerTimeout);
  // Any line starts the stream; what it says is not read.
  if (!got || !*got || got->value() != ipc::LineKind::kLine) co_return nullptr;
  co_return sub;
}

// Reads the daemon's lines into the inbox until the stream ends. Our
// sending side stays open: a half-close would end the stream.
rt::Task<void> forward_lines(std::shared_ptr<Subscription> sub, std::shared_ptr<Inbox> inbox) {
  std::string line;
  for (;;) {
    auto got = co_await ipc::read_ipc_line(sub->reader, line);
    // An over-long line cannot be found the end of: the stream is given up.
    if (!got || *got != ipc::LineKind::kLine) break;
    std::string sent = std::move(line);
    auto [ec] = co_await inbox->async_send(std::error_code{}, static_cast<int>(kLine), std::move(sent), kTuple);
    if (ec) co_return;
  }
  auto [ec] = co_await inbox->async_send(std::error_code{}, static_cast<int>(kStreamEnd), std::string(), kTuple);
  (void)ec;
}

// A tick now, then every 250 ms; ticks missed while the loop was busy are
// not made up.
rt::Task<void> tick(std::shared_ptr<Inbox> inbox) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    auto [ec] = co_await inbox->async_send(std::error_code{}, static_cast<int>(kTick), std::string(), kTuple);
    if (ec) co_return;
    next = std::max(next + kPollInterval, Clock::now());
    timer.expires_at(next);
    auto [tec] = co_await timer.async_wait(kTuple);
    if (tec) co_return;
  }
}

struct StopOnExit {
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<Subscription> sub;
  ~StopOnExit() {
    inbox->close();
    if (sub) {
      std::error_code ignored;
      sub->socket.close(ignored);
    }
  }
};

// Runs on a strand of its own: the loop, the reader and the ticker share the
// socket and the inbox.
rt::Task<Status> watch_on_strand(cli::Watch opts, std::string mesh) {
  auto w = std::make_shared<Watcher>();
  w->opts = std::move(opts);
  w->mesh = std::move(mesh);
  w->disposition = parse_clip_disposition(w->opts.disposition);
  // Closures that own something are named before a co_await (GCC 12).
  auto fill_job = [w] { fill_seen(*w); };
  co_await rt::run_blocking(std::move(fill_job));

  auto ex = co_await asio::this_coro::executor;
  auto inbox = std::make_shared<Inbox>(ex, 1);
  auto subscribing = subscribe(*w);
  std::shared_ptr<Subscription> sub = co_await std::move(subscribing);
  StopOnExit stop{inbox, sub};
  bool streaming = static_cast<bool>(sub);
  if (sub) asio::co_spawn(ex, forward_lines(sub, inbox), asio::detached);
  asio::co_spawn(ex, tick(inbox), asio::detached);

  for (;;) {
    auto [ec, kind, line] = co_await inbox->async_receive(kTuple);
    if (ec) co_return Status();
    if (kind == kStreamEnd) {  // no reconnection: the poll goes on alone
      streaming = false;
      continue;
    }
    if (kind == kLine) {
      auto parsed = parse_watch_clip_event(line);
      if (!parsed) continue;
      auto event = std::make_shared<WatchClipEvent>(std::move(parsed).value());
      auto held = std::find_if(w->held.begin(), w->held.end(),
                               [&](const Watcher::Held& h) { return h.clip.clip_id == event->clip_id; });
      if (held != w->held.end()) {
        w->held.erase(held);
      } else if (!w->seen.insert(event->clip_id).second) {
        continue;
      }
      if (w->disposition != HookDisposition::kKeep) {
        auto record_job = [event] { record_self_copied_content(event->text); };
        co_await rt::run_blocking(std::move(record_job));
      }
      // The daemon has filtered this event for us already.
      Reported r = co_await report(*w, *event);
      if (r == Reported::kOutputGone || w->opts.once) co_return Status();
      continue;
    }
    auto poll_job = [w] { poll_index(*w); };
    co_await rt::run_blocking(std::move(poll_job));
    std::vector<vault::StoredClipEntry> candidates;
    for (auto it = w->held.begin(); it != w->held.end();) {
      if (!streaming || ++it->ticks > 2) {
        candidates.push_back(std::move(it->clip));
        it = w->held.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& c : w->candidates) {
      if (streaming) w->held.push_back({std::move(c), 0});
      else candidates.push_back(std::move(c));
    }
    w->candidates.clear();
    for (const auto& c : candidates) {
      auto take_job = [w, &c] { take_polled_clip(*w, c); };
      co_await rt::run_blocking(std::move(take_job));
      if (!w->event) continue;
      const WatchClipEvent event = std::move(*w->event);
      Reported r = co_await report(*w, event);
      if (r == Reported::kOutputGone || w->opts.once) co_return Status();
    }
  }
}

}  // namespace

rt::Task<Status> run_watch_command(cli::Watch cmd, std::string mesh) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(strand, watch_on_strand(std::move(cmd), std::move(mesh)), asio::use_awaitable);
}

}  // namespace qf

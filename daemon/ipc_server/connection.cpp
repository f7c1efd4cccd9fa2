/*
 * Serves one local client from the user check to the close. handle_ipc_connection reads a line,
 * parses it and gives the request to handle_ipc_request, which picks the handler by the request's
 * kind; Watch goes to run_watch_stream instead and does not come back to the request loop.
 * Handlers reach the vault only through the hooks in the shared context, push blocking work to the
 * blocking pool, and turn their failures into Error answers, so a failed request leaves the
 * connection open. Buffers with request or clip text are wiped as soon as their last reader is
 * done.
 */
#include "daemon/ipc_server/connection.hpp"

#include <unistd.h>

#include <array>
#include <atomic>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/config/device_name.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/peer_revocation.hpp"
#include "core/config/preferences.hpp"
#include "core/hooks/matching.hpp"
#include "core/hooks/watch_stream.hpp"
#include "core/ipc/peer_check.hpp"

namespace qf {

using namespace qf::ipc;

namespace {

// The mesh a request names when it names one that is not blank (used as
// sent), else the active mesh.
std::string request_mesh(const IpcServerContext& ctx, const std::optional<std::string>& mesh) {
  if (mesh && !is_blank(*mesh)) return *mesh;
  return ipc_active_mesh(ctx);
}

rt::Task<IpcResponse> on_status(IpcServerContext& ctx) {
  co_return co_await rt::run_blocking([&ctx]() -> IpcResponse {
    fs::path prefs_path = join(ctx.config_dir, "config.json");
    auto loaded = load_preferences_file(prefs_path);
    // Each source that cannot be read falls back on its own: default preferences, 0 peers or 0
    // clips. A Status request is therefore still answered when the registry or the vault fails to
    // load.
    AppPreferences prefs = loaded ? std::move(loaded).value() : AppPreferences{};
    std::string node_id = ensure_local_peer_id(prefs, prefs_path);
    std::string mesh = ipc_active_mesh(ctx);
    uint64_t peers = 0;
    if (auto file = peers_file_for_mesh(ctx.config_dir, mesh))
      if (auto reg = load_peer_registry(*file)) peers = active_peer_list(*reg, node_id).size();
    uint64_t clips = 0;
    if (ctx.clips.count_clips)
      if (auto n = ctx.clips.count_clips(mesh)) clips = *n;
    return resp::Status{node_id, "daemon", peers, clips};
  });
}

rt::Task<IpcResponse> on_copy(IpcServerContext& ctx, req::Copy& c) {
  std::string mesh = request_mesh(ctx, c.mesh);
  std::optional<HookDisposition> disposition;
  // An explicit disposition wins over skip_local_clipboard, which is looked at only when none is
  // sent. With neither, the intake gets an empty optional rather than a chosen default.
  if (c.disposition) disposition = parse_clip_disposition(*c.disposition);
  else if (c.skip_local_clipboard) disposition = HookDisposition::kSkip;

  // A mesh whose vault cannot be prepared or written is an error for the
  // client: storing into the daemon's own mesh instead would put the clip
  // where the client did not ask for it.
  Result<IpcStoredClip> stored = Error("clip vault is not available");
  // With no store hook the error set above stays in place and becomes the client's answer.
  if (ctx.clips.store_text)
    stored = co_await rt::run_blocking([&] { return ctx.clips.store_text(mesh, c.text, c.mime); });
  // Must come after the await, because the pool's job reads c.text by reference, and before the
  // error return, so that a failed store leaves no text behind either.
  wipe(c.text);
  if (!stored) co_return resp::Error{fmt::format("Failed to save clip to vault: {}", stored.error().message)};

  // The follow-up runs detached; the client has its answer at once.
  auto follow = [](IpcClipHooks hooks, IpcStoredClip clip, std::string mesh,
                   std::optional<HookDisposition> d) -> rt::Task<void> {
    // The hand-off is awaited to its end before the intake starts.
    if (hooks.load_node_state) co_await hooks.load_node_state(clip, mesh);
    if (hooks.apply_clip_hooks) co_await hooks.apply_clip_hooks(clip, mesh, d);
  };
  auto ex = co_await asio::this_coro::executor;
  // Hooks, clip, mesh and disposition are passed by value into the new task, as this handler's
  // locals are gone while it still runs and the hooks take their arguments by reference.
  asio::co_spawn(ex, follow(ctx.clips, *stored, mesh, disposition), asio::detached);
  co_return resp::CopySuccess{stored->clip_id, stored->payload_size_bytes};
}

rt::Task<IpcResponse> on_paste(IpcServerContext& ctx, const req::Paste& p) {
  // The request names no mesh: the active one, and only that one.
  std::string mesh = ipc_active_mesh(ctx);
  // Lookup and decryption run as one job on the pool. Capturing by reference holds because this
  // coroutine stays suspended, with its locals alive, until the job returns.
  co_return co_await rt::run_blocking([&]() -> IpcResponse {
    if (!ctx.clips.resolve || !ctx.clips.load_payload)
      return resp::Error{"Vault read error: clip vault is not available"};
    auto found = ctx.clips.resolve(mesh, p.target);
    if (!found) return resp::Error{fmt::format("Vault read error: {}", found.error().message)};
    // Two layers are told apart here and for the payload below: a failed Result means the vault
    // could not do the work, an empty optional means it worked and found nothing.
    if (!found->has_value()) return resp::Error{"Clipboard vault is empty or requested clip not found"};
    auto payload = ctx.clips.load_payload(mesh, **found);
    if (!payload) return resp::Error{fmt::format("Decryption failed: {}", payload.error().message)};
    if (!payload->has_value()) return resp::Error{"Clip blob not found"};
    IpcClipPayload& clip = **payload;
    resp::PasteSuccess answer{utf8_lossy(clip.plaintext), clip.mime_types.empty() ? "text/plain" : clip.mime_types[0]};
    // The answer already holds its own copy of the text; handle_ipc_connection wipes that one
    // after writing it.
    wipe(clip.plaintext);
    return answer;
  });
}

rt::Task<IpcResponse> on_pair(IpcServerContext& ctx, req::Pair& p) {
  std::string mesh = ipc_active_mesh(ctx);
  auto loaded = co_await rt::run_blocking([&]() -> Result<PeerRegistry> {
    QF_TRY(file, peers_file_for_mesh(ctx.config_dir, mesh));
    return load_peer_registry(file);
  });
  if (loaded) {
    // The file is read before the lock is taken, so peers_mu is held only for the move and never
    // across a suspension. When the load fails, the registry in memory stays as it was.
    std::lock_guard lock(ctx.peers_mu);
    ctx.peers = std::move(loaded).value();
  }
  IpcResponse answer = resp::PairResult{true, fmt::format("Synchronized peer registry for '{}' after SAS PIN {}", mesh, p.pin)};
  wipe(p.pin);
  co_return answer;
}

rt::Task<IpcResponse> on_notify_clip(IpcServerContext& ctx, const req::NotifyClip& n) {
  std::string mesh = n.mesh.empty() || is_blank(n.mesh) ? ipc_active_mesh(ctx) : n.mesh;
  std::optional<HookDisposition> disposition;
  if (n.disposition) disposition = parse_clip_disposition(*n.disposition);
  // Starts as a success that holds nothing, so an unset resolve hook ends in the same "not found"
  // answer as a missing clip or a vault error.
  Result<std::optional<IpcStoredClip>> found = std::optional<IpcStoredClip>{};
  std::optional<std::string> ref = n.clip_id;
  if (ctx.clips.resolve) found = co_await rt::run_blocking([&] { return ctx.clips.resolve(mesh, ref); });
  if (!found || !found->has_value())
    co_return resp::Error{fmt::format("Clip '{}' not found in vault [{}]", n.clip_id, mesh)};
  IpcStoredClip clip = **found;
  // As for Copy: to the mesh's peers first, then the intake.
  const bool pushed = n.push && ctx.clips.load_node_state;
  if (pushed) co_await ctx.clips.load_node_state(clip, mesh);
  if (ctx.clips.apply_clip_hooks) co_await ctx.clips.apply_clip_hooks(clip, mesh, disposition);
  // The id is repeated as the client sent it, even where the lookup accepted a shorter reference.
  co_return resp::CopySuccess{n.clip_id, clip.payload_size_bytes, pushed};
}

rt::Task<Status> write_event(UnixSocket& socket, const std::string& line) {
  // async_write completes only when the whole line is out or an error occurs, and as_tuple hands
  // that error back as a value instead of throwing it.
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return error_from(ec);
  co_return Status();
}

// Ends when the client has gone (end of stream, or an error such as a reset).
// Whatever it sends after Watch is read and dropped, never answered.
rt::Task<void> client_departure(UnixSocket& socket) {
  std::array<char, 512> sink;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
}

// Counts one open Watch stream for as long as it lives.
struct WatchSlot {
  std::atomic<size_t>& open;
  explicit WatchSlot(std::atomic<size_t>& n) : open(n) { ++open; }
  ~WatchSlot() { --open; }
  WatchSlot(const WatchSlot&) = delete;
  WatchSlot& operator=(const WatchSlot&) = delete;
};

// The event stream after a Watch request. The client's side is watched while
// the stream waits for events, so a watcher that leaves frees its descriptor
// at once rather than at the next event, which may never come.
rt::Task<Status> run_watch_stream(IpcServerContext& ctx, UnixSocket& socket, req::Watch& w) {
  using namespace asio::experimental::awaitable_operators;
  std::string reply_mesh = w.mesh ? *w.mesh : ipc_active_mesh(ctx);
  HookDisposition disposition = w.disposition ? parse_clip_disposition(*w.disposition) : HookDisposition::kKeep;
  uint64_t id = next_watch_subscription_id();
  {
    auto& subs = watch_subscriptions();
    std::lock_guard lock(subs.mu);
    subs.list.push_back(WatchSubscription{id, w.prefixes, w.mesh, w.case_sensitive, w.strip_prefix, disposition});
  }
  // The destructor takes the subscription off the shared list on every way out, including a failed
  // first write and the destruction of a suspended coroutine.
  struct Unregister {
    uint64_t id;
    ~Unregister() { remove_watch_subscription(id); }
  } unregister{id};
  auto ex = co_await asio::this_coro::executor;
  // Subscribed before the confirmation is written, so that a clip arriving just after the client
  // reads WatchSubscribed is not missed.
  auto receiver = clip_event_channel().subscribe(ex);

  IpcResponse subscribed = resp::WatchSubscribed{reply_mesh, std::string(disposition_word(disposition))};
  Status sent = co_await write_ipc_response(socket, subscribed);
  if (!sent) co_return sent;

  // A missing, blank or "*" mesh lets events of every mesh through. Otherwise names are compared
  // without ASCII case, so a watch on "Home" also gets events of "home".
  bool any_mesh = !w.mesh || is_blank(*w.mesh) || *w.mesh == "*";
  for (;;) {
    // Whichever side finishes first cancels the other. Index 0 is a result from the receiver,
    // index 1 the client's departure.
    auto next = co_await (receiver->recv() || client_departure(socket));
    if (next.index() == 1) co_return Status();
    auto& event = std::get<0>(next);
    if (!event) co_return Status();
    if (!any_mesh && !eq_ignore_ascii_case(event->mesh, *w.mesh)) continue;
    auto match = match_text_prefixes(event->text, w.prefixes, w.case_sensitive, w.strip_prefix);
    if (!match) continue;
    event->matched_prefix = std::move(match->matched_prefix);
    event->stripped_text = std::move(match->text);
    std::string line = serialize_watch_clip_event_json(*event);
    line.push_back('\n');
    // No time-out: a watcher may read as slowly as it likes; it only loses events.
    if (!co_await write_event(socket, line)) co_return Status();
  }
}

}  // namespace

// The registry is loaded on each call instead of being kept in the context, so handlers call this
// once and use that one name throughout a request.
std::string ipc_active_mesh(const IpcServerContext& ctx) {
  auto reg = load_mesh_registry(mesh_registry_path(ctx.config_dir));
  if (!reg) return "default";
  return reg->active_mesh;
}

rt::Task<IpcResponse> handle_ipc_request(IpcServerContext& ctx, IpcRequest& request) {
  // The numbers are positions in the IpcRequest variant and must follow its order: after a
  // reordering, std::get would throw for a case that no longer fits. Watch lands in the default
  // because the connection loop takes it out first.
  switch (request.index()) {
    case 0: co_return resp::Pong{};
    case 1: co_return co_await on_status(ctx);
    case 2: co_return co_await on_copy(ctx, std::get<req::Copy>(request));
    case 3: co_return co_await on_paste(ctx, std::get<req::Paste>(request));
    case 4: co_return co_await on_pair(ctx, std::get<req::Pair>(request));
    case 5: co_return resp::SetEngineSuccess{std::get<req::SetEngine>(request).engine};
    case 7: co_return co_await on_notify_clip(ctx, std::get<req::NotifyClip>(request));
    default: co_return resp::Error{"Watch is served as a stream"};
  }
}

rt::Task<Status> handle_ipc_connection(UnixSocket socket, std::shared_ptr<IpcServerContext> ctx) {
  auto uid = ipc::peer_uid(socket.native_handle());
  if (!uid) co_return std::move(uid).error();
  // Root is accepted besides the daemon's own effective user.
  if (*uid != ::geteuid() && *uid != 0)
    co_return Error(fmt::format("Unauthorized IPC peer UID {} (expected {})", *uid, ::geteuid()));

  IpcLineReader reader(socket);
  std::string line;
  struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { wipe(s); }
  } wipe_line{line};

  for (;;) {
    wipe(line);
    std::optional<Result<LineKind>> got;
    {
      // While it waits, the connection may be shut to make room (see serve_ipc).
      IdleTicket waiting(ctx->idle, socket.native_handle());
      // The ticket's scope ends with the read, so a connection whose request is being worked on is
      // not among those shut to make room.
      got = co_await rt::with_timeout(read_ipc_line(reader, line), kLineTimeout);
    }
    // Three layers are unpacked in turn: an empty optional is the time-out, a failed Result a read
    // error, and the LineKind tells a usable line from the end of the stream or an oversized one.
    if (!got) co_return Error("IPC connection read timed out after 5s");
    if (!*got) co_return std::move(*got).error();
    LineKind kind = got->value();
    if (kind == LineKind::kEnd) co_return Status();
    if (kind == LineKind::kOversized) {
      wipe(line);
      IpcResponse too_big =
          resp::Error{fmt::format("IPC request exceeded maximum allowed frame size of {} bytes", MAX_IPC_FRAME_BYTES)};
      (void)co_await write_ipc_response(socket, too_big);
      co_return Error(fmt::format("Rejected oversized IPC request (> {} bytes)", MAX_IPC_FRAME_BYTES));
    }
    auto request = parse_ipc_request(line);
    wipe(line);
    if (!request) {
      IpcResponse malformed = resp::Error{fmt::format("Malformed request: {}", request.error().message)};
      Status s = co_await write_ipc_response(socket, malformed);
      if (!s) co_return s;
      // A line that does not parse costs the client only an Error answer; an oversized one above
      // also ends the connection.
      continue;
    }
    if (auto* w = std::get_if<req::Watch>(&*request)) {
      WatchSlot slot(ctx->watch_streams);
      // The slot has already counted this stream, hence ">" and not ">=": the 64th sees 64 and is
      // served, the 65th sees 65 and is refused.
      if (ctx->watch_streams.load() > kMaxWatchStreams) {
        IpcResponse refused = resp::Error{fmt::format(
            "Too many watch streams open (limit {}); stop one and try again", kMaxWatchStreams)};
        (void)co_await write_ipc_response(socket, refused);
        co_return Error(fmt::format("Refused Watch beyond {} open streams", kMaxWatchStreams));
      }
      Status ended = co_await run_watch_stream(*ctx, socket, *w);
      co_return ended;
    }

    IpcResponse answer = co_await handle_ipc_request(*ctx, *request);
    wipe(*request);
    Status s = co_await write_ipc_response(socket, answer);
    // Wiped before the write's status is looked at, so a failed write clears the answer too.
    wipe(answer);
    if (!s) co_return s;
  }
}

}  // namespace qf

#include "core/rpc/server.hpp"

#include <fmt/format.h>

#include "core/rpc/accept_loop.hpp"
#include "core/rpc/http2_session.hpp"

namespace qf::rpc {
namespace {

using detail::Clock;
using detail::Connection;
using detail::Stream;


enum class Method { None, AnnounceClip, PullPayload, RevokeClip, InitiatePairing, ConfirmPairing, SyncClips };

Method route(std::string_view path) {
  if (path == kAnnounceClipPath) return Method::AnnounceClip;
  if (path == kPullPayloadPath) return Method::PullPayload;
  if (path == kRevokeClipPath) return Method::RevokeClip;
  if (path == kInitiatePairingPath) return Method::InitiatePairing;
  if (path == kConfirmPairingPath) return Method::ConfirmPairing;
  if (path == kSyncClipsPath) return Method::SyncClips;
  return Method::None;
}

bool is_reserved_response_header(std::string_view name) {
  return name == "te" || name == "user-agent" || name == "content-type" ||
         name == "grpc-message" || name == "grpc-message-type" || name == "grpc-status";
}

// Adds the handler's metadata that may travel; a name or value that may not
// is left out rather than sent damaged.
void append_metadata(Metadata& out, const Metadata& md) {
  for (const auto& [k, v] : md)
    if (!is_reserved_response_header(k) && is_sendable_header_name(k) && is_sendable_header_value(v))
      out.emplace_back(k, v);
}

void append_status(Metadata& out, const RpcStatus& st) {
  append_metadata(out, st.metadata);
  out.emplace_back("grpc-status", std::to_string(static_cast<int>(st.code)));
  if (!st.message.empty()) out.emplace_back("grpc-message", percent_encode_grpc_message(st.message));
}

void reply_status(Connection& conn, Stream& s, const RpcStatus& st) {
  Metadata h{{":status", "200"}, {"content-type", "application/grpc"}};
  append_status(h, st);
  conn.submit_trailers_only(s, h);
}

void reply_unimplemented(Connection& conn, Stream& s) {
  conn.submit_trailers_only(
      s, {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "12"}});
}

void start_response(Connection& conn, Stream& s, const Metadata& md) {
  Metadata h{{":status", "200"}, {"content-type", "application/grpc"}};
  append_metadata(h, md);
  conn.submit_response_head(s, h);
}

void finish_response(Connection& conn, Stream& s, const RpcStatus& st) {
  Metadata t;
  append_status(t, st);
  conn.finish(s, std::move(t));
}

template <class M>
std::optional<RpcStatus> send_message(Connection& conn, Stream& s, const M& m,
                                      std::optional<size_t> limit) {
  const size_t len = encoded_length(m);
  if (auto st = check_outgoing_size(len, limit)) return st;
  std::string frame;
  frame.reserve(kPrefixLength + len);
  append_frame_prefix(frame, len);
  encode_to(m, frame);
  conn.send_data(s, std::move(frame));
  return std::nullopt;
}

// The first message of `framed` (length-prefixed messages back to back)
// that may not be sent, as its status.
std::optional<RpcStatus> check_framed_sizes(std::string_view framed, std::optional<size_t> limit) {
  for (size_t at = 0; at + kPrefixLength <= framed.size();) {
    const auto* p = reinterpret_cast<const uint8_t*>(framed.data() + at + 1);
    const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    if (auto st = check_outgoing_size(len, limit)) return st;
    at += kPrefixLength + len;
  }
  return std::nullopt;
}

// Runs `op` and gives its result. Nothing means the stream went away or the
// deadline passed first (`op` is then cancelled at its next wait), or `op`
// threw (`failed`). Without a deadline `op` runs within this task, on this
// thread, and the stream going away cancels it through the task's slot;
// with one it runs as a task of its own, so the answer need not wait for it.
template <class T>
asio::awaitable<std::optional<T>> await_cancellable(Connection& conn, std::shared_ptr<Stream> s,
                                                    asio::awaitable<T> op, Clock::time_point deadline,
                                                    bool& failed, std::shared_ptr<const void> keep_alive) {
  if (deadline == Clock::time_point::max()) {
    std::optional<T> result;
    s->cancel_on_close = true;
    try {
      T value = co_await std::move(op);
      result.emplace(std::move(value));
    } catch (...) {
      failed = !s->closed;
    }
    s->cancel_on_close = false;
    if (s->closed) co_return std::nullopt;
    co_return result;
  }
  struct State {
    std::optional<T> result;
    bool done = false;
    bool failed = false;
    asio::cancellation_signal cancel;
  };
  auto st = std::make_shared<State>();
  auto wrapped = [](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(op);
  };
  auto c = conn.shared_from_this();
  asio::co_spawn(conn.strand(), wrapped(std::move(op)),
                 asio::bind_cancellation_slot(
                     st->cancel.slot(),
                     // The handlers must outlive a call that ignores its cancellation.
                     [st, s, c, keep_alive](std::exception_ptr e, std::optional<T> v) {
                       st->done = true;
                       if (e) st->failed = true;
                       else st->result = std::move(v);
                       c->wake(*s);
                     }));
  conn.set_deadline(*s, deadline);
  while (!st->done) {
    if (s->closed || Clock::now() >= deadline) {
      st->cancel.emit(asio::cancellation_type::terminal);
      co_return std::nullopt;
    }
    co_await conn.wait(*s);
  }
  failed = st->failed;
  co_return std::move(st->result);
}

const RpcStatus kHandlerFailed{StatusCode::Unknown, "handler failed", {}};
const RpcStatus kTimeoutExpired{StatusCode::Cancelled, "Timeout expired", {}};

Clock::time_point call_deadline(const Stream& s) {
  if (const std::string* v = find_metadata(s.headers, "grpc-timeout"))
    if (auto t = parse_grpc_timeout(*v)) {
      const auto now = Clock::now();
      // Far-off deadlines are as good as none.
      if (*t < std::chrono::hours(24 * 365)) return now + std::chrono::duration_cast<Clock::duration>(*t);
    }
  return Clock::time_point::max();
}

// A grpc-encoding other than identity, as the status that refuses the call.
std::optional<RpcStatus> unsupported_encoding(const Stream& s) {
  const std::string* enc = find_metadata(s.headers, "grpc-encoding");
  if (!enc) return std::nullopt;
  for (const char c : *enc) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
  }
  if (*enc == "identity") return std::nullopt;
  return RpcStatus{StatusCode::Unimplemented,
                   fmt::format("Content is compressed with `{}` which isn't supported", *enc),
                   {{"grpc-accept-encoding", "identity"}}};
}

// A message that follows the request's first one is read only to be
// checked and dropped; it gets this much room without a ticket.
constexpr size_t kLaterMessageLimit = 64 * 1024;

// The room a call's request message may take, and the ticket that holds it
// until the call lets go of its request.
struct BodyRoom {
  std::shared_ptr<BodyBudget> budget;
  std::shared_ptr<BodyBudget::Account> account;
  size_t first_limit = kMaxMessageSize256;
  std::chrono::milliseconds wait{0};
  std::unique_ptr<BodyBudget::Ticket> ticket;
  // Who the admission found the call to come from.
  std::optional<tls::VerifiedCaller> caller;
};

// Hands a grant made on another connection's thread to this stream's task.
std::function<void()> wake_on_grant(Connection& conn, const std::shared_ptr<Stream>& s) {
  return [weak = conn.weak_from_this(), ws = std::weak_ptr<Stream>(s)] {
    auto c = weak.lock();
    if (!c) return;
    asio::post(c->strand(), [weak, ws] {
      auto c = weak.lock();
      auto st = ws.lock();
      if (c && st) c->wake(*st);
    });
  };
}

// Reads the request body to its end, letting each message in only once
// there is room for it. Gives the request, a status to answer with, or
// neither when the stream went away.
template <class Req>
asio::awaitable<std::pair<std::optional<RpcRequest<Req>>, std::optional<RpcStatus>>> read_request(
    Connection& conn, std::shared_ptr<Stream> s, const ConnectionInfo& info, Clock::time_point deadline,
    std::chrono::milliseconds body_idle, BodyRoom& room) {
  using Out = std::pair<std::optional<RpcRequest<Req>>, std::optional<RpcStatus>>;
  std::optional<Req> first;
  bool first_let_in = false;
  auto idle_deadline = Clock::now() + body_idle;
  auto room_deadline = Clock::time_point::max();
  for (;;) {
    while (!s->messages.empty()) {
      std::string bytes = std::move(s->messages.front());
      s->messages.pop_front();
      if (!first) {
        // A small first message is taken before its call asks: its limit
        // holds all the same.
        if (!first_let_in && bytes.size() > room.first_limit)
          co_return Out{std::nullopt, message_too_large(bytes.size(), room.first_limit)};
        auto decoded = decode_owned<Req>(std::move(bytes));
        if (!decoded) co_return Out{std::nullopt, RpcStatus{StatusCode::Internal, decoded.error().message, {}}};
        first = std::move(*decoded);
      } else {
        auto decoded = decode<Req>(bytes);
        if (!decoded) co_return Out{std::nullopt, RpcStatus{StatusCode::Internal, decoded.error().message, {}}};
      }
    }
    if (s->parser.failure()) co_return Out{std::nullopt, *s->parser.failure()};
    if (s->closed) co_return Out{};
    if (const auto waiting = s->parser.waiting()) {
      if (first || first_let_in) {
        if (*waiting > kLaterMessageLimit) co_return Out{std::nullopt, message_too_large(*waiting, kLaterMessageLimit)};
        conn.allow_message(*s);
        continue;
      }
      if (*waiting > room.first_limit) co_return Out{std::nullopt, message_too_large(*waiting, room.first_limit)};
      if (!room.ticket) {
        room.ticket = room.budget->request(room.account, *waiting, wake_on_grant(conn, s));
        room_deadline = Clock::now() + room.wait;
      }
      if (room.ticket->granted()) {
        first_let_in = true;
        conn.allow_message(*s);
        idle_deadline = Clock::now() + body_idle;
        continue;
      }
      // No window is granted while the call waits for room: its peer holds
      // back, and its own silence meanwhile is not held against it.
      if (Clock::now() >= std::min(deadline, room_deadline)) co_return Out{std::nullopt, kTimeoutExpired};
      conn.set_deadline(*s, std::min(deadline, room_deadline));
      co_await conn.wait(*s);
      idle_deadline = Clock::now() + body_idle;
      continue;
    }
    if (s->remote_ended) break;
    const auto now = Clock::now();
    if (now >= deadline || now >= idle_deadline) co_return Out{std::nullopt, kTimeoutExpired};
    conn.set_deadline(*s, std::min(deadline, idle_deadline));
    co_await conn.wait(*s);
    if (Clock::now() < idle_deadline) idle_deadline = Clock::now() + body_idle;
  }
  if (s->parser.mid_frame())
    co_return Out{std::nullopt, RpcStatus{StatusCode::Internal, "Unexpected EOF decoding stream.", {}}};
  if (!first) co_return Out{std::nullopt, RpcStatus{StatusCode::Internal, "Missing request message.", {}}};
  RpcRequest<Req> req{std::move(*first), s->headers, info, room.caller};
  req.metadata.insert(req.metadata.end(), s->trailers.begin(), s->trailers.end());
  co_return Out{std::move(req), std::nullopt};
}

template <class Req, class Resp>
asio::awaitable<void> serve_unary_call(std::shared_ptr<Connection> conn, std::shared_ptr<Stream> s,
                                       const ClipboardMeshServer& server, ConnectionInfo info,
                                       const UnaryHandler<Req, Resp>& handler, BodyRoom& room) {
  const auto deadline = call_deadline(*s);
  auto [req, status] = co_await read_request<Req>(*conn, s, info, deadline, server.request_body_timeout, room);
  if (status) co_return reply_status(*conn, *s, *status);
  if (!req) co_return;
  if (!handler) co_return reply_status(*conn, *s, RpcStatus{StatusCode::Unimplemented, "", {}});
  bool failed = false;
  // The request's room is held until the handler has let go of it.
  auto result = co_await await_cancellable(*conn, s, handler(std::move(*req)), deadline, failed,
                                           server.handlers);
  room.ticket.reset();
  if (s->closed) co_return;
  if (!result) co_return reply_status(*conn, *s, failed ? kHandlerFailed : kTimeoutExpired);
  if (!result->ok()) co_return reply_status(*conn, *s, result->status());
  const Resp& msg = result->message();
  if (auto st = check_outgoing_size(encoded_length(msg), server.max_encoding_message_size))
    co_return reply_status(*conn, *s, *st);
  conn->begin_batch();  // head, message and trailers in one write
  start_response(*conn, *s, result->response().metadata);
  send_message(*conn, *s, msg, server.max_encoding_message_size);
  finish_response(*conn, *s, RpcStatus{StatusCode::Ok, "", {}});
  conn->end_batch();
}

// The status an answer stream ends with when its next item is none to send:
// the producer failed, ran out (the stream ended well), or gave a status.
template <class Item>
std::optional<RpcStatus> stream_end(const std::optional<std::optional<Item>>& item) {
  if (!item) return kHandlerFailed;
  if (!*item) return RpcStatus{StatusCode::Ok, "", {}};
  if (auto* st = std::get_if<RpcStatus>(&**item)) return *st;
  return std::nullopt;
}

asio::awaitable<void> serve_streaming_call(std::shared_ptr<Connection> conn, std::shared_ptr<Stream> s,
                                           const ClipboardMeshServer& server, ConnectionInfo info, BodyRoom& room) {
  const auto& handler = server.handlers->pull_payload;
  const auto deadline = call_deadline(*s);
  auto [req, status] =
      co_await read_request<PayloadRequest>(*conn, s, info, deadline, server.request_body_timeout, room);
  if (status) co_return reply_status(*conn, *s, *status);
  if (!req) co_return;
  if (!handler) co_return reply_status(*conn, *s, RpcStatus{StatusCode::Unimplemented, "", {}});
  bool failed = false;
  auto result = co_await await_cancellable(*conn, s, handler(std::move(*req)), deadline, failed,
                                           server.handlers);
  room.ticket.reset();
  if (s->closed) co_return;
  if (!result) co_return reply_status(*conn, *s, failed ? kHandlerFailed : kTimeoutExpired);
  if (!result->ok()) co_return reply_status(*conn, *s, result->status());
  auto stream = std::make_shared<PayloadStream>(std::move(result->message()));
  start_response(*conn, *s, result->response().metadata);
  // Pieces (several chunks, already framed) when the stream makes them,
  // each asked for once half the stream's share has left, so never more is
  // queued than with single chunks; otherwise one chunk at a time while the
  // stream is under its share of the connection's answer budget.
  const bool pieces = static_cast<bool>(stream->next_piece);
  auto limit = [&] { return pieces ? conn->answer_share() / 2 : conn->answer_share(); };
  for (;;) {
    if (!s->closed && s->out.size > limit()) conn->set_deadline(*s, Clock::time_point::max());
    while (!s->closed && s->out.size > limit()) co_await conn->wait(*s);
    if (s->closed || (!pieces && !stream->next)) break;
    bool item_failed = false;
    std::optional<RpcStatus> end;
    if (pieces) {
      auto item = co_await await_cancellable(*conn, s, stream->next_piece(std::max<size_t>(limit(), 1)),
                                             Clock::time_point::max(), item_failed, stream);
      if (s->closed) break;
      end = stream_end(item);
      if (!end) {
        auto& piece = std::get<PayloadPiece>(**item);
        end = check_framed_sizes(piece.framed, server.max_encoding_message_size);
        if (!end) conn->send_view(*s, std::move(piece.keep), piece.framed);
      }
    } else {
      auto item = co_await await_cancellable(*conn, s, stream->next(), Clock::time_point::max(), item_failed,
                                             stream);
      if (s->closed) break;
      end = stream_end(item);
      if (!end) end = send_message(*conn, *s, std::get<PayloadChunk>(**item), server.max_encoding_message_size);
    }
    if (end) {
      finish_response(*conn, *s, *end);
      break;
    }
  }
  if (!s->closed && !s->out_end) finish_response(*conn, *s, RpcStatus{StatusCode::Ok, "", {}});
}

asio::awaitable<void> serve_call(std::shared_ptr<Connection> conn, std::shared_ptr<Stream> s,
                                 ClipboardMeshServer server, ConnectionInfo info,
                                 std::shared_ptr<BodyBudget::Account> account) {
  std::string_view path = s->path;
  if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path.empty()) path = "/";
  const ClipboardMeshHandlers& h = *server.handlers;
  const Method method = route(path);
  if (method == Method::None) co_return reply_unimplemented(*conn, *s);
  if (auto st = unsupported_encoding(*s)) co_return reply_status(*conn, *s, *st);
  BodyRoom room;
  room.budget = server.body_budget;
  room.account = std::move(account);
  room.first_limit = server.max_decoding_message_size.value_or(kDefaultMaxDecodingSize);
  room.wait = server.body_budget_wait;
  if (h.admit) {
    // Decided from the head alone: a refused call's body is never read.
    CallHead head{std::string(path), s->headers, info};
    std::optional<CallAdmission> admission;
    try {
      auto op = h.admit(std::move(head));
      CallAdmission a = co_await std::move(op);
      admission.emplace(std::move(a));
    } catch (...) {
    }
    if (s->closed) co_return;
    if (!admission) co_return reply_status(*conn, *s, kHandlerFailed);
    if (admission->refusal) co_return reply_status(*conn, *s, *admission->refusal);
    if (admission->max_message_size) room.first_limit = std::min(room.first_limit, *admission->max_message_size);
    room.caller = std::move(admission->caller);
  }
  switch (method) {
    case Method::None: break;
    case Method::AnnounceClip: co_await serve_unary_call(conn, s, server, info, h.announce_clip, room); break;
    case Method::PullPayload: co_await serve_streaming_call(conn, s, server, info, room); break;
    case Method::RevokeClip: co_await serve_unary_call(conn, s, server, info, h.revoke_clip, room); break;
    case Method::InitiatePairing: co_await serve_unary_call(conn, s, server, info, h.initiate_pairing, room); break;
    case Method::ConfirmPairing: co_await serve_unary_call(conn, s, server, info, h.confirm_pairing, room); break;
    case Method::SyncClips: co_await serve_unary_call(conn, s, server, info, h.sync_clips, room); break;
  }
}

}  // namespace

asio::awaitable<void> serve_http2_connection(asio::ip::tcp::socket socket, ClipboardMeshServer server,
                                             std::string already_read) {
  co_await serve_http2_connection(tls::PeerStream(std::move(socket)), std::move(server), std::move(already_read));
}

asio::awaitable<void> serve_http2_connection(tls::PeerStream stream, ClipboardMeshServer server,
                                             std::string already_read) {
  if (!server.handlers) server.handlers = std::make_shared<const ClipboardMeshHandlers>();
  ConnectionInfo info;
  std::error_code ec;
  if (auto ep = stream.socket().local_endpoint(ec); !ec) info.local_address = ep;
  if (auto ep = stream.socket().remote_endpoint(ec); !ec) info.remote_address = ep;
  info.peer_certificate = stream.peer_fingerprint();
  detail::Strand strand = asio::make_strand(stream.get_executor());
  detail::ConnectionOptions opts;
  opts.server = true;
  opts.keepalive_interval = server.keepalive_interval;
  opts.keepalive_timeout = server.keepalive_timeout;
  opts.max_message_size = server.max_decoding_message_size.value_or(kDefaultMaxDecodingSize);
  auto conn = std::make_shared<Connection>(std::move(stream), strand, opts);
  if (!conn->start()) co_return;
  std::weak_ptr<Connection> weak = conn;
  // The call starts on this thread and runs until it first waits; its end
  // has nothing to report, so it is taken where it happens.
  const detail::InlineExecutor at_the_end{&asio::query(strand, asio::execution::context)};
  if (!server.body_budget) server.body_budget = std::make_shared<BodyBudget>();
  auto account = server.body_budget->open_account();
  conn->on_request = [weak, server, info, strand, at_the_end, account](std::shared_ptr<Stream> s) {
    auto c = weak.lock();
    if (!c) return;
    auto slot = s->cancel.slot();
    asio::co_spawn(strand, serve_call(std::move(c), std::move(s), server, info, account),
                   asio::bind_cancellation_slot(slot, asio::bind_executor(at_the_end, [](std::exception_ptr) {})));
  };
  co_await asio::co_spawn(strand, conn->run(std::move(already_read)), asio::use_awaitable);
  conn->on_request = nullptr;
}

asio::awaitable<void> serve_clipboard_mesh_listener(asio::ip::tcp::acceptor& acceptor,
                                                    ClipboardMeshServer server,
                                                    std::shared_ptr<const tls::TlsContexts> tls) {
  const auto ex = acceptor.get_executor();
  // Named: GCC 12 destroys the std::function built inside the co_await
  // expression twice, and with it the closure's copy of `server`, which
  // released the handlers under the feet of the connections still using them.
  std::function<void(asio::ip::tcp::socket)> on_connection = [ex, server, tls](asio::ip::tcp::socket socket) {
    if (!tls) {
      asio::co_spawn(ex, serve_http2_connection(std::move(socket), server), asio::detached);
      return;
    }
    auto shake = [](asio::ip::tcp::socket socket, ClipboardMeshServer server,
                    std::shared_ptr<const tls::TlsContexts> tls) -> asio::awaitable<void> {
      auto stream = tls::PeerStream::server(std::move(socket), *tls);
      if (!stream) co_return;
      if (co_await stream->handshake(tls::kHandshakeLimit)) co_return;
      co_await serve_http2_connection(std::move(stream).value(), std::move(server));
    };
    asio::co_spawn(ex, shake(std::move(socket), server, tls), asio::detached);
  };
  co_await accept_connections(acceptor, std::move(on_connection));
}

}  // namespace qf::rpc

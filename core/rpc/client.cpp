/*
 * Makes the clipboard mesh calls as gRPC over HTTP/2, with the work of a call run on its channel's
 * strand. A request is framed first, start_call then opens the stream and waits for the response
 * head, and the body is read message by message through next_piece or, for a whole pull, by a
 * ChunkSink that the parser feeds directly. The code here touches streams on that strand, so the
 * public functions hop onto it with on_strand or post to it. Failures the calls detect come back
 * as an RpcStatus or Error value.
 */
#include "core/rpc/client.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "core/base/fs.hpp"
#include "core/net/address_endpoint.hpp"
#include "core/rpc/chunk_sink.hpp"
#include "core/rpc/grpc_frame.hpp"
#include "core/peer_tls/connect.hpp"
#include "core/rpc/channel.hpp"
#include "core/rpc/http2_session.hpp"

namespace qf::rpc {

using detail::Clock;
using detail::Connection;
using detail::Stream;


namespace {

struct ParsedAddress {
  std::string host;  // without brackets
  std::string port;
};

// Splits an address into host and port, or gives nothing when a part is missing or malformed. One
// trailing slash is tolerated; a path is not, since its characters fail the port check. Callers
// rely on the port being one to five digits with a value up to 65535, as it is later converted and
// cast to uint16_t unchecked.
std::optional<ParsedAddress> parse_address(std::string_view address) {
  constexpr std::string_view kScheme = "http://";
  if (address.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = address.substr(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  ParsedAddress out;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    // The bounds test has to come before the look at close + 1: the bracket may be the last
    // character.
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return std::nullopt;
    out.host = std::string(rest.substr(1, close - 1));
    port = rest.substr(close + 2);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = std::string(rest.substr(0, colon));
    // A colon left in the host means an IPv6 literal without brackets, where the port cannot be
    // told from the last group.
    if (out.host.find(':') != std::string::npos) return std::nullopt;
    port = rest.substr(colon + 1);
  }
  if (out.host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    // Five digits at most were let through, so the value stays below 100000 and cannot overflow;
    // 70000, for example, gets this far and fails the range check below.
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  for (const char c : out.host)
    // The host becomes :authority, which like every value we send stays
    // printable ASCII.
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) > 0x7E || c == '/' || c == '@' ||
        c == '[' || c == ']')
      return std::nullopt;
  out.port = std::string(port);
  return out;
}

constexpr std::chrono::milliseconds kHandshakeCap{4000};

// Puts back the brackets that parse_address took off, so that the port stays separable from an
// IPv6 host.
std::string authority_of(const ParsedAddress& a) {
  return a.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", a.host, a.port)
                                               : fmt::format("{}:{}", a.host, a.port);
}

// Connects, starts the HTTP/2 session and fills a ChannelState for it. It has to run on the given
// strand, which the connection's own loop and later calls on the channel share.
asio::awaitable<Result<Channel>> open_on_strand(detail::Strand strand, std::string address,
                                                std::optional<tls::PeerPin> pin,
                                                std::chrono::milliseconds connect_timeout,
                                                std::chrono::milliseconds request_timeout,
                                                std::chrono::milliseconds keepalive) {
  const auto parsed = parse_address(address);
  if (!parsed) co_return Error(fmt::format("Invalid peer address '{}'", address));
  // The handshake is the first thing the call asks of the peer: it has the
  // call's time, as its request had before calls ran over TLS, up to 4 s (a
  // stalled peer takes connections and answers nothing; paste's long answer
  // wait is for data, not for this).
  const auto handshake_limit = std::clamp(request_timeout, connect_timeout, std::max(connect_timeout, kHandshakeCap));
  auto connected = co_await tls::connect_to_peer(strand, parsed->host, static_cast<uint16_t>(std::stoul(parsed->port)),
                                                 std::move(pin), tls::Alpn::kHttp2, connect_timeout, handshake_limit);
  if (!connected.stream) co_return Error(std::move(connected.message));
  detail::ConnectionOptions opts;
  opts.server = false;
  opts.keepalive_interval = keepalive;
  opts.keepalive_timeout = keepalive;
  auto conn = std::make_shared<Connection>(std::move(*connected.stream), strand, opts);
  if (!conn->start()) co_return Error(fmt::format("Failed to start HTTP/2 with {}", address));
  // The loop runs detached and goes on after this function returns. Closing is left to
  // ~ChannelState, which posts it to the strand once the last holder of the channel is gone.
  asio::co_spawn(strand, conn->run(), asio::detached);
  // Filled in place: a temporary copy would close the connection as it goes.
  auto state = std::make_shared<detail::ChannelState>(strand);
  state->conn = conn;
  state->authority = authority_of(*parsed);
  state->request_timeout = request_timeout;
  state->tls = conn->is_tls();
  // Awaited before the channel is handed out, so that the first call can already carry the id;
  // start_call adds no id header when this is empty.
  if (state->tls) state->own_node_id = co_await tls::local_node_id_async();
  co_return Channel{std::move(state)};
}

// The status of a stream that closed without a proper end. A reset code counts only while the
// connection is still up; once that has closed too, its close reason says more and the result is
// Unavailable.
RpcStatus transport_status(const Stream& s, const Connection& conn) {
  if (s.reset_code != 0 && !conn.closed()) {
    const auto code = s.reset_code == NGHTTP2_REFUSED_STREAM ? StatusCode::Unavailable
                      : s.reset_code == NGHTTP2_CANCEL       ? StatusCode::Cancelled
                                                             : StatusCode::Internal;
    return RpcStatus{code, fmt::format("stream reset by peer: {}", nghttp2_http2_strerror(s.reset_code)), {}};
  }
  return RpcStatus{StatusCode::Unavailable, fmt::format("transport error: {}", conn.close_reason()), {}};
}

// Used when an answer carries no grpc-status, as one from a proxy in between may not. The busy and
// gateway codes become Unavailable, and codes not listed become Unknown.
StatusCode code_for_http_status(int http) {
  switch (http) {
    case 400: return StatusCode::Internal;
    case 401: return StatusCode::Unauthenticated;
    case 403: return StatusCode::PermissionDenied;
    case 404: return StatusCode::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return StatusCode::Unavailable;
    default: return StatusCode::Unknown;
  }
}

// The status carried by a header block; `md` becomes its metadata.
RpcStatus status_from(Metadata md, int http_status) {
  RpcStatus st;
  // A grpc-status decides even when the HTTP status is not 200; the HTTP code is a fallback. A 200
  // without grpc-status is Internal, so a cut-off answer does not pass for success.
  const std::string* code = find_metadata(md, "grpc-status");
  if (!code) {
    if (http_status != 200) {
      st.code = code_for_http_status(http_status);
      st.message = fmt::format("HTTP status code {}", http_status);
    } else {
      st.code = StatusCode::Internal;
      st.message = "missing grpc-status";
    }
  } else {
    int value = -1;
    // The limit of three digits keeps stoi from overflowing. Text such as "-1" or "abc" leaves
    // value at -1, and "017" parses to 17; both end as Unknown below, while "007" is accepted as
    // 7.
    if (!code->empty() && code->size() <= 3 && std::all_of(code->begin(), code->end(), [](char c) { return c >= '0' && c <= '9'; }))
      value = std::stoi(*code);
    if (value < 0 || value > 16) {
      st.code = StatusCode::Unknown;
      st.message = fmt::format("invalid grpc-status: {}", *code);
    } else {
      st.code = static_cast<StatusCode>(value);
      if (const std::string* msg = find_metadata(md, "grpc-message"))
        st.message = percent_decode_grpc_message(*msg);
    }
  }
  // Moved last, because code and msg point into md until here.
  st.metadata = std::move(md);
  return st;
}

// What the message parser refused, as the call's status: a broken answer is
// never taken for an empty one. We never ask for compression, so a
// compressed message is 12 rather than a protocol error.
RpcStatus parse_failure(const Stream& s) {
  // The caller must have seen parser.failure() set: it is dereferenced unchecked.
  RpcStatus st = *s.parser.failure();
  if (s.parser.compressed()) {
    st.code = StatusCode::Unimplemented;
    if (const std::string* enc = find_metadata(s.headers, "grpc-encoding"); enc && *enc != "identity")
      st.message = fmt::format("Content is compressed with `{}` which isn't supported", *enc);
  }
  st.metadata = s.headers;
  return st;
}

// Headers first, then trailers, with duplicates kept. Trailers alone would lose a status or
// metadata that came with the head.
Metadata joined(const Metadata& a, const Metadata& b) {
  Metadata out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Starts the call's stream and waits for the response head. Gives the
// stream, or the status that ended the call already.
asio::awaitable<std::pair<std::shared_ptr<Stream>, std::optional<RpcStatus>>> start_call(
    std::shared_ptr<detail::ChannelState> ch, std::string_view path, std::string body,
    const Metadata& metadata, size_t max_response, std::chrono::milliseconds request_timeout) {
  using Out = std::pair<std::shared_ptr<Stream>, std::optional<RpcStatus>>;
  // This reference stays good across the waits below because ch, taken by value, lives in the
  // coroutine's frame and holds the connection.
  Connection& conn = *ch->conn;
  const auto not_ready = [&] {
    return RpcStatus{StatusCode::Unknown,
                     fmt::format("Service was not ready: {}",
                                 conn.closed() ? conn.close_reason() : std::string("connection is going away")),
                     {}};
  };
  // Checked again through submit_request's result: the connection may refuse the stream even after
  // this test has passed.
  if (!conn.accepting_streams()) co_return Out{nullptr, not_ready()};
  // HTTP/2 requires the pseudo-headers, those with a leading colon, to come before the ordinary
  // ones, so the caller's metadata is appended after this list.
  Metadata headers{{":method", "POST"},
                   {":scheme", ch->tls ? "https" : "http"},
                   {":path", std::string(path)},
                   {":authority", ch->authority},
                   {"content-type", "application/grpc"},
                   {"te", "trailers"}};
  // Entries that cannot be sent are left out without an error. A caller's te and content-type are
  // dropped because the list above has set them, and a second copy would contradict it.
  for (const auto& [k, v] : metadata)
    if (is_sendable_header_name(k) && is_sendable_header_value(v) && k != "te" && k != "content-type")
      headers.emplace_back(k, v);
  // A peer serves a call only for the id it names: callers that name none
  // (pulls, revocations) name this node, whose certificate the connection
  // presented.
  if (!ch->own_node_id.empty() && !find_metadata(metadata, "x-quillfern-node-id") &&
      is_sendable_header_value(ch->own_node_id))
    headers.emplace_back("x-quillfern-node-id", ch->own_node_id);
  auto s = conn.submit_request(headers, std::move(body), max_response);
  if (!s) co_return Out{nullptr, not_ready()};
  // This time-out covers the wait for the response head. The body's pieces get a fresh one each in
  // next_piece, so a call as a whole may last longer than request_timeout.
  const auto deadline = Clock::now() + request_timeout;
  conn.set_deadline(*s, deadline);
  // The conditions are tested again after each wait, since a wake-up does not say what happened. A
  // closed stream is tested before the deadline, so its real cause is reported even when the time
  // has run out as well.
  while (!s->headers_done) {
    if (s->closed) co_return Out{nullptr, transport_status(*s, conn)};
    if (Clock::now() >= deadline) {
      conn.reset(*s, NGHTTP2_CANCEL);
      co_return Out{nullptr, RpcStatus{StatusCode::Cancelled, "Timeout expired", {}}};
    }
    co_await conn.wait(*s);
  }
  // A head that ends the stream is the whole answer; a message the parser
  // refused is not "no message", and is reported when the body is read.
  if (s->remote_ended && s->messages.empty() && !s->parser.mid_frame() && !s->parser.failure())
    co_return Out{nullptr, status_from(s->trailers.empty() ? s->headers : joined(s->headers, s->trailers), s->http_status)};
  // An HTTP error whose body may still be on its way: the body is of no use, so the stream is
  // cancelled and the status is taken from the head alone.
  if (s->http_status != 200) {
    conn.reset(*s, NGHTTP2_CANCEL);
    co_return Out{nullptr, status_from(s->headers, s->http_status)};
  }
  // Messages may be queued already, and the stream may even have ended; the reader of the body
  // finds both in the stream's state.
  co_return Out{s, std::nullopt};
}

// What a stream has next: a message, the end (its final status), a
// failure, or nothing yet.
struct NextPiece {
  // next_piece sets exactly one of the two fields, so callers may dereference end once they have
  // seen that message is empty.
  std::optional<std::string> message;
  std::optional<RpcStatus> end;
};

// Waits for the next message or the stream's end. The order of the tests matters: messages that
// came in whole are delivered before a failure or an end behind them is reported, and what the
// stream itself says goes before the deadline.
asio::awaitable<NextPiece> next_piece(detail::ChannelState& ch, Stream& s, std::chrono::milliseconds request_timeout) {
  Connection& conn = *ch.conn;
  const auto deadline = Clock::now() + request_timeout;
  bool deadline_set = false;
  for (;;) {
    if (!s.messages.empty()) {
      std::string m = std::move(s.messages.front());
      s.messages.pop_front();
      // The size has to be taken here, before m is moved into the result.
      conn.consume(s, m.size());
      co_return NextPiece{std::move(m), std::nullopt};
    }
    // Tested before remote_ended, or a body the parser refused could be covered up by an OK status
    // in the trailers.
    if (s.parser.failure()) {
      conn.reset(s, NGHTTP2_CANCEL);
      co_return NextPiece{std::nullopt, parse_failure(s)};
    }
    if (s.remote_ended) {
      // The peer ended the stream inside a message. Its trailers may still say OK, but the data is
      // incomplete, so they are not consulted.
      if (s.parser.mid_frame())
        co_return NextPiece{std::nullopt, RpcStatus{StatusCode::Internal, "Unexpected EOF decoding stream.", {}}};
      co_return NextPiece{std::nullopt, status_from(joined(s.headers, s.trailers), s.http_status)};
    }
    // Reached when the stream closed without the peer's end; a stream that ended properly has
    // returned above with its own status.
    if (s.closed) co_return NextPiece{std::nullopt, transport_status(s, conn)};
    if (Clock::now() >= deadline) {
      conn.reset(s, NGHTTP2_CANCEL);
      co_return NextPiece{std::nullopt, RpcStatus{StatusCode::Cancelled, "Timeout expired", {}}};
    }
    // Set once, and just before the first wait: a piece that is already there returns without
    // touching the stream's deadline.
    if (!deadline_set) conn.set_deadline(s, deadline);
    deadline_set = true;
    co_await conn.wait(s);
  }
}

// Gives the length prefix and the encoded message in one buffer, or the status that refuses an
// oversized request. The size is checked before the buffer is allocated. The prefix is written
// from encoded_length ahead of the body, so that function has to agree with encode_to byte for
// byte, or the peer would misread the frame.
template <class Req>
std::variant<std::string, RpcStatus> frame_request(const ClipboardMeshClient& client, const Req& req) {
  const size_t len = encoded_length(req);
  if (auto st = check_outgoing_size(len, client.max_encoding_message_size)) return *st;
  std::string frame;
  frame.reserve(kPrefixLength + len);
  append_frame_prefix(frame, len);
  encode_to(req, frame);
  return frame;
}

// Runs a call with one answer to its end. The answer is kept back until the final status is known,
// because a peer may send a message and then fail: the status wins and the message is dropped.
template <class Resp>
asio::awaitable<CallResult<Resp>> unary_on_strand(std::shared_ptr<detail::ChannelState> ch, std::string_view path,
                                                  std::string body, Metadata metadata, size_t max_response,
                                                  std::chrono::milliseconds request_timeout) {
  auto [s, early] = co_await start_call(ch, path, std::move(body), metadata, max_response, request_timeout);
  // The stream ended with OK but brought no message, which a unary call cannot treat as success.
  if (early && early->code == StatusCode::Ok)
    co_return RpcStatus{StatusCode::Internal, "Missing response message.", std::move(early->metadata)};
  if (early) co_return *early;
  std::optional<Resp> response;
  for (;;) {
    NextPiece piece = co_await next_piece(*ch, *s, request_timeout);
    if (piece.message) {
      // Later messages are still taken off the queue, since next_piece reports the end only when
      // the queue is empty.
      if (response) continue;  // only the first message counts
      auto decoded = decode<Resp>(*piece.message);
      if (!decoded) {
        ch->conn->reset(*s, NGHTTP2_CANCEL);
        co_return RpcStatus{StatusCode::Internal, decoded.error().message, s->headers};
      }
      response = std::move(*decoded);
      continue;
    }
    RpcStatus end = std::move(*piece.end);
    if (end.code != StatusCode::Ok) {
      // A transport error or time-out carries no metadata, so the response headers are given in
      // its place.
      if (end.metadata.empty()) end.metadata = s->headers;
      co_return end;
    }
    if (!response) co_return RpcStatus{StatusCode::Internal, "Missing response message.", std::move(end.metadata)};
    co_return RpcResponse<Resp>{std::move(*response), std::move(end.metadata)};
  }
}

// Frames the request on the caller's executor, then hops to the strand for the exchange. An
// oversized request or a client without a channel therefore fails without touching the connection.
// The client is held by reference and must outlive the await.
template <class Resp, class Req>
asio::awaitable<CallResult<Resp>> unary_call(const ClipboardMeshClient& client, std::string_view path,
                                             const Req& request, Metadata metadata) {
  if (!client.channel.state) co_return RpcStatus{StatusCode::Unknown, "Service was not ready: no channel", {}};
  auto framed = frame_request(client, request);
  if (auto* st = std::get_if<RpcStatus>(&framed)) co_return std::move(*st);
  // This copy keeps the channel, and with it the connection, alive until the call is over.
  auto ch = client.channel.state;
  co_return co_await detail::on_strand(
      ch->strand,
      unary_on_strand<Resp>(ch, path, std::move(std::get<std::string>(framed)), std::move(metadata),
                            client.max_decoding_message_size.value_or(kDefaultMaxDecodingSize),
                            client.request_timeout.value_or(ch->request_timeout)));
}

// Returns as soon as the response head is there; the chunks are read later through the
// PayloadChunkStream. The time-out is stored in the ClientCall because it applies to each later
// read as well.
asio::awaitable<CallResult<PayloadChunkStream>> pull_on_strand(std::shared_ptr<detail::ChannelState> ch,
                                                               std::string body, Metadata metadata,
                                                               size_t max_response,
                                                               std::chrono::milliseconds request_timeout) {
  auto [s, early] = co_await start_call(ch, kPullPayloadPath, std::move(body), metadata, max_response, request_timeout);
  if (early && early->code == StatusCode::Ok) {
    // A good answer without a body: a stream that has already ended.
    auto ended =
        std::make_shared<detail::ClientCall>(detail::ClientCall{ch, nullptr, max_response, true, request_timeout});
    co_return RpcResponse<PayloadChunkStream>{PayloadChunkStream(std::move(ended)), std::move(early->metadata)};
  }
  if (early) co_return *early;
  auto call = std::make_shared<detail::ClientCall>(detail::ClientCall{ch, s, max_response, false, request_timeout});
  // Copied rather than moved, because the stream's final status is later built from the same
  // headers.
  Metadata md = s->headers;
  co_return RpcResponse<PayloadChunkStream>{PayloadChunkStream(std::move(call)), std::move(md)};
}

// Gives one chunk, or the failing status once, or nothing at a good end. After a failure or an
// end, done is set and further calls return nothing. With take, the chunk's bytes are lent to the
// callback; without it, they are owned by the returned chunk.
asio::awaitable<std::optional<PayloadStreamItem>> next_on_strand(std::shared_ptr<detail::ClientCall> call,
                                                                 PayloadChunkStream::ChunkBytes take) {
  if (call->done) co_return std::nullopt;
  NextPiece piece = co_await next_piece(*call->channel, *call->stream, call->request_timeout);
  if (piece.message && take) {
    std::string_view bytes;
    auto decoded = decode_chunk_in_place(*piece.message, bytes);
    if (decoded) {
      // bytes points into the message's buffer, so take must finish with it before it returns: the
      // next line gives that buffer back to the parser for reuse.
      take(*decoded, bytes);
      call->stream->parser.recycle(std::move(*piece.message));
      co_return PayloadStreamItem{std::move(*decoded)};
    }
    // A chunk that does not decode ends the pull. The peer may still be sending, so the stream is
    // cancelled as well as marked done.
    call->done = true;
    call->channel->conn->reset(*call->stream, NGHTTP2_CANCEL);
    co_return PayloadStreamItem{RpcStatus{StatusCode::Internal, decoded.error().message, {}}};
  }
  if (piece.message) {
    // The message's buffer becomes the chunk's bytes: no second buffer per chunk.
    auto decoded = decode_owned<PayloadChunk>(std::move(*piece.message));
    if (decoded) co_return PayloadStreamItem{std::move(*decoded)};
    call->done = true;
    call->channel->conn->reset(*call->stream, NGHTTP2_CANCEL);
    co_return PayloadStreamItem{RpcStatus{StatusCode::Internal, decoded.error().message, {}}};
  }
  call->done = true;
  if (piece.end->code == StatusCode::Ok) co_return std::nullopt;
  co_return PayloadStreamItem{std::move(*piece.end)};
}

// Every chunk to the end: those already gathered whole, then the rest as
// their bytes arrive. A message must be whole within the request time-out of
// the one before, as with next().
asio::awaitable<std::optional<RpcStatus>> read_all_on_strand(std::shared_ptr<detail::ClientCall> call,
                                                             ChunkReader reader) {
  if (call->done) co_return std::nullopt;
  detail::ChannelState& ch = *call->channel;
  Connection& conn = *ch.conn;
  Stream& s = *call->stream;
  auto sink = std::make_shared<ChunkSink>(std::move(reader));
  // Messages the parser completed before the sink was attached go first, to keep the chunks in
  // order. Nothing suspends between this loop and set_sink, so no data can come in between on the
  // strand.
  while (!s.messages.empty() && !sink->stopped()) {
    std::string m = std::move(s.messages.front());
    s.messages.pop_front();
    conn.consume(s, m.size());
    sink->message(m);
    s.parser.recycle(std::move(m));
  }
  // The parser gets a plain pointer; this shared one on the stream keeps the sink alive for as
  // long as the parser may call it.
  s.sink = sink;
  s.parser.set_sink(sink.get());
  // The common way out. The parser must be detached before the sink is released, or it would hold
  // a dangling pointer. A reset is asked for where the peer may still be sending, not where the
  // stream has already ended or closed.
  auto finish = [&](std::optional<RpcStatus> status, bool reset) {
    call->done = true;
    s.parser.set_sink(nullptr);
    s.sink.reset();
    if (reset) conn.reset(s, NGHTTP2_CANCEL);
    return status;
  };
  uint64_t seen = sink->messages();
  auto deadline = Clock::now() + call->request_timeout;
  conn.set_deadline(s, deadline);
  for (;;) {
    // Has to come before the test of stopped(): a failed decode sets both, and would otherwise be
    // reported as the reader's own choice to stop.
    if (sink->failure()) co_return finish(*sink->failure(), true);
    if (sink->stopped()) co_return finish(RpcStatus{StatusCode::Cancelled, "The reader stopped the stream", {}}, true);
    if (s.parser.failure()) co_return finish(parse_failure(s), true);
    if (s.remote_ended) {
      if (s.parser.mid_frame())
        co_return finish(RpcStatus{StatusCode::Internal, "Unexpected EOF decoding stream.", {}}, false);
      RpcStatus end = status_from(joined(s.headers, s.trailers), s.http_status);
      co_return finish(end.code == StatusCode::Ok ? std::nullopt : std::optional<RpcStatus>(std::move(end)), false);
    }
    if (s.closed) co_return finish(transport_status(s, conn), false);
    // A finished message renews the deadline; bytes of an unfinished one do not. With a time-out
    // of 30 s, messages that end after 20, 45 and 70 s are in time, while one that trickles in for
    // 31 s is cut off.
    if (sink->messages() != seen) {
      seen = sink->messages();
      deadline = Clock::now() + call->request_timeout;
      conn.set_deadline(s, deadline);
    }
    if (Clock::now() >= deadline) co_return finish(RpcStatus{StatusCode::Cancelled, "Timeout expired", {}}, true);
    co_await conn.wait(s);
  }
}

}  // namespace

// Adds the brackets parse_address asks for around an IPv6 host, unless the host has them already.
// Both spellings give the same string, which matters because connect_clipboard_mesh uses it as
// part of the pool's key.
std::string channel_address(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos && !(host.size() > 0 && host.front() == '['))
    return fmt::format("http://[{}]:{}", host, port);
  return fmt::format("http://{}:{}", host, port);
}

// Opens a fresh channel with no pin on the peer's certificate. It is not put in the pool, so it
// closes when the caller drops the last copy.
asio::awaitable<Result<Channel>> open_channel(asio::any_io_executor executor, std::string address,
                                              std::chrono::milliseconds connect_timeout,
                                              std::chrono::milliseconds request_timeout,
                                              std::chrono::milliseconds keepalive) {
  detail::Strand strand = asio::make_strand(executor);
  co_return co_await detail::on_strand(
      strand, open_on_strand(strand, std::move(address), std::nullopt, connect_timeout, request_timeout, keepalive));
}

// Recognises the case by text: transport_status copies the connection's close reason into the
// message, so a change to that wording has to keep kKeepaliveLost in it.
bool peer_fell_silent(const RpcStatus& status) {
  return status.code == StatusCode::Unavailable && status.message.find(detail::kKeepaliveLost) != std::string::npos;
}

ChannelSettings sync_round_channel(std::chrono::milliseconds budget) {
  using std::chrono::milliseconds;
  // Budgets up to 1 s are raised to 1 s, those up to 1.2 s are kept, those up to 12 s are raised
  // to 12 s and longer ones are kept. So 500 ms gives 1000, 1100 gives 1100, 5000 gives 12000 and
  // 20000 gives 20000.
  milliseconds answer = budget;
  if (budget <= milliseconds(1000)) answer = milliseconds(1000);
  else if (budget <= milliseconds(1200)) answer = budget;
  else if (budget <= milliseconds(12000)) answer = milliseconds(12000);
  return {budget, answer, k256MiB, k256MiB};
}

asio::awaitable<Result<ClipboardMeshClient>> connect_clipboard_mesh(asio::any_io_executor executor,
                                                                   std::string_view host, uint16_t port,
                                                                   const std::optional<tls::PeerPin>& pin,
                                                                   const ChannelSettings& settings) {
  const std::string address = channel_address(host, port);
  std::optional<Channel> channel;
  // Without a pin there is no proven fingerprint to look a channel up by, so such a connection is
  // opened anew and is not shared.
  if (pin) channel = detail::pooled_channel(executor, address, pin->fingerprint, settings.keepalive);
  if (!channel) {
    detail::Strand strand = asio::make_strand(executor);
    auto opened = co_await detail::on_strand(strand, open_on_strand(strand, address, pin, settings.connect_timeout,
                                                                    settings.request_timeout, settings.keepalive));
    if (!opened.ok()) co_return std::move(opened).error();
    channel = std::move(opened).value();
    // Pooled only after a successful open. The local copy holds the channel meanwhile, since the
    // pool's map has just a weak pointer.
    if (pin) detail::pool_channel(executor, address, pin->fingerprint, settings.keepalive, *channel);
  }
  // The limits and the time-out go into the client, not the channel: a pooled channel may have
  // been opened by a caller with other settings.
  co_return ClipboardMeshClient{std::move(*channel), settings.max_response, settings.max_request,
                                settings.request_timeout};
}

PayloadChunkStream::PayloadChunkStream(std::shared_ptr<detail::ClientCall> call) : call_(std::move(call)) {}
PayloadChunkStream::PayloadChunkStream(PayloadChunkStream&&) noexcept = default;
PayloadChunkStream& PayloadChunkStream::operator=(PayloadChunkStream&& other) noexcept {
  if (this != &other) {
    // Takes over the old call so that its destructor cancels it at the end of this block.
    // Assigning to call_ directly would drop the pointer and leave the old stream open.
    PayloadChunkStream dropped(std::move(*this));
    call_ = std::move(other.call_);
  }
  return *this;
}

PayloadChunkStream::~PayloadChunkStream() {
  if (!call_) return;
  // The destructor may run on another thread, so both the test and the reset are posted to the
  // strand. The handler's copy of the call keeps the stream and its channel alive until then; a
  // pull read to its end is left alone.
  asio::post(call_->channel->strand, [call = call_] {
    if (!call->done && call->stream && !call->stream->closed)
      call->channel->conn->reset(*call->stream, NGHTTP2_CANCEL);
  });
}

asio::awaitable<std::optional<PayloadStreamItem>> PayloadChunkStream::next() {
  // A moved-from stream has no call and reads as one that has ended.
  if (!call_) co_return std::nullopt;
  co_return co_await detail::on_strand(call_->channel->strand, next_on_strand(call_, nullptr));
}

asio::awaitable<std::optional<PayloadStreamItem>> PayloadChunkStream::next(ChunkBytes take) {
  if (!call_) co_return std::nullopt;
  co_return co_await detail::on_strand(call_->channel->strand, next_on_strand(call_, std::move(take)));
}

asio::awaitable<std::optional<RpcStatus>> PayloadChunkStream::read_all(ChunkReader reader) {
  if (!call_) co_return std::nullopt;
  // The coroutine takes its own reference to the call, which keeps the stream and channel in place
  // across its waits.
  co_return co_await detail::on_strand(call_->channel->strand, read_all_on_strand(call_, std::move(reader)));
}

// The request is taken by value because unary_call keeps only a reference to it; the copy in this
// frame lasts until the call is done.
asio::awaitable<CallResult<ClipAck>> call_announce_clip(const ClipboardMeshClient& client, ClipAnnouncement request,
                                                        Metadata metadata) {
  co_return co_await unary_call<ClipAck>(client, kAnnounceClipPath, request, std::move(metadata));
}

// Success means that the peer has begun to answer, not that the payload has arrived; a later
// failure shows up while the stream is read.
asio::awaitable<CallResult<PayloadChunkStream>> call_pull_payload(const ClipboardMeshClient& client,
                                                                  PayloadRequest request, Metadata metadata) {
  if (!client.channel.state) co_return RpcStatus{StatusCode::Unknown, "Service was not ready: no channel", {}};
  auto framed = frame_request(client, request);
  if (auto* st = std::get_if<RpcStatus>(&framed)) co_return std::move(*st);
  auto ch = client.channel.state;
  co_return co_await detail::on_strand(
      ch->strand,
      pull_on_strand(ch, std::move(std::get<std::string>(framed)), std::move(metadata),
                     client.max_decoding_message_size.value_or(kDefaultMaxDecodingSize),
                     client.request_timeout.value_or(ch->request_timeout)));
}

asio::awaitable<CallResult<RevocationAck>> call_revoke_clip(const ClipboardMeshClient& client, ClipRevocation request,
                                                            Metadata metadata) {
  co_return co_await unary_call<RevocationAck>(client, kRevokeClipPath, request, std::move(metadata));
}

asio::awaitable<CallResult<PairingResponse>> call_initiate_pairing(const ClipboardMeshClient& client,
                                                                   PairingRequest request, Metadata metadata) {
  co_return co_await unary_call<PairingResponse>(client, kInitiatePairingPath, request, std::move(metadata));
}

asio::awaitable<CallResult<PairingAck>> call_confirm_pairing(const ClipboardMeshClient& client,
                                                             PairingConfirmation request, Metadata metadata) {
  co_return co_await unary_call<PairingAck>(client, kConfirmPairingPath, request, std::move(metadata));
}

// The answer comes as one message, so the client's max_decoding_message_size has to allow for the
// whole batch; when unset, the default limit applies.
asio::awaitable<CallResult<SyncResponse>> call_sync_clips(const ClipboardMeshClient& client, SyncRequest request,
                                                          Metadata metadata) {
  co_return co_await unary_call<SyncResponse>(client, kSyncClipsPath, request, std::move(metadata));
}

}  // namespace qf::rpc

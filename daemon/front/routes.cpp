// The front end's own answers and the choice between them and forwarding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>

#include "core/base/version.hpp"
#include "core/config/paths.hpp"
#include "core/net/own_user.hpp"
#include "core/peer_tls/caller.hpp"
#include "daemon/front/front.hpp"
#include "daemon/front/proxy.hpp"
#include "daemon/front/request.hpp"
#include "daemon/update/artifacts.hpp"
#include "daemon/update/file_range.hpp"
#include "daemon/update/manifest.hpp"
#include "daemon/update/self_update.hpp"

namespace qf::front {

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kUpdateBody = R"({"ok":true,"action":"self_update_triggered"})";
constexpr size_t kFileBuffer = 64 * 1024;
// What a client may still send after an answer that did not read its body.
constexpr size_t kDrainCap = 64 * 1024;
constexpr auto kDrainTime = 1s;

enum class HeadOutcome { kComplete, kGiveUp };

// Reads until the head is complete; gives up on a full buffer, an end of
// stream, an error or the deadline.
rt::Task<HeadOutcome> read_head(tls::PeerStream& socket, std::string& buf,
                                std::chrono::steady_clock::time_point deadline) {
  auto reader = [](tls::PeerStream& s, std::string& b) -> rt::Task<bool> {
    char chunk[kHeadCap];
    while (!head_end(b)) {
      if (b.size() >= kHeadCap) co_return false;
      auto [ec, n] = co_await s.read_some(asio::buffer(chunk, kHeadCap - b.size()));
      if (ec || n == 0) co_return false;
      b.append(chunk, n);
    }
    co_return true;
  };
  auto now = std::chrono::steady_clock::now();
  if (now >= deadline) co_return HeadOutcome::kGiveUp;
  auto done = co_await rt::with_timeout(reader(socket, buf), deadline - now);
  co_return (done && *done) ? HeadOutcome::kComplete : HeadOutcome::kGiveUp;
}

// Ends an answer: no more writing, then what the client still sends (a body
// nobody read) is taken off for a moment, so the close does not reset the
// connection and destroy the answer in flight.
// (Over TLS the close_notify exchange does the same: the peer's answer to it
// is awaited as long.)
rt::Task<void> finish_answer(tls::PeerStream& socket) {
  co_await socket.shutdown_send(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime));
  if (!socket.is_tls()) {
    auto drain = [](tls::PeerStream& s) -> rt::Task<void> {
      char buf[8192];
      size_t total = 0;
      while (total < kDrainCap) {
        auto [e, n] = co_await s.read_some(asio::buffer(buf));
        if (e) co_return;
        total += n;
      }
    };
    auto op = drain(socket);
    (void)co_await rt::with_timeout(std::move(op), kDrainTime);
  }
  socket.close();
}

rt::Task<bool> write_text(tls::PeerStream& socket, std::string_view text) {
  auto ec = co_await socket.write_all(asio::buffer(text.data(), text.size()));
  co_return !ec;
}

rt::Task<void> answer_status(tls::PeerStream& socket, std::string_view status_line) {
  const std::string text = fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status_line);
  bool written = co_await write_text(socket, text);
  if (written) co_await finish_answer(socket);
  else socket.close();
}

rt::Task<void> answer_not_found(tls::PeerStream& socket) {
  const std::string text(kNotFound);
  bool written = co_await write_text(socket, text);
  if (written) co_await finish_answer(socket);
  co_return;
}

// Nothing when serialisation fails: the request is forwarded then.
rt::Task<bool> answer_manifest(tls::PeerStream& socket, const FrontRequest& req, bool head_only) {
  auto platform = req.platform;
  auto json = co_await rt::run_blocking([&] {
    return update::serialize_binary_manifest(update::select_advertised_build(platform));
  });
  if (!json) co_return false;
  std::string out = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", json->size());
  if (!head_only) out += *json;
  if (co_await write_text(socket, out)) co_await finish_answer(socket);
  co_return true;
}

// What a file request is answered with, worked out on the blocking pool.
struct FilePlan {
  bool found = false;
  std::string head;
  std::string body;  // a range, or nothing when a whole file follows from fd
  int fd = -1;       // whole file to stream (the caller closes it)
};

FilePlan plan_file_answer(const FrontRequest& req, bool head_only) {
  FilePlan plan;
  const std::string& name = *req.file_name;
  auto located = update::locate_local_artifact(name, req.platform);
  if (!located) return plan;
  if (req.offset || req.length) {
    auto bytes = update::read_file_range(*located, req.offset.value_or(0), req.length);
    if (!bytes) return plan;
    plan.head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        bytes->size());
    if (!head_only) plan.body = std::move(bytes).value();
    plan.found = true;
    return plan;
  }
  int fd = ::open(located->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return plan;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return plan;
  }
  bool apk = name.size() >= 4 && name.compare(name.size() - 4, 4, ".apk") == 0;
  const char* type = apk ? "application/vnd.android.package-archive" : "application/octet-stream";
  std::string extra =
      apk ? fmt::format("Content-Disposition: attachment; filename=\"quillfern-v{}-android.apk\"\r\n", kVersion) : "";
  plan.head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n",
                          type, extra, static_cast<uint64_t>(st.st_size));
  if (head_only) ::close(fd);
  else plan.fd = fd;
  plan.found = true;
  return plan;
}

rt::Task<ssize_t> read_chunk(int fd, std::string& buf) {
  ssize_t n = co_await rt::run_blocking([&] {
    ssize_t r;
    do r = ::read(fd, buf.data(), buf.size());
    while (r < 0 && errno == EINTR);
    return r;
  });
  co_return n;
}

// Streams the rest of a file in 64 KiB reads on the blocking pool; the next
// read runs while the previous chunk is written. False on a write error.
rt::Task<bool> stream_file(tls::PeerStream& socket, int fd) {
  using namespace asio::experimental::awaitable_operators;
  std::string cur(kFileBuffer, '\0'), next(kFileBuffer, '\0');
  ssize_t n = co_await read_chunk(fd, cur);
  while (n > 0) {
    auto read_op = read_chunk(fd, next);
    auto write_op = write_text(socket, std::string_view(cur.data(), static_cast<size_t>(n)));
    auto both = co_await (std::move(read_op) && std::move(write_op));
    if (!std::get<1>(both)) co_return false;
    n = std::get<0>(both);
    cur.swap(next);
  }
  co_return true;
}

rt::Task<void> answer_file(tls::PeerStream& socket, const FrontRequest& req, bool head_only) {
  // Quick file-system calls (a link, an open, a stat, one range read), made
  // here: a record returned through run_blocking would be the result of a
  // co_await, which GCC 12 mishandles for aggregates.
  FilePlan plan = plan_file_answer(req, head_only);
  if (!plan.found) {
    co_await answer_not_found(socket);
    co_return;
  }
  bool ok = co_await write_text(socket, plan.head);
  if (ok && !plan.body.empty()) ok = co_await write_text(socket, plan.body);
  if (ok && plan.fd >= 0) ok = co_await stream_file(socket, plan.fd);
  if (plan.fd >= 0) ::close(plan.fd);
  if (ok) co_await finish_answer(socket);
}

PullAnswerer& pull_answerer() {
  static PullAnswerer answerer;
  return answerer;
}

// How long one piece of a pull answer may take to leave.
constexpr auto kPullWriteTime = 60s;

rt::Task<bool> write_views(tls::PeerStream& socket, const std::vector<asio::const_buffer>& views) {
  auto ec = co_await socket.write_all(views);
  co_return !ec;
}

// A peer's manifest or range pull, answered here with what PullPayload
// would stream (the body is the chunks' bytes, the length known ahead).
// False when there is no such answer: the request is forwarded then.
rt::Task<bool> answer_pull(tls::PeerStream& socket, const tcp::endpoint& peer, std::string id,
                           const tls::VerifiedCaller& caller) {
  const PullAnswerer& answer = pull_answerer();
  if (!answer) co_return false;
  rpc::ConnectionInfo conn;
  asio::error_code ec;
  auto local = socket.socket().local_endpoint(ec);
  if (!ec) conn.local_address = local;
  conn.remote_address = peer;
  conn.peer_certificate = socket.peer_fingerprint();
  std::optional<rpc::PayloadStream> stream = co_await answer(std::move(id), std::move(conn), caller);
  if (!stream || !stream->length || !stream->next_piece) co_return false;
  const uint64_t length = *stream->length;
  std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      length);
  bool ok = co_await write_text(socket, head);
  uint64_t sent = 0;
  std::vector<asio::const_buffer> views;
  while (ok && sent < length) {
    auto item = co_await stream->next_piece(2 * kFileBuffer);
    if (!item || !std::holds_alternative<rpc::PayloadPiece>(*item)) break;
    const auto& piece = std::get<rpc::PayloadPiece>(*item);
    views.clear();
    for (std::string_view d : piece.data) {
      views.emplace_back(d.data(), d.size());
      sent += d.size();
    }
    auto done = co_await rt::with_timeout(write_views(socket, views), kPullWriteTime);
    ok = done && *done;
  }
  // An answer cut short is closed without its end: the client sees fewer
  // bytes than announced, which is nothing.
  if (ok && sent == length) co_await finish_answer(socket);
  else socket.close();
  co_return true;
}

// A peer that proved its key (over TLS) may trigger an update; on a plain
// connection only this node's own user, on loopback.
rt::Task<void> answer_update_trigger(tls::PeerStream& socket, const tcp::endpoint& peer,
                                     const std::optional<tls::VerifiedCaller>& caller) {
  asio::error_code ec;
  tcp::endpoint local = socket.socket().local_endpoint(ec);
  if (ec) {
    co_await answer_not_found(socket);
    co_return;
  }
  bool allowed = caller.has_value();
  if (!allowed) allowed = co_await rt::run_blocking([&] { return is_own_user_on_loopback(peer, local); });
  if (!allowed) {
    co_await answer_not_found(socket);
    co_return;
  }
  // The run asks the peer that asked: by its id when its key proved it.
  std::optional<std::string> target;
  if (caller && !caller->own_user) target = caller->peer_id;
  else target = peer.address().to_string();
  update::spawn_self_update(std::move(target), true);
  std::string out = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      kUpdateBody.size(), kUpdateBody);
  if (co_await write_text(socket, out)) co_await finish_answer(socket);
}

// A TLS caller: the peer its certificate and the id it names stand for, or
// nothing. A request that names no id is judged by its certificate alone.
std::optional<tls::VerifiedCaller> resolve_front_caller(tls::PeerStream& socket, const tcp::endpoint& peer,
                                                        std::string_view head) {
  tls::CallerProof proof;
  proof.fingerprint = socket.peer_fingerprint();
  asio::error_code ec;
  tcp::endpoint local = socket.socket().local_endpoint(ec);
  if (!ec && peer.address().is_loopback()) proof.own_user = is_own_user_on_loopback(peer, local);
  const auto config_dir = resolve_config_dir();
  if (auto named = header_value(head, "x-quillfern-node-id")) {
    if (auto id = tls::named_node_id(*named)) return tls::resolve_caller(config_dir, proof, id);
  }
  return tls::resolve_certificate(config_dir, proof);
}

}  // namespace

void set_pull_answerer(PullAnswerer answerer) { pull_answerer() = std::move(answerer); }

rt::Task<void> handle_http_front_request(tls::PeerStream socket, tcp::endpoint peer, uint16_t own_port,
                                         std::chrono::steady_clock::time_point accepted_at) {
  std::string buf;
  if (co_await read_head(socket, buf, accepted_at + kHeadDeadline) != HeadOutcome::kComplete) {
    socket.close();
    co_return;
  }
  size_t end = *head_end(buf);
  const std::string_view head = std::string_view(buf).substr(0, end);
  FrontRequest req = parse_front_request(head);
  std::optional<tls::VerifiedCaller> caller;
  if (socket.is_tls()) {
    // Over TLS only peers: what they ask is served once their key is known.
    caller = co_await rt::run_blocking([&] { return resolve_front_caller(socket, peer, head); });
    if (!caller) {
      co_await answer_status(socket, "403 Forbidden");
      co_return;
    }
  }
  bool get = method_is(req.method, "GET"), head_only = method_is(req.method, "HEAD");
  if ((get || head_only) && req.path == "/api/binaries/manifest") {
    if (co_await answer_manifest(socket, req, head_only)) co_return;
  } else if ((get || head_only) && req.file_name) {
    if (!req.file_name->empty() && *req.file_name != "manifest") {
      co_await answer_file(socket, req, head_only);
      co_return;
    }
  } else if (auto pull = get ? pull_request_id(req) : std::nullopt) {
    // Answered at once rather than by the web engine, which may not be
    // there; to a peer that proved its key only.
    if (!caller) {
      co_await answer_status(socket, "403 Forbidden");
      co_return;
    }
    if (co_await answer_pull(socket, peer, std::move(*pull), *caller)) co_return;
  } else if ((method_is(req.method, "DELETE") && req.path == "/api/clips/__control__:update") ||
             (method_is(req.method, "POST") && req.path == "/api/mesh/update")) {
    co_await answer_update_trigger(socket, peer, caller);
    co_return;
  }
  co_await forward_to_engine(std::move(socket), peer, own_port, std::move(buf), end);
}

}  // namespace qf::front

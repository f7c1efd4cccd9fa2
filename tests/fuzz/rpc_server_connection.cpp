// A whole server connection: whatever a client sends after the HTTP/2
// preface (frames, HPACK, gRPC framing, messages, in pieces of any size)
// goes through nghttp2, our framing and the dispatch to handlers that answer,
// stream, fail and throw. Nothing may crash or leak, and once the client has
// sent everything and hung up, the connection and every call on it end.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/rpc/server.hpp"

namespace {

using namespace qf::rpc;

// Answers a test can predict from the request alone, never waiting on time.
std::shared_ptr<const ClipboardMeshHandlers> fuzz_handlers() {
  ClipboardMeshHandlers h;
  h.announce_clip = [](RpcRequest<ClipAnnouncement> r) -> asio::awaitable<CallResult<ClipAck>> {
    if (!r.message.metadata) co_return RpcStatus{StatusCode::InvalidArgument, "no metadata \xc3\xbc%", {}};
    const std::string* node = find_metadata(r.metadata, "x-quillfern-node-id");
    ClipAck ack{r.message.metadata->clip_id, true, node ? *node : ""};
    co_return RpcResponse<ClipAck>{ack, {{"x-echo", node ? *node : "none"}}};
  };
  h.revoke_clip = [](RpcRequest<ClipRevocation> r) -> asio::awaitable<CallResult<RevocationAck>> {
    if (r.message.clip_id == "throw") throw std::runtime_error("handler threw");
    if (r.message.clip_id == "deny")
      co_return RpcStatus{StatusCode::PermissionDenied, r.message.origin_node_id, {{"x-why", r.message.signature}}};
    co_return RpcResponse<RevocationAck>{RevocationAck{r.message.clip_id, true}, {}};
  };
  h.initiate_pairing = [](RpcRequest<PairingRequest> r) -> asio::awaitable<CallResult<PairingResponse>> {
    PairingResponse resp;
    resp.accepted = r.message.pin_challenge == 123456;
    resp.host_node_id = r.message.candidate_node_id;
    // Big enough to pass the encoding limit when the request asks for it.
    resp.certificate_der = std::string(r.message.pin_challenge % 8192, 'c');
    co_return RpcResponse<PairingResponse>{resp, {}};
  };
  // Left empty: answers Unimplemented.
  h.confirm_pairing = nullptr;
  h.sync_clips = [](RpcRequest<SyncRequest> r) -> asio::awaitable<CallResult<SyncResponse>> {
    SyncResponse resp;
    resp.mesh_id = r.message.mesh;
    for (const auto& [k, v] : r.metadata) resp.peers.push_back(PeerSyncEntry{k, v});
    co_return RpcResponse<SyncResponse>{resp, r.metadata};
  };
  // "<n>:<size>[:fail|:throw]" streams n chunks of that size, then ends,
  // fails or throws; any other id streams nothing.
  h.pull_payload = [](RpcRequest<PayloadRequest> r) -> asio::awaitable<CallResult<PayloadStream>> {
    const std::string id = r.message.clip_id;
    if (id == "throw") throw std::runtime_error("handler threw");
    unsigned count = 0, size = 0;
    char tail[8] = {};
    (void)std::sscanf(id.c_str(), "%3u:%5u:%7s", &count, &size, tail);
    const std::string end = tail;
    auto index = std::make_shared<unsigned>(0);
    PayloadStream stream;
    stream.next = [=]() -> asio::awaitable<std::optional<PayloadStreamItem>> {
      if (*index == count) {
        if (end == "fail") co_return PayloadStreamItem{RpcStatus{StatusCode::DataLoss, "gone", {}}};
        if (end == "throw") throw std::runtime_error("stream threw");
        co_return std::nullopt;
      }
      PayloadChunk c{id, (*index)++, count, std::string(size, 'p'), {}};
      co_return PayloadStreamItem{std::move(c)};
    };
    co_return RpcResponse<PayloadStream>{std::move(stream), {{"x-stream", "yes"}}};
  };
  return std::make_shared<const ClipboardMeshHandlers>(std::move(h));
}

void drain(int fd) {
  char buf[65536];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  static const auto handlers = fuzz_handlers();
  if (size < 1) return 0;
  // The first byte sets the size of the pieces the client writes.
  const size_t piece = 1 + data[0] * 37;
  std::string wire = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  wire.append(reinterpret_cast<const char*>(data) + 1, size - 1);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const int client = fds[1];
  ::fcntl(client, F_SETFL, O_NONBLOCK);
  asio::ip::tcp::socket socket(io);
  socket.assign(asio::ip::tcp::v4(), fds[0]);

  ClipboardMeshServer server;
  server.handlers = handlers;
  server.max_decoding_message_size = 16 * 1024;
  server.max_encoding_message_size = 4 * 1024;
  bool ended = false;
  asio::co_spawn(io, serve_http2_connection(std::move(socket), server), [&](std::exception_ptr e) {
    if (e) std::abort();
    ended = true;
  });

  // Writes a piece, lets the server handle all it can, reads its answers.
  size_t sent = 0;
  for (;;) {
    bool wrote = false;
    if (sent < wire.size()) {
      const ssize_t n = ::write(client, wire.data() + sent, std::min(piece, wire.size() - sent));
      if (n > 0) sent += static_cast<size_t>(n), wrote = true;
    }
    io.restart();
    const size_t ran = io.poll();
    drain(client);
    // Done when the server ended, or neither side can move any more (all
    // sent, or the server stopped reading: flow control or a closed session).
    if (ended || (ran == 0 && !wrote)) break;
  }
  // The client hangs up: the connection and all its calls must end.
  ::close(client);
  io.restart();
  io.run_for(std::chrono::seconds(5));
  if (!ended) {
    std::fprintf(stderr, "connection still open 5 s after the client hung up\n");
    std::abort();
  }
  io.restart();
  io.run_for(std::chrono::seconds(5));
  if (!io.stopped()) {
    std::fprintf(stderr, "work left behind 5 s after the connection ended\n");
    std::abort();
  }
  return 0;
}

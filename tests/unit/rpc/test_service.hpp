#pragma once
// Handlers with answers a test can predict, a server on a loopback port with
// its own io_context, and a way to run a coroutine to completion from a test.

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/rpc/client.hpp"
#include "core/rpc/server.hpp"

namespace qf::rpc::testing {

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct Counters {
  std::atomic<int> chunks_produced{0};
  std::atomic<int> calls{0};
};

// The bytes of chunk `index` of a "pieces:" answer.
inline std::string piece_chunk_bytes(const std::string& id, uint64_t index) {
  std::string out(65536, '\0');
  const size_t seed = id.size() * 31 + index * 131;
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((seed + i * 7) % 251);
  return out;
}

// Bytes of "pieces:" answers made and not yet let go by the server, now and
// at most since the last reset.
inline std::atomic<size_t> live_piece_bytes{0};
inline std::atomic<size_t> peak_live_piece_bytes{0};

// A piece's buffer that is overwritten when let go, so that bytes written
// after their piece was released show.
struct ScribbledBuffer {
  std::string bytes;
  size_t counted = 0;
  // Once filled: its bytes count as held until it goes.
  void count() {
    counted = bytes.size();
    const size_t now = live_piece_bytes += counted;
    size_t peak = peak_live_piece_bytes.load();
    while (now > peak && !peak_live_piece_bytes.compare_exchange_weak(peak, now)) {
    }
  }
  ~ScribbledBuffer() {
    live_piece_bytes -= counted;
    volatile char* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = '\xEE';
  }
};

// PullPayload ids: "chunks:<count>:<size>" streams that many chunks of that
// size; a trailing ":fail" ends with status DataLoss "gone"; "slow" waits
// 500 ms before answering; "paced:<count>" streams that many small chunks
// 50 ms apart; "pieces:<count>" streams that many pieces of four 64 KiB
// chunks (piece_chunk_bytes) in ScribbledBuffers; anything else streams
// nothing.
inline ClipboardMeshHandlers test_handlers(std::shared_ptr<Counters> counters) {
  ClipboardMeshHandlers h;
  h.announce_clip = [counters](RpcRequest<ClipAnnouncement> r) -> asio::awaitable<CallResult<ClipAck>> {
    ++counters->calls;
    ClipAck ack;
    ack.clip_id = r.message.metadata ? r.message.metadata->clip_id : "";
    ack.accepted = r.message.metadata.has_value();
    const std::string* node = find_metadata(r.metadata, "x-quillfern-node-id");
    ack.rejection_reason = node ? "node=" + *node : "no node";
    // Which certificate, and which connection, the call came with.
    if (ack.clip_id == "who")
      ack.rejection_reason = r.connection.peer_certificate + " " +
                             (r.connection.remote_address ? std::to_string(r.connection.remote_address->port()) : "");
    co_return RpcResponse<ClipAck>{ack, {}};
  };
  h.revoke_clip = [counters](RpcRequest<ClipRevocation> r) -> asio::awaitable<CallResult<RevocationAck>> {
    ++counters->calls;
    if (r.message.clip_id == "deny")
      co_return RpcStatus{StatusCode::PermissionDenied, "Untrusted or revoked peer", {}};
    co_return RpcResponse<RevocationAck>{RevocationAck{r.message.clip_id, true}, {}};
  };
  h.initiate_pairing = [counters](RpcRequest<PairingRequest> r) -> asio::awaitable<CallResult<PairingResponse>> {
    ++counters->calls;
    PairingResponse resp;
    resp.accepted = r.message.pin_challenge == 123456;
    resp.host_node_id = "host-node";
    resp.certificate_der = r.message.friendly_name;
    resp.session_token = "session-" + r.message.candidate_node_id;
    resp.platform = "linux-x64";
    resp.version = "0.13.0";
    co_return RpcResponse<PairingResponse>{resp, {}};
  };
  h.confirm_pairing = [counters](RpcRequest<PairingConfirmation> r) -> asio::awaitable<CallResult<PairingAck>> {
    ++counters->calls;
    co_return RpcResponse<PairingAck>{PairingAck{r.message.entered_pin == 123456, r.message.session_token, "", "", ""}, {}};
  };
  h.sync_clips = [counters](RpcRequest<SyncRequest> r) -> asio::awaitable<CallResult<SyncResponse>> {
    ++counters->calls;
    if (r.message.mesh == "slow") co_await sleep_for(std::chrono::milliseconds(500));
    if (r.message.mesh == "status")
      co_return RpcStatus{StatusCode::InvalidArgument, "bad mesh \xc3\xbc 100%", {{"x-quillfern-why", "test"}}};
    SyncResponse resp;
    resp.mesh_id = "id-of-" + r.message.mesh;
    PeerSyncEntry peer;
    peer.peer_id = "caller";
    if (r.connection.remote_address) {
      peer.host = r.connection.remote_address->address().to_string();
      peer.port = r.connection.remote_address->port();
    }
    const std::string* prefixes = find_metadata(r.metadata, "x-quillfern-have-prefixes");
    peer.cert_fingerprint = prefixes ? *prefixes : "";
    resp.peers.push_back(peer);
    ClipAnnouncement clip;
    clip.metadata = ClipMetadata{"clip-1", "origin", 1700000000000, {"text/plain", ""}, 5, "", std::string(12, 'n'), true, 3600};
    clip.preview_ciphertext = "cipher";
    clip.auth_tag = std::string(16, 't');
    resp.clips.push_back(clip);
    co_return RpcResponse<SyncResponse>{resp,
                                        {{"x-quillfern-platform", "linux-x64"},
                                         {"x-quillfern-version", "0.13.0"},
                                         {"x-quillfern-have-prefixes", "none"},
                                         {"x-bad", "line\nbreak"}}};
  };
  h.pull_payload = [counters](RpcRequest<PayloadRequest> r) -> asio::awaitable<CallResult<PayloadStream>> {
    ++counters->calls;
    const std::string id = r.message.clip_id;
    if (id == "slow") co_await sleep_for(std::chrono::milliseconds(500));
    size_t count = 0, size = 0;
    bool fail = false;
    bool paced = false;
    if (id.rfind("paced:", 0) == 0) {
      // Slower than any short grpc-timeout in total: 50 ms per chunk.
      count = std::stoul(id.substr(6));
      size = 10;
      paced = true;
    }
    if (id.rfind("chunks:", 0) == 0) {
      const auto a = id.find(':', 7);
      count = std::stoul(id.substr(7, a - 7));
      size = std::stoul(id.substr(a + 1));
      fail = id.size() > 5 && id.substr(id.size() - 5) == ":fail";
    }
    auto index = std::make_shared<size_t>(0);
    PayloadStream stream;
    if (id.rfind("pieces:", 0) == 0) {
      const size_t pieces = std::stoul(id.substr(7));
      stream.next_piece = [=](size_t) -> asio::awaitable<std::optional<PayloadPieceItem>> {
        if (*index == pieces) co_return std::nullopt;
        auto buf = std::make_shared<ScribbledBuffer>();
        std::vector<size_t> at;
        for (uint64_t k = 0; k < 4; ++k) {
          PayloadChunk c;
          c.clip_id = id;
          c.chunk_index = *index * 4 + k;
          c.total_chunks = pieces * 4;
          c.chunk_ciphertext = piece_chunk_bytes(id, c.chunk_index);
          append_frame_prefix(buf->bytes, encoded_length(c));
          encode_to(c, buf->bytes);
          at.push_back(buf->bytes.size() - c.chunk_ciphertext.size());
        }
        ++*index;
        buf->count();
        PayloadPiece piece;
        piece.framed = buf->bytes;
        for (size_t a : at) piece.data.push_back(piece.framed.substr(a, 65536));
        piece.keep = std::move(buf);
        co_return PayloadPieceItem{std::move(piece)};
      };
      co_return RpcResponse<PayloadStream>{std::move(stream), {}};
    }
    stream.next = [=]() -> asio::awaitable<std::optional<PayloadStreamItem>> {
      if (*index == count) {
        if (fail) co_return PayloadStreamItem{RpcStatus{StatusCode::DataLoss, "gone", {}}};
        co_return std::nullopt;
      }
      if (paced) co_await sleep_for(std::chrono::milliseconds(50));
      ++counters->chunks_produced;
      PayloadChunk c;
      c.clip_id = id;
      c.chunk_index = (*index)++;
      c.total_chunks = count;
      c.chunk_ciphertext = std::string(size, static_cast<char>('a' + c.chunk_index % 26));
      co_return PayloadStreamItem{std::move(c)};
    };
    co_return RpcResponse<PayloadStream>{std::move(stream), {{"x-stream", "yes"}}};
  };
  return h;
}

// An io_context with two threads, like the daemon's runtime.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }
  // Runs the coroutine to its end and gives its result.
  template <class T>
  T run(asio::awaitable<T> a) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io_, std::move(a), asio::use_future).get();
    } else {
      // co_spawn wants a default-constructible result.
      auto wrapped = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(a); };
      return std::move(*asio::co_spawn(io_, wrapped(std::move(a)), asio::use_future).get());
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A server with the test handlers on 127.0.0.1 and a free port.
class TestServer {
 public:
  // With `tls`, every connection shakes hands first (TLS between peers).
  explicit TestServer(Runtime& rt, ClipboardMeshServer server = {},
                      std::shared_ptr<const tls::TlsContexts> tls = nullptr)
      : rt_(rt), acceptor_(rt.io(), {asio::ip::make_address("127.0.0.1"), 0}) {
    if (!server.handlers) server.handlers = std::make_shared<const ClipboardMeshHandlers>(test_handlers(counters));
    // The accept loop and the close below share a strand: an acceptor closed
    // on one worker while the loop arms its wait on the other frees the
    // reactor's record of it under that wait.
    asio::co_spawn(listener_strand_, serve_clipboard_mesh_listener(acceptor_, server, std::move(tls)), asio::detached);
  }
  ~TestServer() {
    std::promise<void> closed;
    asio::post(listener_strand_, [&] {
      std::error_code ec;
      acceptor_.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const { return channel_address("127.0.0.1", port()); }

  std::shared_ptr<Counters> counters = std::make_shared<Counters>();

 private:
  Runtime& rt_;
  asio::strand<asio::io_context::executor_type> listener_strand_ = asio::make_strand(rt_.io());
  asio::ip::tcp::acceptor acceptor_;
};

}  // namespace qf::rpc::testing

// TLS between peers on loopback, both ends in this process, with plain HTTP/2
// beside it as the anchor: the handshake (TCP connect, TLS 1.3 with both
// Ed25519 certificates checked against the pin), a small unary call on a
// kept connection, and a 100 MiB PullPayload stream. Run with
// --benchmark_repetitions=N to get medians:
//   build-release/bench/bench_tls --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/peer_tls/connect.hpp"
#include "core/rpc/client.hpp"
#include "core/rpc/server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qf;

constexpr size_t kChunk = 64 * 1024;
// Divides evenly: 104857600 / 65536 = 1600 chunks, so kChunk * kChunks is exactly 100 MiB and
// BM_Pull100MiB can compare totals for equality.
constexpr size_t kChunks = 100 * 1024 * 1024 / kChunk;

// This process's own node (the client) and a peer node (the server), each
// with its credentials in a folder of its own.
struct Nodes {
  std::filesystem::path root;
  tls::TlsCredentials peer;
  std::shared_ptr<const tls::TlsContexts> peer_contexts;
  // The peer's credentials are made at an explicit path, while this process's own node is reached
  // through the environment variable, which therefore has to be set before local_tls_contexts() is
  // called. Calling that here also keeps its first use out of the timed loops.
  Nodes() {
    char tmpl[] = "/tmp/qf-bench-tls-XXXXXX";
    // mkdtemp writes the final name into its argument, so tmpl has to be a writable array and not
    // a pointer to a literal.
    root = ::mkdtemp(tmpl);
    ::setenv("QUILLFERN_CONFIG_DIR", (root / "own").c_str(), 1);
    peer = std::move(tls::load_or_create_tls_credentials(root / "peer" / "certs", "desk-bob-heron")).value();
    peer_contexts = std::move(tls::TlsContexts::make(peer)).value();
    (void)tls::local_tls_contexts();
  }
  ~Nodes() { std::filesystem::remove_all(root); }
};

// Built on first use and removed at program exit. The first TLS Server gets here in its
// constructor before it starts its threads, so setenv does not run beside them. Plain runs never
// call this.
Nodes& nodes() {
  static Nodes n;
  return n;
}

rpc::ClipboardMeshHandlers handlers() {
  rpc::ClipboardMeshHandlers h;
  h.sync_clips = [](rpc::RpcRequest<rpc::SyncRequest> r) -> asio::awaitable<rpc::CallResult<rpc::SyncResponse>> {
    rpc::SyncResponse resp;
    resp.mesh_id = r.message.mesh;
    co_return rpc::RpcResponse<rpc::SyncResponse>{resp, {}};
  };
  h.pull_payload = [](rpc::RpcRequest<rpc::PayloadRequest>) -> asio::awaitable<rpc::CallResult<rpc::PayloadStream>> {
    // Each call gets its own counter, so each stream starts at chunk 0. It is shared because
    // `next` outlives this coroutine and has to carry the position from one invocation to the
    // following one.
    auto index = std::make_shared<size_t>(0);
    auto bytes = std::make_shared<std::string>(kChunk, 'x');
    rpc::PayloadStream s;
    s.next = [index, bytes]() -> asio::awaitable<std::optional<rpc::PayloadStreamItem>> {
      // Indexes 0 to 1599 are sent; the invocation that finds 1600 returns nullopt, which ends the
      // stream.
      if (*index == kChunks) co_return std::nullopt;
      rpc::PayloadChunk c;
      c.chunk_index = (*index)++;
      c.total_chunks = kChunks;
      c.chunk_ciphertext = *bytes;
      co_return rpc::PayloadStreamItem{std::move(c)};
    };
    co_return rpc::RpcResponse<rpc::PayloadStream>{std::move(s), {}};
  };
  return h;
}

// A server (TLS or plain) on loopback and two worker threads, as the daemon's runtime.
class Server {
 public:
  // Port 0 lets the system pick a free port, which port() reads back for the client.
  explicit Server(bool tls) : work_(asio::make_work_guard(io_)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    rpc::ClipboardMeshServer server;
    server.handlers = std::make_shared<const rpc::ClipboardMeshHandlers>(handlers());
    asio::co_spawn(io_, rpc::serve_clipboard_mesh_listener(acceptor_, server, tls ? nodes().peer_contexts : nullptr),
                   asio::detached);
    // The benchmark's client coroutines run on these same two threads, since run() spawns onto io_
    // too.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Server() {
    asio::post(io_, [this] { acceptor_.close(); });
    work_.reset();
    // Dropping the work guard is not enough while connections still have operations pending;
    // stop() makes run() return regardless, so the joins below can finish.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  asio::io_context& io() { return io_; }

  template <class T>
  T run(asio::awaitable<T> a) {
    // The optional gives the completion an empty value to carry when the coroutine throws, so T
    // needs no default constructor. get() blocks the calling thread and rethrows such an exception
    // there.
    auto wrapped = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(a); };
    return std::move(*asio::co_spawn(io_, wrapped(std::move(a)), asio::use_future).get());
  }

 private:
  // The 1 is a concurrency hint, not a limit: two threads run this context. It is declared first
  // because work_ and acceptor_ are constructed from it and must be destroyed before it.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

std::optional<tls::PeerPin> pin_if(bool tls) {
  if (!tls) return std::nullopt;
  // The id and fingerprint match the credentials that peer_contexts was made from; changing the id
  // in one place only would break that match.
  return tls::PeerPin{"desk-bob-heron", nodes().peer.fingerprint};
}

// TCP connect plus TLS 1.3 with both certificates (plain: the connect alone).
void BM_Connect(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  Server server(tls);
  for (auto _ : state) {
    // Port and pin are parameters, not captures, so they live in the coroutine frame and do not
    // depend on the closure object.
    bool ok = server.run([](uint16_t port, std::optional<tls::PeerPin> pin) -> asio::awaitable<bool> {
      auto c = co_await tls::connect_to_peer(co_await asio::this_coro::executor, "127.0.0.1", port, pin,
                                             tls::Alpn::kHttp2, 5000ms);
      // Closed within the timed part, so connections do not pile up across iterations.
      if (c.stream) c.stream->close();
      co_return c.stream.has_value();
    }(server.port(), pin_if(tls)));
    if (!ok) state.SkipWithError("connect failed");
  }
  state.SetLabel(tls ? "TLS 1.3 handshake" : "plain TCP connect");
}
// Arg 0 is the plain run and 1 the TLS run. Real time is used because the work happens on the
// server's threads while the measured thread waits in run().
BENCHMARK(BM_Connect)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Small unary calls on one kept connection.
void BM_UnaryCall(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  Server server(tls);
  const rpc::ChannelSettings settings{5000ms, 10000ms, std::nullopt, std::nullopt};
  // Connected before the loop, so the handshake is not part of the per-call time.
  auto client = server.run([](uint16_t port, std::optional<tls::PeerPin> pin,
                              rpc::ChannelSettings settings) -> asio::awaitable<rpc::ClipboardMeshClient> {
    auto c = co_await rpc::connect_clipboard_mesh(co_await asio::this_coro::executor, "127.0.0.1", port, pin, settings);
    co_return std::move(c).value();
  }(server.port(), pin_if(tls), settings));
  for (auto _ : state) {
    // The client is passed by reference, which holds because run() does not return until the
    // coroutine has finished.
    bool ok = server.run([](const rpc::ClipboardMeshClient& c) -> asio::awaitable<bool> {
      rpc::SyncRequest req{"default"};
      auto r = co_await rpc::call_sync_clips(c, req);
      co_return r.ok();
    }(client));
    if (!ok) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(tls ? "TLS" : "plain");
}
BENCHMARK(BM_UnaryCall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A 100 MiB PullPayload stream in 64 KiB chunks on a kept connection.
void BM_Pull100MiB(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  Server server(tls);
  const rpc::ChannelSettings settings{5000ms, 30000ms, size_t{1} << 20, std::nullopt};
  auto client = server.run([](uint16_t port, std::optional<tls::PeerPin> pin,
                              rpc::ChannelSettings settings) -> asio::awaitable<rpc::ClipboardMeshClient> {
    auto c = co_await rpc::connect_clipboard_mesh(co_await asio::this_coro::executor, "127.0.0.1", port, pin, settings);
    co_return std::move(c).value();
  }(server.port(), pin_if(tls), settings));
  for (auto _ : state) {
    uint64_t got = server.run([](const rpc::ClipboardMeshClient& c) -> asio::awaitable<uint64_t> {
      rpc::PayloadRequest req{"big", 0};
      auto call = co_await rpc::call_pull_payload(c, req);
      if (!call.ok()) co_return 0;
      uint64_t bytes = 0;
      // Items that are not chunks add nothing, so a stream that fails midway shows up as a short
      // total: 1599 chunks give 104792064 bytes, not 104857600, and the check after the call
      // reports it.
      while (auto item = co_await call.message().next())
        if (auto* chunk = std::get_if<rpc::PayloadChunk>(&*item)) bytes += chunk->chunk_ciphertext.size();
      co_return bytes;
    }(client));
    if (got != kChunk * kChunks) state.SkipWithError("short stream");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk * kChunks));
  state.SetLabel(tls ? "TLS" : "plain");
}
BENCHMARK(BM_Pull100MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// One request to a peer over its two channels, and the channels themselves.
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "cli/file_receiver/file_receiver.hpp"
#include "core/base/text.hpp"
#include "core/peer_tls/context.hpp"
#include "core/vault/placeholder.hpp"

namespace qf::file_receiver {

namespace {

// A whole range's answer as its first chunk sizes it: the envelope (the
// range, its head and tag) in whole 64 KiB chunks, one more than the range.
constexpr size_t kAnswerChunkBytes = 65536;
constexpr size_t kRangeAnswerRoom = (kRangeBytes / kAnswerChunkBytes + 1) * kAnswerChunkBytes;
static_assert(kRangeAnswerRoom <= kHugePageBytes, "a range's answer fits one huge page");

// The connection PullPayload calls share, one endpoint (and channel
// settings) at a time, and the bodies handed back for reuse. Tasks that use
// it take turns on one strand (the transfer's) or come one at a time.
struct PullPool {
  std::string key;
  std::optional<rpc::ClipboardMeshClient> client;
  // Set while a connection is being made: other calls wait for it rather
  // than open a second one.
  std::shared_ptr<asio::steady_timer> connecting;
  std::vector<LargeBytes> spare;
  // This node's id, which every call names: a peer serves only a caller
  // whose certificate it pinned for the id the call names.
  std::string node_id;
  ~PullPool() {
    for (auto& b : spare) wipe_buffer(b);
  }
  // Keeps a buffer with room for a range; an empty string (a range's slot
  // before its answer) or a small one would take a place and save nothing,
  // and the range buffer behind it would be freed and mapped again. A whole
  // payload's buffer is not kept: it was never reused, so only what it holds
  // is wiped, not the rest of its room (which would all be faulted in).
  void offer(LargeBytes& buf) {
    const bool range_sized = buf.capacity() >= kRangeBytes && buf.capacity() <= kKeptRoom;
    if (spare.size() < kRangesHeld && range_sized) {
      spare.push_back(std::move(buf));
    } else if (range_sized || buf.capacity() < kRangeBytes) {
      wipe_buffer(buf);
    } else {
      sodium_memzero(buf.data(), buf.size());
      buf = LargeBytes();
    }
  }
  // Up to a few ranges' room (the tests ask larger ranges than a paste).
  static constexpr size_t kKeptRoom = 4 * kRangeBytes;
};

asio::any_io_executor io_executor(const asio::any_io_executor& fallback) {
  // The channel gets a strand of the runtime's own, not one nested in the
  // caller's: its reads then run beside the caller's work, not after it.
  if (auto* rt = rt::current_runtime()) return rt->executor();
  return fallback;
}

rt::Task<std::optional<rpc::ClipboardMeshClient>> pooled_client(PullPool& pool, const std::string& host, uint16_t port,
                                                                const tls::PeerPin& pin,
                                                                const rpc::ChannelSettings& settings) {
  const std::string key = fmt::format("{}|{}|{}|{}|{}|{}", host, port, pin.fingerprint, settings.connect_timeout.count(),
                                      settings.request_timeout.count(), settings.keepalive.count());
  auto ex = co_await asio::this_coro::executor;
  while (pool.connecting) {
    auto wait = pool.connecting;
    std::error_code ec;
    co_await wait->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (pool.client && pool.key == key) co_return pool.client;
  pool.client.reset();
  pool.key = key;
  auto gate = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  pool.connecting = gate;
  const std::optional<tls::PeerPin> pinned = pin;
  auto made = co_await rpc::connect_clipboard_mesh(io_executor(ex), host, port, pinned, settings);
  pool.connecting.reset();
  gate->cancel();
  if (!made) co_return std::nullopt;
  pool.client = *made;
  co_return pool.client;
}

void let_go(PullPool& pool, const rpc::ClipboardMeshClient& used) {
  if (pool.client && pool.client->channel.state == used.channel.state) pool.client.reset();
}

// A stream is a payload only when it ended well and brought every chunk it
// announced: a stream cut off by a status or early is nothing, never a part.
rt::Task<PullAnswer> grpc_pull(std::shared_ptr<PullPool> pool, std::string host, uint16_t port, tls::PeerPin pin,
                               std::string request_id, rpc::ChannelSettings settings, size_t cap) {
  auto client = co_await pooled_client(*pool, host, port, pin, settings);
  if (!client) co_return std::nullopt;
  rpc::PayloadRequest request{std::move(request_id), 0};
  // Not looked up beside the connection: on a first run both would make
  // this node's id at once (config.json's local_peer_id), and differently.
  if (pool->node_id.empty()) pool->node_id = co_await rt::run_blocking([] { return tls::local_node_id(); });
  const rpc::Metadata md{{"x-quillfern-node-id", pool->node_id}};
  LargeBytes out;
  if (!pool->spare.empty()) {
    out = std::move(pool->spare.back());
    pool->spare.pop_back();
    out.clear();
  }
  std::optional<rpc::CallResult<rpc::PayloadChunkStream>> answered;
  auto ask = [&]() -> rt::Task<void> { answered.emplace(co_await rpc::call_pull_payload(*client, request, md)); };
  if (out.capacity() < kRangeAnswerRoom && cap >= kRangeAnswerRoom && cap <= kRangeAnswerCap) {
    // A new buffer is first touched on the blocking pool while the request
    // is on its way, not by the connection's thread as the first bytes come
    // in: fresh memory costs 2.5-4 ms per buffer to fault in on a VM, and on
    // that thread each one held up the reads of every range (at a transfer's
    // start, six or eight buffers in a row).
    using namespace asio::experimental::awaitable_operators;
    auto warm = [&out] {
      out.resize(kRangeAnswerRoom);
      out.clear();
    };
    co_await (ask() && rt::run_blocking(warm));
  } else {
    co_await ask();
  }
  auto& call = *answered;
  if (!call.ok()) {
    pool->offer(out);
    let_go(*pool, *client);
    PullAnswer none;
    none.silent = rpc::peer_fell_silent(call.status());
    co_return none;
  }
  auto keep = [&pool](LargeBytes& buf) { pool->offer(buf); };
  uint64_t chunks = 0, announced = 0;
  bool over_cap = false;
  // Each chunk's bytes are copied from the connection's read buffer straight
  // into the answer, where they arrive: no buffer per message, and no trip
  // to this strand and back per chunk.
  rpc::ChunkReader reader;
  reader.begin = [&](const rpc::PayloadChunk& chunk, size_t length) {
    if (out.size() + length > cap) {
      over_cap = true;
      return false;
    }
    if (chunks == 0 && chunk.total_chunks > 1) {
      // Room for the whole answer at once: growing by doubling would hold
      // up to twice a range while it is copied.
      uint64_t guess = chunk.total_chunks * static_cast<uint64_t>(length);
      out.reserve(static_cast<size_t>(std::min<uint64_t>(guess, cap)));
    }
    ++chunks;
    announced = chunk.total_chunks;
    return true;
  };
  reader.part = [&](std::string_view bytes) { out += bytes; };
  auto ended = co_await call.message().read_all(std::move(reader));
  if (over_cap) {
    keep(out);
    co_return std::nullopt;
  }
  if (ended) {
    let_go(*pool, *client);
    keep(out);
    PullAnswer none;
    none.silent = rpc::peer_fell_silent(*ended);
    co_return none;
  }
  if ((announced != 0 && chunks < announced) || out.empty()) {
    keep(out);
    co_return std::nullopt;
  }
  co_return PullAnswer(std::move(out));
}

}  // namespace

void wipe_buffer(LargeBytes& buf) {
  buf.resize(buf.capacity());
  sodium_memzero(buf.data(), buf.size());
  buf.clear();
}

PeerChannels network_channels() {
  auto pool = std::make_shared<PullPool>();
  PeerChannels c;
  c.http_get = read_http_response_with_timeouts;
  c.grpc_pull = [pool](std::string host, uint16_t port, tls::PeerPin pin, std::string request_id,
                       rpc::ChannelSettings settings, size_t cap) {
    return grpc_pull(pool, std::move(host), port, std::move(pin), std::move(request_id), settings, cap);
  };
  c.recycle = [pool](LargeBytes used) { pool->offer(used); };
  c.release_spare = [pool] {
    for (auto& b : pool->spare) wipe_buffer(b);
    pool->spare.clear();
  };
  return c;
}

std::string pull_request_id(std::string_view clip_id, std::string_view mesh, std::string_view asked) {
  std::string id(clip_id);
  id.append(asked);
  if (!eq_ignore_ascii_case(mesh, "default")) {
    id += '@';
    id.append(mesh);
  }
  return id;
}

rt::Task<std::optional<LargeBytes>> pull_payload_chunk_grpc(const PeerChannels& channels, Endpoint at,
                                                             const tls::PeerPin& pin, std::string http_path,
                                                             std::string request_id,
                                                             std::chrono::milliseconds request_timeout,
                                                             PullRoute& route) {
  // Only an envelope can be a manifest or a range: a web engine's page for
  // a path it does not know must not stand in the way of PullPayload.
  auto envelope = [](HttpAnswer& a) -> std::optional<LargeBytes> {
    if (a.body && a.body->starts_with(vault::kPullEnvelopeMagic)) return LargeBytes(a.body->data(), a.body->size());
    return std::nullopt;
  };
  auto settings = rpc::file_range_channel(request_timeout);
  if (route.grpc_first) {
    auto pulled = co_await channels.grpc_pull(at.host, at.port, pin, request_id, settings, kRangeAnswerCap);
    if (pulled) co_return std::move(pulled.body);
    // A stopped process would hold the HTTP read for its whole minute.
    if (pulled.silent) {
      route.peer_silent = true;
      co_return std::nullopt;
    }
    auto answer = co_await channels.http_get(at.host, at.port, pin, std::move(http_path), kRangeAnswerCap);
    co_return envelope(answer);
  }
  auto answer = co_await channels.http_get(at.host, at.port, pin, std::move(http_path), kRangeAnswerCap);
  if (auto got = envelope(answer)) co_return got;
  // A daemon without a web engine answers 502 only after waiting for one:
  // asked every range over HTTP first, that wait was most of a transfer.
  if (answer.declined || answer.body) route.grpc_first = true;
  auto pulled = co_await channels.grpc_pull(at.host, at.port, pin, std::move(request_id), settings, kRangeAnswerCap);
  if (pulled.silent) route.peer_silent = true;
  co_return std::move(pulled.body);
}

rt::Task<std::optional<LargeBytes>> pull_payload_for_paste_grpc(const PeerChannels& channels, Endpoint at,
                                                                 const tls::PeerPin& pin, std::string request_id,
                                                                 std::string http_path) {
  auto settings = rpc::kRemoteFilePasteChannel;
  auto pulled = co_await channels.grpc_pull(at.host, at.port, pin, std::move(request_id), settings, kWholeAnswerCap);
  if (pulled && !pulled->empty()) co_return std::move(pulled.body);
  if (pulled.silent) co_return std::nullopt;
  auto answer = co_await channels.http_get(at.host, at.port, pin, std::move(http_path), kWholeAnswerCap);
  if (answer.body && !answer.body->empty()) co_return LargeBytes(answer.body->data(), answer.body->size());
  co_return std::nullopt;
}

}  // namespace qf::file_receiver

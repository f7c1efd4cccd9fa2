// One request to a peer over its two channels, and the channels themselves.
#include <algorithm>
#include <variant>

#include "cli/file_receiver/file_receiver.hpp"
#include "core/base/text.hpp"
#include "core/vault/placeholder.hpp"

namespace qf::file_receiver {

namespace {

// A stream is a payload only when it ended well and brought every chunk it
// announced: a stream cut off by a status or early is nothing, never a part.
rt::Task<PullAnswer> grpc_pull(std::string host, uint16_t port, std::string request_id, rpc::ChannelSettings settings,
                               size_t cap) {
  auto ex = co_await asio::this_coro::executor;
  auto client = co_await rpc::connect_clipboard_mesh(ex, host, port, settings);
  if (!client) co_return std::nullopt;
  rpc::PayloadRequest request{std::move(request_id), 0};
  auto call = co_await rpc::call_pull_payload(*client, request);
  if (!call.ok()) {
    PullAnswer none;
    none.silent = rpc::peer_fell_silent(call.status());
    co_return none;
  }
  std::string out;
  uint64_t chunks = 0, announced = 0;
  for (;;) {
    auto item = co_await call.message().next();
    if (!item) break;
    auto* chunk = std::get_if<rpc::PayloadChunk>(&*item);
    if (!chunk) {
      PullAnswer none;
      if (auto* status = std::get_if<rpc::RpcStatus>(&*item)) none.silent = rpc::peer_fell_silent(*status);
      co_return none;
    }
    if (out.size() + chunk->chunk_ciphertext.size() > cap) co_return std::nullopt;
    if (chunks == 0 && chunk->total_chunks > 1) {
      // Room for the whole answer at once: growing by doubling would hold
      // up to twice a range while it is copied.
      uint64_t guess = chunk->total_chunks * static_cast<uint64_t>(chunk->chunk_ciphertext.size());
      out.reserve(static_cast<size_t>(std::min<uint64_t>(guess, cap)));
    }
    out += chunk->chunk_ciphertext;
    ++chunks;
    announced = chunk->total_chunks;
  }
  if (announced != 0 && chunks < announced) co_return std::nullopt;
  if (out.empty()) co_return std::nullopt;
  co_return PullAnswer(std::move(out));
}

}  // namespace

PeerChannels network_channels() { return {read_http_response_with_timeouts, grpc_pull}; }

std::string pull_base_id(std::string_view clip_id, std::string_view mesh) {
  if (eq_ignore_ascii_case(mesh, "default")) return std::string(clip_id);
  return std::string(clip_id) + "@" + std::string(mesh);
}

rt::Task<std::optional<std::string>> pull_payload_chunk_grpc(const PeerChannels& channels, Endpoint at,
                                                             std::string http_path, std::string request_id,
                                                             std::chrono::milliseconds request_timeout,
                                                             PullRoute& route) {
  // Only an envelope can be a manifest or a range: a web engine's page for
  // a path it does not know must not stand in the way of PullPayload.
  auto envelope = [](HttpAnswer& a) -> std::optional<std::string> {
    if (a.body && a.body->starts_with(vault::kPullEnvelopeMagic)) return std::move(a.body);
    return std::nullopt;
  };
  auto settings = rpc::file_range_channel(request_timeout);
  if (route.grpc_first) {
    auto pulled = co_await channels.grpc_pull(at.host, at.port, request_id, settings, kRangeAnswerCap);
    if (pulled) co_return std::move(pulled.body);
    // A stopped process would hold the HTTP read for its whole minute.
    if (pulled.silent) {
      route.peer_silent = true;
      co_return std::nullopt;
    }
    auto answer = co_await channels.http_get(at.host, at.port, std::move(http_path), kRangeAnswerCap);
    co_return envelope(answer);
  }
  auto answer = co_await channels.http_get(at.host, at.port, std::move(http_path), kRangeAnswerCap);
  if (auto got = envelope(answer)) co_return got;
  // A daemon without a web engine answers 502 only after waiting for one:
  // asked every range over HTTP first, that wait was most of a transfer.
  if (answer.declined || answer.body) route.grpc_first = true;
  auto pulled = co_await channels.grpc_pull(at.host, at.port, std::move(request_id), settings, kRangeAnswerCap);
  if (pulled.silent) route.peer_silent = true;
  co_return std::move(pulled.body);
}

rt::Task<std::optional<std::string>> pull_payload_for_paste_grpc(const PeerChannels& channels, Endpoint at,
                                                                 std::string request_id, std::string http_path) {
  auto settings = rpc::kRemoteFilePasteChannel;
  auto pulled = co_await channels.grpc_pull(at.host, at.port, std::move(request_id), settings, kWholeAnswerCap);
  if (pulled && !pulled->empty()) co_return std::move(pulled.body);
  if (pulled.silent) co_return std::nullopt;
  auto answer = co_await channels.http_get(at.host, at.port, std::move(http_path), kWholeAnswerCap);
  if (answer.body && !answer.body->empty()) co_return std::move(answer.body);
  co_return std::nullopt;
}

}  // namespace qf::file_receiver

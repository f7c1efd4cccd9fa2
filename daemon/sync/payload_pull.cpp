// Fetching a payload that did not come inline: the PullPayload stream, then
// a plain download of the blob. Only a whole payload counts: a stream that
// breaks off, ends before its announced last chunk or grows past the cap
// gives nothing, so no partial blob is ever committed.
#include "core/vault/placeholder.hpp"
#include "daemon/sync/round_steps.hpp"

namespace qf::sync {

rt::Task<std::optional<std::string>> read_pull_stream(PullNext next) {
  std::string payload;
  uint64_t total = 0;
  for (;;) {
    std::optional<rpc::PayloadStreamItem> item = co_await next();
    if (!item) {
      // The end came before the chunk that the count named as the last.
      if (total != 0) co_return std::nullopt;
      break;
    }
    const auto* chunk = std::get_if<rpc::PayloadChunk>(&*item);
    if (!chunk) co_return std::nullopt;
    if (chunk->chunk_ciphertext.size() > kMaxPulledPayload - payload.size()) co_return std::nullopt;
    payload += chunk->chunk_ciphertext;
    total = chunk->total_chunks;
    // Unsigned with wrap-around: a count of 0 reads to the end.
    if (!(chunk->total_chunks - 1 >= chunk->chunk_index + 1)) break;
  }
  if (payload.empty()) co_return std::nullopt;
  co_return payload;
}

rt::Task<std::optional<std::string>> download_blob(PeerLink& link, const std::string& clip_id, uint64_t timeout_ms) {
  auto body = co_await link.http_get("/api/blob/" + qf::encode_path_part(clip_id), timeout_ms);
  if (!body || body->empty() || body->size() > kMaxPulledPayload) co_return std::nullopt;
  co_return body;
}

rt::Task<std::optional<std::string>> pull_payload(Round& r, PeerLink& link, const std::string& clip_id) {
  rpc::PayloadRequest request;
  request.clip_id = clip_id;
  PullStart start = co_await link.pull_payload(std::move(request));
  if (!start.status && start.next) {
    auto whole = co_await read_pull_stream(std::move(start.next));
    if (whole) co_return whole;
  }
  co_return co_await download_blob(link, clip_id, static_cast<uint64_t>(r.request_timeout.count()));
}

void unwrap_pulled_payload(vault::ClipMetadata& meta, std::string& blob) {
  if (blob.size() < vault::kMinPullEnvelopeBytes || !blob.starts_with(vault::kPullEnvelopeMagic)) return;
  meta.nonce = blob.substr(8, 12);
  blob.erase(0, 20);
}

}  // namespace qf::sync

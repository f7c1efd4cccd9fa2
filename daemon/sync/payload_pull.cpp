// Fetching a payload that did not come inline: the PullPayload stream, then
// a plain download of the blob. Only a whole payload counts: a stream that
// breaks off, ends before its announced last chunk or grows past the cap
// gives nothing, so no partial blob is ever committed.
#include "core/base/debug_log.hpp"
#include "core/vault/placeholder.hpp"
#include "daemon/sync/round_steps.hpp"

namespace qf::sync {

rt::Task<PulledPayload> read_pull_stream(PullNext next, size_t cap, std::string buffer) {
  cap = std::min(cap, kMaxPulledPayload);
  PulledPayload out;
  std::string payload = std::move(buffer);
  payload.clear();
  bool over_cap = false;
  // Each chunk's bytes go straight from the received message into the
  // payload, which has room for the whole of it from the first chunk on: a
  // buffer of its own per chunk, and a payload grown by appends, were fresh
  // mappings each (faulted in page by page), most of a catch-up's time.
  auto take = [&payload, &over_cap, cap](const rpc::PayloadChunk& chunk, std::string_view bytes) {
    if (over_cap || bytes.size() > cap - payload.size()) {
      over_cap = true;
      return;
    }
    if (payload.empty() && chunk.total_chunks > 1)
      payload.reserve(static_cast<size_t>(std::min<uint64_t>(chunk.total_chunks * uint64_t{bytes.size()}, cap)));
    payload += bytes;
  };
  uint64_t total = 0;
  for (;;) {
    std::optional<rpc::PayloadStreamItem> item = co_await next(take);
    if (!item) {
      // The end came before the chunk that the count named as the last.
      if (total != 0) co_return out;
      break;
    }
    const auto* chunk = std::get_if<rpc::PayloadChunk>(&*item);
    if (!chunk) co_return out;
    if (over_cap) {
      out.over_cap = true;
      co_return out;
    }
    total = chunk->total_chunks;
    // Unsigned with wrap-around: a count of 0 reads to the end.
    if (!(chunk->total_chunks - 1 >= chunk->chunk_index + 1)) break;
  }
  if (!payload.empty()) out.blob = std::move(payload);
  co_return out;
}

rt::Task<std::optional<std::string>> download_blob(PeerLink& link, const std::string& clip_id, uint64_t timeout_ms,
                                                   size_t cap) {
  cap = std::min(cap, kMaxPulledPayload);
  auto body = co_await link.http_get("/api/blob/" + qf::encode_path_part(clip_id), timeout_ms, cap);
  if (!body || body->empty() || body->size() > cap) co_return std::nullopt;
  co_return body;
}

rt::Task<PulledPayload> pull_payload(Round& r, PeerLink& link, const std::string& clip_id, size_t cap) {
  rpc::PayloadRequest request;
  request.clip_id = clip_id;
  rpc::Metadata md{{"x-quillfern-node-id", r.node_id}};
  PullStart start = co_await link.pull_payload(std::move(request), std::move(md));
  if (!start.status && start.next) {
    std::string buffer;
    if (!r.spare_blobs.empty()) {
      buffer = std::move(r.spare_blobs.back());
      r.spare_blobs.pop_back();
    }
    PulledPayload streamed = co_await read_pull_stream(std::move(start.next), cap, std::move(buffer));
    // A payload larger than the caller can hold now is not fetched again
    // over HTTP within the same cap: the caller decides.
    if (streamed.blob || streamed.over_cap) co_return streamed;
  }
  debug_log("sync", "round {}: PullPayload {} ({}); trying the blob download", r.debug_id,
            start.status ? "refused" : "stream broke off",
            start.status ? static_cast<int>(start.status->code) : -1);
  PulledPayload out;
  out.blob = co_await download_blob(link, clip_id, static_cast<uint64_t>(r.request_timeout.count()), cap);
  co_return out;
}

void unwrap_pulled_payload(vault::ClipMetadata& meta, std::string& blob) {
  if (blob.size() < vault::kMinPullEnvelopeBytes || !blob.starts_with(vault::kPullEnvelopeMagic)) return;
  meta.nonce = blob.substr(8, 12);
  blob.erase(0, 20);
}

}  // namespace qf::sync

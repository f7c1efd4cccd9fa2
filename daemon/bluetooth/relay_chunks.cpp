/*
 * Sorts relay datagrams by their leading bytes and rebuilds frames that were sent in pieces. A
 * chunk starts with two big-endian 16-bit numbers, its index and the total, followed by its share
 * of the frame. Chunks collect per sender until their number reaches the total; the set is then
 * removed and joined, whether or not joining succeeds. Expiry, a limit on senders and a limit on
 * pending bytes bound what unfinished sets can hold.
 */
#include "daemon/bluetooth/relay_chunks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/config/pairing_state.hpp"
#include "daemon/bluetooth/frame.hpp"

namespace qf::bluetooth {

namespace {

// Needs two bytes at `at`. The casts to unsigned keep bytes of 0x80 and above from being
// sign-extended; 0x01 0x2C gives 256 + 44 = 300.
uint16_t be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

bool is_record(std::string_view s) { return s.size() == kStatusRecordBytes && s.starts_with(std::string_view("QF\x01", 3)); }

}  // namespace

RelayDatagram classify_relay_datagram(std::string_view d) {
  if (d.empty()) return {};
  if (d == "QBF1" || (d.starts_with("QBF1") && is_record(d.substr(4))) || is_record(d))
    return {RelayKind::kStatusRequest, {}};
  std::string_view body = d.starts_with("QBFC") ? d.substr(4) : d;
  if (body.size() < 4) return {};
  if (body.starts_with(kFrameMagic)) return {RelayKind::kFrame, body};
  // A frame cannot be taken for a chunk: "QFBF" would read as index 20806 of 16966, which the test
  // below refuses. The same test refuses a total of zero.
  const uint16_t index = be16(body, 0), total = be16(body, 2);
  if (index < total && total <= kMaxRelayChunks) return {RelayKind::kChunk, body};
  return {};
}

Result<std::string> reassemble_ble_chunks(const std::vector<std::string>& chunks) {
  if (chunks.empty()) return Error("Cannot reassemble empty BLE chunk list");
  uint16_t total = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].size() < 4) return Error("BLE chunk packet too short (< 4 bytes)");
    const uint16_t t = be16(chunks[i], 2);
    if (t == 0) return Error("BLE chunk header has zero total_chunks");
    if (i == 0) total = t;
    if (t != total) return Error(fmt::format("Inconsistent total_chunks across BLE packets ({} vs {})", total, t));
  }
  if (chunks.size() != total) return Error(fmt::format("Incomplete BLE chunk set: got {} of {} chunks", chunks.size(), total));
  std::vector<const std::string*> sorted;
  for (const auto& c : chunks) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string* a, const std::string* b) { return be16(*a, 0) < be16(*b, 0); });
  std::string joined;
  size_t size = 0;
  for (const auto* c : sorted) size += c->size() - 4;
  joined.reserve(size);
  for (size_t pos = 0; pos < sorted.size(); ++pos) {
    // After sorting, each index must equal its position, which finds gaps and repeats alike.
    // Indexes 0, 1, 1 of a total of 3 pass the count but fail at position 2.
    if (be16(*sorted[pos], 0) != pos) return Error(fmt::format("Missing BLE chunk index {}", pos));
    joined.append(*sorted[pos], 4);
  }
  return joined;
}

void ChunkSets::drop(std::map<std::string, Set>::iterator it) {
  // Must come before the erase, which destroys the set being read.
  bytes_ -= it->second.bytes;
  sets_.erase(it);
}

void ChunkSets::drop_oldest() {
  // `started` is a running number rather than a time, so sets begun in the same millisecond still
  // have an order.
  auto oldest = std::min_element(sets_.begin(), sets_.end(),
                                 [](const auto& a, const auto& b) { return a.second.started < b.second.started; });
  if (oldest != sets_.end()) drop(oldest);
}

void ChunkSets::drop_expired(int64_t now_ms) {
  for (auto it = sets_.begin(); it != sets_.end();) {
    // Taken before the drop, which invalidates `it` but no other iterator of the map.
    auto next = std::next(it);
    // Counted from the last chunk, so a slow set lives on as long as its chunks keep coming.
    if (sat_sub(now_ms, it->second.last_ms) >= kChunkSetExpiryMs) drop(it);
    it = next;
  }
}

std::optional<Result<std::string>> ChunkSets::add(const std::string& sender, std::string_view chunk, int64_t now_ms) {
  if (chunk.size() < 4) return std::nullopt;
  // A stale set is gone before this chunk arrives: a later frame from the
  // same address starts afresh instead of failing with the old pieces.
  drop_expired(now_ms);
  auto it = sets_.find(sender);
  if (it == sets_.end()) {
    if (sets_.size() >= kMaxChunkSenders) drop_oldest();
    it = sets_.emplace(sender, Set{{}, 0, now_ms, next_start_++}).first;
  }
  Set& set = it->second;
  // Stored with its 4-byte header, which joining needs for order and total.
  set.chunks.emplace_back(chunk);
  set.bytes += chunk.size();
  set.last_ms = now_ms;
  bytes_ += chunk.size();
  const uint16_t total = be16(chunk, 2);
  // Repeated chunks count too, so a set with a duplicate can reach its total early; joining then
  // reports the missing index.
  if (set.chunks.size() >= total) {
    // Moved out first because the drop destroys the set; its byte count is a separate field and
    // still gives the right amount to subtract.
    std::vector<std::string> chunks = std::move(set.chunks);
    drop(it);
    return reassemble_ble_chunks(chunks);
  }
  while (bytes_ > kMaxPendingChunkBytes) drop_oldest();
  return std::nullopt;
}

}  // namespace qf::bluetooth

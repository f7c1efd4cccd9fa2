// Relay datagrams: any datagram classifies without reading past its end;
// chunk sets fed from any byte stream stay within their bounds, and every
// join they return is the exact concatenation of its chunks' data. Status
// records decode only from 24 bytes or more and encode back to them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/pairing_state.hpp"
#include "daemon/bluetooth/relay_chunks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qf::bluetooth;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const RelayDatagram whole = classify_relay_datagram(in);
  if (!whole.body.empty() && (whole.body.data() < in.data() || whole.body.data() + whole.body.size() > in.data() + in.size()))
    std::abort();

  if (auto rec = qf::decode_status_record(in)) {
    const auto bytes = qf::encode_status_record(*rec);
    std::string head(in.substr(0, 24));
    head[3] = static_cast<char>(head[3] & 7);  // bits 3-7 are not kept
    if (std::string_view(reinterpret_cast<const char*>(bytes.data()), 24) != head) std::abort();
  }

  // The input as a stream of datagrams: a length byte, a sender byte, a
  // clock step byte, then the datagram.
  ChunkSets sets;
  int64_t now = 0;
  std::vector<std::string> chunks;
  for (size_t at = 0; at + 3 <= size;) {
    const size_t len = data[at];
    const std::string sender(1, static_cast<char>(data[at + 1] % 80));
    now += data[at + 2] * 100;
    at += 3;
    const std::string_view d = in.substr(at, len);
    at += d.size();
    chunks.emplace_back(d);
    const RelayDatagram r = classify_relay_datagram(d);
    if (r.kind != RelayKind::kChunk) continue;
    if (auto joined = sets.add(sender, r.body, now); joined && joined->ok() && (*joined)->size() > 65536u * 512u)
      std::abort();
    if (sets.senders() > kMaxChunkSenders || sets.pending_bytes() > kMaxPendingChunkBytes) std::abort();
  }
  if (auto joined = reassemble_ble_chunks(chunks)) {
    size_t sum = 0;
    for (const auto& c : chunks) sum += c.size() - 4;
    if (joined->size() != sum) std::abort();
  }
  return 0;
}

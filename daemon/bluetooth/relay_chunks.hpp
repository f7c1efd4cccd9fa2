#pragma once
// What a relay datagram is, and the chunk sets that rebuild a frame sent in
// pieces. The sets are bounded: each expires 10 s after its last chunk, at
// most 64 senders hold one and 64 MiB is pending in all (the oldest set goes
// first), so strangers on the LAN cannot grow the daemon without end.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qf::bluetooth {

inline constexpr uint16_t kRelayPort = 5290;
inline constexpr size_t kRelayReceiveBytes = 65535;
inline constexpr uint16_t kMaxRelayChunks = 512;
inline constexpr int64_t kChunkSetExpiryMs = 10000;
inline constexpr size_t kMaxChunkSenders = 64;
inline constexpr size_t kMaxPendingChunkBytes = 64u << 20;

enum class RelayKind { kIgnore, kStatusRequest, kFrame, kChunk };

struct RelayDatagram {
  RelayKind kind = RelayKind::kIgnore;
  std::string_view body;  // the frame or the chunk (with its 4-byte header)
};

// "QBF1", "QBF1" + a 24-byte record, or a bare record: a status request; a
// body (after "QBFC" when present) beginning "QFBF": a whole frame; else a
// chunk when its index < total <= 512.
RelayDatagram classify_relay_datagram(std::string_view datagram);

// The chunks' data joined in index order, or why not.
Result<std::string> reassemble_ble_chunks(const std::vector<std::string>& chunks);

class ChunkSets {
 public:
  // Adds a valid chunk from `sender`. When the set then holds as many chunks
  // as this chunk's total it is removed and its join returned.
  std::optional<Result<std::string>> add(const std::string& sender, std::string_view chunk, int64_t now_ms);
  size_t senders() const { return sets_.size(); }
  size_t pending_bytes() const { return bytes_; }

 private:
  struct Set {
    std::vector<std::string> chunks;
    size_t bytes = 0;
    int64_t last_ms = 0;
    uint64_t started = 0;
  };
  void drop(std::map<std::string, Set>::iterator it);
  void drop_oldest();
  void drop_expired(int64_t now_ms);

  std::map<std::string, Set> sets_;
  size_t bytes_ = 0;
  uint64_t next_start_ = 0;
};

}  // namespace qf::bluetooth

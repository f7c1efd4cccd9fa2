// Relay datagrams without a socket: what each datagram is, the join of a
// chunk set with its refusals, and the bounds on pending sets.
#include "daemon/bluetooth/relay_chunks.hpp"

#include <gtest/gtest.h>

namespace qf::bluetooth {
namespace {

std::string chunk(uint16_t index, uint16_t total, std::string_view data) {
  std::string c{static_cast<char>(index >> 8), static_cast<char>(index & 0xff), static_cast<char>(total >> 8),
                static_cast<char>(total & 0xff)};
  return c + std::string(data);
}

TEST(RelayDatagrams, Classification) {
  const std::string record = std::string("QF\x01\x06", 4) + std::string(20, '\0');
  struct Case {
    std::string datagram;
    RelayKind kind;
    std::string body;
  };
  const Case cases[] = {
      {"", RelayKind::kIgnore, ""},
      {"QBF1", RelayKind::kStatusRequest, ""},
      {"QBF1" + record, RelayKind::kStatusRequest, ""},
      {record, RelayKind::kStatusRequest, ""},
      // Not a status request; read as a chunk, "QB" and "F1" name index
      // 0x5142 of total 0x4631: out of range.
      {"QBF1" + record.substr(0, 23), RelayKind::kIgnore, ""},
      {"QBF1" + record + "x", RelayKind::kIgnore, ""},
      {"QFBFxyz", RelayKind::kFrame, "QFBFxyz"},
      {"QBFCQFBFxyz", RelayKind::kFrame, "QFBFxyz"},
      {"QBFC" + chunk(0, 1, "d"), RelayKind::kChunk, chunk(0, 1, "d")},
      {chunk(1, 2, "d"), RelayKind::kChunk, chunk(1, 2, "d")},
      {"QBFC" + chunk(2, 2, "d"), RelayKind::kIgnore, ""},
      {"QBFC" + chunk(0, 513, "d"), RelayKind::kIgnore, ""},
      {"QBFC" + chunk(511, 512, ""), RelayKind::kChunk, chunk(511, 512, "")},
      {"QBFCabc", RelayKind::kIgnore, ""},
  };
  for (const auto& c : cases) {
    auto d = classify_relay_datagram(c.datagram);
    EXPECT_EQ(d.kind, c.kind) << c.datagram.size();
    EXPECT_EQ(d.body, c.body);
  }
}

TEST(RelayDatagrams, ReassemblyErrors) {
  auto err = [](std::vector<std::string> chunks) {
    auto r = reassemble_ble_chunks(chunks);
    return r ? "ok:" + *r : r.error().message;
  };
  EXPECT_EQ(err({}), "Cannot reassemble empty BLE chunk list");
  EXPECT_EQ(err({"abc"}), "BLE chunk packet too short (< 4 bytes)");
  EXPECT_EQ(err({chunk(0, 0, "")}), "BLE chunk header has zero total_chunks");
  EXPECT_EQ(err({chunk(0, 3, "a"), chunk(1, 3, "b"), chunk(2, 2, "c")}),
            "Inconsistent total_chunks across BLE packets (3 vs 2)");
  EXPECT_EQ(err({chunk(0, 3, "a")}), "Incomplete BLE chunk set: got 1 of 3 chunks");
  EXPECT_EQ(err({chunk(1, 2, "a"), chunk(1, 2, "b")}), "Missing BLE chunk index 0");
  EXPECT_EQ(err({chunk(2, 3, "c"), chunk(0, 3, "a"), chunk(1, 3, "b")}), "ok:abc");
}

TEST(RelayDatagrams, ChunkSetsJoinPerSenderAndStayBounded) {
  ChunkSets sets;
  EXPECT_FALSE(sets.add("a|1", chunk(1, 2, "world"), 0));
  EXPECT_FALSE(sets.add("a|2", chunk(0, 2, "other "), 0)) << "another port is another sender";
  auto joined = sets.add("a|1", chunk(0, 2, "hello "), 0);
  ASSERT_TRUE(joined && joined->ok());
  EXPECT_EQ(**joined, "hello world");

  // Totals 3, 3, 2: joined at the third chunk, refused, and the set is gone.
  sets.add("b|1", chunk(0, 3, "x"), 0);
  sets.add("b|1", chunk(1, 3, "x"), 0);
  joined = sets.add("b|1", chunk(0, 2, "x"), 0);
  ASSERT_TRUE(joined && !joined->ok());
  EXPECT_EQ(joined->error().message, "Inconsistent total_chunks across BLE packets (3 vs 2)");
  EXPECT_EQ(sets.senders(), 1u) << "only a|2 waits";

  // Within 10 s of its last chunk a set still joins.
  sets.add("c|1", chunk(0, 2, "kept "), 1000);
  joined = sets.add("c|1", chunk(1, 2, "set"), 10999);
  ASSERT_TRUE(joined && joined->ok());
  EXPECT_EQ(**joined, "kept set");
  // A set idle for 10 s is gone before the next frame's chunks come in:
  // they would otherwise join it and fail as a duplicate index.
  sets.add("c|1", chunk(0, 2, "stale"), 30000);
  EXPECT_FALSE(sets.add("c|1", chunk(0, 2, "fresh "), 40000));
  EXPECT_EQ(sets.senders(), 1u) << "a|2 expired too";
  joined = sets.add("c|1", chunk(1, 2, "frame"), 40000);
  ASSERT_TRUE(joined && joined->ok());
  EXPECT_EQ(**joined, "fresh frame");
}

TEST(RelayDatagrams, AtMost64SendersAnd64MiBPending) {
  ChunkSets sets;
  for (int i = 0; i < 70; ++i) sets.add("s|" + std::to_string(i), chunk(0, 2, "x"), i);
  EXPECT_EQ(sets.senders(), kMaxChunkSenders);
  // The oldest sets went first: s|0 starts afresh, s|69 completes.
  EXPECT_FALSE(sets.add("s|0", chunk(1, 2, "y"), 100));
  EXPECT_TRUE(sets.add("s|69", chunk(1, 2, "y"), 100));

  // Three large sets pass 64 MiB: the first one goes.
  ChunkSets big;
  const std::string data(65000, 'z');
  for (const char* who : {"one|1", "two|1", "three|1"})
    for (uint16_t i = 0; i < 400; ++i) big.add(who, chunk(i, 401, data), 0);
  EXPECT_LE(big.pending_bytes(), kMaxPendingChunkBytes);
  EXPECT_EQ(big.senders(), 2u);
  EXPECT_FALSE(big.add("one|1", chunk(400, 401, data), 0)) << "one|1 starts again";
  auto last = big.add("three|1", chunk(400, 401, data), 0);
  ASSERT_TRUE(last && last->ok());
  EXPECT_EQ((*last)->size(), 401u * 65000);
}

}  // namespace
}  // namespace qf::bluetooth

// The 24-byte status record: the exact bytes this node sends, and the reader
// of other nodes' records.
#include <sodium.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/pairing_state.hpp"
#include "test_util.hpp"

namespace qf {
namespace {

using testing::spit;
using testing::TempDir;

// Hashes independently of the tag functions under test, keeping the first 6 of the 32 digest
// bytes.
std::string sha6(std::string_view s) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return std::string(reinterpret_cast<const char*>(d), 6);
}

std::string as_text(const std::array<uint8_t, kStatusRecordBytes>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), a.size());
}

// A namespace whose only route leaves through a veth end holding 10.77.9.1,
// so the local address is known without touching the host's network.
constexpr const char* kNetnsSetup =
    "set -e; ip link set lo up; ip link add v0 type veth peer name v1; ip addr add 10.77.9.1/24 dev v0; "
    "ip link set v0 up; ip link set v1 up; ip route add default dev v0; exec \"$0\" \"$@\"";

TEST(StatusRecord, ExactBytesOfThisNode) {
  // The calling process leaves here once the child's result is recorded; everything below runs
  // only inside the namespace.
  if (!testing::rerun_in_netns("QF_STATUS_NETNS", kNetnsSetup)) return;
  TempDir d;
  const std::string expected_tail = std::string("\x0a\x4d\x09\x01\x1c\x85\x00\xc0", 8);
  std::string rec = as_text(encode_status_record(pairing_beacon_status(d.path, " node-a ", 7301)));
  // Four leading bytes, two 6-byte tags and the 8-byte tail make 24. The blanks around node-a must
  // be gone before hashing.
  EXPECT_EQ(rec, std::string("QF\x01\x06", 4) + sha6("default") + sha6("node-a") + expected_tail);
  EXPECT_EQ(rec.substr(4, 6), "\x37\xa8\xee\xc1\xce\x19");

  // The PIN belongs to mesh "other" while the record describes "default"; bit 0 is still set,
  // turning 0x06 into 0x07.
  spit(d / "pairing.json", pairing_state_to_json(PairingState{"123456", "other", now_ms(), 0}));
  rec = as_text(encode_status_record(pairing_beacon_status(d.path, "node-a", 7301)));
  EXPECT_EQ(static_cast<uint8_t>(rec[3]), 0x07) << "a live PIN of any mesh";

  // No port, no address peers can use.
  QfStatusRecord r = pairing_beacon_status(d.path, "node-a", 0);
  EXPECT_FALSE(r.ipv4_known) << "port 0";
}

// Mesh tags ignore case and surrounding whitespace, while node tags are only trimmed, so two nodes
// whose names differ in case stay distinct.
TEST(StatusRecord, Tags) {
  EXPECT_EQ(mesh_tag("  Work "), mesh_tag("work"));
  EXPECT_EQ(mesh_tag(" \t "), mesh_tag(""));
  const Tag6 empty = mesh_tag("");
  EXPECT_EQ(std::string(empty.begin(), empty.end()), sha6(""));
  EXPECT_EQ(node_tag(" Node-A\n"), node_tag("Node-A"));
  EXPECT_NE(node_tag("Node-A"), node_tag("node-a"));
}

TEST(StatusRecord, EncodeDecode) {
  QfStatusRecord r;
  r.ipv4 = {192, 168, 1, 20};
  r.mesh_tag = mesh_tag("default");
  r.node_tag = node_tag("n");
  r.port = 5288;
  r.ipv4_known = true;
  const std::string bytes = as_text(encode_status_record(r));
  // Port 5288 is 0x14a8 and goes out as 14 a8; the closing 00 c0 is the fixed word 192.
  EXPECT_EQ(bytes.substr(16, 8), std::string("\xc0\xa8\x01\x14\x14\xa8\x00\xc0", 8));
  EXPECT_EQ(static_cast<uint8_t>(bytes[3]), 0x06);
  EXPECT_EQ(decode_status_record(bytes), r);
  EXPECT_EQ(decode_status_record(bytes + "x"), r) << "bytes past 24 are ignored";

  // One byte too short, a wrong second letter and a third byte of 2 instead of 1 must each be
  // enough to reject a record.
  for (const std::string& bad : {bytes.substr(0, 23), "QG" + bytes.substr(2), bytes.substr(0, 2) + "\x02" + bytes.substr(3)})
    EXPECT_FALSE(decode_status_record(bad).has_value());

  // Flag bits beyond the three known ones must not make the reader refuse the record.
  std::string all_flags = bytes;
  all_flags[3] = '\xff';
  auto f = decode_status_record(all_flags);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->pairing_open && f->fixed_flag && f->ipv4_known);
  std::string other_word = bytes;
  // Byte 23 is the low half of the word, so 00 c0 becomes 0 and is reported as read.
  other_word[23] = 0;
  EXPECT_EQ(decode_status_record(other_word)->fixed_word, 0) << "not compared with 192";
}

}  // namespace
}  // namespace qf

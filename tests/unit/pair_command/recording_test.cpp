// What the joining side of `pair` records about the host, and when it
// refuses: a host id this mesh pins to another certificate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/pair_command/pair_command.hpp"
#include "core/config/peer_registry.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// Both have the full form, "sha256:" and 64 hex digits, so they count as real pins, unlike the
// short value stored in the last test.
const std::string kPinA = "sha256:" + std::string(64, 'a'), kPinB = "sha256:" + std::string(64, 'b');

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every test gets a directory of its own, so it starts with no peers on record and cannot see what
// another test pinned.
class PairedHostRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qf-pair-record-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The host id is the same in every outcome. Tests vary only the fingerprint and the address, the
  // two things that tell a renewal from another device.
  static pairing::PairingOutcome outcome(const std::string& fingerprint, const std::string& host = "10.0.0.2") {
    pairing::PairingOutcome got;
    got.host = host;
    got.port = 7301;
    got.host_node_id = "desk-ann-falcon";
    got.platform = "linux-x64";
    got.version = "0.13.0";
    got.host_fingerprint = fingerprint;
    return got;
  }
  // Reads the registry from disk on each call, so it shows what was really saved. at() throws when
  // the id is absent, which fails the test instead of handing back a blank entry.
  PeerEntry entry() { return read_peer_registry_for_mesh(dir, "work")->peers.at("desk-ann-falcon"); }

  fs::path dir;
};

TEST_F(PairedHostRecord, TheHostIsPinnedToTheFingerprintItSealed) {
  ASSERT_TRUE(check_paired_host(dir, "work", outcome(kPinA)).ok());
  ASSERT_TRUE(record_paired_host(dir, "work", outcome(kPinA)).ok());
  PeerEntry e = entry();
  EXPECT_EQ(e.cert_fingerprint, kPinA);
  EXPECT_TRUE(e.is_trusted);
  EXPECT_EQ((std::pair{e.host, e.port}), (std::pair{std::string("10.0.0.2"), uint16_t{7301}}));
  // The address that the pairing went through is kept as the verified one as well, next to the
  // plain host and port.
  EXPECT_EQ((std::pair{e.verified_host, e.verified_port}), (std::pair{std::string("10.0.0.2"), uint16_t{7301}}));
  // The same device again, from another address: renewed.
  ASSERT_TRUE(record_paired_host(dir, "work", outcome(kPinA, "10.0.0.3")).ok());
  EXPECT_EQ(entry().verified_host, "10.0.0.3");
}

TEST_F(PairedHostRecord, AnotherDeviceUnderThePinnedIdIsRefusedAndChangesNothing) {
  ASSERT_TRUE(record_paired_host(dir, "work", outcome(kPinA)).ok());
  const fs::path file = *peers_file_for_mesh(dir, "work");
  // Taken after the first pairing and before the refused ones, so the comparison at the end covers
  // the whole file and not just the fingerprint.
  const std::string before = read_file(file);
  const std::string want =
      "'desk-ann-falcon' is already paired on mesh 'work' under another key, and the pairing host at 10.0.0.8 "
      "presented a different one; if that device was reset or replaced, revoke it first: quillfern revoke "
      "desk-ann-falcon --mesh work";
  Status checked = check_paired_host(dir, "work", outcome(kPinB, "10.0.0.8"));
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message, want);
  // Recording repeats the check itself: a caller that skips check_paired_host still cannot replace
  // a pin, and gets the same message.
  Status recorded = record_paired_host(dir, "work", outcome(kPinB, "10.0.0.8"));
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(recorded.error().message, want);
  EXPECT_EQ(read_file(file), before);
  // Another mesh pins nothing for it.
  EXPECT_TRUE(check_paired_host(dir, "default", outcome(kPinB, "10.0.0.8")).ok());
}

TEST_F(PairedHostRecord, EarlierPairingsAreRenewedAndRevokedIdsFreed) {
  // Neither value is a full fingerprint, so there is no key to conflict with and kPinB may take
  // its place.
  for (const std::string stored : {"sha256:paired", ""}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(update_peer_registry_for_mesh(dir, "work", [&](PeerRegistry& reg) -> Status {
                  PeerEntry& e = reg.peers["desk-ann-falcon"];
                  // Replaces the whole entry, so the second round does not inherit the kPinB that
                  // the first one recorded.
                  e = PeerEntry{.peer_id = "desk-ann-falcon", .host = "10.0.0.2", .port = 7301,
                                .cert_fingerprint = stored, .is_trusted = true, .paired_at_ms = 1};
                  return {};
                }).ok());
    ASSERT_TRUE(check_paired_host(dir, "work", outcome(kPinB)).ok());
    ASSERT_TRUE(record_paired_host(dir, "work", outcome(kPinB)).ok());
    EXPECT_EQ(entry().cert_fingerprint, kPinB);
  }
  // Only the revoked set is touched here; the callback leaves the kPinB entry alone. Recording
  // kPinA would otherwise be refused as another key, so success shows that revoking lifts the pin.
  // Pairing again also takes the id off the revoked list.
  ASSERT_TRUE(update_peer_registry_for_mesh(dir, "work", [](PeerRegistry& reg) -> Status {
                reg.revoked.insert("desk-ann-falcon");
                return {};
              }).ok());
  ASSERT_TRUE(record_paired_host(dir, "work", outcome(kPinA)).ok());
  EXPECT_EQ(entry().cert_fingerprint, kPinA);
  EXPECT_FALSE(read_peer_registry_for_mesh(dir, "work")->revoked.count("desk-ann-falcon"));
}

}  // namespace
}  // namespace qf

// The host side of pairing as a candidate meets it: the two handlers called
// directly, the candidate's side of the exchange played with the same CPace
// code, in a private configuration directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/clock.hpp"
#include "core/config/pairing_state.hpp"
#include "core/config/peer_registry.hpp"
#include "core/pairing/cpace.hpp"
#include "core/peer_tls/certificate.hpp"
#include "daemon/server/handlers.hpp"
#include "tests/common/isolated_node.hpp"

namespace qf::server {
namespace {

namespace fs = std::filesystem;
namespace cpace = pairing::cpace;

// The host's pairing state and the candidate's CPace start both take this PIN, so the two sides
// can arrive at the same keys.
const std::string kPin = "482913";
// Both have the full shape of a pin, "sha256:" and 64 hex digits, unlike the short "sha256:paired"
// that some tests use as a value which pins nothing.
const std::string kPinA = "sha256:" + std::string(64, 'a'), kPinB = "sha256:" + std::string(64, 'b');

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HostPairing : public ::testing::Test {
 protected:
  // The PIN is written last because its file goes into config, which has to exist first. The node
  // id set here is the one that the refusal of a second device quotes.
  void SetUp() override {
    root = testing_support::isolate_node_environment("qf-host-pairing");
    ASSERT_FALSE(root.empty());
    config = root / "config";
    fs::create_directories(config);
    state.node_id = "host-ann-falcon";
    live_pin();
  }
  void TearDown() override { fs::remove_all(root); }

  void live_pin() { ASSERT_TRUE(write_pairing_state_at(config / "pairing.json", kPin, "default").ok()); }
  // 99 stands for a state that does not load, so a test expecting 0 also fails when the PIN is
  // gone, not just when an attempt was counted.
  uint32_t failed_attempts() {
    auto s = load_pairing_state_at(config / "pairing.json", 600'000, now_ms());
    return s ? s->failed_attempts : 99;
  }
  fs::path peers_file() { return config / "peers-default.json"; }
  // Saves a registry holding this one trusted entry and no revocations. It puts in place
  // fingerprints that a pairing would refuse to record, such as "sha256:paired" or an empty one.
  void write_peer(const std::string& id, const std::string& fingerprint) {
    PeerRegistry reg;
    PeerEntry e;
    e.peer_id = id;
    e.host = "10.0.0.5";
    e.port = 5288;
    e.cert_fingerprint = fingerprint;
    e.is_trusted = true;
    e.paired_at_ms = 1;
    reg.peers[id] = e;
    ASSERT_TRUE(save_peer_registry_for_mesh(reg, config, "default").ok());
  }
  // "(none)" keeps a missing entry or an unreadable registry apart from an entry whose fingerprint
  // is empty.
  std::string recorded_fingerprint(const std::string& id) {
    auto reg = read_peer_registry_for_mesh(config, "default");
    if (!reg || !reg->peers.count(id)) return "(none)";
    return reg->peers.at(id).cert_fingerprint;
  }

  // The candidate's two steps; `seal` makes what it sends as its sealed
  // fingerprint from the session's keys.
  template <class Seal>
  std::pair<rpc::PairingAck, cpace::SessionKeys> pair_sealing(const std::string& id, Seal seal) {
    // The party has to outlive the first call: its share goes out in that request, and finish
    // needs it again once the host's share is back.
    auto party = cpace::start(kPin);
    rpc::RpcRequest<rpc::PairingRequest> first;
    first.message.candidate_node_id = id;
    first.message.friendly_name = "QuillFern linux (" + id + ")|port=7301";
    first.message.platform = "linux-x64";
    first.message.version = "0.13.0";
    first.message.cpace_share = party->share;
    first.connection.remote_address = asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.9"), 40000);
    rpc::PairingResponse hello = handle_initiate_pairing(state, first);
    // EXPECT and not ASSERT, since gtest's fatal assertions return without a value and this
    // function has to return one.
    EXPECT_TRUE(hello.accepted) << hello.host_friendly_name;
    // Takes each value as it crossed the wire: the candidate's id, share and name as sent in the
    // first request, the host's as received in its answer. The host derives its keys from its own
    // view of the same exchange, so a value changed here would keep the tags from matching.
    cpace::Transcript t{id, hello.host_node_id, hello.session_token, party->share, first.message.friendly_name,
                        hello.cpace_share, hello.host_friendly_name};
    auto keys = cpace::finish(*party, cpace::Role::kCandidate, t);
    EXPECT_TRUE(keys);
    rpc::RpcRequest<rpc::PairingConfirmation> second;
    // The token ties this confirmation to the session that the first call opened.
    second.message.session_token = hello.session_token;
    second.message.cpace_tag = std::string(cpace::as_text(keys->candidate_tag));
    second.message.sealed_fingerprint = seal(*keys);
    second.connection = first.connection;
    // The keys go back with the ack so that a test can check the host's tag and open what the host
    // sealed.
    return {handle_confirm_pairing(state, second), std::move(*keys)};
  }
  std::pair<rpc::PairingAck, cpace::SessionKeys> pair(const std::string& id, const std::string& fingerprint) {
    return pair_sealing(id, [&](const cpace::SessionKeys& k) {
      return cpace::seal_fingerprint(k, cpace::Role::kCandidate, fingerprint);
    });
  }

  fs::path root, config;
  MeshServiceState state;
};

TEST_F(HostPairing, EachSidePinsWhatTheOtherSealed) {
  auto [ack, keys] = pair("desk-bob-swift", kPinA);
  ASSERT_TRUE(ack.success) << ack.error_message;
  EXPECT_EQ(recorded_fingerprint("desk-bob-swift"), kPinA);
  // The host's own fingerprint is its certificate's, sealed as the host's.
  auto own = tls::pem_certificate_fingerprint(read_file(config / "certs" / "tls-cert.pem"));
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(cpace::open_fingerprint(keys, cpace::Role::kHost, ack.sealed_fingerprint), *own);
  // The role is part of the seal: what the host sealed must not open as the candidate's, or one
  // side's message could be sent back to it as the other's.
  EXPECT_FALSE(cpace::open_fingerprint(keys, cpace::Role::kCandidate, ack.sealed_fingerprint));
}

TEST_F(HostPairing, AFingerprintThatDoesNotOpenWritesNothingAndCostsNoAttempt) {
  struct Case {
    const char* what;
    std::function<std::string(const cpace::SessionKeys&)> seal;
  };
  const std::vector<Case> cases = {
      {"none", [](const cpace::SessionKeys&) { return std::string(); }},
      {"sealed as the host's", [](const cpace::SessionKeys& k) { return cpace::seal_fingerprint(k, cpace::Role::kHost, kPinA); }},
      {"not a pinned fingerprint",
       [](const cpace::SessionKeys& k) { return cpace::seal_fingerprint(k, cpace::Role::kCandidate, "sha256:paired"); }},
      {"altered", [](const cpace::SessionKeys& k) {
         std::string s = cpace::seal_fingerprint(k, cpace::Role::kCandidate, kPinA);
         // Flips one bit and keeps the length, so only a check of the content can notice it.
         s[50] ^= 1;
         return s;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [ack, keys] = pair_sealing("desk-bob-swift", c.seal);
    EXPECT_FALSE(ack.success);
    // The four cases share one message, whichever way the fingerprint fails.
    EXPECT_EQ(ack.error_message, "Pairing confirmation carries no certificate fingerprint to pin");
    // The candidate proved the PIN: the refusal carries the host's tag.
    EXPECT_TRUE(cpace::tag_matches(ack.cpace_tag, keys.host_tag));
    EXPECT_TRUE(ack.sealed_mesh_key.empty() && ack.sealed_fingerprint.empty());
    // Nothing before this point writes the registry, so the file's absence shows that no entry was
    // saved, not even for a moment's later correction.
    EXPECT_FALSE(fs::exists(peers_file()));
    // The cases run against one PIN state, so an attempt counted in an earlier case would show
    // here too, and a refusal has to leave the PIN usable for the next case.
    EXPECT_EQ(failed_attempts(), 0u);
  }
}

TEST_F(HostPairing, ASecondDeviceUnderAPairedIdIsRefusedAndTheEntryKept) {
  // The PIN from SetUp serves all four pairings of this test, so a success must not use it up
  // either.
  ASSERT_TRUE(pair("desk-bob-swift", kPinA).first.success);
  const std::string before = read_file(peers_file());
  // The second spelling differs only in case. It must meet the same entry, or a second device
  // could settle beside the first under a lookalike id.
  for (const std::string id : {"desk-bob-swift", "Desk-Bob-Swift"}) {
    auto [ack, keys] = pair(id, kPinB);
    EXPECT_FALSE(ack.success);
    // The message repeats the id as the candidate spelled it, not as the registry holds it.
    EXPECT_EQ(ack.error_message, "Device '" + id +
                                     "' is already paired with 'host-ann-falcon' under another key; revoke it on "
                                     "'host-ann-falcon' first: quillfern revoke " + id);
    EXPECT_TRUE(cpace::tag_matches(ack.cpace_tag, keys.host_tag));
    EXPECT_TRUE(ack.sealed_mesh_key.empty());
    // Comparing the whole file also catches a changed host or time, or a second entry, which a
    // look at the fingerprint alone would miss.
    EXPECT_EQ(read_file(peers_file()), before);
    // Not a wrong PIN: no attempt counted, the PIN still live.
    EXPECT_EQ(failed_attempts(), 0u);
  }
  // The same device again (the same key) pairs as before.
  EXPECT_TRUE(pair("desk-bob-swift", kPinA).first.success);
  EXPECT_EQ(recorded_fingerprint("desk-bob-swift"), kPinA);
}

TEST_F(HostPairing, EarlierPairingsAreRenewedAndRevokedIdsFreed) {
  // Neither value is a certificate's fingerprint, so there is no key to protect and the new pin
  // takes its place, where a full pin would have been kept.
  for (const std::string stored : {"sha256:paired", ""}) {
    SCOPED_TRACE(stored);
    // Written anew on each pass: the first leaves kPinB recorded, and without this the second
    // would only be the same device pairing again.
    write_peer("desk-bob-swift", stored);
    auto [ack, keys] = pair("desk-bob-swift", kPinB);
    ASSERT_TRUE(ack.success) << ack.error_message;
    EXPECT_EQ(recorded_fingerprint("desk-bob-swift"), kPinB);
  }
  // Revoked: the id is free for another device.
  ASSERT_TRUE(update_peer_registry_for_mesh(config, "default", [](PeerRegistry& reg) -> Status {
                reg.peers.erase("desk-bob-swift");
                reg.revoked.insert("desk-bob-swift");
                return {};
              }).ok());
  // The entry held kPinB until it was erased, so kPinA would be refused as another key if the id
  // were still taken. The revoked mark must not block the new pairing.
  ASSERT_TRUE(pair("desk-bob-swift", kPinA).first.success);
  EXPECT_EQ(recorded_fingerprint("desk-bob-swift"), kPinA);
}

}  // namespace
}  // namespace qf::server

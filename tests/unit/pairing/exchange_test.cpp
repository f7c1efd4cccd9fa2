// The exchange against a pairing host nobody here wrote: grpcio's server and
// a raw HTTP/1.1 responder on one port of 127.0.0.2, inside a network
// namespace of this test process.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/config/peer_ids.hpp"
#include "core/pairing/cpace.hpp"
#include "core/pairing/pairing.hpp"
#include "core/vault/markers.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/unit/rpc/python_peers.hpp"

namespace qf::pairing {
namespace {

using namespace std::chrono_literals;
using rpc::testing::Child;
using rpc::testing::generated;

// The key the test host seals: bytes a0..bf.
const std::string kKey = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
const std::string kScript = std::string(QF_SOURCE_DIR) + "/tests/unit/pairing/peers/pair_host.py";
// This device's fingerprint, and the one the test host seals for itself.
const std::string kOwnFingerprint = "sha256:" + std::string(64, 'c');
const std::string kHostFingerprint = "sha256:" + std::string(64, 'b');

class PairingExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Own loopback only: nothing this test sends can leave the machine.
    static bool isolated = [] {
      return ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
    }();
    ASSERT_TRUE(isolated) << "needs root for a network namespace";
    (void)generated();
  }
  void SetUp() override {
    auto built = rt::Runtime::build();
    ASSERT_TRUE(built.ok());
    runtime_ = std::move(*built);
  }

  struct Run {
    PairingResult result;
    std::vector<nlohmann::json> seen;
    std::chrono::milliseconds took{};
  };
  Run pair(const std::string& scenario, uint32_t pin = 123456) {
    // The host's PIN is the one the candidate types (as the host keeps it:
    // six digits), unless the scenario has it claim another.
    Child host({"/usr/bin/python3", kScript, generated(), scenario, cpace::pin_password(pin)});
    const auto port = static_cast<uint16_t>(std::atoi(host.read_line().c_str()));
    EXPECT_NE(port, 0);
    Run r;
    auto start = std::chrono::steady_clock::now();
    Candidate self{"desk-me-lynx", "QuillFern linux (desk-me-lynx)", kOwnFingerprint};
    r.result = runtime_->block_on(run_pairing_client("127.0.0.2", std::move(self), pin, port));
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::string rest = host.finish();
    for (size_t at = 0, nl; (nl = rest.find('\n', at)) != std::string::npos; at = nl + 1)
      r.seen.push_back(nlohmann::json::parse(rest.substr(at, nl - at)));
    return r;
  }
  std::unique_ptr<rt::Runtime> runtime_;
};

std::vector<std::string> kinds(const std::vector<nlohmann::json>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) out.push_back(s.begin().key());
  return out;
}

TEST_F(PairingExchange, Scenarios) {
  struct Case {
    std::string scenario;
    std::vector<std::string> requests;
    bool accepted;
    std::string id, platform, version;
    std::optional<std::string> mesh;
  };
  const std::vector<Case> cases = {
      // A host that knows the PIN: its tag checks, the sealed key opens.
      {"honest+refuse", {"initiate", "confirm"}, true, "py-host", "linux-x64", "1.2", "work"},
      // Blank id and platform: "node-<host>" and the platform it names.
      {"blank-id+refuse", {"initiate", "confirm"}, true, "node-127.0.0.2", normalize_platform("node-127.0.0.2"), "1.2",
       "work"},
      // A refusal of the first step over gRPC: the fallback's two POSTs.
      {"refuse+honest", {"initiate", "post", "post"}, true, "http-host", normalize_platform("http-host"), "2.0", "team"},
      {"refuse+chunked", {"initiate", "post", "post"}, true, "http-host", normalize_platform("http-host"), "2.0", "team"},
      // Hosts that do not know the PIN say yes in vain; once this device's
      // tag went out the host is not asked again over the fallback.
      {"accept-all+honest", {"initiate", "confirm"}, false, "", "", "", std::nullopt},
      {"refuse+accept-all", {"initiate", "post", "post"}, false, "", "", "", std::nullopt},
      {"confirm-fails+honest", {"initiate", "confirm"}, false, "", "", "", std::nullopt},
      {"other-mesh+honest", {"initiate", "confirm"}, false, "", "", "", std::nullopt},
      // A share that proves nothing gets no tag at all.
      {"garbage+honest", {"initiate"}, false, "", "", "", std::nullopt},
      {"identity+honest", {"initiate"}, false, "", "", "", std::nullopt},
      {"refuse+201", {"initiate", "post"}, false, "", "", "", std::nullopt},
      {"refuse+short", {"initiate", "post"}, false, "", "", "", std::nullopt},
      {"refuse+refuse", {"initiate", "post"}, false, "", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Run r = pair(c.scenario);
    EXPECT_EQ(kinds(r.seen), c.requests);
    EXPECT_FALSE(r.result.own_id_host);
    EXPECT_FALSE(r.result.refusal);
    ASSERT_EQ(r.result.outcome.has_value(), c.accepted);
    if (!c.accepted) continue;
    const PairingOutcome& o = *r.result.outcome;
    EXPECT_EQ(o.host, "127.0.0.2");
    EXPECT_EQ(o.host_node_id, c.id);
    EXPECT_EQ(o.platform, c.platform);
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.mesh_key_hex, kKey);
    EXPECT_EQ(o.mesh, c.mesh);
    // Each side pins what the other sealed under the session key.
    EXPECT_EQ(o.host_fingerprint, kHostFingerprint);
    const nlohmann::json& last = r.seen.back().begin().value();
    EXPECT_EQ(last["fingerprint"], kOwnFingerprint);
  }
}

TEST_F(PairingExchange, SealedFingerprintsAndRefusals) {
  // A host that proved the PIN but sealed no fingerprint, or sealed its own
  // as the candidate's, gives nothing to record; one that proved it and
  // refused is reported with its reason. A stranger's refusal (no proof of
  // the PIN) is not.
  struct Case {
    std::string scenario;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"no-fingerprint+refuse",
       "it sent no certificate fingerprint to pin (a build that pins none: update QuillFern there and pair again)"},
      {"role-swap+refuse",
       "it sent no certificate fingerprint to pin (a build that pins none: update QuillFern there and pair again)"},
      {"same-id+refuse",
       "Device 'desk-me-lynx' is already paired with 'py-host' under another key; revoke it on 'py-host' first: "
       "quillfern revoke desk-me-lynx"},
      {"refuse+same-id",
       "Device 'desk-me-lynx' is already paired with 'py-host' under another key; revoke it on 'py-host' first: "
       "quillfern revoke desk-me-lynx"},
      {"accept-all+refuse", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Run r = pair(c.scenario);
    EXPECT_FALSE(r.result.outcome);
    ASSERT_EQ(r.result.refusal.has_value(), c.reason.has_value());
    if (!c.reason) continue;
    EXPECT_EQ(r.result.refusal->host, "127.0.0.2");
    EXPECT_EQ(r.result.refusal->reason, *c.reason);
    // The host got this device's fingerprint either way.
    EXPECT_EQ(r.seen.back().begin().value()["fingerprint"], kOwnFingerprint);
  }
}

TEST_F(PairingExchange, HostWithThisDevicesIdIsNotConfirmed) {
  Run r = pair("own-id+honest");
  EXPECT_EQ(kinds(r.seen), std::vector<std::string>{"initiate"});
  EXPECT_FALSE(r.result.outcome);
  EXPECT_EQ(r.result.own_id_host, "127.0.0.2");
}

TEST_F(PairingExchange, WhatTravels) {
  // The PIN never travels: pin_challenge and "pin" are 0, and no form of it
  // is in any request; no request metadata of ours; the POSTs are byte for
  // byte the request texts.
  Run r = pair("refuse+honest", 12345);
  ASSERT_EQ(kinds(r.seen), (std::vector<std::string>{"initiate", "post", "post"}));
  ASSERT_TRUE(r.result.outcome);
  const auto& init = r.seen[0]["initiate"];
  EXPECT_EQ(init["pin_challenge"], 0);
  EXPECT_EQ(init["candidate_node_id"], "desk-me-lynx");
  EXPECT_EQ(init["friendly_name"], "QuillFern linux (desk-me-lynx)");
  EXPECT_EQ(init["certificate_der"], "");
  EXPECT_EQ(init["platform"], "linux-x64");
  EXPECT_EQ(init["version"], "0.13.0");
  EXPECT_EQ(init["metadata"], nlohmann::json::array());
  EXPECT_EQ(init["share"].get<std::string>().size(), 64u);
  const std::string body = r.seen[1]["post"]["body"];
  auto first = nlohmann::json::parse(body);
  EXPECT_EQ(first["pin"], 0);
  EXPECT_EQ(body.find("\"pin\":0,"), body.find("\"pin\""));
  // One share per exchange: the fallback sends the share gRPC sent.
  const std::string share = vault::base64_decode_strict(first["cpace_share"].get<std::string>()).value_or("");
  std::string share_hex;
  for (unsigned char ch : share) share_hex += fmt::format("{:02x}", ch);
  EXPECT_EQ(share_hex, init["share"]);
  for (const auto& s : r.seen) EXPECT_EQ(s.dump().find("12345"), std::string::npos) << s.dump();
  const std::string head = r.seen[1]["post"]["head"];
  EXPECT_TRUE(head.starts_with("POST /api/mesh/pair HTTP/1.1\r\nHost: 127.0.0.2:")) << head;
  EXPECT_TRUE(head.ends_with("\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close"))
      << head;
  auto second = nlohmann::json::parse(r.seen[2]["post"]["body"].get<std::string>());
  EXPECT_EQ(second.size(), 3u);
  EXPECT_TRUE(second.contains("session_token"));
  EXPECT_EQ(vault::base64_decode_strict(second["cpace_tag"].get<std::string>())->size(), 32u);
  // The fingerprint travels sealed only.
  EXPECT_EQ(vault::base64_decode_strict(second["sealed_fingerprint"].get<std::string>())->size(), 99u);
  EXPECT_EQ(r.seen[2]["post"]["body"].get<std::string>().find(std::string(64, 'c')), std::string::npos);
  EXPECT_EQ(r.seen[2]["post"]["fingerprint"], kOwnFingerprint);
}

TEST_F(PairingExchange, ReplyReadStopsAtOneMebibyte) {
  // The host sends its first answer and then more than 1 MiB without
  // closing: the reader keeps the first MiB and does not wait out its 30 s.
  Run r = pair("refuse+huge");
  ASSERT_TRUE(r.result.outcome);
  EXPECT_EQ(r.result.outcome->host_node_id, "http-host");
  EXPECT_LT(r.took, 10s);
}

TEST_F(PairingExchange, ClosedPortGivesNothingQuickly) {
  auto start = std::chrono::steady_clock::now();
  auto got = runtime_->block_on(pair_with_candidate("127.0.0.2", Candidate{"me", "n", kOwnFingerprint}, 123456, 9));
  EXPECT_FALSE(got.outcome);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  // An address that never answers: the probe gives up at 250 ms.
  ASSERT_EQ(std::system("ip route add blackhole 10.99.0.0/24 2>/dev/null || true"), 0);
  start = std::chrono::steady_clock::now();
  got = runtime_->block_on(pair_with_candidate("10.99.0.7", Candidate{"me", "n", kOwnFingerprint}, 123456, 5288));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(got.outcome);
  EXPECT_LT(took, 400ms);
}

TEST_F(PairingExchange, SweepKeepsTheFirstAcceptance) {
  // Two hosts accept; one of them answers late. Exactly one outcome leaves
  // the sweep, and the late attempt is cancelled rather than awaited. A host
  // with this device's id is told only when nobody accepted.
  auto attempt = [](std::string address) -> rt::Task<PairingResult> {
    PairingResult r;
    if (address == "slow") {
      co_await rt::sleep_for(5s);
      PairingOutcome late;
      late.host = address;
      late.host_node_id = "slow";
      r.outcome = std::move(late);
    } else if (address == "fast") {
      co_await rt::sleep_for(20ms);
      PairingOutcome first;
      first.host = address;
      first.host_node_id = "fast";
      r.outcome = std::move(first);
    } else if (address == "twin") {
      r.own_id_host = address;
    }
    co_return r;
  };
  auto start = std::chrono::steady_clock::now();
  auto got = runtime_->block_on(first_acceptance({"a", "twin", "slow", "fast", "b"}, attempt));
  ASSERT_TRUE(got.outcome);
  EXPECT_EQ(got.outcome->host_node_id, "fast");
  EXPECT_FALSE(got.own_id_host);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto none = runtime_->block_on(first_acceptance({"a", "b"}, attempt));
  EXPECT_FALSE(none.outcome || none.own_id_host);
  auto twin = runtime_->block_on(first_acceptance({"a", "twin"}, attempt));
  EXPECT_FALSE(twin.outcome);
  EXPECT_EQ(twin.own_id_host, "twin");
  EXPECT_FALSE(runtime_->block_on(first_acceptance({}, attempt)).outcome);
}

}  // namespace
}  // namespace qf::pairing

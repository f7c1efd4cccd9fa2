// The exchange against a pairing host nobody here wrote: grpcio's server and
// a raw HTTP/1.1 responder on one port of 127.0.0.2, inside a network
// namespace of this test process.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/config/peer_ids.hpp"
#include "core/pairing/pairing.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/unit/rpc/python_peers.hpp"

namespace qf::pairing {
namespace {

using namespace std::chrono_literals;
using rpc::testing::Child;
using rpc::testing::generated;

const std::string kKey(64, 'a');
const std::string kKey2 = std::string(63, 'b') + "c";
const std::string kScript = std::string(QF_SOURCE_DIR) + "/tests/unit/pairing/peers/pair_host.py";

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
    std::optional<PairingOutcome> outcome;
    std::vector<nlohmann::json> seen;
    std::chrono::milliseconds took{};
  };
  Run pair(const std::string& scenario, uint32_t pin = 123456) {
    Child host({"/usr/bin/python3", kScript, generated(), scenario});
    const auto port = static_cast<uint16_t>(std::atoi(host.read_line().c_str()));
    EXPECT_NE(port, 0);
    Run r;
    auto start = std::chrono::steady_clock::now();
    r.outcome = runtime_->block_on(run_pairing_client("127.0.0.2", "desk-me-lynx", "QuillFern linux (desk-me-lynx)",
                                                      pin, port));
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
    std::optional<std::string> key, mesh;
  };
  const std::vector<Case> cases = {
      // Markers in certificate_der win; the ack only fills gaps.
      {"grpc-accept", {"initiate", "confirm"}, true, "py-host", "linux-x64", "1.2", kKey, "work"},
      // A failing ConfirmPairing keeps the outcome; the key from session-.
      {"confirm-fails", {"initiate", "confirm"}, true, "py-host", "android", "", kKey, std::nullopt},
      // Blank id and platform: "node-<host>" and the platform it names; the
      // ack's key and the friendly name's mesh.
      {"blank-id", {"initiate", "confirm"}, true, "node-127.0.0.2", normalize_platform("node-127.0.0.2"), "", kKey2,
       "café"},
      // A refusal over gRPC: the same request as a POST, accepted there.
      {"http-accept", {"initiate", "post"}, true, "http-host", normalize_platform("http-host"), "2.0", kKey2, "team"},
      {"http-no-id", {"initiate", "post"}, true, "node-desktop", normalize_platform("node-desktop"), "", std::nullopt,
       std::nullopt},
      {"http-chunked", {"initiate", "post"}, true, "http-host", normalize_platform("http-host"), "2.0", kKey2, "team"},
      {"http-201", {"initiate", "post"}, false, "", "", "", std::nullopt, std::nullopt},
      {"http-short", {"initiate", "post"}, false, "", "", "", std::nullopt, std::nullopt},
      {"refuse", {"initiate", "post"}, false, "", "", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Run r = pair(c.scenario);
    EXPECT_EQ(kinds(r.seen), c.requests);
    ASSERT_EQ(r.outcome.has_value(), c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(r.outcome->host, "127.0.0.2");
    EXPECT_EQ(r.outcome->host_node_id, c.id);
    EXPECT_EQ(r.outcome->platform, c.platform);
    EXPECT_EQ(r.outcome->version, c.version);
    EXPECT_EQ(r.outcome->mesh_key_hex, c.key);
    EXPECT_EQ(r.outcome->mesh, c.mesh);
  }
}

TEST_F(PairingExchange, WhatTravels) {
  // A PIN with a leading zero travels as the number without it, both ways;
  // no request metadata of ours; the POST is byte for byte the request text.
  Run r = pair("refuse", 12345);
  ASSERT_EQ(kinds(r.seen), (std::vector<std::string>{"initiate", "post"}));
  const auto& init = r.seen[0]["initiate"];
  EXPECT_EQ(init["pin_challenge"], 12345);
  EXPECT_EQ(init["candidate_node_id"], "desk-me-lynx");
  EXPECT_EQ(init["friendly_name"], "QuillFern linux (desk-me-lynx)");
  EXPECT_EQ(init["certificate_der"], "");
  EXPECT_EQ(init["platform"], "linux-x64");
  EXPECT_EQ(init["version"], "0.13.0");
  EXPECT_EQ(init["metadata"], nlohmann::json::array());
  const std::string body = mesh_pair_request_body("desk-me-lynx", "QuillFern linux (desk-me-lynx)", 12345);
  EXPECT_EQ(r.seen[1]["post"]["body"], body);
  EXPECT_NE(body.find("\"pin\":12345,"), std::string::npos);
  const std::string head = r.seen[1]["post"]["head"];
  EXPECT_TRUE(head.starts_with("POST /api/mesh/pair HTTP/1.1\r\nHost: 127.0.0.2:")) << head;
  EXPECT_TRUE(head.ends_with("\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close"))
      << head;
}

TEST_F(PairingExchange, ReplyReadStopsAtOneMebibyte) {
  // The host sends an acceptance and then more than 1 MiB without closing:
  // the reader keeps the first MiB and does not wait out its 30 s.
  Run r = pair("http-huge");
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->host_node_id, "http-host");
  EXPECT_LT(r.took, 10s);
}

TEST_F(PairingExchange, ClosedPortGivesNothingQuickly) {
  auto start = std::chrono::steady_clock::now();
  auto got = runtime_->block_on(pair_with_candidate("127.0.0.2", "me", "n", 123456, 9));
  EXPECT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  // An address that never answers: the probe gives up at 250 ms.
  ASSERT_EQ(std::system("ip route add blackhole 10.99.0.0/24 2>/dev/null || true"), 0);
  start = std::chrono::steady_clock::now();
  got = runtime_->block_on(pair_with_candidate("10.99.0.7", "me", "n", 123456, 5288));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(got);
  EXPECT_LT(took, 400ms);
}

TEST_F(PairingExchange, SweepKeepsTheFirstAcceptance) {
  // Two hosts accept; one of them answers late. Exactly one outcome leaves
  // the sweep, and the late attempt is cancelled rather than awaited.
  auto attempt = [](std::string address) -> rt::Task<std::optional<PairingOutcome>> {
    if (address == "slow") {
      co_await rt::sleep_for(5s);
      PairingOutcome late{.host = address, .host_node_id = "slow"};
      co_return late;
    }
    if (address == "fast") {
      co_await rt::sleep_for(20ms);
      PairingOutcome first{.host = address, .host_node_id = "fast"};
      co_return first;
    }
    co_return std::nullopt;
  };
  auto start = std::chrono::steady_clock::now();
  auto got = runtime_->block_on(first_acceptance({"a", "slow", "fast", "b"}, attempt));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->host_node_id, "fast");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(runtime_->block_on(first_acceptance({"a", "b"}, attempt)));
  EXPECT_FALSE(runtime_->block_on(first_acceptance({}, attempt)));
}

}  // namespace
}  // namespace qf::pairing

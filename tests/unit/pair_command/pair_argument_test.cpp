/*
 * Runs the text and address handling that `pair` needs before an exchange starts, with literal
 * inputs and expected results. One test reads the PIN, host and mesh from a bare argument or a
 * link, and another fixes the name a device announces. The last two cover where hosts come from:
 * replies to a discovery datagram, and the list of subnet addresses to try. Each test calls its
 * function directly and shares no state with the others.
 */
#include <gtest/gtest.h>

#include "cli/pair_command/pair_command.hpp"

namespace qf {
namespace {

TEST(PairArgument, PinsUrlsAndUris) {
  // Refused rows stop after ok. The members left out are empty or zero and are not compared,
  // because the loop moves on once a refusal is confirmed.
  struct Case {
    std::string argument;
    std::optional<std::string> host_option;
    bool ok;
    std::optional<std::string> host;
    std::string mesh;
    bool mesh_explicit;
    std::string pin_text;
    uint32_t pin;
  };
  const std::vector<Case> cases = {
      {"398757", std::nullopt, true, std::nullopt, "default", false, "398757", 398757},
      {" 398-757 ", std::nullopt, true, std::nullopt, "default", false, "398757", 398757},
      {"012345", std::nullopt, true, std::nullopt, "default", false, "012345", 12345},
      {"12345", std::nullopt, false},
      {"1234567", std::nullopt, false},
      {"12345a", std::nullopt, false},
      {"１２３４５６", std::nullopt, false},  // digits outside ASCII
      // The URI form: the address's port is ignored, mesh= is explicit.
      {"quillfern://pair?mesh=Work&peer=x&pin=111222&addr=http://10.77.0.2:9999", std::nullopt, true, "10.77.0.2",
       "work", true, "111222", 111222},
      {"quillfern://pair?pin=111222&addr=https://host.lan/ui", std::nullopt, true, "host.lan", "default", false,
       "111222", 111222},
      {"http://10.0.0.9:5288/ui?mesh=default&pin=654321", std::nullopt, true, "10.0.0.9", "default", true, "654321",
       654321},
      {"quillfern://pair?mesh=&pin=111222", std::nullopt, true, std::nullopt, "default", false, "111222", 111222},
      {"quillfern://pair?addr=http://10.77.0.2:9999&pin=111222", std::string("10.1.1.1"), true, "10.1.1.1", "default",
       false, "111222", 111222},
      {"quillfern://pair?pin=11122", std::nullopt, false},
      // Parameter names in any case, as a browser may hand the link over.
      {"QuillFern://Pair?Mesh=Work&PIN=111222&Addr=http://10.77.0.2:9999", std::nullopt, true, "10.77.0.2", "work",
       true, "111222", 111222},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    auto got = parse_pair_argument(c.argument, c.host_option, "default", false);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->mesh, c.mesh);
    EXPECT_EQ(got->mesh_explicit, c.mesh_explicit);
    EXPECT_EQ(got->pin_text, c.pin_text);
    EXPECT_EQ(got->pin, c.pin);
  }
  // A bare PIN names no mesh, so the caller's mesh and explicit flag pass through to the result.
  auto named = parse_pair_argument("111222", std::nullopt, "work", true);
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->mesh_explicit);
}

TEST(PairArgument, FriendlyName) {
  // The whole string is compared, so field order counts. Platform and version are not arguments: a
  // new version or another platform needs a new literal here.
  EXPECT_EQ(pairing_friendly_name("desk-me-lynx", "10.77.0.3", 5288, "default", false),
            "QuillFern linux (desk-me-lynx)|host=10.77.0.3|port=5288|mesh=default|meshexplicit=0|platform=linux-x64|"
            "version=0.13.0");
  EXPECT_NE(pairing_friendly_name("a", "b", 1, "work", true).find("|meshexplicit=1|"), std::string::npos);
}

TEST(PairDiscovery, RepliesBecomeCandidates) {
  const std::vector<std::string> own = {"10.77.0.3"};
  struct Case {
    std::string sender, datagram;
    std::optional<PairCandidate> want;
  };
  // Only a numeric port in range is taken from a reply. 80, 70000 (more than 16 bits hold) and the
  // string "6000" fall back to 5288, the default passed in below. A reply that is not JSON still
  // yields its sender at that port.
  const std::vector<Case> cases = {
      {"10.77.0.2", R"({"node_id":"desk-a","port":7301})", PairCandidate{"10.77.0.2", 7301}},
      {"10.77.0.2", R"({"node_id":"desk-a","port":80})", PairCandidate{"10.77.0.2", 5288}},
      {"10.77.0.2", R"({"node_id":"desk-a","port":70000})", PairCandidate{"10.77.0.2", 5288}},
      {"10.77.0.2", R"({"node_id":"desk-a","port":"6000"})", PairCandidate{"10.77.0.2", 5288}},
      {"10.77.0.2", "not json at all", PairCandidate{"10.77.0.2", 5288}},
      {"10.77.0.4", R"({"node_id":"ME-SELF","port":7301})", std::nullopt},  // our own id, other case
      {"10.77.0.3", R"({"node_id":"other"})", std::nullopt},                 // our own address
      {"127.0.0.1", R"({"node_id":"other"})", std::nullopt},
      {"10.77.0.9", R"({"node_id":"dup","port":5288})", std::nullopt},       // already a candidate
  };
  const std::vector<PairCandidate> known = {{"10.77.0.9", 5288}};
  for (const auto& c : cases)
    EXPECT_EQ(pairing_candidate_from_reply(c.sender, c.datagram, "me-self", own, 5288, known), c.want) << c.datagram;
}

TEST(PairDiscovery, SweepAddresses) {
  auto all = subnet_sweep_addresses({"10.77.0.3", "10.77.0.200", "fe80::1", "192.168.1.10"});
  // Each IPv4 address stands for its /24, hosts .1 to .254, less our own. 10.77.0.x holds two of
  // ours, so 254 - 2 = 252; 192.168.1.x holds one, so 253. The IPv6 address adds nothing, and two
  // addresses in one subnet do not list it twice.
  EXPECT_EQ(all.size(), 252u + 253u);
  EXPECT_EQ(all.front(), "10.77.0.1");
  EXPECT_EQ(std::count(all.begin(), all.end(), "10.77.0.3"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "10.77.0.254"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "192.168.1.10"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "10.77.0.255"), 0);
  EXPECT_TRUE(subnet_sweep_addresses({}).empty());
}

}  // namespace
}  // namespace qf

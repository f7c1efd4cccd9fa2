#include "daemon/server/request_context.hpp"

#include <gtest/gtest.h>

#include "daemon/server/known_prefixes.hpp"

namespace qf::server {
namespace {

rpc::ConnectionInfo from(const char* ip) {
  rpc::ConnectionInfo c;
  c.remote_address = asio::ip::tcp::endpoint(asio::ip::make_address(ip), 40000);
  return c;
}

TEST(PeerHeaders, ValueRuleAndAddresses) {
  rpc::Metadata md{{"x-quillfern-node-id", " \tdesk-bob-nova@work \t"},
                   {"x-quillfern-platform", "linux\x7f"},
                   {"x-quillfern-version", "0.13.\xc3\xa9"},
                   {"x-quillfern-force-sync", "  "}};
  EXPECT_EQ(read_peer_header(md, "x-quillfern-node-id"), "desk-bob-nova@work");
  EXPECT_EQ(read_peer_header(md, "x-quillfern-platform"), std::nullopt);
  EXPECT_EQ(read_peer_header(md, "x-quillfern-version"), std::nullopt);
  EXPECT_EQ(read_peer_header(md, "x-quillfern-force-sync"), "") << "present and empty is not absent";
  EXPECT_EQ(header_node_id(std::string("  desk-bob-nova @work")), "desk-bob-nova");

  EXPECT_EQ(connection_address(from("::ffff:10.0.0.5")), "10.0.0.5");
  EXPECT_EQ(connection_address(rpc::ConnectionInfo{}), std::nullopt);
  struct Case {
    std::optional<std::string> endpoint;
    std::optional<std::string> resolved;
  } cases[] = {
      {"10.0.0.9:6000", "10.0.0.9"}, {"0.0.0.0:5287", "10.0.0.5"}, {"127.0.0.1:5288", "10.0.0.5"},
      {":5288", "10.0.0.5"},         {"nohost", "10.0.0.5"},        {"[fe80::1]:5288", "[fe80::1]"},
      {std::nullopt, "10.0.0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_caller_address(c.endpoint, from("10.0.0.5")), c.resolved);
}

TEST(PeerTrust, VerifiedCallerNeedsTheRecordedAddress) {
  PeerRegistry reg;
  PeerEntry e{"desk-bob-nova", "10.0.0.66", 5288, "", true, 1, "", "", "10.0.0.2"};
  reg.peers["desk-bob-nova"] = e;
  EXPECT_TRUE(is_verified_caller(reg, " desk-bob-nova@work", from("::ffff:10.0.0.2")));
  EXPECT_FALSE(is_verified_caller(reg, "desk-bob-nova", from("10.0.0.66"))) << "host alone never authorizes";
  EXPECT_FALSE(is_verified_caller(reg, "desk-cal-wren", from("10.0.0.2")));
  reg.peers["desk-bob-nova"].verified_host.clear();
  EXPECT_FALSE(is_verified_caller(reg, "desk-bob-nova", from("10.0.0.2")));
}

TEST(PeerEntryRefresh, PlatformAndVersionRules) {
  PeerEntry e{"phone-bob-heron", "", 5288, "", true, 1, "android", "0.13", ""};
  EXPECT_FALSE(apply_platform_header(e, "android-bob-heron", "linux-x64"));
  EXPECT_TRUE(apply_platform_header(e, "android-bob-heron", "ios"));
  EXPECT_TRUE(apply_version_header(e, "0.13.0")) << "an equal version spelled differently is replaced";
  EXPECT_FALSE(apply_version_header(e, "0.12.9"));
  EXPECT_TRUE(apply_version_header(e, "0.14.0"));
  EXPECT_EQ(e.version, "0.14.0");
}

TEST(KnownPrefixes, KeysCapAndLoopback) {
  auto keys = known_prefix_keys(std::string("10.0.0.7"), std::string(" Desk-Bob-Nova@work "));
  EXPECT_EQ(keys, (std::vector<std::string>{"10.0.0.7", "desk-bob-nova"}));
  remember_known_prefixes({"127.0.0.1", "::1", "node-x"}, {"ABCDEFGHIJ", "", "ab"});
  EXPECT_EQ(recall_known_prefixes({"127.0.0.1"}), std::set<std::string>{});
  EXPECT_EQ(recall_known_prefixes({"node-x"}), (std::set<std::string>{"abcdefgh", "ab"}));

  std::vector<std::string> ten, many;
  for (int i = 0; i < 10; ++i) ten.push_back("old" + std::to_string(10000 + i));
  for (int i = 0; i < 2049; ++i) many.push_back(std::string("n").append(std::to_string(1000000 + i)));
  remember_known_prefixes({"10.0.0.8"}, ten);
  remember_known_prefixes({"10.0.0.8"}, many);
  auto got = recall_known_prefixes({"10.0.0.8"});
  EXPECT_EQ(got.size(), 2049u);
  EXPECT_FALSE(got.count("old10000"));
  forget_known_prefixes({"10.0.0.8", "node-x"});
  EXPECT_TRUE(recall_known_prefixes({"10.0.0.8", "node-x"}).empty());
}

}  // namespace
}  // namespace qf::server

/*
 * Checks how an incoming call is tied to a known peer and what the host then learns from it. A
 * connection's certificate and the id named in its headers are matched against pins in registries
 * written to a temporary directory; the resolved caller is then judged for a single mesh, or
 * passed to the sync handler, which updates that peer's entry. Around this stand the rules for
 * header values, for choosing a caller's address and for replacing a stored platform or version.
 * The known prefixes at the end live in state shared by the whole process, so they last until they
 * are forgotten.
 */
#include "daemon/server/request_context.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "daemon/server/handlers.hpp"
#include "daemon/server/known_prefixes.hpp"

namespace qf::server {
namespace {

// The port is arbitrary; the tests look at the address alone.
rpc::ConnectionInfo from(const char* ip) {
  rpc::ConnectionInfo c;
  c.remote_address = asio::ip::tcp::endpoint(asio::ip::make_address(ip), 40000);
  return c;
}

TEST(PeerHeaders, ValueRuleAndAddresses) {
  // The platform holds a DEL control byte and the version the two UTF-8 bytes of an accented
  // letter. Either makes the whole value count as absent; it is not trimmed down to its readable
  // part.
  rpc::Metadata md{{"x-quillfern-node-id", " \tdesk-bob-nova@work \t"},
                   {"x-quillfern-platform", "linux\x7f"},
                   {"x-quillfern-version", "0.13.\xc3\xa9"},
                   {"x-quillfern-force-sync", "  "}};
  EXPECT_EQ(read_peer_header(md, "x-quillfern-node-id"), "desk-bob-nova@work");
  EXPECT_EQ(read_peer_header(md, "x-quillfern-platform"), std::nullopt);
  EXPECT_EQ(read_peer_header(md, "x-quillfern-version"), std::nullopt);
  EXPECT_EQ(read_peer_header(md, "x-quillfern-force-sync"), "") << "present and empty is not absent";
  // The mesh after "@" is cut off and blanks are trimmed on both sides of what remains, including
  // the one before the "@".
  EXPECT_EQ(tls::named_node_id("  desk-bob-nova @work"), "desk-bob-nova");

  // An IPv4 peer on a dual-stack socket shows up as an IPv4-mapped IPv6 address; unwrapping it
  // lets it compare equal to the plain form.
  EXPECT_EQ(connection_address(from("::ffff:10.0.0.5")), "10.0.0.5");
  EXPECT_EQ(connection_address(rpc::ConnectionInfo{}), std::nullopt);
  // The host a peer announces is used without its port, unless it is a wildcard, loopback, empty
  // or lacks a port; then the connection's own address is taken. An IPv6 host keeps its brackets.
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

// A call is served by what its connection proved, never by an address or a
// header alone: the certificate must be the one a mesh pinned for a
// trusted, unrevoked entry of the id the call names.
TEST(PeerTrust, CallerIsTheEntryItsCertificateMatches) {
  char tmpl[] = "/tmp/qf-caller-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string bob_fp = "sha256:" + std::string(64, 'b'), cal_fp = "sha256:" + std::string(64, 'c');
  PeerRegistry def, work;
  def.peers["desk-bob-nova"] = PeerEntry{"desk-bob-nova", "10.0.0.2", 5288, bob_fp, true, 1, "", "", "10.0.0.2"};
  def.peers["desk-old-wren"] = PeerEntry{"desk-old-wren", "10.0.0.3", 5288, "sha256:paired", true, 1, "", "", ""};
  // Holds a full pin that also matches cal's certificate, so only the missing trust can turn this
  // entry down.
  def.peers["desk-new-lark"] = PeerEntry{"desk-new-lark", "10.0.0.4", 5288, cal_fp, false, 1, "", "", ""};
  work.peers["desk-cal-teal"] = PeerEntry{"desk-cal-teal", "10.0.0.5", 5288, cal_fp, true, 1, "", "", ""};
  // The id is revoked and yet has a trusted entry with a matching pin, so the revocation alone
  // must decide.
  work.revoked.insert("desk-gone-owl");
  work.peers["desk-gone-owl"] = PeerEntry{"desk-gone-owl", "10.0.0.6", 5288, bob_fp, true, 1, "", "", ""};
  ASSERT_TRUE(save_peer_registry(def, dir / "peers-default.json"));
  ASSERT_TRUE(save_peer_registry(work, dir / "peers-work.json"));

  struct Case {
    const char* what;
    std::string certificate;
    std::optional<std::string> named;
    std::optional<std::string> resolved;
  } cases[] = {
      {"pinned, named", bob_fp, "desk-bob-nova@work", "desk-bob-nova"},
      // The entry's own id, whatever case the call names it in.
      {"named in capitals", bob_fp, " DESK-BOB-NOVA ", "desk-bob-nova"},
      {"named in mixed case", cal_fp, "Desk-Cal-Teal@work", "desk-cal-teal"},
      {"the other mesh's pin", cal_fp, "desk-cal-teal", "desk-cal-teal"},
      {"plain HTTP/2", "", "desk-bob-nova", std::nullopt},
      {"another certificate", cal_fp, "desk-bob-nova", std::nullopt},
      {"names no id", bob_fp, std::nullopt, std::nullopt},
      {"an earlier pairing", "sha256:paired", "desk-old-wren", std::nullopt},
      {"not trusted", cal_fp, "desk-new-lark", std::nullopt},
      {"revoked", bob_fp, "desk-gone-owl", std::nullopt},
  };
  for (const auto& c : cases) {
    rpc::CallHead head;
    head.path = std::string(rpc::kSyncClipsPath);
    // No entry has this address, so a caller that resolves cannot owe it to where the call came
    // from.
    head.connection = from("10.0.0.99");
    head.connection.local_address = asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.1"), 5288);
    head.connection.peer_certificate = c.certificate;
    // With no name the header is left out altogether, which is not the same as sending it empty.
    if (c.named) head.metadata.emplace_back("x-quillfern-node-id", *c.named);
    auto got = resolve_call_caller(dir, head);
    EXPECT_EQ(got ? std::optional<std::string>(got->peer_id) : std::nullopt, c.resolved) << c.what;
  }

  // Per mesh: bob is served on "default" only; the pin must match there too.
  tls::VerifiedCaller bob{"desk-bob-nova", bob_fp, false};
  EXPECT_TRUE(check_caller_trust(dir, "default", bob).trusted);
  // The "work" registry does hold bob's fingerprint, but under desk-gone-owl; a pin counts only
  // for the id it belongs to.
  EXPECT_FALSE(check_caller_trust(dir, "work", bob).trusted);
  EXPECT_FALSE(check_caller_trust(dir, "default", std::nullopt).trusted);
  // The right id with a certificate that the same registry pins for desk-new-lark: being known to
  // the mesh is not enough.
  tls::VerifiedCaller impostor{"desk-bob-nova", cal_fp, false};
  EXPECT_FALSE(check_caller_trust(dir, "default", impostor).trusted);
  std::filesystem::remove_all(dir);
}

// A peer that names itself in other case is still its entry: what its
// headers teach lands there.
TEST(PeerTrust, APeerNamedInOtherCaseIsServedAsItsEntry) {
  char tmpl[] = "/tmp/qf-caller-case-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // resolve_call_caller is handed this directory while handle_sync_clips is not, so the
  // environment has to name the same one before the handler runs.
  const std::filesystem::path root = tmpl, dir = root / "cfg";
  std::filesystem::create_directories(dir);
  ::setenv("QUILLFERN_CONFIG_DIR", dir.c_str(), 1);
  ::setenv("QUILLFERN_RUNTIME_DIR", (root / "run").c_str(), 1);
  const std::string bob_fp = "sha256:" + std::string(64, 'b');
  PeerRegistry def;
  def.peers["desk-bob-nova"] = PeerEntry{"desk-bob-nova", "10.0.0.2", 5288, bob_fp, true, 1, "linux-x64", "0.13.0", ""};
  ASSERT_TRUE(save_peer_registry(def, dir / "peers-default.json"));

  rpc::CallHead head;
  head.path = std::string(rpc::kSyncClipsPath);
  head.connection = from("10.0.0.2");
  head.connection.local_address = asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.1"), 5288);
  head.connection.peer_certificate = bob_fp;
  head.metadata = {{"x-quillfern-node-id", "DESK-BOB-NOVA"}, {"x-quillfern-version", "0.14.0"}};
  // The caller is resolved from the same head whose metadata the request carries, so the
  // certificate decides the entry and the headers supply the new version.
  rpc::RpcRequest<rpc::SyncRequest> req{{"default"}, head.metadata, head.connection, resolve_call_caller(dir, head)};
  ASSERT_TRUE(req.caller);
  MeshServiceState state{"this-node", nullptr};
  ASSERT_TRUE(handle_sync_clips(state, req).ok());
  auto reg = read_peer_registry_for_mesh(dir, "default");
  ASSERT_TRUE(reg.ok());
  // Still one entry: the id in capitals must not have been added as a second peer.
  EXPECT_EQ(reg->peers.size(), 1u);
  ASSERT_TRUE(reg->peers.count("desk-bob-nova"));
  EXPECT_EQ(reg->peers.at("desk-bob-nova").version, "0.14.0");
  std::filesystem::remove_all(root);
}

TEST(PeerEntryRefresh, PlatformAndVersionRules) {
  // The calls below share this entry and each starts from what the last one left. The version goes
  // from 0.13 to 0.13.0, stays there when the older 0.12.9 is offered, and ends at 0.14.0.
  PeerEntry e{"phone-bob-heron", "", 5288, "", true, 1, "android", "0.13", ""};
  // Under an id that begins with "android-", a desktop platform is refused while another phone
  // platform is accepted.
  EXPECT_FALSE(apply_platform_header(e, "android-bob-heron", "linux-x64"));
  EXPECT_TRUE(apply_platform_header(e, "android-bob-heron", "ios"));
  EXPECT_TRUE(apply_version_header(e, "0.13.0")) << "an equal version spelled differently is replaced";
  EXPECT_FALSE(apply_version_header(e, "0.12.9"));
  EXPECT_TRUE(apply_version_header(e, "0.14.0"));
  EXPECT_EQ(e.version, "0.14.0");
}

TEST(KnownPrefixes, KeysCapAndLoopback) {
  // The address comes first, then the id trimmed, in lower case and without its mesh.
  auto keys = known_prefix_keys(std::string("10.0.0.7"), std::string(" Desk-Bob-Nova@work "));
  EXPECT_EQ(keys, (std::vector<std::string>{"10.0.0.7", "desk-bob-nova"}));
  // Each prefix is stored under each key except the loopback addresses, which do not tell one peer
  // from another. Prefixes are lowered and cut to eight characters, so "ABCDEFGHIJ" becomes
  // "abcdefgh"; the empty one is dropped.
  remember_known_prefixes({"127.0.0.1", "::1", "node-x"}, {"ABCDEFGHIJ", "", "ab"});
  EXPECT_EQ(recall_known_prefixes({"127.0.0.1"}), std::set<std::string>{});
  EXPECT_EQ(recall_known_prefixes({"node-x"}), (std::set<std::string>{"abcdefgh", "ab"}));

  std::vector<std::string> ten, many;
  // These names and the "n" ones below are exactly eight characters long, as in "old10000" and
  // "n1000000", so the cut merges none of them and the count stays meaningful.
  for (int i = 0; i < 10; ++i) ten.push_back("old" + std::to_string(10000 + i));
  for (int i = 0; i < 2049; ++i) many.push_back(std::string("n").append(std::to_string(1000000 + i)));
  remember_known_prefixes({"10.0.0.8"}, ten);
  remember_known_prefixes({"10.0.0.8"}, many);
  auto got = recall_known_prefixes({"10.0.0.8"});
  // Of 10 + 2049 = 2059 prefixes offered, 2049 remain: older ones give way to the later batch.
  EXPECT_EQ(got.size(), 2049u);
  EXPECT_FALSE(got.count("old10000"));
  // Also clears the shared state, so that nothing stored here reaches another test in the same
  // process.
  forget_known_prefixes({"10.0.0.8", "node-x"});
  EXPECT_TRUE(recall_known_prefixes({"10.0.0.8", "node-x"}).empty());
}

}  // namespace
}  // namespace qf::server

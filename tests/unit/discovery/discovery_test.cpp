// The discovery probe and the peer refresh against python responders on the
// discovery port, each test in a network namespace of its own: a veth end
// holding 10.77.9.1 (the node's address) and 10.77.9.2/.3 (where the
// responders' replies come from). Nothing reaches the host's network.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/config/peer_registry.hpp"
#include "core/discovery/discovery.hpp"
#include "core/runtime/runtime.hpp"
#include "unit/config/test_util.hpp"

namespace qf::discovery {
namespace {

using namespace std::chrono_literals;
using qf::testing::TempDir;

constexpr const char* kNetnsSetup =
    "set -e; ip link set lo up; ip link add v0 type veth peer name v1; ip addr add 10.77.9.1/24 dev v0; "
    "ip addr add 10.77.9.2/24 dev v0; ip addr add 10.77.9.3/24 dev v0; ip link set v0 up; ip link set v1 up; "
    "ip route add default dev v0; exec \"$0\" \"$@\"";

bool run_in_netns() { return qf::testing::rerun_in_netns("QF_DISCOVERY_NETNS", kNetnsSetup); }

// Replies sit far inside these windows: a loaded machine still answers in time.
constexpr auto kWindow = 3000ms;

struct Reply {
  std::string from;
  std::string text;
};

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Responder {
  TempDir dir;
  std::thread thread;
  ProcessResult result;

  Responder() {
    set({});
    const std::string ready = (dir / "ready").string();
    thread = std::thread([this, ready] {
      ProcessSpec spec;
      spec.argv = {"/usr/bin/python3", QF_SOURCE_DIR "/tests/unit/discovery/responder.py",
                   (dir / "replies.json").string(), (dir / "log").string(), ready};
      spec.timeout = 130s;
      auto r = run_process(spec);
      if (r.ok()) result = *r;
    });
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(ready)) << "responder did not start";
  }
  ~Responder() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kDiscoveryPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, "STOP", 4, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(fd);
    thread.join();
    EXPECT_TRUE(result.success()) << result.err;
  }

  void set(const std::vector<Reply>& replies) {
    std::string j = "[";
    for (const Reply& r : replies)
      j.append(j.size() > 1 ? "," : "")
          .append("{\"from\":")
          .append(json_string(r.from))
          .append(",\"text\":")
          .append(json_string(r.text))
          .append("}");
    // Replaced whole: the responder may still be answering the last lookup's
    // other probes, and a file read half-written ended it.
    qf::testing::spit(dir / "replies.json.new", j + "]");
    std::filesystem::rename(dir / "replies.json.new", dir / "replies.json");
  }

  // "<destination> <payload>" of every datagram heard so far.
  std::vector<std::string> heard() const {
    std::vector<std::string> out;
    std::istringstream lines(qf::testing::slurp(dir / "log"));
    for (std::string dest, hex; lines >> dest >> hex;) {
      std::string payload;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) payload += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      out.push_back(dest + " " + payload);
    }
    return out;
  }
};

struct DiscoveryTest : ::testing::Test {
  std::unique_ptr<rt::Runtime> runtime;
  std::optional<Responder> responder;
  void SetUp() override {
    if (!std::getenv("QF_DISCOVERY_NETNS")) return;
    runtime = std::move(rt::Runtime::build().value());
    responder.emplace();
  }
  std::optional<FoundPeer> lookup(const std::string& id, std::chrono::milliseconds window = kWindow) {
    return runtime->block_on(broadcast_discovery_probe(id, 7777, window));
  }
};

TEST_F(DiscoveryTest, LookupReadsTheFirstReplyOfTheNamedPeer) {
  if (!run_in_netns()) return;
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    std::optional<FoundPeer> want;
  };
  const std::vector<Case> cases = {
      {"other ids, non-JSON and non-objects skipped; letter case ignored; port 80 is no port",
       {{"10.77.9.2", "hello"},
        {"10.77.9.2", "[\"laptop-b\"]"},
        {"10.77.9.2", "{\"node_id\":\"desk-c\",\"port\":6000}"},
        {"10.77.9.2", "{\"node_id\":7,\"port\":6000}"},
        {"10.77.9.3", "{\"node_id\":\"LAPTOP-B\",\"port\":80}"}},
       FoundPeer{"10.77.9.3", 7777}},
      {"port above 65535", {{"10.77.9.2", "{\"node_id\":\"laptop-b\",\"port\":70000}"}}, FoundPeer{"10.77.9.2", 7777}},
      {"port as a string", {{"10.77.9.2", "{\"port\":\"5288\",\"node_id\":\"laptop-b\"}"}}, FoundPeer{"10.77.9.2", 7777}},
      {"port missing", {{"10.77.9.2", "{\"node_id\":\"laptop-b\"}"}}, FoundPeer{"10.77.9.2", 7777}},
      {"lowest port", {{"10.77.9.2", "{\"node_id\":\"laptop-b\",\"port\":1024}"}}, FoundPeer{"10.77.9.2", 1024}},
      {"first match wins",
       {{"10.77.9.2", "{\"node_id\":\"laptop-b\",\"port\":6001,\"version\":\"0.13.0\"}"},
        {"10.77.9.3", "{\"node_id\":\"laptop-b\",\"port\":6002}"}},
       FoundPeer{"10.77.9.2", 6001}},
      {"a reply from loopback is returned as it came",
       {{"127.0.0.1", "{\"node_id\":\"laptop-b\",\"port\":6003}"}},
       FoundPeer{"127.0.0.1", 6003}},
  };
  for (const Case& c : cases) {
    responder->set(c.replies);
    EXPECT_EQ(lookup("laptop-b"), c.want) << c.what;
  }

  // Only other peers answer: nothing, once the window has passed.
  responder->set({{"10.77.9.2", "{\"node_id\":\"desk-c\",\"port\":6000}"}});
  EXPECT_EQ(lookup("laptop-b", 300ms), std::nullopt);

  // Every lookup sent the 18 bytes to the limited broadcast, the group and
  // the node's own subnet.
  const auto heard = responder->heard();
  for (const char* dest : {"255.255.255.255", "239.255.82.88", "10.77.9.255"}) {
    const auto n = std::count(heard.begin(), heard.end(), std::string(dest) + " QUILLFERN_DISCOVER");
    EXPECT_EQ(n, static_cast<long>(cases.size()) + 1) << dest;
  }
  EXPECT_EQ(heard.size(), 3 * (cases.size() + 1));
}

TEST_F(DiscoveryTest, BlankIdSendsNothing) {
  if (!run_in_netns()) return;
  responder->set({{"10.77.9.2", "{\"node_id\":\"  \",\"port\":6000}"}});
  EXPECT_EQ(lookup("  "), std::nullopt);
  EXPECT_EQ(runtime->block_on(discover_lan_nodes("", 5288)), std::nullopt);
  // The responder's next datagram is the first it hears.
  responder->set({});
  EXPECT_EQ(lookup("laptop-b", 300ms), std::nullopt);
  EXPECT_EQ(responder->heard().size(), 3u);
}

// ---- the peer refresh ----

PeerEntry peer(const std::string& id, const std::string& host, uint16_t port, bool trusted,
               const std::string& platform = "", const std::string& version = "") {
  PeerEntry e;
  e.peer_id = id;
  e.host = host;
  e.port = port;
  e.is_trusted = trusted;
  e.platform = platform;
  e.version = version;
  // A fingerprint as pairing pins it.
  e.cert_fingerprint = "sha256:" + std::string(64, 'a');
  return e;
}

struct RefreshTest : DiscoveryTest {
  TempDir config;
  PeerRefreshOptions options;
  void SetUp() override {
    DiscoveryTest::SetUp();
    options.window = 1500ms;
    options.phone_probe = [] { return std::vector<phone::PhoneProbeEntry>{}; };
  }
  void store(const std::vector<PeerEntry>& entries) {
    PeerRegistry reg;
    for (const auto& e : entries) reg.peers[e.peer_id] = e;
    ASSERT_TRUE(save_peer_registry_for_mesh(reg, config.path, "default"));
  }
  PeerRegistry stored() {
    auto reg = load_peer_registry_for_mesh(config.path, "default");
    EXPECT_TRUE(reg.ok());
    return reg.ok() ? *reg : PeerRegistry{};
  }
  bool refresh() { return runtime->block_on(probe_lan_peers(config.path, "default", options)); }
};

TEST_F(RefreshTest, RepliesMoveKnownPeersOnly) {
  if (!run_in_netns()) return;
  store({peer("laptop-b", "10.77.9.50", 5288, true, "linux-x64", "1.4.0"),
         peer("desk-c", "10.77.9.3", 5288, false, "linux", "0.13.0")});
  responder->set({
      {"10.77.9.2", "{\"node_id\":\"laptop-b\",\"port\":6100,\"version\":\"v1.3.9\",\"platform\":\"Linux\"}"},
      {"10.77.9.2", "{\"node_id\":\"stranger-z\",\"port\":6000}"},
      {"127.0.0.1", "{\"node_id\":\"desk-c\",\"port\":6200,\"version\":\"vv0.14.0\",\"platform\":\" linux-x64 \"}"},
      {"10.77.9.2", "not json"},
  });
  EXPECT_TRUE(refresh());
  const PeerRegistry reg = stored();
  ASSERT_EQ(reg.peers.size(), 2u) << "the refresh never adds a peer";
  const PeerEntry& b = reg.peers.at("laptop-b");
  EXPECT_EQ(b.host, "10.77.9.2");
  EXPECT_EQ(b.port, 6100);
  EXPECT_EQ(b.version, "1.4.0") << "an older reported version is not taken";
  EXPECT_EQ(b.platform, "linux-x64") << "a bare family does not replace a full platform";
  const PeerEntry& c = reg.peers.at("desk-c");
  EXPECT_EQ(c.host, "10.77.9.3") << "127.0.0.1 is never stored";
  EXPECT_EQ(c.port, 6200);
  EXPECT_EQ(c.version, "0.14.0");
  EXPECT_EQ(c.platform, "linux-x64");

  // The stored hosts were probed directly too.
  const auto heard = responder->heard();
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "10.77.9.3 QUILLFERN_DISCOVER"), 1);
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "10.77.9.50 QUILLFERN_DISCOVER"), 0) << "not a local address";

  // The same replies again change nothing.
  EXPECT_FALSE(refresh());
  // A newer version is taken.
  responder->set({{"10.77.9.2", "{\"node_id\":\"laptop-b\",\"port\":6100,\"version\":\"v1.4.1\"}"}});
  EXPECT_TRUE(refresh());
  EXPECT_EQ(stored().peers.at("laptop-b").version, "1.4.1");
}

// Once every known peer has answered, the refresh stops listening: the
// window (an hour here) is for peers that have not.
TEST_F(RefreshTest, EveryPeerAnsweredEndsTheWindow) {
  if (!run_in_netns()) return;
  store({peer("laptop-b", "10.77.9.50", 5288, true), peer("desk-c", "10.77.9.3", 5288, true)});
  responder->set({{"10.77.9.2", "{\"node_id\":\"laptop-b\",\"port\":6100}"},
                  {"10.77.9.3", "{\"node_id\":\"desk-c\",\"port\":6200}"}});
  options.window = std::chrono::hours(1);
  options.status_limit = 200ms;
  auto done = runtime->block_on(rt::with_timeout(probe_lan_peers(config.path, "default", options), 60s));
  ASSERT_TRUE(done.has_value()) << "still listening after every peer answered";
  EXPECT_TRUE(*done);
  EXPECT_EQ(stored().peers.at("laptop-b").port, 6100);
  EXPECT_EQ(stored().peers.at("desk-c").port, 6200);
}

TEST_F(RefreshTest, EmptyRegistrySendsNothing) {
  if (!run_in_netns()) return;
  store({});
  responder->set({{"10.77.9.2", "{\"node_id\":\"laptop-b\",\"port\":6100}"}});
  EXPECT_FALSE(refresh());
  EXPECT_TRUE(stored().peers.empty());
  EXPECT_TRUE(responder->heard().empty());
}

// The status query and the phone merge, and a write-back that keeps what
// another process wrote to the peers file meanwhile.
TEST_F(RefreshTest, StatusAndPhonesAndConcurrentWriters) {
  if (!run_in_netns()) return;
  // Paired by an earlier build: its status is not asked until it pairs again.
  PeerEntry earlier = peer("old-e", "10.77.9.90", 5288, true, "linux", "1.0.0");
  earlier.cert_fingerprint = "sha256:paired";
  store({peer("laptop-b", "10.77.9.2", 5288, true, "linux", "1.0.0"),
         peer("desk-c", "localhost", 5288, true, "linux", "1.0.0"),
         peer("pixel7-abc", "10.77.9.60", 5288, true, "android", "2.0"),
         peer("tablet-x", "10.77.9.70", 5288, false, "android", "1.0"), earlier});
  responder->set({});
  std::vector<std::string> asked;
  options.status_query = [&](std::string host, uint16_t port,
                             tls::PeerPin pin) -> rt::Task<std::optional<binaries::PolledPeer>> {
    asked.push_back(host + ":" + std::to_string(port));
    EXPECT_EQ(pin.fingerprint, "sha256:" + std::string(64, 'a'));
    if (host != "10.77.9.2") co_return std::nullopt;
    // Another process pairs a peer while the refresh runs.
    (void)update_peer_registry_for_mesh(config.path, "default", [](PeerRegistry& r) -> Status {
      r.peers["new-d"] = peer("new-d", "10.77.9.80", 5288, true);
      return {};
    });
    binaries::PolledPeer answer;
    answer.manifest.version = " v2.0.0 ";
    answer.manifest.platform = "linux-arm64";
    answer.port = 6500;
    co_return answer;
  };
  options.phone_probe = [] {
    return std::vector<phone::PhoneProbeEntry>{{"pixel7", "10.77.9.61", "2.1"},
                                               {"tablet", "127.0.0.1", std::nullopt},
                                               {"", "10.77.9.70", "1.5"}};
  };
  EXPECT_TRUE(refresh());
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"10.77.9.2:5288", "10.77.9.60:5288"}))
      << "trusted peers with a real host and a pinned certificate only";
  const PeerRegistry reg = stored();
  EXPECT_EQ(reg.peers.at("laptop-b").port, 6500);
  EXPECT_EQ(reg.peers.at("laptop-b").version, "2.0.0");
  EXPECT_EQ(reg.peers.at("laptop-b").platform, "linux-arm64");
  EXPECT_EQ(reg.peers.at("pixel7-abc").host, "10.77.9.61");
  EXPECT_EQ(reg.peers.at("pixel7-abc").version, "2.1");
  EXPECT_EQ(reg.peers.at("tablet-x").host, "10.77.9.70") << "a loopback phone address is not stored";
  EXPECT_EQ(reg.peers.at("tablet-x").version, "1.5") << "matched by address";
  ASSERT_TRUE(reg.peers.count("new-d")) << "a peer written meanwhile is kept";
  EXPECT_EQ(reg.peers.size(), 6u);
}

// Stored host names go through the resolver, each with one second: a name
// the resolver answers is probed directly; one whose DNS server never
// answers does not hold the refresh. /etc/hosts and /etc/resolv.conf are
// replaced inside a mount namespace of the test's own.
TEST_F(RefreshTest, HostNamesResolveWithinOneSecond) {
  if (!std::getenv("QF_DISCOVERY_NETNS")) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
    TempDir names;
    qf::testing::spit(names / "hosts", "127.0.0.1 localhost\n10.77.9.3 desk.test\n");
    // An address of the test's own subnet that nobody holds: queries go nowhere.
    // Unbounded, its lookup would take a minute: far from what a bounded
    // refresh takes even on a loaded machine.
    qf::testing::spit(names / "resolv.conf", "nameserver 10.77.9.99\noptions timeout:30 attempts:2\n");
    const std::string setup = std::string(kNetnsSetup).replace(
        std::string(kNetnsSetup).find("exec"), 4,
        "mount --bind \"$QF_NAMES_DIR/hosts\" /etc/hosts; "
        "mount --bind \"$QF_NAMES_DIR/resolv.conf\" /etc/resolv.conf; exec");
    EXPECT_EQ(qf::testing::run_self({"unshare", "-n", "-m", "sh", "-c", setup}, qf::testing::this_test(),
                                    {{"QF_DISCOVERY_NETNS", "1"}, {"QF_NAMES_DIR", names.path.string()}}),
              0);
    return;
  }
  store({peer("desk-c", "desk.test", 5288, false), peer("far-d", "far.example", 5288, false)});
  responder->set({{"10.77.9.3", "{\"node_id\":\"desk-c\",\"port\":6300}"}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(refresh());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 20s) << "the unanswered lookup (60 s) held the refresh";
  EXPECT_EQ(stored().peers.at("desk-c").host, "10.77.9.3");
  EXPECT_EQ(stored().peers.at("desk-c").port, 6300);
  const auto heard = responder->heard();
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "10.77.9.3 QUILLFERN_DISCOVER"), 1) << "the name was probed";
}

TEST(DiscoveryReply, MembersCountOnlyWithTheirTypes) {
  auto r = parse_discovery_reply(R"({"node_id":"a","port":5288,"platform":"linux","version":"1.0","x":[1]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->node_id, "a");
  EXPECT_EQ(r->port, 5288);
  EXPECT_EQ(r->platform, "linux");
  EXPECT_EQ(r->version, "1.0");
  for (const char* text : {R"({"node_id":1,"port":1023})", R"({"port":-1})", R"({"port":5288.5})",
                           R"({"port":65536,"platform":null,"version":2})"}) {
    auto p = parse_discovery_reply(text);
    ASSERT_TRUE(p) << text;
    EXPECT_FALSE(p->node_id || p->port || p->platform || p->version) << text;
  }
  for (const char* text : {"", "QUILLFERN_DISCOVER", "[1]", "\"s\"", "{\"node_id\":\"a\"} x"})
    EXPECT_FALSE(parse_discovery_reply(text)) << text;
}

}  // namespace
}  // namespace qf::discovery

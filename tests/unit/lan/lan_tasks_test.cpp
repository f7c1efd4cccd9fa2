// The two LAN tasks on real sockets, each test inside a network namespace of
// its own: loopback with multicast, and a veth end holding 10.77.9.1 as the
// node's LAN address. Nothing reaches the host's network.
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/config/peer_registry.hpp"
#include "core/runtime/runtime.hpp"
#include "daemon/lan/advertiser.hpp"
#include "daemon/sync/wakeup.hpp"
#include "daemon/update/self_update.hpp"
#include "unit/config/test_util.hpp"

namespace qf::lan {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using qf::testing::TempDir;

constexpr const char* kNetnsSetup =
    "set -e; ip link set lo up; ip link set lo multicast on; ip route add 224.0.0.0/4 dev lo; "
    "ip link add v0 type veth peer name v1; ip addr add 10.77.9.1/24 dev v0; ip link set v0 up; "
    "ip link set v1 up; ip route add default dev v0; exec \"$0\" \"$@\"";

bool in_netns() { return std::getenv("QF_LAN_NETNS") != nullptr; }

// Runs the calling test again in a fresh namespace; true when this process
// is that run.
bool run_in_netns() { return qf::testing::rerun_in_netns("QF_LAN_NETNS", kNetnsSetup); }

// A plain blocking UDP socket, as a peer on the LAN would use.
struct Udp {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  explicit Udp(const char* addr = "127.0.0.1", uint16_t port = 0) {
    sockaddr_in sa = endpoint(addr, port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  }
  ~Udp() { ::close(fd); }
  static sockaddr_in endpoint(const char* addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    return sa;
  }
  void send(std::string_view bytes, const char* addr = "127.0.0.1", uint16_t port = kDiscoveryPort) {
    sockaddr_in sa = endpoint(addr, port);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  void send(const Bytes& b, const char* addr = "127.0.0.1", uint16_t port = kDiscoveryPort) {
    send(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), addr, port);
  }
  std::optional<std::string> receive(std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

bool take_wakeup(rt::Runtime& runtime, std::chrono::milliseconds wait = 0ms) {
  return runtime.block_on(sync::wait_sync_wakeup_for(wait));
}

PeerEntry stored(const TempDir& dir, const std::string& id) {
  auto reg = load_peer_registry(dir / "peers.json");
  EXPECT_TRUE(reg.ok());
  auto it = reg->peers.find(id);
  return it == reg->peers.end() ? PeerEntry{} : it->second;
}

mdns::MdnsNodeRecord record(const std::string& id, std::array<uint8_t, 4> ip, uint16_t port,
                            const std::string& version = "0.13.0") {
  return {id, mesh_tag_of("default"), ip, port, version};
}

// The node's own announcement as the responder and the mDNS task send it.
const mdns::MdnsNodeRecord kOwn = {"node-self", "37a8eec1ce19", {10, 77, 9, 1}, 6000, "0.13.0"};

struct ResponderTest : ::testing::Test {
  TempDir dir;
  std::unique_ptr<rt::Runtime> runtime;
  std::optional<Udp> probe;

  void SetUp() override {
    if (!in_netns()) return;
    PeerRegistry reg;
    PeerEntry e;
    e.peer_id = "laptop-b";
    e.host = "192.168.1.5";
    e.port = 5288;
    e.version = "0.13.0";
    e.is_trusted = true;
    reg.peers["laptop-b"] = e;
    ASSERT_TRUE(save_peer_registry(reg, dir / "peers.json"));
    runtime = std::move(rt::Runtime::build().value());
    asio::co_spawn(runtime->executor(), run_lan_advertiser(dir.path, "node-self", 6000), asio::detached);
    probe.emplace();
    // Up once it answers.
    for (int i = 0; i < 100; ++i) {
      probe->send("QUILLFERN_DISCOVER");
      if (probe->receive(100ms)) break;
    }
    while (probe->receive(200ms)) {
    }
    while (take_wakeup(*runtime)) {
    }
  }

  // A record of a peer nobody knows: always answered with our own record,
  // never a wake-up. Sent after a datagram that must get no answer, its
  // answer coming next proves that nothing came before it.
  void expect_nothing_before_marker(Udp& from, const std::string& what) {
    from.send(mdns::build_mdns_txt_announcement(record("stranger-z", {10, 0, 0, 50}, 6000)));
    auto got = from.receive(10s);
    ASSERT_TRUE(got) << what;
    EXPECT_EQ(mdns::parse_mdns_txt_response(bytes_of(*got)), kOwn) << what;
  }
};

TEST_F(ResponderTest, DiscoveryWordsAndWakeUps) {
  if (!run_in_netns()) return;
  const std::string reply = R"({"node_id":"node-self","port":6000,"version":"0.13.0"})";
  for (std::string word :
       {"QUILLFERN_SYNC_NOW please", "QUILLFERN_DISCOVER", " \tQUILLFERN_DISCOVER\n", "QUILLFERN_SYNC_NOW\xff\xfe"}) {
    probe->send(word);
    EXPECT_EQ(probe->receive(10s), reply) << word;
    EXPECT_TRUE(take_wakeup(*runtime, 10s)) << word;
  }
  // Ten requests before the loop looks: one wake-up.
  for (int i = 0; i < 10; ++i) probe->send("QUILLFERN_SYNC_NOW");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(probe->receive(10s), reply);
  expect_nothing_before_marker(*probe, "ten requests");
  EXPECT_TRUE(take_wakeup(*runtime));
  EXPECT_FALSE(take_wakeup(*runtime));

  for (std::string other : {"quillfern_sync_now", "QUILLFERN_SYNC", "xQUILLFERN_DISCOVER", ""}) {
    probe->send(other);
    expect_nothing_before_marker(*probe, other);
  }
  EXPECT_FALSE(take_wakeup(*runtime));
}

TEST_F(ResponderTest, KnownPeerMovesAndGetsOurRecord) {
  if (!run_in_netns()) return;
  Udp elsewhere("127.0.0.2");
  elsewhere.send(mdns::build_mdns_txt_announcement(record("laptop-b", {10, 77, 0, 6}, 6100)));
  auto got = elsewhere.receive(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(mdns::parse_mdns_txt_response(bytes_of(*got)), kOwn);
  EXPECT_EQ(stored(dir, "laptop-b").host, "10.77.0.6");
  EXPECT_EQ(stored(dir, "laptop-b").port, 6100);
  EXPECT_TRUE(take_wakeup(*runtime));

  const uint64_t runs = update::self_update_call_count();
  elsewhere.send(mdns::build_mdns_txt_announcement(record("laptop-b", {10, 77, 0, 6}, 6100, "0.14.0")));
  ASSERT_TRUE(elsewhere.receive(10s));
  EXPECT_EQ(update::self_update_call_count(), runs + 1);
  EXPECT_EQ(stored(dir, "laptop-b").version, "0.14.0");

  // Our own id, in any case, is neither applied nor answered.
  elsewhere.send(mdns::build_mdns_txt_announcement(record("NODE-SELF", {10, 77, 0, 7}, 6200)));
  expect_nothing_before_marker(elsewhere, "own id");
}

// Each would move the known peer if it were well-formed.
TEST_F(ResponderTest, MalformedDatagramsChangeNothing) {
  if (!run_in_netns()) return;
  const std::string text = "qf1=laptop-b|37a8eec1ce19|10.77.0.99|6000|0.14.0";
  auto packet = [&](const Bytes& owner, uint16_t records, size_t cut = 0) {
    Bytes p = {0, 0, 0x84, 0, 0, 0, static_cast<uint8_t>(records >> 8), static_cast<uint8_t>(records), 0, 0, 0, 0};
    // Room made first: GCC 12 reads the inserts into a 12-byte vector as
    // out of bounds otherwise (a false -Warray-bounds in Release builds).
    p.reserve(12 + records * (owner.size() + 11 + text.size()));
    for (uint16_t i = 0; i < records; ++i) {
      p.insert(p.end(), owner.begin(), owner.end());
      p.insert(p.end(), {0, 16, 0x80, 1, 0, 0, 0, 120, 0, static_cast<uint8_t>(text.size() + 1),
                         static_cast<uint8_t>(text.size())});
      p.insert(p.end(), text.begin(), text.end());
    }
    p.resize(p.size() - cut);
    return p;
  };
  const Bytes service = {10,  '_', 'q', 'u', 'i', 'l', 'l', 'f', 'e', 'r', 'n', 4,
                         '_', 't', 'c', 'p', 5,   'l', 'o', 'c', 'a', 'l', 0};
  Bytes bad_label = {4, 'x', 0xff, 'y', 'z'};
  bad_label.insert(bad_label.end(), service.begin(), service.end());
  Bytes looped = {3, 'a', 'b', 'c', 0xc0, 12};

  ASSERT_TRUE(mdns::parse_mdns_txt_response(packet(service, 1))) << "the well-formed packet parses";
  struct Case {
    const char* what;
    Bytes datagram;
  } cases[] = {
      {"pointer to itself", packet({0xc0, 12}, 1)}, {"pointer loop through a label", packet(looped, 1)},
      {"label not UTF-8", packet(bad_label, 1)},    {"label length 64", packet({64, 'x'}, 1)},
      {"65 records", packet(service, 65)},          {"RDATA cut short", packet(service, 1, 1)},
  };
  const std::string before = qf::testing::slurp(dir / "peers.json");
  const uint64_t runs = update::self_update_call_count();
  for (const auto& c : cases) {
    probe->send(c.datagram);
    expect_nothing_before_marker(*probe, c.what);
  }
  EXPECT_EQ(qf::testing::slurp(dir / "peers.json"), before);
  EXPECT_EQ(update::self_update_call_count(), runs);
  EXPECT_FALSE(take_wakeup(*runtime));
}

// A UDP datagram with a chosen source port, through a raw socket.
void send_from_port(const char* from, uint16_t sport, const Bytes& payload) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  sockaddr_in src = Udp::endpoint(from, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  Bytes d(sizeof(udphdr));
  udphdr h{};
  h.source = htons(sport);
  h.dest = htons(kDiscoveryPort);
  h.len = htons(static_cast<uint16_t>(sizeof h + payload.size()));
  std::memcpy(d.data(), &h, sizeof h);  // checksum 0: none, allowed over IPv4
  d.insert(d.end(), payload.begin(), payload.end());
  sockaddr_in dst = Udp::endpoint("127.0.0.1", 0);
  ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst),
            static_cast<ssize_t>(d.size()));
  ::close(fd);
}

// Another responder's answer comes from port 5289: answering it would make
// two responders answer each other for ever. It is applied, not answered.
TEST_F(ResponderTest, AnswersOfAnotherResponderAreNotAnswered) {
  if (!run_in_netns()) return;
  int watch = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);  // sees every UDP datagram here
  ASSERT_GE(watch, 0);
  timeval tv{10, 0};
  ::setsockopt(watch, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send_from_port("127.0.0.2", kDiscoveryPort,
                 mdns::build_mdns_txt_announcement(record("laptop-b", {10, 77, 0, 8}, 6000)));
  probe->send("QUILLFERN_DISCOVER");
  bool answered_responder = false;
  for (;;) {
    char buf[4096];
    ssize_t n = ::recv(watch, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the discovery reply never showed";
    iphdr ip;
    udphdr udp;
    std::memcpy(&ip, buf, sizeof ip);
    std::memcpy(&udp, buf + ip.ihl * 4, sizeof udp);
    if (ntohs(udp.source) != kDiscoveryPort) continue;
    if (ntohs(udp.dest) == kDiscoveryPort && ip.daddr == htonl(0x7f000002)) answered_responder = true;
    if (std::string_view(buf + ip.ihl * 4 + sizeof udp, n - ip.ihl * 4 - sizeof udp).starts_with("{")) break;
  }
  ::close(watch);
  EXPECT_FALSE(answered_responder);
  EXPECT_EQ(stored(dir, "laptop-b").host, "10.77.0.8");
}

// The mDNS task: two announcements at start that a stock mDNS stack reads as
// our record, and heard records applied.
TEST(MdnsTask, AnnouncesTwiceAndAppliesWhatItHears) {
  if (!run_in_netns()) return;
  TempDir dir;
  PeerRegistry reg;
  PeerEntry e;
  e.peer_id = "laptop-b";
  e.host = "192.168.1.5";
  e.port = 5288;
  e.is_trusted = true;
  reg.peers["laptop-b"] = e;
  ASSERT_TRUE(save_peer_registry(reg, dir / "peers.json"));
  auto runtime = std::move(rt::Runtime::build().value());
  while (take_wakeup(*runtime)) {
  }

  const std::string ready = (dir / "listening").string();
  ProcessResult heard;
  std::thread listener([&] {
    ProcessSpec spec;
    spec.argv = {"/usr/bin/python3", QF_SOURCE_DIR "/tests/unit/lan/mdns_listener.py", ready};
    spec.timeout = 60s;
    auto r = run_process(spec);
    if (r.ok()) heard = *r;
  });
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(20ms);
  spawn_discovery_task(dir.path, "node-self", 6000);
  listener.join();
  ASSERT_TRUE(heard.success()) << heard.err;

  std::stringstream lines(heard.out);
  std::vector<std::string> texts;
  for (std::string hex, text; lines >> hex >> text;) {
    Bytes wire;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      wire.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(mdns::parse_mdns_txt_response(wire), kOwn);
    texts.push_back(text);
  }
  EXPECT_EQ(texts, std::vector<std::string>(2, "qf1=node-self|37a8eec1ce19|10.77.9.1|6000|0.13.0")) << heard.out;

  // A peer's announcement on the group moves it; nothing is answered.
  Udp peer("0.0.0.0");
  int loop = 1;
  ::setsockopt(peer.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  peer.send(mdns::build_mdns_txt_announcement(record("laptop-b", {10, 77, 0, 6}, 6100)), "224.0.0.251", kMdnsPort);
  for (int i = 0; i < 500 && stored(dir, "laptop-b").host != "10.77.0.6"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stored(dir, "laptop-b").host, "10.77.0.6");
  EXPECT_EQ(stored(dir, "laptop-b").port, 6100);
  EXPECT_TRUE(take_wakeup(*runtime, 10s));
  EXPECT_FALSE(peer.receive(200ms)) << "the mDNS task answers nothing";
}

}  // namespace
}  // namespace qf::lan

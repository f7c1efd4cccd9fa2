// The node's own addresses and the dashboard port, each case in a network
// namespace of its own, so the routes are exactly the ones a case sets up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/net/dashboard_port.hpp"
#include "core/net/local_ip.hpp"
#include "unit/config/test_util.hpp"

namespace qf {
namespace {

using qf::testing::TempDir;

constexpr const char* kLoOnly = "set -e; ip link set lo up; exec \"$0\" \"$@\"";
constexpr const char* kOneLan =
    "set -e; ip link set lo up; ip link add v0 type veth peer name v1; ip addr add 10.77.9.1/24 dev v0; "
    "ip link set v0 up; ip link set v1 up; ip route add default dev v0; exec \"$0\" \"$@\"";
// A LAN with the default route and a VPN that routes 10.8.0.0/16.
constexpr const char* kVpnAndLan =
    "set -e; ip link set lo up; ip link add v0 type veth peer name v1; ip addr add 10.77.9.1/24 dev v0; "
    "ip link set v0 up; ip link set v1 up; ip route add default dev v0; "
    "ip link add t0 type veth peer name t1; ip addr add 10.8.0.2/16 dev t0; ip link set t0 up; ip link set t1 up; "
    "exec \"$0\" \"$@\"";

bool in_netns(const char* setup) { return qf::testing::rerun_in_netns("QF_NET_NETNS", setup); }

TEST(LocalAddresses, NoRouteGivesLoopbackAndNoAddress) {
  if (!in_netns(kLoOnly)) return;
  EXPECT_EQ(detect_local_ip(), "127.0.0.1");
  EXPECT_TRUE(list_local_addresses().empty());
}

TEST(LocalAddresses, OneInterfaceGivesOneAddress) {
  if (!in_netns(kOneLan)) return;
  EXPECT_EQ(list_local_addresses(), std::vector<std::string>{"10.77.9.1"});
  // Loopback names, blank or not, go straight to the default route.
  for (std::string_view host : {"localhost", " 127.0.0.1\t", "", "   "})
    EXPECT_EQ(detect_local_ip(host), "10.77.9.1") << "[" << host << "]";
  EXPECT_EQ(detect_local_ip(std::string_view("10.77.9.20")), "10.77.9.1");
  EXPECT_EQ(detect_local_ip(std::string_view("10.77.9.20:99")), "10.77.9.1");
}

TEST(LocalAddresses, VpnAddressFollowsTheLanAddressOnce) {
  if (!in_netns(kVpnAndLan)) return;
  EXPECT_EQ(list_local_addresses(), (std::vector<std::string>{"10.77.9.1", "10.8.0.2"}));
  EXPECT_EQ(detect_local_ip(std::string_view(" 10.8.3.4 ")), "10.8.0.2");
}

// A loopback TCP server that answers every connection with `reply` (or
// closes it at once when empty).
struct FakeDashboard {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  FakeDashboard(uint16_t want, std::string reply) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(want);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    ::listen(fd, 8);
    thread = std::thread([this, reply] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0 || stop) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[64];
        if (!reply.empty()) {
          (void)::recv(c, buf, sizeof buf, 0);
          (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~FakeDashboard() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
};

uint16_t free_port() {
  FakeDashboard probe(0, "");
  return probe.port;
}

TEST(DashboardPort, AnswersAndFallbacks) {
  if (!in_netns(kLoOnly)) return;
  TempDir dir;
  const auto file = dir / "dashboard.port";
  FakeDashboard http(0, "HTTP/1.0 200 OK\r\n\r\n");
  FakeDashboard other(0, "SSH-2.0-x\r\n");
  FakeDashboard closing(0, "");
  EXPECT_TRUE(dashboard_responds(http.port));
  EXPECT_FALSE(dashboard_responds(other.port));
  EXPECT_FALSE(dashboard_responds(closing.port));
  const uint16_t silent = free_port();
  EXPECT_FALSE(dashboard_responds(silent));

  EXPECT_EQ(resolve_dashboard_port(http.port, dir.path), http.port);
  // Nothing answers on the requested port: the file's port, when it answers.
  qf::testing::spit(file, "  " + std::to_string(http.port) + " \n");
  EXPECT_EQ(resolve_dashboard_port(silent, dir.path), http.port);
  EXPECT_TRUE(std::filesystem::exists(file));
  // Not a port: the requested one, and the file stays.
  for (const char* text : {"900", "word", "+", "70000"}) {
    qf::testing::spit(file, text);
    EXPECT_EQ(resolve_dashboard_port(silent, dir.path), silent) << text;
    EXPECT_TRUE(std::filesystem::exists(file)) << text;
  }
  // A port where nothing answers: the requested one, and the file goes.
  qf::testing::spit(file, std::string("+").append(std::to_string(other.port)));
  EXPECT_EQ(resolve_dashboard_port(silent, dir.path), silent);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(DashboardPort, PrivilegedRequestProbesTheDefaultPort) {
  if (!in_netns(kLoOnly)) return;
  TempDir dir;
  FakeDashboard on80(80, "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(resolve_dashboard_port(80, dir.path), 5288) << "80 is never probed";
  FakeDashboard on5288(5288, "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(resolve_dashboard_port(80, dir.path), 5288);
  EXPECT_EQ(resolve_dashboard_port(0, dir.path), 5288);
}

}  // namespace
}  // namespace qf

#include "core/net/local_ip.hpp"

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qf {
namespace {

bool is_address(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

TEST(LocalIp, AlwaysAnAddress) {
  for (std::optional<std::string_view> host :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{""}, std::optional<std::string_view>{"localhost"},
        std::optional<std::string_view>{"127.0.0.1:5288"}, std::optional<std::string_view>{"[::1]:1"}}) {
    std::string ip = detect_local_ip(host);
    EXPECT_TRUE(is_address(ip)) << ip;
    EXPECT_FALSE(ip.starts_with("127.") && ip != "127.0.0.1") << ip;
  }
}

// In a network namespace without a route nothing but the loopback fallback
// can come back, whatever host is asked about.
TEST(LocalIp, NoRouteGivesLoopbackFallback) {
  // The re-executed child has this set, so it checks the addresses and returns instead of forking
  // again.
  if (std::getenv("QF_IN_NETNS")) {
    EXPECT_EQ(detect_local_ip(), "127.0.0.1");
    EXPECT_EQ(detect_local_ip(std::string_view("10.1.2.3")), "127.0.0.1");
    EXPECT_EQ(detect_local_ip(std::string_view("10.1.2.3:99")), "127.0.0.1");
    return;
  }
  if (::getuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // Resolved up front, because once the shell runs /proc/self/exe names the shell.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QF_IN_NETNS", "1", 1);
    std::string filter = "--gtest_filter=LocalIp.NoRouteGivesLoopbackFallback";
    // After sh -c the next argument becomes $0, so exec starts this binary with the filter as $1.
    std::vector<const char*> argv = {"unshare", "-n", "sh", "-c", "ip link set lo up 2>/dev/null; exec \"$0\" \"$@\"",
                                     self.c_str(), filter.c_str(), nullptr};
    ::execvp(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qf

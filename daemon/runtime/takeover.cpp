/*
 * Frees the default port before the daemon picks one. Older daemons are found by their command
 * line, asked to end, and killed if they linger; then the UDP port is probed and, if still taken,
 * matching processes are ended and the probe is repeated. Both steps sleep on the calling thread,
 * so run_daemon runs them on a blocking one.
 */
#include "daemon/runtime/takeover.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/base/process_table.hpp"
#include "core/base/text.hpp"
#include "daemon/update/companion.hpp"

namespace qf::daemon {

namespace {

using namespace std::chrono_literals;

constexpr int kTermChecks = 15;
constexpr auto kCheckPause = 30ms;
constexpr int kPortRetries = 20;
constexpr auto kPortPause = 50ms;

std::string_view last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_default_port_daemon(const std::vector<std::string>& args) {
  if (args.size() < 2 || last_component(args[0]) != "quillfern" || args[1] != "daemon") return false;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-p" || a == "--port") {
      // "-p 9000" returns false; "-p 5288" steps over its value and looks on, so a later option
      // can still name another port. An option with no value is ignored.
      if (i + 1 < args.size()) {
        if (args[i + 1] != "5288") return false;
        ++i;
      }
    } else if (a.rfind("--port=", 0) == 0) {
      if (a.substr(7) != "5288") return false;
    }
  }
  return true;
}

bool is_process_alive(pid_t pid) {
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

void end_older_daemons() {
  std::vector<PinnedProcess> ended;
  for (auto& p : list_user_processes(::geteuid())) {
    std::vector<std::string> args;
    for (auto& piece : split_cmdline(p.cmdline))
      if (is_valid_utf8(piece)) args.push_back(std::move(piece));
    if (!is_default_port_daemon(args)) continue;
    if (p.process.signal(SIGTERM)) ended.push_back(std::move(p.process));
  }
  if (ended.empty()) return;
  // At most 15 x 30 ms = 450 ms, less once no daemon is left; those still in the list afterwards
  // get SIGKILL.
  for (int i = 0; i < kTermChecks && !ended.empty(); ++i) {
    std::this_thread::sleep_for(kCheckPause);
    std::erase_if(ended, [](const PinnedProcess& p) { return !p.alive(); });
  }
  for (auto& p : ended) p.signal(SIGKILL);
  std::this_thread::sleep_for(kCheckPause);
}

bool udp_port_bindable(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

void free_default_port() {
  if (udp_port_bindable(kDefaultPort)) return;
  (void)update::terminate_matching_processes();
  // At most 20 x 50 ms = 1 s of sleep. If the port stays taken, choose_effective_port then finds
  // it unbindable and asks for a system port.
  for (int i = 0; i < kPortRetries; ++i) {
    std::this_thread::sleep_for(kPortPause);
    if (udp_port_bindable(kDefaultPort)) return;
  }
}

}  // namespace qf::daemon

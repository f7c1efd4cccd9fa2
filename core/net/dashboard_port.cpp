/*
 * Looks for a dashboard on the loopback interface by sending candidate ports a small HTTP request.
 * The requested port is tried first, then the one stored in the config directory. Each probe uses
 * a socket of its own and passes through connect, send and receive, each with its own time limit.
 */
#include "core/net/dashboard_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"

namespace qf {

namespace {

constexpr std::string_view kProbeRequest = "HEAD /ui HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
constexpr int kConnectMs = 150;
constexpr int kSendMs = 250;
constexpr int kReceiveMs = 800;
// The port file holds a few digits; anything longer is not ours.
constexpr uint64_t kPortFileCap = 64;

void set_timeout(int fd, int option, int ms) {
  // Splits milliseconds so that the microsecond part stays below one million: 800 becomes 0 s and
  // 800000 µs.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// A non-blocking connect waited for with poll, so a port that drops SYNs
// costs 150 ms and no more.
bool connect_bounded(int fd, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kConnectMs) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    // poll also reports a refused connection as ready, so SO_ERROR tells whether the connect
    // succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  // Blocking mode must return before the exchange: the socket timeouts set next have no effect on
  // non-blocking calls.
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

bool send_request(int fd) {
  std::string_view rest = kProbeRequest;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // could end the process.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<uint16_t> parse_port_file(std::string_view text) {
  auto n = parse_plus_u64(trim(text));
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

}  // namespace

bool dashboard_responds(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (connect_bounded(fd, port)) {
    set_timeout(fd, SO_RCVTIMEO, kReceiveMs);
    set_timeout(fd, SO_SNDTIMEO, kSendMs);
    if (send_request(fd)) {
      char buf[16];
      ssize_t n;
      do n = ::recv(fd, buf, sizeof buf, 0);
      while (n < 0 && errno == EINTR);
      // Any HTTP status counts, even 404, but the four letters must arrive in this one read.
      ok = n >= 4 && std::string_view(buf, 4) == "HTTP";
    }
  }
  ::close(fd);
  return ok;
}

uint16_t resolve_dashboard_port(uint16_t requested, const std::filesystem::path& config_dir) {
  // Ports below 1024, zero included, are replaced by 5288.
  const uint16_t p = requested < 1024 ? 5288 : requested;
  if (dashboard_responds(p)) return p;
  const std::filesystem::path file = join(config_dir, "dashboard.port");
  auto text = read_own_file_capped(file, kPortFileCap);
  if (!text) return p;
  auto stored = parse_port_file(*text);
  if (!stored || *stored <= 1023) return p;
  if (dashboard_responds(*stored)) return *stored;
  // The launcher's port file outlived its dashboard.
  (void)::unlink(file.c_str());
  // This port did not answer, so a returned port is no proof of a running dashboard. The file is
  // removed only after its in-range port failed the probe; an unreadable or out-of-range one
  // stays.
  return p;
}

}  // namespace qf

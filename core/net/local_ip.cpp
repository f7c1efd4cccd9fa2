#include "core/net/local_ip.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/base/text.hpp"

namespace qf {

namespace {

// A globally routable address; connecting a UDP socket to it only picks the
// route, nothing is sent.
constexpr const char* kProbeHost = "1.1.1.1";
constexpr const char* kProbePort = "65530";

bool is_loopback(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
  }
  // An unknown family counts as loopback, so probe drops it instead of formatting it as an
  // address.
  return true;
}

std::optional<std::string> probe(const addrinfo* ai) {
  int fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_storage any{};
  socklen_t any_len;
  if (ai->ai_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&any);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    any_len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&any);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    any_len = sizeof(sockaddr_in6);
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // The order matters: until connect has chosen a route, getsockname would report the wildcard
  // address from bind. A failing step skips the rest, leaves `out` empty and still reaches the
  // close below.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), any_len) == 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && !is_loopback(local)) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = local.ss_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
    if (::inet_ntop(local.ss_family, src, buf, sizeof buf)) out = std::string(buf);
  }
  ::close(fd);
  return out;
}

std::optional<std::string> probe_host(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // The port must be digits; a service name such as "http" makes getaddrinfo fail, and the host
  // then yields nothing.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return std::nullopt;
  std::optional<std::string> out;
  // Goes through the addresses in the resolver's order and stops at the first that yields a
  // non-loopback source.
  for (addrinfo* ai = res; ai && !out; ai = ai->ai_next)
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) out = probe(ai);
  ::freeaddrinfo(res);
  return out;
}

// "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 text has no port.
std::pair<std::string, std::string> split_host_port(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close != std::string_view::npos) {
      std::string host(text.substr(1, close - 1));
      std::string_view rest = text.substr(close + 1);
      // A lone ":" after the bracket is no port, so "[fe80::1]:" takes the default 5288.
      if (rest.size() > 1 && rest.front() == ':') return {host, std::string(rest.substr(1))};
      return {host, "5288"};
    }
  }
  // Only a single colon splits: "nas:6000" gives "nas" and "6000", "fe80::1" stays whole with port
  // 5288. "nas:" gives an empty port, for which detect_local_ip skips the host probe.
  size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos)
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  return {std::string(text), "5288"};
}

}  // namespace

std::string detect_local_ip(std::optional<std::string_view> host) {
  const std::string_view target = host ? trim(*host) : std::string_view();
  if (!target.empty() && target != "127.0.0.1" && target != "localhost") {
    auto [h, port] = split_host_port(target);
    if (!h.empty() && !port.empty()) {
      if (auto ip = probe_host(h, port)) return *ip;
    }
  }
  if (auto ip = probe_host(kProbeHost, kProbePort)) return *ip;
  return "127.0.0.1";
}

std::vector<std::string> list_local_addresses() {
  // Private and shared ranges a VPN or a second network card may route
  // elsewhere than the default route.
  static constexpr const char* kTargets[] = {"10.8.0.1", "10.0.0.1", "100.64.0.1", "172.16.0.1", "192.168.1.1"};
  std::vector<std::string> out;
  if (std::string first = detect_local_ip(); first != "127.0.0.1") out.push_back(first);
  for (const char* target : kTargets) {
    auto ip = probe_host(target, "5288");
    if (ip && *ip != "127.0.0.1" && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  return out;
}

}  // namespace qf

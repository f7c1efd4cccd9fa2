// The request texts, the authority they name, the path-part encoding and
// the answer cap of a path.
#include <fmt/format.h>

#include "core/peer_http/connection.hpp"
#include "core/peer_http/peer_http.hpp"

namespace qf {

namespace {

// The set is what RFC 3986 allows unescaped in a path segment. '/', '?' and '%' are not in it, so
// encode_path_part escapes them and a part cannot end its own segment.
bool is_pchar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

}  // namespace

std::string encode_path_part(std::string_view part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(part.size());
  // The loop variable is unsigned so that c >> 4 stays within 0 to 15 for bytes above 0x7f. The
  // bytes C3 A9 become "%C3%A9". Encode a part just once: a second pass turns "%20" into "%2520".
  for (unsigned char c : part) {
    if (is_pchar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

size_t peer_answer_cap_for_path(std::string_view path) {
  // Without a '?', find gives npos and the route is the whole path; the size test below then
  // leaves the query empty.
  std::string_view route = path.substr(0, path.find('?'));
  std::string_view query = path.size() > route.size() ? path.substr(route.size() + 1) : std::string_view{};
  // These two routes must be tested before the "/api/mesh/" prefix, which would give them
  // kSyncAnswerCap.
  if (starts_with_any(route, {"/api/mesh/pull-manifest/", "/api/mesh/pull-chunk/"})) return kPeerAnswerCap;
  if (starts_with_any(route, {"/api/mesh/", "/api/blob/"}) || route == "/api/peers" || route == "/api/clips" ||
      route.starts_with("/api/clips/"))
    return kSyncAnswerCap;
  if (route == "/api/binaries/manifest") return kPeerAnswerCap;
  bool ranged = query.find("offset=") != std::string_view::npos || query.find("length=") != std::string_view::npos;
  // "/api/binaries/" is 14 characters long, so the size test asks for a name after it. A request
  // with offset= or length= in its query falls through to kPeerAnswerCap.
  if (route.starts_with("/api/binaries/") && route.size() > 14 && !ranged) return kBinaryAnswerCap;
  if (route == "/android.apk" || route == "/apk") return kBinaryAnswerCap;
  return kPeerAnswerCap;
}

std::string peer_http_authority(std::string_view host, uint16_t port) {
  std::string_view bare = peer_http_detail::bare_host(host);
  // A colon left in the bare host marks an IPv6 literal, which needs brackets to set it apart from
  // the port: "::1" and 8080 give "[::1]:8080".
  if (bare.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", bare, port);
  return fmt::format("{}:{}", bare, port);
}

std::string peer_get_request_text(std::string_view host, uint16_t port, std::string_view path,
                                  std::string_view local_ip, std::string_view node_id) {
  // `port` is the called peer's and goes into Host; the endpoint header carries
  // kAdvertisedPeerPort. The path goes in as given, so its parts must already be encoded.
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nx-quillfern-endpoint: {}:{}\r\nx-quillfern-node-id: {}\r\n"
      "x-quillfern-platform: {}\r\nx-quillfern-version: {}\r\nConnection: close\r\n\r\n",
      path, peer_http_authority(host, port), local_ip, kAdvertisedPeerPort, node_id, kPeerPlatform, kPeerVersion);
}

std::string peer_post_request_text(std::string_view host, uint16_t port, std::string_view path,
                                   std::string_view local_ip, std::string_view node_id, std::string_view body) {
  // Content-Length counts the bytes of the body, not its characters, and the body follows the
  // blank line unchanged.
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nx-quillfern-endpoint: {}:{}\r\nx-quillfern-node-id: {}\r\n"
      "x-quillfern-platform: {}\r\nx-quillfern-version: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      path, peer_http_authority(host, port), local_ip, kAdvertisedPeerPort, node_id, kPeerPlatform, kPeerVersion,
      body.size(), body);
}

std::string peer_delete_request_text(std::string_view host, uint16_t port, std::string_view path) {
  return fmt::format("DELETE {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path,
                     peer_http_authority(host, port));
}

}  // namespace qf

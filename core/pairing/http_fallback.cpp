// The HTTP/1.1 fallback of the exchange: two POSTs of /api/mesh/pair, each
// on a connection of its own, the reply read until the host closes, and a
// lenient reading of whatever arrived (a chunked body still parses, because
// only the span from the first "{" to the last "}" is taken).
#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/pairing/pairing.hpp"
#include "core/vault/markers.hpp"

namespace qf::pairing {

namespace {

// Builds the JSON bodies and the raw request of the two pairing steps, and turns the raw replies
// back into HostHello and HostConfirmation. Both parsers first call reply_object, which yields an
// object or nothing, then read its members. A missing member, or one of the wrong type, becomes an
// empty string or false instead of failing the parse, so the caller has to judge the values. The
// builders mirror this: text goes out as valid UTF-8, binary values as base64.
std::optional<json::Json> reply_object(std::string_view reply) {
  const std::string text = utf8_lossy(reply);
  if (text.size() < 12 || !(text.starts_with("HTTP/1.1 200") || text.starts_with("HTTP/1.0 200"))) return std::nullopt;
  std::string_view body;
  if (size_t sep = text.find("\r\n\r\n"); sep != std::string::npos) body = std::string_view(text).substr(sep + 4);
  // For the body "7\r\n{"a":1}\r\n0\r\n\r\n", open is 3 and close is 9, so the 7 characters of the
  // object remain and the chunk framing falls away.
  size_t open = body.find('{'), close = body.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close >= open)
    body = body.substr(open, close - open + 1);
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

std::string text_of(const json::Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only the JSON literal true counts; 1 or "true" reads as false, so acceptance is never inferred.
bool flag_of(const json::Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// A base64 member's bytes; empty when absent or not base64.
std::string bytes_of(const json::Json& o, const char* key) {
  return vault::base64_decode_strict(text_of(o, key)).value_or(std::string());
}

}  // namespace

std::string mesh_pair_request_body(std::string_view candidate_node_id, std::string_view friendly_name,
                                   std::string_view share) {
  json::Json body = json::Json::object();
  // run_pairing_client has already made both texts valid UTF-8, so this leaves them unchanged; the
  // host must receive exactly what goes into the CPace transcript.
  body["candidate_node_id"] = utf8_lossy(candidate_node_id);
  body["friendly_name"] = utf8_lossy(friendly_name);
  body["pin"] = 0;
  body["platform"] = kPairingPlatform;
  body["version"] = kPairingVersion;
  body["cpace_share"] = vault::base64_encode(share);
  return json::compact(body);
}

std::string mesh_pair_confirm_body(std::string_view session_token, std::string_view tag,
                                   std::string_view sealed_fingerprint) {
  json::Json body = json::Json::object();
  body["session_token"] = utf8_lossy(session_token);
  body["cpace_tag"] = vault::base64_encode(tag);
  body["sealed_fingerprint"] = vault::base64_encode(sealed_fingerprint);
  return json::compact(body);
}

std::string mesh_pair_request_text(std::string_view host, uint16_t port, std::string_view body) {
  // Content-Length counts the bytes of the body, not its characters. "Connection: close" matters
  // to read_reply, which otherwise reads on until its size cap or the reply window ends.
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      "/api/mesh/pair", host, port, body.size(), body);
}

std::optional<HostHello> parse_mesh_pair_reply(std::string_view reply) {
  auto o = reply_object(reply);
  if (!o) return std::nullopt;
  HostHello h;
  h.accepted = flag_of(*o, "accepted");
  h.host_node_id = text_of(*o, "host_node_id");
  h.host_friendly_name = text_of(*o, "host_friendly_name");
  h.session_token = text_of(*o, "session_token");
  h.share = bytes_of(*o, "cpace_share");
  h.platform = text_of(*o, "platform");
  h.version = text_of(*o, "version");
  return h;
}

std::optional<HostConfirmation> parse_mesh_pair_confirm_reply(std::string_view reply) {
  auto o = reply_object(reply);
  if (!o) return std::nullopt;
  HostConfirmation c;
  c.success = flag_of(*o, "success");
  c.tag = bytes_of(*o, "cpace_tag");
  c.sealed_mesh_key = bytes_of(*o, "sealed_mesh_key");
  c.sealed_fingerprint = bytes_of(*o, "sealed_fingerprint");
  c.mesh = text_of(*o, "mesh");
  c.error_message = text_of(*o, "error_message");
  return c;
}

}  // namespace qf::pairing

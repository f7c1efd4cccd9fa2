// The HTTP/1.1 fallback of the exchange: one POST of /api/mesh/pair on a
// connection of its own, the reply read until the host closes, and a
// lenient reading of whatever arrived (a chunked body still parses, because
// only the span from the first "{" to the last "}" is taken).
#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/config/peer_ids.hpp"
#include "core/pairing/pairing.hpp"

namespace qf::pairing {

std::string mesh_pair_request_body(std::string_view candidate_node_id, std::string_view friendly_name, uint32_t pin) {
  json::Json body = json::Json::object();
  body["candidate_node_id"] = utf8_lossy(candidate_node_id);
  body["friendly_name"] = utf8_lossy(friendly_name);
  body["pin"] = pin;
  body["platform"] = kPairingPlatform;
  body["version"] = kPairingVersion;
  return json::compact(body);
}

std::string mesh_pair_request_text(std::string_view host, uint16_t port, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      "/api/mesh/pair", host, port, body.size(), body);
}

std::optional<PairingOutcome> parse_mesh_pair_reply(std::string_view reply, std::string_view host, uint16_t port) {
  const std::string text = utf8_lossy(reply);
  if (text.size() < 12 || !(text.starts_with("HTTP/1.1 200") || text.starts_with("HTTP/1.0 200"))) return std::nullopt;
  std::string_view body;
  if (size_t sep = text.find("\r\n\r\n"); sep != std::string::npos) body = std::string_view(text).substr(sep + 4);
  size_t open = body.find('{'), close = body.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close >= open)
    body = body.substr(open, close - open + 1);
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& o = *parsed;
  auto text_of = [&o](const char* key) -> const std::string* {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  auto accepted = o.find("accepted");
  if (accepted == o.end() || !accepted->is_boolean() || !accepted->get<bool>()) return std::nullopt;

  PairingOutcome out;
  out.host = std::string(host);
  out.port = port;
  const std::string* id = text_of("host_node_id");
  out.host_node_id = id && !id->empty() ? *id : "node-desktop";
  if (const std::string* key = text_of("mesh_key_hex"); key && key->size() == 64) out.mesh_key_hex = *key;
  if (const std::string* mesh = text_of("mesh")) {
    std::string m = unicode_lower(trim(*mesh));
    if (!m.empty()) out.mesh = std::move(m);
  }
  const std::string* platform = text_of("platform");
  out.platform = platform && !is_blank(*platform) ? std::string(trim(*platform)) : normalize_platform(out.host_node_id);
  if (const std::string* version = text_of("version")) out.version = std::string(trim(*version));
  return out;
}

}  // namespace qf::pairing

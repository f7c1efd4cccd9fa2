#pragma once
// The hand-built HTTP/1.1 client for a peer's HTTP interface and for the
// local desktop web engine: one connection per request, the answer read
// until the peer closes, picked apart by fixed rules. Failures are "no
// result"; nothing is printed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/runtime.hpp"

namespace qf {

inline constexpr std::string_view kPeerPlatform = "linux-x64";
inline constexpr std::string_view kPeerVersion = "0.13.0";
// The port this node names in x-quillfern-endpoint, whatever it listens on.
inline constexpr uint16_t kAdvertisedPeerPort = 5288;
// Answers are held whole in memory; a larger one fails.
inline constexpr size_t kPeerAnswerCap = 64u << 20;

// GET with the identity headers; the body of a 200 answer whose declared
// length arrived whole (chunked bodies decoded). The read is bounded by
// max(timeout_ms, 2000) ms. Host, path or header values holding control
// bytes are refused without a connection.
rt::Task<std::optional<std::string>> peer_http_request(std::string host, uint16_t port, std::string path,
                                                       uint64_t timeout_ms);

// POST of a JSON text the caller serialised, with the identity headers; the
// body of a 200 answer, or nothing.
rt::Task<std::optional<std::string>> peer_http_post_json(std::string host, uint16_t port, std::string path,
                                                         std::string body);

// DELETE without identity headers; whether the peer acknowledged it.
rt::Task<bool> peer_http_delete(std::string host, uint16_t port, std::string path);

// The request text of a GET (seam for tests).
std::string peer_get_request_text(std::string_view host, uint16_t port, std::string_view path,
                                  std::string_view local_ip, std::string_view node_id);

// Parses a whole GET answer: the body, or nothing.
std::optional<std::string> parse_peer_get_answer(std::string_view answer);

bool has_chunked_transfer_encoding(std::string_view header_block);
std::optional<std::string> decode_chunked_body(std::string_view body);

}  // namespace qf

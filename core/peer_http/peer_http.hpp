#pragma once
// The hand-built HTTP/1.1 client for a peer's HTTP interface and for the
// local desktop web engine: one connection per request (TLS that accepts
// only the peer's pinned certificate; plain for the engine on loopback, with
// no pin), the answer read until the peer closes, picked apart by fixed
// rules. Failures are "no result"; nothing is printed.
//
// Every request refuses, without a connection, a host or path holding a
// control byte, and so do GET and POST when an identity value holds one.
// Writing is bounded like reading. An IPv6 literal host (bare or in
// brackets) is bracketed in the request target and in Host.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/version.hpp"
#include "core/peer_tls/context.hpp"
#include "core/runtime/runtime.hpp"

namespace qf {

inline constexpr std::string_view kPeerPlatform = "linux-x64";
inline constexpr std::string_view kPeerVersion = kVersion;
// The port this node names in x-quillfern-endpoint, whatever it listens on.
inline constexpr uint16_t kAdvertisedPeerPort = 5288;

// Answers are held whole in memory; a body larger than its cap is no result.
// Sync paths, blobs and whole pulls:
inline constexpr size_t kSyncAnswerCap = 256u << 20;
// Whole binaries:
inline constexpr size_t kBinaryAnswerCap = 128u << 20;
// Manifests, ranges and every path not named above:
inline constexpr size_t kPeerAnswerCap = 64u << 20;
// `answer_cap` value that takes the cap from the path.
inline constexpr size_t kAnswerCapByPath = 0;

// The cap of an answer to `path` (query included): "/api/mesh/…" except the
// pull manifests and chunks, "/api/peers", "/api/clips…" and "/api/blob/…"
// get kSyncAnswerCap; "/api/binaries/<name>" without "offset=" or "length=",
// "/android.apk" and "/apk" get kBinaryAnswerCap; the rest kPeerAnswerCap.
size_t peer_answer_cap_for_path(std::string_view path);

// A path segment (or query value) from a clip id or mesh name, with every
// byte outside RFC 3986 pchar percent-encoded: UUIDs, "__control__:update"
// and "<id>@work" come back unchanged; "/", "?", "#", "%", blanks, controls
// and non-ASCII bytes do not. Callers build their paths with it.
std::string encode_path_part(std::string_view part);

// GET with the identity headers; the body of a 200 answer whose declared
// length arrived whole (chunked bodies decoded). Connecting is bounded by
// `timeout_ms`, writing and reading each by max(timeout_ms, 2000) ms.
// `answer_cap` bounds the body; kAnswerCapByPath takes
// peer_answer_cap_for_path(path).
rt::Task<std::optional<std::string>> peer_http_request(std::string host, uint16_t port, std::optional<tls::PeerPin> pin,
                                                       std::string path, uint64_t timeout_ms,
                                                       size_t answer_cap = kAnswerCapByPath);

// POST of a JSON text the caller serialised, with the identity headers; the
// body of a 200 answer (UTF-8, possibly empty; no length check, no chunk
// decoding), or nothing. 3 s to connect, 3 s to write, then 3 s of reading:
// an answer still open then is judged on what arrived. Answers are capped by
// peer_answer_cap_for_path(path).
rt::Task<std::optional<std::string>> peer_http_post_json(std::string host, uint16_t port,
                                                         std::optional<tls::PeerPin> pin, std::string path,
                                                         std::string body);

// What a DELETE removes, which decides whether "404 Not Found" counts as done:
// a plain clip id that the peer does not hold is as good as deleted; a
// control id ("__control__:…") or anything else that is not found was not
// acted upon.
enum class DeleteTarget { kOther, kPlainClipId };

// DELETE without identity headers (3 s to connect, to write, to read);
// whether the peer acknowledged it: a 2xx status, or 404 for kPlainClipId.
rt::Task<bool> peer_http_delete(std::string host, uint16_t port, std::optional<tls::PeerPin> pin, std::string path,
                                DeleteTarget target = DeleteTarget::kOther);

// "host:port", the host bracketed when it is an IPv6 literal.
std::string peer_http_authority(std::string_view host, uint16_t port);

// The request texts (seams for tests).
std::string peer_get_request_text(std::string_view host, uint16_t port, std::string_view path,
                                  std::string_view local_ip, std::string_view node_id);
std::string peer_post_request_text(std::string_view host, uint16_t port, std::string_view path,
                                   std::string_view local_ip, std::string_view node_id, std::string_view body);
std::string peer_delete_request_text(std::string_view host, uint16_t port, std::string_view path);

// Parses a whole GET answer: the body, or nothing. A body (after chunk
// decoding) above `cap` is nothing.
std::optional<std::string> parse_peer_get_answer(std::string_view answer, size_t cap = kSyncAnswerCap);
// The same on an answer the caller gives up: the body is made in its buffer
// (head cut off, chunks joined in place), so a large answer is held once.
std::optional<std::string> take_peer_get_answer(std::string&& answer, size_t cap = kSyncAnswerCap);
// Parses what a POST received: the UTF-8 body of a 200 answer, or nothing.
std::optional<std::string> parse_peer_post_answer(std::string_view answer);
// Whether what a DELETE received acknowledges it.
bool peer_delete_acknowledged(std::string_view answer, DeleteTarget target);

bool has_chunked_transfer_encoding(std::string_view header_block);
std::optional<std::string> decode_chunked_body(std::string_view body);
// The same in place: the chunked body from `from` on is replaced by its
// decoded bytes (the text before `from` goes). False: no result.
bool decode_chunked_in_place(std::string& text, size_t from);

}  // namespace qf

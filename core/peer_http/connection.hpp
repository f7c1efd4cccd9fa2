#pragma once
// The socket steps the three requests share: connect (TLS to a pinned peer,
// plain otherwise), write and read, each within its own time limit, and the
// identity values a GET or POST carries.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "core/peer_tls/stream.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::peer_http_detail {

using Socket = tls::PeerStream;
using Millis = std::chrono::milliseconds;

bool has_control_bytes(std::string_view s);
// A host as the resolver wants it: an IPv6 literal without its brackets.
std::string_view bare_host(std::string_view host);
// Milliseconds as a duration, clamped to a day so that huge values do not
// overflow the clock.
Millis clamp_ms(uint64_t ms);

// A connected, close-on-exec socket; nullptr when resolving or every
// address failed or `limit` ran out. With a pin, TLS (ALPN "http/1.1") that
// accepts only the pinned certificate, shaken hands within the same limit.
rt::Task<std::shared_ptr<Socket>> connect_within(std::string host, uint16_t port, std::optional<tls::PeerPin> pin,
                                                 Millis limit);

// The same, telling why it failed: the resolver's or the last connect's
// error, std::errc::timed_out when `limit` ran out, tls::kWrongPeerKey; and
// the failure as a line for a person.
struct Connected {
  std::shared_ptr<Socket> socket;  // nullptr on failure
  std::error_code error;
  std::string message;
};
rt::Task<Connected> connect_reporting(std::string host, uint16_t port, std::optional<tls::PeerPin> pin, Millis limit);

// Whether all of `text` was written within `limit`.
rt::Task<bool> write_within(std::shared_ptr<Socket> sock, std::string text, Millis limit);
// The same, with the write's error, or std::errc::timed_out.
rt::Task<std::error_code> write_reporting(std::shared_ptr<Socket> sock, std::string text, Millis limit);

enum class ReadEnd { kClosed, kTimedOut, kFailed, kOverCap };
struct Received {
  std::string bytes;
  ReadEnd end = ReadEnd::kClosed;
};
// Reads until the peer closes, `limit` runs out, a read fails or more than
// `cap` bytes arrived; the bytes received so far are kept in every case.
// Room for a declared Content-Length is reserved once the head is in.
rt::Task<Received> read_until_close(std::shared_ptr<Socket> sock, Millis limit, size_t cap);

// This node's address toward `host` and its node id (empty when the
// settings cannot give one), worked out afresh on the blocking pool.
struct Identity {
  std::string local_ip;
  std::string node_id;
};
rt::Task<Identity> identity_toward(std::string host);

}  // namespace qf::peer_http_detail

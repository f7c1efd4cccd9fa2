/*
 * Takes a peer request through its socket steps: connect, write, then read until the peer closes.
 * The reporting variants do the work and keep the error, while connect_within and write_within
 * call them and reduce the outcome to a socket or a bool. Failures come back as values, so a
 * caller has to check each result before taking the next step. Reading gathers the answer in a
 * ReadBuffer shared between the reading coroutine and the function that waits for it, which is how
 * a timed-out read still hands over its bytes.
 */
#include "core/peer_http/connection.hpp"

#include <algorithm>
#include <deque>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/write.hpp>

#include "core/base/fs.hpp"
#include "core/config/device_name.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "core/net/address_endpoint.hpp"
#include "core/net/local_ip.hpp"
#include "core/peer_http/answer_head.hpp"
#include "core/peer_tls/connect.hpp"

namespace qf::peer_http_detail {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr uint64_t kLongestWaitMs = 24ull * 3600 * 1000;

}  // namespace

bool has_control_bytes(std::string_view s) {
  // Read as unsigned, because a signed char would make bytes from 0x80 up negative and so count
  // UTF-8 text as control bytes. Tab, CR and LF do count.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string_view bare_host(std::string_view host) {
  // "[::1]" gives "::1", while a lone "[" fails the size test and comes back unchanged. The result
  // points into the caller's text and must not outlive it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The minimum is taken before the cast: UINT64_MAX becomes 86,400,000 ms, where casting first
// would give -1.
Millis clamp_ms(uint64_t ms) { return Millis(static_cast<int64_t>(std::min(ms, kLongestWaitMs))); }

rt::Task<Connected> connect_reporting(std::string host, uint16_t port, std::optional<tls::PeerPin> pin, Millis limit) {
  auto ex = co_await asio::this_coro::executor;
  auto connected = co_await tls::connect_to_peer(ex, std::string(bare_host(host)), port, std::move(pin),
                                                 tls::Alpn::kHttp11, limit);
  Connected out;
  out.error = connected.error;
  out.message = std::move(connected.message);
  if (connected.stream) out.socket = std::make_shared<Socket>(std::move(*connected.stream));
  co_return out;
}

rt::Task<std::shared_ptr<Socket>> connect_within(std::string host, uint16_t port, std::optional<tls::PeerPin> pin,
                                                 Millis limit) {
  auto op = connect_reporting(std::move(host), port, std::move(pin), limit);
  Connected c = co_await std::move(op);
  co_return c.socket;
}

rt::Task<std::error_code> write_reporting(std::shared_ptr<Socket> sock, std::string text, Millis limit) {
  auto write = [](std::shared_ptr<Socket> s, const std::string& t) -> rt::Task<std::error_code> {
    // An empty text is reported as io_error without touching the socket, so write_within returns
    // false for it.
    if (t.empty()) co_return std::make_error_code(std::errc::io_error);
    co_return co_await s->write_all(asio::buffer(t));
  };
  auto op = write(sock, text);
  auto done = co_await rt::with_timeout(std::move(op), limit);
  if (!done) co_return std::make_error_code(std::errc::timed_out);
  co_return *done;
}

rt::Task<bool> write_within(std::shared_ptr<Socket> sock, std::string text, Millis limit) {
  auto op = write_reporting(std::move(sock), std::move(text), limit);
  std::error_code ec = co_await std::move(op);
  co_return !ec;
}

namespace {

// What a read holds: the answer's start in one buffer (sized once when the
// head declares the length), anything beyond in blocks of 1 MiB, joined at
// the end into a buffer of the exact size while the blocks are let go one
// by one. No step holds much more than the bytes received: no buffer grows
// by copying itself into one twice its size.
struct ReadBuffer {
  static constexpr size_t kBlock = size_t{1} << 20;
  // Past this without the end of the head, the rest goes to blocks.
  static constexpr size_t kHeadArea = 64u << 10;

  std::string first;
  std::deque<std::string> blocks;
  size_t total = 0;
  bool sized = false;  // the head was looked at

  void append(const char* data, size_t n, size_t cap) {
    total += n;
    // Until the head is settled everything goes to first, which may grow; afterwards only what
    // fits its capacity does. Once a block exists, later bytes must go to blocks too, or take()
    // would join them out of order.
    if (blocks.empty() && (!sized || first.size() + n <= first.capacity())) {
      first.append(data, n);
      if (!sized) look_at_head(cap);
      return;
    }
    while (n > 0) {
      if (blocks.empty() || blocks.back().size() == kBlock) {
        blocks.emplace_back();
        blocks.back().reserve(kBlock);
      }
      const size_t take = std::min(n, kBlock - blocks.back().size());
      blocks.back().append(data, take);
      data += take;
      n -= take;
    }
  }

  void look_at_head(size_t cap) {
    // Searching from the start each time finds a separator that was split between two reads.
    const size_t sep = first.find("\r\n\r\n");
    if (sep == std::string::npos) {
      sized = first.size() > kHeadArea;
      return;
    }
    sized = true;
    // One allocation for a body whose length the head declares.
    uint64_t declared = largest_declared_length(std::string_view(first).substr(0, sep));
    // With the separator at 200 and 1,000,000 bytes declared, 1,000,204 are reserved. The
    // subtraction stops at zero instead of wrapping, and a length beyond the cap reserves nothing.
    if (declared > 0 && declared <= cap - std::min<size_t>(cap, sep + 4)) first.reserve(sep + 4 + declared);
  }

  std::string take() {
    if (blocks.empty()) return std::move(first);
    std::string out;
    out.reserve(total);
    out.append(first);
    first = std::string();
    while (!blocks.empty()) {
      out.append(blocks.front());
      blocks.pop_front();
    }
    return out;
  }
};

}  // namespace

rt::Task<Received> read_until_close(std::shared_ptr<Socket> sock, Millis limit, size_t cap) {
  auto got = std::make_shared<ReadBuffer>();
  auto end = std::make_shared<ReadEnd>(ReadEnd::kClosed);
  auto read = [](std::shared_ptr<Socket> s, std::shared_ptr<ReadBuffer> r, std::shared_ptr<ReadEnd> end,
                 size_t cap) -> rt::Task<void> {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await s->read_some(asio::buffer(buf));
      if (ec == asio::error::eof) {
        r->append(buf, n, cap);
        co_return;
      }
      if (ec) {
        *end = ReadEnd::kFailed;
        co_return;
      }
      // The room left cannot wrap below zero. With a cap of 100 and 90 bytes held, 10 more are
      // taken, while 11 end the read and that piece is dropped.
      if (n > cap - std::min(cap, r->total)) {
        *end = ReadEnd::kOverCap;
        co_return;
      }
      r->append(buf, n, cap);
    }
  };
  auto op = read(sock, got, end, cap);
  bool finished = co_await rt::with_timeout(std::move(op), limit);
  Received out;
  // After a time-out *end can still hold its initial kClosed, so finished has to be tested first.
  out.end = finished ? *end : ReadEnd::kTimedOut;
  out.bytes = got->take();
  co_return out;
}

rt::Task<Identity> identity_toward(std::string host) {
  std::string bare(bare_host(host));
  auto values = co_await rt::run_blocking([&bare] { return std::pair{detect_local_ip(bare), tls::local_node_id()}; });
  Identity out;
  out.local_ip = std::move(values.first);
  out.node_id = std::move(values.second);
  co_return out;
}

}  // namespace qf::peer_http_detail

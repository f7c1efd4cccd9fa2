#pragma once
// The HTTP/2 glue under the mesh RPC: one nghttp2 session on one TCP socket,
// driven from a strand by a read loop and a write loop. Streams are plain
// records that the call tasks (server.cpp, client.cpp) watch through their
// event; every member is touched on the strand only.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/rpc/grpc_frame.hpp"
#include "core/rpc/grpc_status.hpp"

struct nghttp2_session;

namespace qf::rpc::detail {

using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

// Wakes the one task that waits on it; the task also wakes at its deadline.
// Waiters re-check their condition after every wake.
class Event {
 public:
  explicit Event(const Strand& strand) : timer_(strand) {}
  asio::awaitable<void> wait(Clock::time_point deadline);
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Outgoing DATA bytes of one stream, handed to nghttp2 in pieces.
struct ByteQueue {
  std::deque<std::string> parts;
  size_t front_offset = 0;
  size_t size = 0;
  void push(std::string s) {
    size += s.size();
    if (!s.empty()) parts.push_back(std::move(s));
  }
  // Moves up to n bytes to the end of dst.
  void append_to(std::string& dst, size_t n);
};

struct Stream {
  explicit Stream(const Strand& strand, size_t limit, const char* direction)
      : parser(limit, direction), event(strand) {}

  int32_t id = -1;
  // Received.
  std::string method, path;
  int http_status = 0;
  Metadata headers;
  Metadata trailers;
  bool headers_done = false;
  bool remote_ended = false;  // END_STREAM seen from the peer
  bool closed = false;        // the stream is gone (or the connection)
  uint32_t reset_code = 0;    // RST_STREAM error code when the peer reset it
  size_t header_bytes = 0;
  bool oversized_headers = false;
  FrameParser parser;
  std::deque<std::string> messages;
  size_t queued_bytes = 0;     // bytes of `messages`
  size_t unconsumed = 0;       // received but not yet returned to flow control
  bool manual_flow = false;    // client streams credit the window as they are read
  // Sent.
  bool response_started = false;
  ByteQueue out;
  bool out_end = false;
  std::vector<std::pair<std::string, std::string>> out_trailers;
  bool deferred = false;

  Event event;
};

// What one server connection may hold at a time, whatever its peer does.
inline constexpr uint32_t kMaxConcurrentStreams = 100;
inline constexpr size_t kConnectionHeaderBudget = 4 * 1024 * 1024;
inline constexpr size_t kConnectionAnswerBudget = 16 * 1024 * 1024;
// How far one answer stream may run ahead of its reader at most.
inline constexpr size_t kStreamAnswerHighWater = 256 * 1024;

struct ConnectionOptions {
  bool server = true;
  // Server keep-alive: PING after this much silence, close when no answer
  // comes within keepalive_timeout. Zero turns it off.
  std::chrono::milliseconds keepalive_interval{0};
  std::chrono::milliseconds keepalive_timeout{0};
  size_t max_message_size = kDefaultMaxDecodingSize;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, Strand strand, ConnectionOptions options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sets up the session (and sends our SETTINGS). False when nghttp2 refuses.
  bool start();
  // Runs until the connection ends; `initial` holds bytes already read off
  // the socket. Must run on the strand.
  asio::awaitable<void> run(std::string initial = {});
  void close(std::string reason);

  // Server: a request's headers are complete.
  std::function<void(std::shared_ptr<Stream>)> on_request;

  // Client: opens a stream with the request headers and the whole body.
  // Null when the session cannot take another stream.
  std::shared_ptr<Stream> submit_request(const Metadata& headers, std::string body,
                                         size_t max_message_size);
  // Server: head of a response that will carry DATA.
  bool submit_response_head(Stream& s, const Metadata& headers);
  // Server: one header block that ends the stream.
  bool submit_trailers_only(Stream& s, const Metadata& headers);
  void send_data(Stream& s, std::string bytes);
  // Ends the DATA of a stream; trailers, if any, follow it.
  void finish(Stream& s, Metadata trailers);
  void reset(Stream& s, uint32_t error_code);
  // Hands `n` received bytes back to flow control (client streams).
  void consume(Stream& s, size_t n);

  // How many answer bytes a stream may keep queued now: its share of the
  // connection's budget among the open streams.
  size_t answer_share() const;

  bool closed() const { return closed_; }
  bool accepting_streams() const { return !closed_ && !goaway_; }
  const std::string& close_reason() const { return close_reason_; }
  const Strand& strand() const { return strand_; }
  asio::ip::tcp::socket& socket() { return socket_; }

  // Used by the nghttp2 callbacks.
  struct Callbacks;

 private:
  asio::awaitable<void> write_loop(std::shared_ptr<Connection> self);
  asio::awaitable<void> keepalive_loop(std::shared_ptr<Connection> self);
  void signal_write() { write_event_.notify(); }
  void resume(Stream& s);
  Stream* find(int32_t id);

  Strand strand_;
  asio::ip::tcp::socket socket_;
  ConnectionOptions options_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  Event write_event_;
  Event keepalive_event_;
  bool closed_ = false;
  bool goaway_ = false;
  std::string close_reason_;
  Clock::time_point last_read_ = Clock::now();
  bool ping_outstanding_ = false;
  bool write_loop_done_ = false;
  std::string write_buf_;
  // Bytes held for the peer: decoded headers of open streams and answer
  // bytes queued but not yet written. The peak decides whether the
  // allocator is asked to give memory back when the connection ends.
  size_t header_bytes_ = 0;
  size_t answer_bytes_ = 0;
  size_t peak_held_ = 0;
  size_t bytes_read_ = 0;
  void note_held() { peak_held_ = std::max(peak_held_, header_bytes_ + answer_bytes_); }
};

// Runs `op` on `strand` and gives its result to a caller on any executor.
template <class T>
asio::awaitable<T> on_strand(const Strand& strand, asio::awaitable<T> op) {
  // co_spawn needs a default-constructible result.
  auto wrapped = [](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(op);
  };
  auto r = co_await asio::co_spawn(strand, wrapped(std::move(op)), asio::use_awaitable);
  co_return std::move(*r);
}

}  // namespace qf::rpc::detail

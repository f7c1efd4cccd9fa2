#pragma once
// The HTTP/2 glue under the mesh RPC: one nghttp2 session on one connection
// (TLS between peers, plain for pairing and tests), driven from a strand by
// a read loop. Streams are plain records that the
// call tasks (server.cpp, client.cpp) wait on; every member is touched on the
// strand only. What one socket read brings is finished on the thread that
// read it: the tasks it wakes run on right there once nghttp2 has returned,
// and what they answer is written to the socket at once. A unary call thus
// needs neither another thread nor a timer; time-outs share one timer per
// connection that is moved only when a deadline comes earlier.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/peer_tls/stream.hpp"
#include "core/rpc/grpc_frame.hpp"
#include "core/rpc/grpc_status.hpp"

struct nghttp2_session;

namespace qf::rpc::detail {

using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

// A suspended task; resume() continues it on the calling thread, once.
class Resumable {
 public:
  virtual ~Resumable() = default;
  virtual void resume() = 0;
};

template <class F>
class ResumeWith final : public Resumable {
 public:
  explicit ResumeWith(F f) : f_(std::move(f)) {}
  void resume() override { std::move(f_)(); }

 private:
  F f_;
};

template <class F>
std::unique_ptr<Resumable> make_resumable(F f) {
  return std::make_unique<ResumeWith<F>>(std::move(f));
}

// Runs what it is given at once, where it is given. Only the completion of a
// call task uses it: that completion has nothing left to do, and posting it
// would wake another thread for nothing.
struct InlineExecutor {
  asio::execution_context* context = nullptr;
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context; }
  static constexpr asio::execution::blocking_t::always_t query(asio::execution::blocking_t) noexcept { return {}; }
  InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  InlineExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return *this; }
  friend bool operator==(const InlineExecutor& a, const InlineExecutor& b) noexcept { return a.context == b.context; }
  friend bool operator!=(const InlineExecutor& a, const InlineExecutor& b) noexcept { return a.context != b.context; }
};

// Outgoing DATA bytes of one stream, handed to nghttp2 in pieces: owned
// strings, or views of a buffer that `keep` holds until they are taken.
struct ByteQueue {
  struct Part {
    std::string owned;
    std::shared_ptr<const void> keep;
    std::string_view view;  // used when `keep` is set
    std::string_view bytes() const { return keep ? view : std::string_view(owned); }
  };
  std::deque<Part> parts;
  size_t front_offset = 0;
  size_t size = 0;
  void push(std::string s) {
    size += s.size();
    if (s.empty()) return;
    parts.emplace_back().owned = std::move(s);
  }
  void push_view(std::shared_ptr<const void> keep, std::string_view v) {
    size += v.size();
    if (!v.empty() && keep) parts.push_back(Part{{}, std::move(keep), v});
    else if (!v.empty()) parts.emplace_back().owned = std::string(v);
  }
  // Takes up to n bytes: owned ones are appended to dst, views are handed
  // to `view` with what keeps them (their bytes are not copied).
  template <class ViewSink>
  void take(std::string& dst, size_t n, ViewSink&& view);
};

template <class ViewSink>
void ByteQueue::take(std::string& dst, size_t n, ViewSink&& view) {
  n = std::min(n, size);
  size -= n;
  while (n > 0) {
    Part& front = parts.front();
    const std::string_view bytes = front.bytes();
    const size_t k = std::min(n, bytes.size() - front_offset);
    if (front.keep) view(front.keep, bytes.substr(front_offset, k));
    else dst.append(bytes.data() + front_offset, k);
    n -= k;
    front_offset += k;
    if (front_offset == bytes.size()) {
      parts.pop_front();
      front_offset = 0;
    }
  }
}

struct Stream {
  Stream(size_t limit, const char* direction, bool gated = false, size_t free_up_to = 0)
      : parser(limit, direction, gated, free_up_to) {}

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
  // What the parser hands message bodies to, while a reader takes them as
  // they arrive (kept here as long as the parser may use it).
  std::shared_ptr<MessageSink> sink;
  std::deque<std::string> messages;
  size_t queued_bytes = 0;     // bytes of `messages`
  size_t unconsumed = 0;       // received but not yet returned to flow control
  bool manual_flow = false;    // client streams credit the window as they are read
  // Server: request bytes that came after a message prefix the call has not
  // let in yet. They are not credited to flow control until taken, so the
  // peer can send no more than its window ahead of the call's room.
  std::string inbox;
  // Sent.
  bool response_started = false;
  ByteQueue out;
  bool out_end = false;
  std::vector<std::pair<std::string, std::string>> out_trailers;
  bool deferred = false;

  // The one task waiting on this stream (Connection::wait), and the time by
  // which it wants to be woken whatever happens.
  std::unique_ptr<Resumable> waiter;
  Clock::time_point deadline = Clock::time_point::max();
  // Server: while set, the stream going away cancels the call's task (its
  // handler or stream producer) at its next wait.
  asio::cancellation_signal cancel;
  bool cancel_on_close = false;
};

// What one server connection may hold at a time, whatever its peer does.
inline constexpr uint32_t kMaxConcurrentStreams = 100;
inline constexpr size_t kConnectionHeaderBudget = 4 * 1024 * 1024;
inline constexpr size_t kConnectionAnswerBudget = 16 * 1024 * 1024;
// How far one answer stream may run ahead of its reader at most. Pieces
// are asked for at half of it: 512 KiB, so a file range's pieces each take
// one trip through the blocking pool per 512 KiB; at 256 KiB the streams'
// pieces came too slowly to keep a fast connection busy.
inline constexpr size_t kStreamAnswerHighWater = 1024 * 1024;
// Server flow control for request bodies. A stream may send this much
// before its call has found room for its message: enough for every small
// request to arrive in one go, little enough that 100 streams waiting for
// room hold a few MiB. A first message no longer than this is taken at
// once, without room of its own: its bytes are in memory either way.
inline constexpr int32_t kRequestStreamWindow = 64 * 1024;
// A message let in that is larger than the above gets this window, so a
// large body flows at link speed into the room reserved for it.
inline constexpr int32_t kAdmittedStreamWindow = 4 * 1024 * 1024;
// The connection window: above what the waiting streams can hold together,
// so that they never starve a stream that was let in.
inline constexpr int32_t kRequestConnectionWindow = 16 * 1024 * 1024;
static_assert(size_t{kRequestStreamWindow} * kMaxConcurrentStreams < size_t{kRequestConnectionWindow} / 2);

// The close reason of a connection whose keep-alive PING went unanswered.
inline constexpr std::string_view kKeepaliveLost = "keep-alive timed out";

struct ConnectionOptions {
  bool server = true;
  // Keep-alive (either side): PING after this much silence, close when no
  // answer comes within keepalive_timeout. Zero turns it off.
  std::chrono::milliseconds keepalive_interval{0};
  std::chrono::milliseconds keepalive_timeout{0};
  size_t max_message_size = kDefaultMaxDecodingSize;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tls::PeerStream stream, Strand strand, ConnectionOptions options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sets up the session (and sends our SETTINGS). False when nghttp2 refuses.
  bool start();
  // Runs until the connection ends; `initial` holds bytes already read off
  // the socket. Must run on the strand.
  asio::awaitable<void> run(std::string initial = {});
  void close(std::string reason);

  // Server: a request's headers are complete. Called on the strand once
  // nghttp2 has returned, never inside it.
  std::function<void(std::shared_ptr<Stream>)> on_request;

  // Suspends the calling task (on the strand) until the stream changes:
  // data, its end, its close, room for more answer bytes, or its deadline.
  // The task re-checks what it waits for. A task woken by the socket read
  // (or by a write) runs on at once on that thread; only a wake from
  // outside those hands it to the strand's queue.
  asio::awaitable<void> wait(Stream& s) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &s](auto handler) {
          s.waiter = make_resumable(std::move(handler));
          if (s.closed || closed_) wake(s);
        },
        asio::use_awaitable);
  }
  // Wakes the stream's waiter by `t` at the latest.
  void set_deadline(Stream& s, Clock::time_point t);
  void wake(Stream& s);

  // Client: opens a stream with the request headers and the whole body.
  // Null when the session cannot take another stream.
  std::shared_ptr<Stream> submit_request(const Metadata& headers, std::string body,
                                         size_t max_message_size);
  // Server: head of a response that will carry DATA.
  bool submit_response_head(Stream& s, const Metadata& headers);
  // Server: one header block that ends the stream.
  bool submit_trailers_only(Stream& s, const Metadata& headers);
  void send_data(Stream& s, std::string bytes);
  // The same for bytes that `keep` owns; they are copied out as they leave.
  void send_view(Stream& s, std::shared_ptr<const void> keep, std::string_view bytes);
  // Ends the DATA of a stream; trailers, if any, follow it.
  void finish(Stream& s, Metadata trailers);
  void reset(Stream& s, uint32_t error_code);
  // Hands `n` received bytes back to flow control (client streams).
  void consume(Stream& s, size_t n);
  // Server: lets the request message whose prefix the stream's parser
  // waits on take its body (the call has found room for it), and gives it
  // what already waits in the inbox.
  void allow_message(Stream& s);

  // How many answer bytes a stream may keep queued now: its share of the
  // connection's budget among the open streams.
  size_t answer_share() const;

  // Submissions between these two leave in one write.
  void begin_batch() { ++batch_; }
  void end_batch() {
    if (--batch_ == 0 && in_event_ == 0 && flush_wanted_) {
      flush_wanted_ = false;
      flush();
    }
  }

  bool closed() const { return closed_; }
  bool is_tls() const { return stream_.is_tls(); }
  bool accepting_streams() const { return !closed_ && !goaway_; }
  const std::string& close_reason() const { return close_reason_; }
  const Strand& strand() const { return strand_; }
  // When the last stream went away (or the connection began): nothing
  // while a stream is open. A kept connection is closed after a while idle.
  std::optional<Clock::time_point> idle_since() const {
    if (!streams_.empty()) return std::nullopt;
    return idle_since_;
  }

  // Used by the nghttp2 callbacks.
  struct Callbacks;

 private:
  asio::awaitable<void> keepalive_loop(std::shared_ptr<Connection> self);
  // Hands nghttp2's output to the socket now, or to an asynchronous write
  // when the socket is full (always, over TLS).
  void flush();
  // Writes write_iov_ in the background; its end flushes what came meanwhile.
  void write_later();
  // Within an event or a batch the frames wait for its end, so that one
  // answer (head, message, trailers) leaves in one write.
  void signal_write() {
    if (in_event_ > 0 || batch_ > 0) flush_wanted_ = true;
    else flush();
  }
  void resume(Stream& s);
  // Feeds bytes read from the socket to nghttp2, then starts new requests,
  // flushes and resumes the tasks that were woken.
  void feed(const uint8_t* data, size_t n);
  // While an event is handled, wakes are queued and run at its end.
  void begin_event() { ++in_event_; }
  void end_event();
  void drain();
  void arm_deadline(Clock::time_point t);
  void on_deadline();
  // Marks a stream closed, cancels its running task if asked, wakes it.
  void stream_gone(const std::shared_ptr<Stream>& s);
  // Server: request DATA for `s`, given to its parser as far as the parser
  // takes it; the rest waits in the inbox, uncredited.
  void take_request_data(Stream& s, const uint8_t* data, size_t len);
  // Server: an answered request's body is no longer wanted.
  void drop_request_body(Stream& s);
  // Returns `n` bytes of `s` to both windows (only the connection's once
  // the stream is gone).
  void credit(Stream& s, size_t n);
  Stream* find(int32_t id);

  Strand strand_;
  tls::PeerStream stream_;
  Clock::time_point idle_since_ = Clock::now();
  ConnectionOptions options_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::unique_ptr<Resumable>> ready_;
  int in_event_ = 0;
  int batch_ = 0;
  bool flush_wanted_ = false;
  bool drain_posted_ = false;
  std::vector<std::shared_ptr<Stream>> new_requests_;
  asio::steady_timer deadline_timer_;
  Clock::time_point armed_ = Clock::time_point::max();
  asio::steady_timer keepalive_timer_;
  bool writing_ = false;
  bool closed_ = false;
  bool goaway_ = false;
  std::string close_reason_;
  Clock::time_point last_read_ = Clock::now();
  bool ping_outstanding_ = false;
  // One socket write: frames and small payloads gathered in write_buf_,
  // and views of the answers' own buffers between them, written without
  // being copied into it (kept alive by `keep` until written).
  struct WriteSegment {
    size_t offset = 0, length = 0;  // in write_buf_, when `keep` is empty
    std::shared_ptr<const void> keep;
    std::string_view view;
  };
  std::string write_buf_;
  std::vector<WriteSegment> write_segments_;
  size_t write_mark_ = 0;   // write_buf_ bytes before this are in a segment
  size_t write_bytes_ = 0;  // the write's bytes in all
  std::vector<asio::const_buffer> write_iov_;
  void add_write_view(std::shared_ptr<const void> keep, std::string_view view);
  void close_write_buffer_segment();
  // Client: answer message buffers handed back, for the messages of any
  // stream that follows (FrameParser::share_spares).
  std::vector<std::string> spare_messages_;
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

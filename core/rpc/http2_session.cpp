#include "core/rpc/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>

namespace qf::rpc::detail {
namespace {

// Header lists above this are refused (the stream is reset), so a peer cannot
// make us buffer headers without end.
constexpr size_t kMaxHeaderListBytes = 1 << 20;
// A reader that falls behind by this much stops crediting the flow-control
// window, which pauses the peer.
constexpr size_t kQueueHighWater = 1 << 20;
// Bytes gathered from nghttp2 before one socket write.
constexpr size_t kWriteBatch = 256 * 1024;
// The largest DATA frame we send, and (client) the largest we accept.
constexpr int64_t kMaxDataFrame = 256 * 1024;

std::vector<nghttp2_nv> make_nv(const Metadata& headers) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size());
  for (const auto& [k, v] : headers)
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(),
                             v.size(), NGHTTP2_NV_FLAG_NONE});
  return nva;
}

}  // namespace

struct Connection::Callbacks {
  static Connection& conn(void* user) { return *static_cast<Connection*>(user); }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Connection& c = conn(user);
    if (!c.options_.server || frame->hd.type != NGHTTP2_HEADERS ||
        frame->headers.cat != NGHTTP2_HCAT_REQUEST)
      return 0;
    // Request bodies are let in a message at a time, once the call has
    // room for them.
    auto s = std::make_shared<Stream>(c.options_.max_message_size, "sending request", true,
                                      static_cast<size_t>(kRequestStreamWindow));
    s->id = frame->hd.stream_id;
    nghttp2_session_set_stream_user_data(session, s->id, s.get());
    c.streams_[s->id] = std::move(s);
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                       void* user) {
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!s) return 0;
    Connection& c = conn(user);
    const size_t add = namelen + valuelen + 32;
    // One stream's list and all that the connection holds are both capped:
    // HPACK lets a few bytes on the wire stand for kilobytes of headers.
    if (s->header_bytes + add > kMaxHeaderListBytes ||
        (c.options_.server && c.header_bytes_ + add > kConnectionHeaderBudget)) {
      s->oversized_headers = true;
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    s->header_bytes += add;
    c.header_bytes_ += add;
    c.note_held();
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (!n.empty() && n[0] == ':') {
      if (n == ":path") s->path = std::move(v);
      else if (n == ":method") s->method = std::move(v);
      else if (n == ":status") s->http_status = std::atoi(v.c_str());
      return 0;
    }
    (s->headers_done ? s->trailers : s->headers).emplace_back(std::string(n), std::move(v));
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Connection& c = conn(user);
    switch (frame->hd.type) {
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) c.ping_outstanding_ = false;
        return 0;
      case NGHTTP2_GOAWAY:
        c.goaway_ = true;
        return 0;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        break;
      default:
        return 0;
    }
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      const bool first = !s->headers_done;
      // A 1xx head is followed by the real one.
      if (first && s->http_status >= 100 && s->http_status < 200) {
        s->headers.clear();
        return 0;
      }
      s->headers_done = true;
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->remote_ended = true;
      if (first && c.options_.server) {
        auto it = c.streams_.find(s->id);
        if (it != c.streams_.end()) c.new_requests_.push_back(it->second);
      }
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->remote_ended = true;
    c.wake(*s);
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                           const uint8_t* data, size_t len, void* user) {
    Connection& c = conn(user);
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
    if (!s) {
      nghttp2_session_consume_connection(session, len);
      return 0;
    }
    if (c.options_.server) {
      c.take_request_data(*s, data, len);
      return 0;
    }
    const size_t before = s->messages.size();
    s->parser.feed(data, len, s->messages);
    for (size_t i = before; i < s->messages.size(); ++i) s->queued_bytes += s->messages[i].size();
    if (s->manual_flow) {
      s->unconsumed += len;
      if (s->queued_bytes <= kQueueHighWater) {
        nghttp2_session_consume(session, stream_id, s->unconsumed);
        s->unconsumed = 0;
      }
    }
    c.wake(*s);
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                             void* user) {
    Connection& c = conn(user);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    Stream& s = *it->second;
    s.closed = true;
    s.reset_code = error_code;
    c.header_bytes_ -= std::min(c.header_bytes_, s.header_bytes);
    c.answer_bytes_ -= std::min(c.answer_bytes_, s.out.size);
    s.inbox = std::string();
    if (s.unconsumed > 0) {
      // The stream window is gone with the stream; the connection's is not.
      nghttp2_session_consume_connection(session, s.unconsumed);
      s.unconsumed = 0;
    }
    c.stream_gone(it->second);
    c.streams_.erase(it);
    if (c.streams_.empty()) c.idle_since_ = Clock::now();
    return 0;
  }

  // DATA frames as large as the peer and the windows allow, up to a bound:
  // fewer frames means fewer copies and callbacks per chunk.
  static ssize_t read_length(nghttp2_session*, uint8_t, int32_t, int32_t session_window,
                             int32_t stream_window, uint32_t remote_max_frame_size, void*) {
    const int64_t n = std::min<int64_t>({session_window, stream_window, remote_max_frame_size, kMaxDataFrame});
    return static_cast<ssize_t>(std::max<int64_t>(n, 1));
  }

  // DATA payloads are not copied into nghttp2: send_data below takes them
  // from the stream's queue into the socket write, views of an answer's own
  // buffer without a copy.
  static ssize_t read_data(nghttp2_session* session, int32_t stream_id, uint8_t*, size_t length,
                           uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const size_t n = std::min(length, s->out.size);
    if (n == 0 && !s->out_end) {
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == s->out.size && s->out_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!s->out_trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        auto nva = make_nv(s->out_trailers);
        nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int send_data(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                       nghttp2_data_source* source, void* user) {
    Connection& c = conn(user);
    auto* s = static_cast<Stream*>(source->ptr);
    std::string& out = c.write_buf_;
    out.append(reinterpret_cast<const char*>(framehd), 9);
    const size_t pad = frame->data.padlen;
    if (pad > 0) out.push_back(static_cast<char>(pad - 1));
    s->out.take(out, length, [&c](const std::shared_ptr<const void>& keep, std::string_view v) {
      c.add_write_view(keep, v);
    });
    c.answer_bytes_ -= std::min(c.answer_bytes_, length);
    if (pad > 1) out.append(pad - 1, '\0');
    // A producer may be waiting for room.
    c.wake(*s);
    return 0;
  }
};

Connection::Connection(tls::PeerStream stream, Strand strand, ConnectionOptions options)
    : strand_(std::move(strand)),
      stream_(std::move(stream)),
      options_(options),
      deadline_timer_(strand_),
      keepalive_timer_(strand_) {}

Connection::~Connection() {
  if (session_) nghttp2_session_del(session_);
  // A connection that made us hold a lot (a hostile peer, a large transfer)
  // leaves free pages scattered over the heap: hand them back rather than
  // keep the peak for the life of the process. Posted, so that the call
  // tasks still unwinding have let go of theirs first.
  // (Not under a sanitizer: its allocator owns the heap, and glibc's
  // trim then walks arenas that were never set up.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (peak_held_ > 1024 * 1024 || bytes_read_ > 8 * 1024 * 1024)
    asio::post(strand_.get_inner_executor(), [] { malloc_trim(0); });
#endif
}

size_t Connection::answer_share() const {
  const size_t open = std::max<size_t>(streams_.size(), 1);
  return std::min(kStreamAnswerHighWater, kConnectionAnswerBudget / open);
}

bool Connection::start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, Callbacks::read_length);
  nghttp2_session_callbacks_set_send_data_callback(cbs, Callbacks::send_data);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Both sides credit what they receive themselves: a client as its caller
  // reads, a server as its calls find room for request bodies.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, kMaxHeaderListBytes);
  const int rv = options_.server ? nghttp2_session_server_new2(&session_, cbs, this, opt)
                                 : nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  std::vector<nghttp2_settings_entry> iv;
  int32_t connection_window;
  if (options_.server) {
    iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams});
    iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kRequestStreamWindow)});
    connection_window = kRequestConnectionWindow;
  } else {
    iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
    iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 2 * 1024 * 1024});
    iv.push_back({NGHTTP2_SETTINGS_MAX_FRAME_SIZE, static_cast<uint32_t>(kMaxDataFrame)});
    // Six file ranges' answers on their way at once, each a few pieces
    // ahead: at 5 MiB the origin waited on the window between two credits.
    connection_window = 16 * 1024 * 1024;
  }
  iv.push_back({NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderListBytes)});
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size()) != 0) return false;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window);
  std::error_code ec;
  stream_.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  // flush() writes at once and must never block the thread.
  if (auto* plain = stream_.plain()) plain->non_blocking(true, ec);
  return true;
}

void Connection::close(std::string reason) {
  if (closed_) return;
  closed_ = true;
  close_reason_ = std::move(reason);
  std::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream_.close();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) stream_gone(s);
  header_bytes_ = answer_bytes_ = 0;
  new_requests_.clear();
  deadline_timer_.cancel();
  keepalive_timer_.cancel();
}

void Connection::stream_gone(const std::shared_ptr<Stream>& s) {
  s->closed = true;
  if (s->cancel_on_close) {
    // Emitted from the drain, never inside nghttp2, and only if the task is
    // still in the part that asked for it: its wait ends with
    // operation_aborted and it unwinds.
    ready_.push_back(make_resumable([s] {
      if (s->cancel_on_close) s->cancel.emit(asio::cancellation_type::terminal);
    }));
  }
  wake(*s);
}

void Connection::wake(Stream& s) {
  if (s.waiter) ready_.push_back(std::move(s.waiter));
  if (ready_.empty() || in_event_ > 0 || drain_posted_) return;
  // Woken from outside an event of ours (a handler's own timer, a dropped
  // handle): the strand takes it from here.
  drain_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->drain_posted_ = false;
    self->drain();
  });
}

void Connection::end_event() {
  if (in_event_ > 1) {
    --in_event_;
    return;
  }
  // The outermost event ends: resume the tasks it woke, then write what
  // they all produced at once. A write may wake producers waiting for room.
  while (!ready_.empty() || (flush_wanted_ && batch_ == 0)) {
    while (!ready_.empty()) {
      auto r = std::move(ready_.front());
      ready_.pop_front();
      r->resume();
    }
    if (flush_wanted_ && batch_ == 0) {
      flush_wanted_ = false;
      flush();
    }
  }
  --in_event_;
}

void Connection::drain() {
  begin_event();
  end_event();
}

void Connection::set_deadline(Stream& s, Clock::time_point t) {
  s.deadline = t;
  if (t < armed_ && !closed_) arm_deadline(t);
}

void Connection::arm_deadline(Clock::time_point t) {
  armed_ = t;
  deadline_timer_.expires_at(t);
  deadline_timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;  // moved to an earlier time, or closed
    if (auto self = weak.lock()) self->on_deadline();
  });
}

void Connection::on_deadline() {
  armed_ = Clock::time_point::max();
  begin_event();
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  for (auto& [id, s] : streams_) {
    if (s->deadline <= now) wake(*s);
    else next = std::min(next, s->deadline);
  }
  if (next != Clock::time_point::max() && !closed_) arm_deadline(next);
  end_event();
}

asio::awaitable<void> Connection::run(std::string initial) {
  auto self = shared_from_this();
  if (options_.keepalive_interval.count() > 0)
    asio::co_spawn(strand_, keepalive_loop(self), asio::detached);
  flush();  // our SETTINGS
  if (!initial.empty() && !closed_) feed(reinterpret_cast<const uint8_t*>(initial.data()), initial.size());
  std::vector<uint8_t> buf(64 * 1024);
  while (!closed_) {
    auto [ec, n] = co_await stream_.read_some(asio::buffer(buf));
    if (ec) {
      close(ec == asio::error::eof ? "connection closed by peer" : ec.message());
      break;
    }
    // Closed while the read was completing: the streams are gone, so nghttp2
    // must not see these bytes (its callbacks would reach freed streams).
    if (closed_) break;
    last_read_ = Clock::now();
    bytes_read_ += n;
    feed(buf.data(), n);
  }
}

void Connection::feed(const uint8_t* data, size_t n) {
  begin_event();
  const auto rv = nghttp2_session_mem_recv(session_, data, n);
  if (rv < 0) close(nghttp2_strerror(static_cast<int>(rv)));
  // Requests whose head arrived start now, on this thread; one whose body
  // came along runs to its answer before the next read.
  while (!new_requests_.empty() && !closed_) {
    auto s = std::move(new_requests_.front());
    new_requests_.erase(new_requests_.begin());
    if (on_request) on_request(std::move(s));
  }
  flush_wanted_ = true;  // SETTINGS and PING acknowledgements, window updates
  end_event();
}

void Connection::add_write_view(std::shared_ptr<const void> keep, std::string_view view) {
  close_write_buffer_segment();
  write_segments_.push_back(WriteSegment{0, 0, std::move(keep), view});
  write_bytes_ += view.size();
}

void Connection::close_write_buffer_segment() {
  if (write_buf_.size() > write_mark_) {
    write_segments_.push_back(WriteSegment{write_mark_, write_buf_.size() - write_mark_, {}, {}});
    write_bytes_ += write_buf_.size() - write_mark_;
    write_mark_ = write_buf_.size();
  }
}

namespace {

// Drops the first n bytes of a write's buffers.
void consume_buffers(std::vector<asio::const_buffer>& iov, size_t n) {
  size_t whole = 0;
  while (whole < iov.size() && n >= iov[whole].size()) n -= iov[whole++].size();
  iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(whole));
  if (n > 0 && !iov.empty()) iov.front() += n;
}

}  // namespace

void Connection::flush() {
  if (closed_ || writing_) return;  // a pending write flushes again when it ends
  std::string& out = write_buf_;
  for (;;) {
    out.clear();
    write_segments_.clear();
    write_mark_ = 0;
    write_bytes_ = 0;
    for (;;) {
      const uint8_t* data = nullptr;
      const size_t before = out.size() - write_mark_ + write_bytes_;
      // DATA frames arrive through send_data: headers appended to `out`,
      // payloads as views of the answer's buffers.
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        close(nghttp2_strerror(static_cast<int>(n)));
        return;
      }
      if (n > 0) out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      const size_t gathered = out.size() - write_mark_ + write_bytes_;
      if (gathered >= kWriteBatch) break;
      if (n == 0 && (gathered == before || !nghttp2_session_want_write(session_))) break;
    }
    close_write_buffer_segment();
    if (write_bytes_ == 0) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) close("session finished");
      return;
    }
    // write_buf_ is complete now: its segments can point into it.
    write_iov_.clear();
    for (const auto& seg : write_segments_)
      write_iov_.push_back(seg.keep ? asio::buffer(seg.view.data(), seg.view.size())
                                    : asio::buffer(out.data() + seg.offset, seg.length));
    asio::ip::tcp::socket* plain = stream_.plain();
    if (!plain) {
      // TLS makes its records in a write of its own.
      write_later();
      return;
    }
    size_t done = 0;
    std::error_code ec;
    while (done < write_bytes_ && !ec) {
      const size_t n = plain->write_some(write_iov_, ec);
      done += n;
      consume_buffers(write_iov_, n);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // The socket is full: the rest goes out as it drains (the buffers and
      // views stay as they are until then), and the end of that write
      // flushes whatever came meanwhile.
      write_later();
      return;
    }
    write_segments_.clear();
    if (ec) {
      close(ec.message());
      return;
    }
  }
}

void Connection::write_later() {
  writing_ = true;
  stream_.async_write_all(write_iov_, strand_, [self = shared_from_this()](std::error_code ec) {
    self->writing_ = false;
    self->write_segments_.clear();
    if (ec) return self->close(ec.message());
    self->begin_event();
    self->flush_wanted_ = true;
    self->end_event();
  });
}

asio::awaitable<void> Connection::keepalive_loop(std::shared_ptr<Connection> /*keeps us alive*/) {
  while (!closed_) {
    std::error_code ec;
    const auto idle_until = last_read_ + options_.keepalive_interval;
    if (Clock::now() < idle_until) {
      keepalive_timer_.expires_at(idle_until);
      co_await keepalive_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    ping_outstanding_ = true;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    flush();
    keepalive_timer_.expires_after(options_.keepalive_timeout);
    co_await keepalive_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) break;
    if (ping_outstanding_) {
      close(std::string(kKeepaliveLost));
      break;
    }
  }
}

Stream* Connection::find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Stream> Connection::submit_request(const Metadata& headers, std::string body,
                                                   size_t max_message_size) {
  if (!accepting_streams()) return nullptr;
  auto s = std::make_shared<Stream>(max_message_size, "receiving response");
  s->manual_flow = true;
  s->parser.share_spares(&spare_messages_);
  s->out.push(std::move(body));
  s->out_end = true;
  auto nva = make_nv(headers);
  nghttp2_data_provider prd;
  prd.source.ptr = s.get();
  prd.read_callback = Callbacks::read_data;
  const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prd, s.get());
  if (id < 0) return nullptr;
  s->id = id;
  streams_[id] = s;
  signal_write();
  return s;
}

bool Connection::submit_response_head(Stream& s, const Metadata& headers) {
  if (s.closed) return false;
  auto nva = make_nv(headers);
  nghttp2_data_provider prd;
  prd.source.ptr = &s;
  prd.read_callback = Callbacks::read_data;
  s.response_started = true;
  drop_request_body(s);
  const int rv = nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &prd);
  signal_write();
  return rv == 0;
}

bool Connection::submit_trailers_only(Stream& s, const Metadata& headers) {
  if (s.closed) return false;
  auto nva = make_nv(headers);
  s.response_started = true;
  drop_request_body(s);
  // A request body still on its way is left to arrive and be dropped: a reset
  // sent now could overtake the answer.
  const int rv = nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
  signal_write();
  return rv == 0;
}

void Connection::resume(Stream& s) {
  if (s.deferred && !s.closed) {
    s.deferred = false;
    nghttp2_session_resume_data(session_, s.id);
  }
  signal_write();
}

void Connection::send_data(Stream& s, std::string bytes) {
  if (s.closed) return;
  answer_bytes_ += bytes.size();
  note_held();
  s.out.push(std::move(bytes));
  resume(s);
}

void Connection::send_view(Stream& s, std::shared_ptr<const void> keep, std::string_view bytes) {
  if (s.closed) return;
  answer_bytes_ += bytes.size();
  note_held();
  s.out.push_view(std::move(keep), bytes);
  resume(s);
}

void Connection::finish(Stream& s, Metadata trailers) {
  if (s.closed) return;
  s.out_trailers = std::move(trailers);
  s.out_end = true;
  resume(s);
}

void Connection::reset(Stream& s, uint32_t error_code) {
  if (s.closed || closed_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, error_code);
  signal_write();
}

void Connection::credit(Stream& s, size_t n) {
  if (n == 0 || closed_) return;
  if (s.closed) nghttp2_session_consume_connection(session_, n);
  else nghttp2_session_consume(session_, s.id, n);
  signal_write();
}

void Connection::take_request_data(Stream& s, const uint8_t* data, size_t len) {
  // Once a request is answered, whatever else its client sends is dropped
  // unread rather than queued for nobody.
  if (s.response_started) return credit(s, len);
  size_t used = 0;
  if (s.inbox.empty()) used = s.parser.feed(data, len, s.messages);
  if (used < len) {
    s.inbox.append(reinterpret_cast<const char*>(data) + used, len - used);
    s.unconsumed += len - used;
  }
  credit(s, used);
  wake(s);
}

void Connection::allow_message(Stream& s) {
  const auto waiting = s.parser.waiting();
  if (!waiting || s.closed || closed_) return;
  s.parser.allow();
  // A large body gets a window to match (its room is reserved whole).
  if (*waiting > static_cast<size_t>(kRequestStreamWindow))
    nghttp2_session_set_local_window_size(
        session_, NGHTTP2_FLAG_NONE, s.id,
        static_cast<int32_t>(std::min<size_t>(*waiting, static_cast<size_t>(kAdmittedStreamWindow))));
  if (!s.inbox.empty()) {
    const size_t used = s.parser.feed(reinterpret_cast<const uint8_t*>(s.inbox.data()), s.inbox.size(), s.messages);
    s.inbox.erase(0, used);
    s.unconsumed -= std::min(s.unconsumed, used);
    credit(s, used);
  }
  signal_write();
}

void Connection::drop_request_body(Stream& s) {
  const size_t held = s.unconsumed;
  s.inbox = std::string();
  s.messages.clear();
  s.unconsumed = 0;
  credit(s, held);
}

void Connection::consume(Stream& s, size_t n) {
  if (!s.manual_flow) return;
  s.queued_bytes -= std::min(s.queued_bytes, n);
  if (s.closed || closed_ || s.unconsumed == 0 || s.queued_bytes > kQueueHighWater) return;
  nghttp2_session_consume(session_, s.id, s.unconsumed);
  s.unconsumed = 0;
  signal_write();
}

}  // namespace qf::rpc::detail

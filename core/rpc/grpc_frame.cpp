/*
 * Splits a received byte stream into gRPC messages and writes the same five-byte prefix for
 * outgoing ones. feed() takes pieces cut anywhere: it collects a prefix, checks its flag and
 * length, then gathers the body for the output queue or passes it straight to a sink. On a gated
 * parser a body may have to wait for allow(), which reuses buffers handed back through recycle().
 * Once failure_ is set, feed() parses nothing more.
 */
#include "core/rpc/grpc_frame.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qf::rpc {

// The leading 0 marks the message as uncompressed; the length follows in big-endian order, so 300
// gives 0, 0, 0, 1, 44. Higher bits than the low 32 are lost, so check_outgoing_size has to pass
// first.
void append_frame_prefix(std::string& out, size_t length) {
  out.push_back(0);
  out.push_back(static_cast<char>((length >> 24) & 0xFF));
  out.push_back(static_cast<char>((length >> 16) & 0xFF));
  out.push_back(static_cast<char>((length >> 8) & 0xFF));
  out.push_back(static_cast<char>(length & 0xFF));
}

std::optional<RpcStatus> check_outgoing_size(size_t length, std::optional<size_t> limit) {
  if (limit && length > *limit) return message_too_large(length, *limit);
  // Four length bytes can express no more, so this bound holds even without a limit; exactly
  // 0xFFFFFFFF still passes.
  if (length > 0xFFFFFFFFull)
    return RpcStatus{
        StatusCode::ResourceExhausted,
        fmt::format("Cannot return body with more than 4GB of data but got {} bytes", length),
        {}};
  return std::nullopt;
}

void FrameParser::allow() {
  // Permission cannot be given ahead: before a message's prefix is complete this does nothing.
  if (!have_header_ || allowed_) return;
  allowed_ = true;
  body_.clear();
  // A spare that fits holds the message; a larger one than needed is fine.
  for (auto it = spares_->begin(); it != spares_->end(); ++it) {
    if (it->capacity() >= want_) {
      body_ = std::move(*it);
      spares_->erase(it);
      body_.clear();
      break;
    }
  }
  body_.reserve(want_);
}

void FrameParser::recycle(std::string&& used) {
  // Oversized buffers are dropped so that one big message does not keep its memory held.
  if (used.capacity() > kMaxSpareMessage || used.capacity() == 0 || spares_->size() >= kSpareMessages) return;
  used.clear();
  spares_->push_back(std::move(used));
}

void FrameParser::set_sink(MessageSink* sink) {
  // A sink set in mid-message first gets what is already gathered: with 100 of 250 bytes buffered,
  // sunk_ starts at 100 and feed() passes on the other 150.
  if (sink && have_header_ && allowed_ && !sink_) {
    sink->begin(want_);
    if (!body_.empty()) sink->part(reinterpret_cast<const uint8_t*>(body_.data()), body_.size());
    sunk_ = body_.size();
    recycle(std::move(body_));
    // recycle() may turn the buffer down and leave it untouched, so body_ is emptied here either
    // way.
    body_ = std::string();
  }
  sink_ = sink;
}

size_t FrameParser::feed(const uint8_t* data, size_t len, std::deque<std::string>& out) {
  const size_t given = len;
  while (len > 0 && !failure_) {
    if (!have_header_) {
      const size_t n = std::min(len, kPrefixLength - header_fill_);
      std::copy(data, data + n, header_ + header_fill_);
      header_fill_ += n;
      data += n;
      len -= n;
      if (header_fill_ < kPrefixLength) break;
      header_fill_ = 0;
      const uint8_t flag = header_[0];
      // Widened before shifting, since a first byte of 0x80 or more would overflow int.
      const size_t length = (size_t{header_[1]} << 24) | (size_t{header_[2]} << 16) |
                            (size_t{header_[3]} << 8) | size_t{header_[4]};
      if (flag == 1) {
        compressed_ = true;
        failure_ = RpcStatus{
            StatusCode::Internal,
            "protocol error: received message with compressed-flag but no grpc-encoding was "
            "specified",
            {}};
        break;
      }
      if (flag != 0) {
        failure_ = RpcStatus{
            StatusCode::Internal,
            fmt::format("protocol error: received message with invalid compression flag: {} "
                        "(valid flags are 0 and 1), while {}",
                        flag, direction_),
            {}};
        break;
      }
      // Checked before allow() reserves the announced length, so an excessive one costs no memory.
      if (length > limit_) {
        failure_ = message_too_large(length, limit_);
        break;
      }
      have_header_ = true;
      want_ = length;
      allowed_ = false;
      if (sink_) {
        allowed_ = true;
        sunk_ = 0;
        sink_->begin(length);
      }
      // A small first message needs no room of its own: its bytes are no
      // more than the window lets the peer send ahead anyway.
      if (!gated_ || want_ == 0 || (!emitted_ && want_ <= free_up_to_)) allow();
    }
    // The one return that can leave input untaken: the caller must keep the remainder and feed it
    // again after allow().
    if (!allowed_) return given - len;
    if (sink_) {
      const size_t n = std::min(len, want_ - sunk_);
      if (n > 0) sink_->part(data, n);
      sunk_ += n;
      data += n;
      len -= n;
      if (sunk_ == want_) {
        emitted_ = true;
        have_header_ = false;
        allowed_ = false;
        sink_->end();
      }
      continue;
    }
    const size_t n = std::min(len, want_ - body_.size());
    body_.append(reinterpret_cast<const char*>(data), n);
    data += n;
    len -= n;
    // An empty message gets here with n at 0 and is emitted at once, even if its prefix used up
    // the input.
    if (body_.size() == want_) {
      emitted_ = true;
      out.push_back(std::move(body_));
      body_ = std::string();
      have_header_ = false;
      allowed_ = false;
    }
  }
  return given;
}

}  // namespace qf::rpc

#pragma once
// gRPC length-prefixed messages: one flag byte (0: not compressed), a 4-byte
// big-endian length, then the message. The parser takes a DATA stream in
// pieces and hands out whole messages, refusing one above its limit before
// buffering it; a message's buffer is reserved once at its announced length.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rpc/grpc_status.hpp"

namespace qf::rpc {

inline constexpr size_t kPrefixLength = 5;
// Without a configured limit a side accepts at most 4 MiB.
inline constexpr size_t kDefaultMaxDecodingSize = 4 * 1024 * 1024;
inline constexpr size_t kMaxMessageSize256 = 256 * 1024 * 1024;
// Buffers a parser keeps for reuse (at most a stream's queue of 64 KiB
// chunks), and the largest of them.
inline constexpr size_t kSpareMessages = 16;
inline constexpr size_t kMaxSpareMessage = 1024 * 1024;

// Appends the prefix for a message of `length` bytes.
void append_frame_prefix(std::string& out, size_t length);

// A message too long to frame or over `limit` (if any), as the status the
// sending side fails with; nothing when it may be sent.
std::optional<RpcStatus> check_outgoing_size(size_t length, std::optional<size_t> limit);

// Takes message bodies in pieces as they arrive, instead of the parser
// gathering each into a buffer of its own: begin with a message's length,
// its bytes in order, end once all are in.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void begin(size_t length) = 0;
  virtual void part(const uint8_t* data, size_t n) = 0;
  virtual void end() = 0;
};

class FrameParser {
 public:
  // `direction` ends the invalid-flag message: "sending request" on the
  // server, "receiving response" on the client. A gated parser stops after
  // the prefix of each message until allow() lets that message's body in,
  // so that its owner can find room for it first; a first message no longer
  // than `free_up_to` (and an empty one) is taken at once.
  FrameParser(size_t limit, const char* direction, bool gated = false, size_t free_up_to = 0)
      : limit_(limit), direction_(direction), gated_(gated), free_up_to_(free_up_to) {}

  // Adds bytes; complete messages are appended to `out`. Returns how many
  // bytes it took: all of them, except that a gated parser leaves what
  // follows a prefix that waits for allow(). After a failure the parser
  // keeps its status and takes (ignores) all further input.
  size_t feed(const uint8_t* data, size_t len, std::deque<std::string>& out);
  const std::optional<RpcStatus>& failure() const { return failure_; }
  // The failure is a message with the compressed flag set.
  bool compressed() const { return compressed_; }
  // True when the input so far ends inside a frame.
  bool mid_frame() const { return have_header_ || header_fill_ > 0; }
  // The length of the message whose prefix is read and whose body waits
  // for allow(); nothing when none waits.
  std::optional<size_t> waiting() const {
    if (have_header_ && !allowed_) return want_;
    return std::nullopt;
  }
  // Lets the waiting message's body in; room for all of it is reserved at
  // once (the length is within the limit), so the buffer never grows past it.
  void allow();
  // The bytes of the message being received: what a message in progress
  // holds, or is about to once allowed.
  size_t pending_length() const { return have_header_ ? want_ : 0; }
  // A message's buffer its reader is done with: the next messages are read
  // into such buffers (cleared first) instead of new ones, so a stream of
  // equal messages maps no memory per message. A few are kept, none larger
  // than kMaxSpareMessage.
  void recycle(std::string&& used);
  // Keeps those buffers in `spares` instead (its owner's, shared by the
  // parsers of its streams and outliving them), so a stream that follows
  // another reuses its buffers.
  void share_spares(std::vector<std::string>* spares) { spares_ = spares; }
  // From now on message bodies go to `sink` (not for a gated parser): a
  // message under way goes on there with what it has so far. Unset (null)
  // only to end the stream: a message the sink had begun is never whole.
  void set_sink(MessageSink* sink);

 private:
  size_t limit_;
  const char* direction_;
  bool gated_;
  size_t free_up_to_;
  uint8_t header_[kPrefixLength] = {};
  size_t header_fill_ = 0;
  bool have_header_ = false;
  bool allowed_ = false;
  bool emitted_ = false;
  size_t want_ = 0;
  std::string body_;
  MessageSink* sink_ = nullptr;
  size_t sunk_ = 0;  // bytes of the message under way given to the sink
  std::vector<std::string> own_spares_;
  std::vector<std::string>* spares_ = &own_spares_;
  std::optional<RpcStatus> failure_;
  bool compressed_ = false;
};

}  // namespace qf::rpc

#pragma once
// The chunks of a PullPayload answer taken as their bytes arrive: each
// message's head (the fields before its bytes) is decoded once it is whole,
// and the bytes go on to the reader in the pieces they came in, with no
// buffer per message. A message whose bytes are not its last field (a peer
// may order fields as it likes) is gathered whole and decoded as usual.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/rpc/grpc_frame.hpp"
#include "core/rpc/messages.hpp"

namespace qf::rpc {

struct ChunkReader {
  // A chunk's fields without its bytes, and how many bytes follow; false
  // stops the stream.
  std::function<bool(const PayloadChunk& head, size_t length)> begin;
  // The chunk's bytes in order, in pieces: `length` in all before the next
  // begin.
  std::function<void(std::string_view bytes)> part;
};

class ChunkSink final : public MessageSink {
 public:
  explicit ChunkSink(ChunkReader reader) : reader_(std::move(reader)) {}

  void begin(size_t length) override;
  void part(const uint8_t* data, size_t n) override;
  void end() override;
  // A message the parser gathered whole before the sink took over.
  void message(std::string_view body);

  // The reader asked to stop, or a message did not decode (failure()):
  // whatever comes after is ignored.
  bool stopped() const { return stopped_; }
  const std::optional<RpcStatus>& failure() const { return failure_; }
  // Messages ended so far.
  uint64_t messages() const { return messages_; }

 private:
  enum class Mode { kHead, kBytes, kWhole };
  // Looks for the bytes field that ends the message in what the head holds.
  void scan_head();
  // Decodes a message held whole and hands it to the reader.
  void deliver(std::string_view body);
  void start_bytes(size_t at, size_t length);

  ChunkReader reader_;
  Mode mode_ = Mode::kHead;
  size_t length_ = 0;  // of the message under way
  std::string head_;   // kHead: its first bytes; kWhole: all of them
  size_t scan_ = 0;    // where the next field of the head starts
  bool stopped_ = false;
  std::optional<RpcStatus> failure_;
  uint64_t messages_ = 0;
};

}  // namespace qf::rpc

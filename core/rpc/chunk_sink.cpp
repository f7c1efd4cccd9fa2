#include "core/rpc/chunk_sink.hpp"

#include <algorithm>

namespace qf::rpc {

namespace {

// More head than this (a long clip id and the fields before the bytes take
// a few hundred) and the message is gathered whole.
constexpr size_t kMaxHead = 4096;
// The chunk's bytes field.
constexpr uint64_t kBytesField = 4;

enum class Scan { kMore, kFound, kOther };

// A varint from `at` in `in`: its value and end, kMore when `in` stops
// inside it, kOther when it runs past ten bytes (the decoder then says why).
Scan varint_at(std::string_view in, size_t at, uint64_t& value, size_t& end) {
  value = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (at + i >= in.size()) return Scan::kMore;
    const auto b = static_cast<uint8_t>(in[at + i]);
    value |= uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) {
      end = at + i + 1;
      return Scan::kFound;
    }
  }
  return Scan::kOther;
}

}  // namespace

void ChunkSink::begin(size_t length) {
  length_ = length;
  head_.clear();
  scan_ = 0;
  mode_ = Mode::kHead;
}

void ChunkSink::part(const uint8_t* data, size_t n) {
  if (stopped_) return;
  std::string_view in(reinterpret_cast<const char*>(data), n);
  if (mode_ == Mode::kBytes) {
    reader_.part(in);
    return;
  }
  if (mode_ == Mode::kWhole) {
    head_.append(in);
    return;
  }
  const size_t room = kMaxHead - head_.size();
  head_.append(in.substr(0, room));
  in.remove_prefix(std::min(room, in.size()));
  scan_head();
  if (stopped_) return;
  if (mode_ == Mode::kBytes) {
    if (!in.empty()) reader_.part(in);
  } else if (mode_ == Mode::kWhole) {
    head_.append(in);
  } else if (head_.size() == kMaxHead && head_.size() < length_) {
    mode_ = Mode::kWhole;
    head_.append(in);
  }
}

void ChunkSink::scan_head() {
  const std::string_view in(head_);
  while (scan_ < in.size()) {
    uint64_t key = 0, value = 0;
    size_t at = 0;
    Scan s = varint_at(in, scan_, key, at);
    if (s != Scan::kFound) {
      if (s == Scan::kOther) mode_ = Mode::kWhole;
      return;
    }
    switch (key & 7) {
      case 0:
        s = varint_at(in, at, value, at);
        break;
      case 1:
        at += 8;
        break;
      case 5:
        at += 4;
        break;
      case 2: {
        s = varint_at(in, at, value, at);
        if (s != Scan::kFound) break;
        if ((key >> 3) == kBytesField && at + value == length_) return start_bytes(at, static_cast<size_t>(value));
        // A length past the message: the decoder reports it.
        if (value > length_) s = Scan::kOther;
        else at += static_cast<size_t>(value);
        break;
      }
      default:
        s = Scan::kOther;
    }
    if (s == Scan::kOther || at > length_) {
      mode_ = Mode::kWhole;
      return;
    }
    if (s == Scan::kMore || at > in.size()) return;
    scan_ = at;
  }
}

void ChunkSink::start_bytes(size_t at, size_t length) {
  std::string_view ignored;
  // The head is everything before the bytes field's key.
  auto head = decode_chunk_in_place(std::string_view(head_).substr(0, scan_), ignored);
  if (!head) {
    failure_ = RpcStatus{StatusCode::Internal, head.error().message, {}};
    stopped_ = true;
    return;
  }
  mode_ = Mode::kBytes;
  if (!reader_.begin(*head, length)) {
    stopped_ = true;
    return;
  }
  if (head_.size() > at) reader_.part(std::string_view(head_).substr(at));
}

void ChunkSink::end() {
  if (stopped_) return;
  ++messages_;
  if (mode_ != Mode::kBytes) deliver(head_);
  head_.clear();
}

void ChunkSink::message(std::string_view body) {
  if (stopped_) return;
  ++messages_;
  deliver(body);
}

void ChunkSink::deliver(std::string_view body) {
  std::string_view bytes;
  auto chunk = decode_chunk_in_place(body, bytes);
  if (!chunk) {
    failure_ = RpcStatus{StatusCode::Internal, chunk.error().message, {}};
    stopped_ = true;
    return;
  }
  if (!reader_.begin(*chunk, bytes.size())) {
    stopped_ = true;
    return;
  }
  if (!bytes.empty()) reader_.part(bytes);
}

}  // namespace qf::rpc

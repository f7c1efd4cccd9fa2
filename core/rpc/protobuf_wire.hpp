#pragma once
// Protobuf wire primitives used by the message codec: varints, keys,
// length-delimited values and the skipping of unknown fields. Reading fails
// by throwing WireError inside the codec only; decode() turns it into a
// Result with the composed failure text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::rpc::wire {

enum WireType : uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

const char* wire_type_name(uint32_t wt);

// A failure while reading: the description and the context entries
// (message name, field name), innermost first.
struct WireError {
  std::string description;
  std::vector<std::pair<const char*, const char*>> context;
  std::string text() const;
};

// How deep unknown groups and nested messages may go, counted from the top.
inline constexpr int kRecursionLimit = 100;

inline size_t varint_length(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads over the whole received input; nested messages carry their own end.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  // When set, large bytes values are noted here (field, value) instead of
  // copied, for a caller that hands the input buffer over to one of them.
  std::vector<std::pair<std::string*, std::string_view>>* deferred = nullptr;
  // The smallest value noted there; smaller ones are copied as usual.
  size_t defer_from = 64 * 1024;

  explicit Reader(std::string_view in)
      : p(reinterpret_cast<const uint8_t*>(in.data())), end(p + in.size()) {}
  size_t remaining() const { return static_cast<size_t>(end - p); }

  uint64_t varint();
  // Returns (field number, wire type) after the key checks.
  std::pair<uint32_t, uint32_t> key();
  // Length prefix of a length-delimited value, checked against what remains.
  size_t length();
  std::string_view take(size_t n);
  void skip_field(uint32_t wire_type, uint32_t number, int depth_left);
};

[[noreturn]] void fail(std::string description);
void check_wire_type(uint32_t got, uint32_t expected);

}  // namespace qf::rpc::wire

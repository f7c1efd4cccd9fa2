/*
 * Reads Protobuf wire data by moving one pointer through a buffer, with each read checked against
 * the end first. Keys and lengths are built on varint(), and skip_field() combines them to step
 * over a value without decoding it. Bad input leaves through fail() as a WireError, so the pointer
 * stays wherever reading stopped.
 */
#include "core/rpc/protobuf_wire.hpp"

#include <fmt/format.h>

namespace qf::rpc::wire {

const char* wire_type_name(uint32_t wt) {
  switch (wt) {
    case kVarint: return "Varint";
    case kSixtyFourBit: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    case kThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

std::string WireError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [msg, field] : context) {
    out += msg;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description;
  return out;
}

void fail(std::string description) { throw WireError{std::move(description), {}}; }

void check_wire_type(uint32_t got, uint32_t expected) {
  if (got != expected)
    fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(got),
                     wire_type_name(expected)));
}

uint64_t Reader::varint() {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) fail("invalid varint");
    const uint8_t b = *p++;
    // The tenth byte holds only the top bit of a 64-bit value.
    if (i == 9 && b > 1) fail("invalid varint");
    // Groups arrive lowest first: bytes AC 02 give 0x2C | (2 << 7) = 300.
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return v;
  }
  fail("invalid varint");
}

std::pair<uint32_t, uint32_t> Reader::key() {
  const uint64_t k = varint();
  if (k > 0xFFFFFFFFu) fail(fmt::format("invalid key value: {}", k));
  const auto wt = static_cast<uint32_t>(k & 7);
  if (wt > kThirtyTwoBit) fail(fmt::format("invalid wire type value: {}", wt));
  // The low three bits are the wire type, the rest the field number: key 0x1A is field 3, type 2.
  const auto number = static_cast<uint32_t>(k >> 3);
  if (number == 0) fail("invalid tag value: 0");
  return {number, wt};
}

size_t Reader::length() {
  const uint64_t n = varint();
  // Compared at 64 bits, before the cast, so a huge length can't be narrowed into a small one.
  if (n > remaining()) fail("buffer underflow");
  return static_cast<size_t>(n);
}

std::string_view Reader::take(size_t n) {
  if (n > remaining()) fail("buffer underflow");
  std::string_view s(reinterpret_cast<const char*>(p), n);
  p += n;
  return s;
}

void Reader::skip_field(uint32_t wire_type, uint32_t number, int depth_left) {
  // Fields inside a group get one level less, so at depth_left 1 an empty group passes but one
  // holding a field fails.
  if (depth_left <= 0) fail("recursion limit reached");
  switch (wire_type) {
    case kVarint: varint(); return;
    case kSixtyFourBit: take(8); return;
    case kThirtyTwoBit: take(4); return;
    case kLengthDelimited: take(length()); return;
    case kStartGroup:
      for (;;) {
        const auto [inner_number, inner_wt] = key();
        // Caught before recursing, because skip_field rejects an end key that has no open group.
        if (inner_wt == kEndGroup) {
          if (inner_number != number) fail("unexpected end group tag");
          return;
        }
        skip_field(inner_wt, inner_number, depth_left - 1);
      }
    case kEndGroup:
    default:
      fail("unexpected end group tag");
  }
}

}  // namespace qf::rpc::wire

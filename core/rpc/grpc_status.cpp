/*
 * Stateless helpers for the text gRPC carries in HTTP/2 headers: metadata lookup, escaping of
 * status messages, timeout parsing, and checks on names and values. Each works only on its
 * arguments, so calls need no particular order. Malformed input is answered by the result: a
 * broken escape is copied through, a bad timeout gives nothing, a bad header gives false.
 */
#include "core/rpc/grpc_status.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace qf::rpc {

// The pointer refers into `md`, so it must not outlive or survive a change to it; an empty value
// still gives a non-null pointer.
const std::string* find_metadata(const Metadata& md, std::string_view name) {
  for (const auto& [k, v] : md)
    if (k == name) return &v;
  return nullptr;
}

std::string percent_encode_grpc_message(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte above 0x7F would be negative and index outside kHex below.
    const auto b = static_cast<unsigned char>(ch);
    const bool escape = b < 0x20 || b >= 0x7F || b == ' ' || b == '"' || b == '#' || b == '<' ||
                        b == '>' || b == '?' || b == '`' || b == '{' || b == '}';
    if (escape) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += ch;
    }
  }
  return out;
}


std::string percent_decode_grpc_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist: in "%4" the test is 2 < 2, so the '%' is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(static_cast<unsigned char>(text[i + 1]));
      const int lo = hex_digit_value(static_cast<unsigned char>(text[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // The loop's own ++i steps past the third character.
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) {
  using std::chrono::nanoseconds;
  // At most eight digits keeps n within 99,999,999, so the sum below cannot overflow.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (const char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  int64_t unit_ns = 0;
  switch (value.back()) {
    case 'H': unit_ns = 3'600'000'000'000; break;
    case 'M': unit_ns = 60'000'000'000; break;
    case 'S': unit_ns = 1'000'000'000; break;
    case 'm': unit_ns = 1'000'000; break;
    case 'u': unit_ns = 1'000; break;
    case 'n': unit_ns = 1; break;
    default: return std::nullopt;
  }
  // Eight digits of hours reach past int64 nanoseconds (from "2562048H"):
  // such a deadline is as good as none, so it saturates.
  if (n > nanoseconds::max().count() / unit_ns) return nanoseconds::max();
  // "250m" gives 250 * 1,000,000 = 250,000,000 ns.
  return nanoseconds(n * unit_ns);
}

// An empty value passes.
bool is_sendable_header_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

// ':' is not in the set, which is what refuses ":path".
bool is_sendable_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                    c == '.' || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' ||
                    c == '\'' || c == '*' || c == '+' || c == '^' || c == '`' || c == '|' ||
                    c == '~';
    if (!ok) return false;
  }
  return true;
}

RpcStatus message_too_large(size_t found, size_t limit) {
  return RpcStatus{
      StatusCode::OutOfRange,
      fmt::format("Error, message length too large: found {} bytes, the limit is: {} bytes", found,
                  limit),
      {}};
}

}  // namespace qf::rpc

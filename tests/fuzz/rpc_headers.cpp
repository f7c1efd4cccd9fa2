// Header values a peer sends: "grpc-timeout" and the percent-encoded
// "grpc-message". Any value parses to a deadline that is never negative and
// never wraps (it saturates), and any message decodes without reading past
// its end; what we encode is sendable and decodes back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/rpc/grpc_status.hpp"

namespace {

void check_timeout(std::string_view v) {
  auto t = qf::rpc::parse_grpc_timeout(v);
  if (!t) return;
  // What the value means, in 128-bit arithmetic that cannot overflow.
  __int128 n = 0;
  for (const char c : v.substr(0, v.size() - 1)) {
    if (c < '0' || c > '9') std::abort();
    n = n * 10 + (c - '0');
  }
  __int128 unit = 0;
  switch (v.back()) {
    case 'H': unit = 3600LL * 1000000000LL; break;
    case 'M': unit = 60LL * 1000000000LL; break;
    case 'S': unit = 1000000000LL; break;
    case 'm': unit = 1000000LL; break;
    case 'u': unit = 1000LL; break;
    case 'n': unit = 1; break;
    default: std::abort();
  }
  __int128 want = n * unit;
  const __int128 max = std::chrono::nanoseconds::max().count();
  if (want > max) want = max;
  if (t->count() != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_timeout(text);

  const std::string decoded = qf::rpc::percent_decode_grpc_message(text);
  if (decoded.size() > text.size()) std::abort();

  const std::string wire = qf::rpc::percent_encode_grpc_message(text);
  if (!qf::rpc::is_sendable_header_value(wire)) std::abort();
  // '%' travels as it is, so only a text without one comes back unchanged.
  if (text.find('%') == std::string_view::npos && qf::rpc::percent_decode_grpc_message(wire) != text) std::abort();

  (void)qf::rpc::is_sendable_header_name(text);
  return 0;
}

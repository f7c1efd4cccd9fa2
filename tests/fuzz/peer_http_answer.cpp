// A peer's (or the desktop web engine's) whole answer to a GET, and chunked bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/peer_http/peer_http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto body = qf::parse_peer_get_answer(bytes);
  auto chunked = qf::decode_chunked_body(bytes);
  if (chunked && chunked->size() > bytes.size()) __builtin_trap();
  (void)body;
  return 0;
}

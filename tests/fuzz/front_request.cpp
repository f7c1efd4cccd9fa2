// The HTTP/1.1 front end's view of a request head: request-line parse, query
// helpers and the head rewritten for the desktop web engine.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/front/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() > qf::front::kHeadCap) bytes = bytes.substr(0, qf::front::kHeadCap);
  auto end = qf::front::head_end(bytes);
  auto req = qf::front::parse_front_request(end ? bytes.substr(0, *end) : bytes);
  if (req.query) (void)qf::front::query_offset(*req.query);
  if (end) {
    auto out = qf::front::rewrite_head_for_engine(bytes, *end, "127.0.0.1");
    if (out.find("\r\nConnection: close\r\n\r\n") == std::string::npos) __builtin_trap();
  }
  return 0;
}

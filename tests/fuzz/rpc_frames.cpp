// gRPC message framing: any byte stream, cut anywhere, gives the same
// messages or the same failure, and never a message above the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "core/rpc/grpc_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qf::rpc::FrameParser;
  if (size < 1) return 0;
  const size_t limit = data[0] * 4;
  const size_t cut = size > 1 ? data[1] % size : 0;
  FrameParser whole(limit, "sending request"), split(limit, "sending request");
  std::deque<std::string> a, b;
  whole.feed(data, size, a);
  split.feed(data, cut, b);
  split.feed(data + cut, size - cut, b);
  if (a != b || whole.mid_frame() != split.mid_frame()) std::abort();
  if (whole.failure().has_value() != split.failure().has_value()) std::abort();
  if (whole.failure() && whole.failure()->message != split.failure()->message) std::abort();
  for (const auto& m : a)
    if (m.size() > limit) std::abort();
  return 0;
}

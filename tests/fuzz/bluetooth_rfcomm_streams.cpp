// RFCOMM frame streams: whatever bytes a peer sends, the reader stays inside
// its limits, returns exactly the records the stream holds up to where it
// must stop, and the writer's form of them reads back the same. The first
// three bytes pick smaller limits so that every stopping rule is reached.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/bluetooth/rfcomm_stream.hpp"

namespace {

constexpr size_t kMaxInput = 1u << 20;

// A pipe holding `bytes`, its write end closed; -1 when it cannot be made.
int pipe_with(std::string_view bytes) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  if (bytes.size() > 60000) (void)::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(kMaxInput + 4096));
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(p[1], bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(p[1]);
  if (off != bytes.size()) {
    ::close(p[0]);
    return -1;
  }
  return p[0];
}

uint32_t be32(std::string_view s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(s[at + 3])};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qf::bluetooth;
  if (size < 3 || size > kMaxInput) return 0;
  FrameReadLimits limits;
  if (data[0] & 1) limits.max_frame_bytes = data[0];
  if (data[1] & 1) limits.max_frames = data[1] % 70;
  if (data[2] & 1) limits.max_total_bytes = size_t{data[2]} * 4;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);

  const int fd = pipe_with(stream);
  if (fd < 0) return 0;
  const std::vector<std::string> frames = read_length_prefixed_frames(fd, limits);
  ::close(fd);

  // The same walk, by hand: each record in order until a stopping rule.
  size_t at = 0, total = 0, n = 0;
  for (; n < limits.max_frames && at + 4 <= stream.size(); ++n) {
    const uint32_t len = be32(stream, at);
    if (len == 0 || len > limits.max_frame_bytes || len > limits.max_total_bytes - total) break;
    if (at + 4 + len > stream.size()) break;
    if (n >= frames.size() || frames[n] != stream.substr(at + 4, len)) std::abort();
    at += 4 + len;
    total += len;
  }
  if (frames.size() != n) std::abort();

  if (frames.empty()) return 0;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return 0;
  if (size > 60000) (void)::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(kMaxInput + 4096));
  if (!write_length_prefixed_frames(p[1], frames)) std::abort();
  ::close(p[1]);
  if (read_length_prefixed_frames(p[0]) != frames) std::abort();
  ::close(p[0]);
  return 0;
}

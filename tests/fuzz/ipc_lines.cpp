// The daemon's reader of IPC lines over a real socket: whatever a local
// client writes, in pieces of any size and across the reader's buffer, comes
// back as the same bytes cut after each line feed (until a line that is not
// UTF-8 stops the reading), and each line goes through the record decoder.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.hpp"
#include "core/ipc/line_io.hpp"
#include "core/ipc_records/records.hpp"

namespace {

struct Outcome {
  std::string joined;
  bool failed = false;
  bool done = false;
};

asio::awaitable<void> read_all(qf::ipc::UnixSocket& socket, Outcome& out) {
  qf::ipc::IpcLineReader reader(socket);
  std::string line;
  for (;;) {
    auto kind = co_await qf::ipc::read_ipc_line(reader, line);
    if (!kind) {
      out.failed = true;
      break;
    }
    if (*kind == qf::ipc::LineKind::kEnd) break;
    if (*kind == qf::ipc::LineKind::kOversized) std::abort();  // inputs stay far below the limit
    const size_t nl = line.find('\n');
    if (line.empty() || (nl != std::string::npos && nl + 1 != line.size())) std::abort();
    out.joined += line;
    std::string_view record(line);
    if (record.ends_with('\n')) record.remove_suffix(1);
    (void)qf::ipc::parse_ipc_request(record);
  }
  out.done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  if (size < 1) return 0;
  // The first byte: how often the rest repeats (to cross the 8 KiB buffer)
  // and the size of the pieces the client writes.
  static constexpr size_t kPieces[] = {1, 3, 64, 1000, 8191, 8192, 8193, 65536};
  const size_t piece = kPieces[data[0] >> 5];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Up to 32 KiB, four times the reader's buffer; small pieces of a long
  // text would take a poll round each.
  const size_t repeat = piece < 1000 ? 1 : 1 + (data[0] & 0x1f) * 2;
  std::string wire;
  for (size_t i = 0; i < repeat && wire.size() < 32768; ++i) wire += body;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const int client = fds[1];
  ::fcntl(client, F_SETFL, O_NONBLOCK);
  qf::ipc::UnixSocket socket(io);
  socket.assign(asio::local::stream_protocol(), fds[0]);

  Outcome out;
  asio::co_spawn(io, read_all(socket, out), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  size_t sent = 0;
  while (sent < wire.size() && !out.done) {
    const ssize_t n = ::write(client, wire.data() + sent, std::min(piece, wire.size() - sent));
    if (n > 0) sent += static_cast<size_t>(n);
    io.restart();
    io.poll();
  }
  ::close(client);
  io.restart();
  io.run();
  if (!out.done) std::abort();

  // Every byte comes back in order, up to the line that failed.
  if (out.failed) {
    if (!std::string_view(wire).starts_with(out.joined)) std::abort();
    if (qf::is_valid_utf8(wire)) std::abort();
  } else if (out.joined != wire) {
    std::abort();
  }
  return 0;
}

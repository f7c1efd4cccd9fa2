/*
 * Reads and writes single lines on an IPC socket. The reader takes bytes from a buffer that
 * outlives the call and refills it from the socket when it is empty; the writer sends a whole line
 * under a time limit. Both turn Asio error codes into the program's own errors through error_from.
 */
#include "core/ipc/line_io.hpp"

#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/write.hpp>

#include "core/base/text.hpp"

namespace qf::ipc {

Error error_from(const std::error_code& ec) {
  // Codes of the system category carry an errno value; Asio's other categories do not, so only
  // their message is kept.
  if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category())
    return Error::from_errno(ec.value());
  return Error(ec.message());
}

rt::Task<Result<LineKind>> read_ipc_line(IpcLineReader& r, std::string& line) {
  wipe(line);
  // One byte over the frame limit is enough to tell a line that just fits from one that is too
  // long. The line feed counts towards the limit.
  constexpr size_t kLimit = MAX_IPC_FRAME_BYTES + 1;
  for (;;) {
    if (r.begin < r.end) {
      size_t room = kLimit - line.size();
      size_t avail = std::min(r.end - r.begin, room);
      const char* start = r.buf.data() + r.begin;
      const void* nl = std::memchr(start, '\n', avail);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
      line.append(start, take);
      // Bytes handed over are cleared from the buffer, so no copy of clip text or a PIN stays
      // behind in it.
      std::memset(r.buf.data() + r.begin, 0, take);
      r.begin += take;
      if (line.size() > MAX_IPC_FRAME_BYTES) co_return LineKind::kOversized;
      if (nl) break;
      continue;
    }
    // The buffer is used up here, so the next read can fill it from the start.
    r.begin = r.end = 0;
    if (r.at_end) break;
    auto [ec, n] = co_await r.socket.async_read_some(asio::buffer(r.buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || (!ec && n == 0)) {
      r.at_end = true;
      break;
    }
    if (ec) co_return error_from(ec);
    r.end = n;
  }
  // Bytes that arrived before the end without a line feed still count as a line.
  if (line.empty()) co_return LineKind::kEnd;
  if (!is_valid_utf8(line)) co_return Error("stream did not contain valid UTF-8");
  co_return LineKind::kLine;
}

rt::Task<Status> write_line(UnixSocket& socket, const std::string& line, std::chrono::milliseconds limit,
                            const char* timeout_message) {
  // Takes its arguments as parameters, not captures: they refer to objects that live until the
  // co_await below is done.
  auto write_all = [](UnixSocket& s, const std::string& l) -> rt::Task<std::error_code> {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(l), asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  };
  auto done = co_await rt::with_timeout(write_all(socket, line), limit);
  if (!done) co_return Error(timeout_message);
  if (*done) co_return error_from(*done);
  co_return Status();
}

rt::Task<Status> write_ipc_response(UnixSocket& socket, const IpcResponse& response) {
  std::string line = serialize_ipc_response(response);
  line.push_back('\n');
  Status s = co_await write_line(socket, line, kLineTimeout, "IPC response write timed out after 5s");
  wipe(line);
  co_return s;
}

}  // namespace qf::ipc

#pragma once
// Lines on an IPC connection: a buffered reader that stops at the frame limit
// and a writer with its time-out.

#include <array>
#include <chrono>
#include <string>

#include <asio/local/stream_protocol.hpp>

#include "core/base/error.hpp"
#include "core/ipc_records/records.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::ipc {

using UnixSocket = asio::local::stream_protocol::socket;

inline constexpr std::chrono::seconds kLineTimeout{5};

// The read side of one connection behind an 8 KiB buffer; bytes after a
// line stay buffered for the next read.
struct IpcLineReader {
  explicit IpcLineReader(UnixSocket& s) : socket(s) {}
  UnixSocket& socket;
  std::array<char, 8192> buf{};
  size_t begin = 0, end = 0;
  // The end of the stream was seen: no further read is started (a second
  // read after the end is not woken again by the reactor).
  bool at_end = false;
};

enum class LineKind {
  kLine,       // a line (its line feed included, when it had one)
  kEnd,        // end of stream before any byte
  kOversized,  // more than MAX_IPC_FRAME_BYTES; the rest is left unread
};

// Reads one line into `line` (emptied first): up to and including the first
// line feed, the end of the stream, or MAX_IPC_FRAME_BYTES + 1 bytes. Fails
// with the system's error or "stream did not contain valid UTF-8". No
// time-out of its own.
rt::Task<Result<LineKind>> read_ipc_line(IpcLineReader& reader, std::string& line);

// Writes `line` whole within `limit`. Nothing on success; on expiry the error
// says `timeout_message`; a write error is the system's error.
rt::Task<Status> write_line(UnixSocket& socket, const std::string& line, std::chrono::milliseconds limit,
                            const char* timeout_message);

// The daemon's writer of one response line: 5 s to write (the flush of a
// Unix socket is immediate), then the line buffer is wiped, whatever the
// outcome. Fails with "IPC response write timed out after 5s" or the system
// error.
rt::Task<Status> write_ipc_response(UnixSocket& socket, const IpcResponse& response);

// GCC 12 may destroy a temporary with a destructor twice when it is built in
// the same full expression as a co_await: callers name such values first.

// An Error from an Asio error code, with the OS text for system errors.
Error error_from(const std::error_code& ec);

}  // namespace qf::ipc

#pragma once
// The records exchanged on the local IPC socket and their line form: one
// compact JSON object, {"type":"Variant","payload":{...}}, and a line feed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"

namespace qf::ipc {

// The largest line a reader takes, its line feed included.
inline constexpr size_t MAX_IPC_FRAME_BYTES = 16u << 20;

namespace req {
struct Ping {};
struct Status {};
struct Copy {
  std::string text;
  std::string mime;
  std::optional<std::string> mesh;
  bool skip_local_clipboard = false;
  std::optional<std::string> disposition;
};
struct Paste {
  std::optional<std::string> target;
};
struct Pair {
  std::string pin;
};
struct SetEngine {
  std::string engine;
};
struct Watch {
  std::optional<std::string> mesh;
  std::vector<std::string> prefixes;
  bool case_sensitive = false;
  bool strip_prefix = false;
  std::optional<std::string> disposition;
};
struct NotifyClip {
  std::string clip_id;
  std::string mesh;
  std::optional<std::string> disposition;
  // The daemon pushes the clip to the mesh's peers before its intake, over
  // the connections it keeps (a command would open its own and pay a TLS
  // set-up and handshake per push). Written only when set.
  bool push = false;
};
}  // namespace req

namespace resp {
struct Pong {};
struct Status {
  std::string node_id;
  std::string engine;
  uint64_t peers_count = 0;
  uint64_t clips_count = 0;
};
struct CopySuccess {
  std::string clip_id;
  uint64_t bytes = 0;
  // NotifyClip's push was done: a daemon of an earlier build ignores the
  // request for one and leaves this out, and the command pushes itself.
  bool pushed = false;
};
struct PasteSuccess {
  std::string text;
  std::string mime;
};
struct PairResult {
  bool success = false;
  std::string message;
};
struct SetEngineSuccess {
  std::string engine;
};
struct WatchSubscribed {
  std::string mesh;
  std::string disposition;
};
struct Error {
  std::string message;
};
}  // namespace resp

// Variant order is fixed: it is the order of the names in decoding messages.
using IpcRequest = std::variant<req::Ping, req::Status, req::Copy, req::Paste, req::Pair, req::SetEngine,
                                req::Watch, req::NotifyClip>;
using IpcResponse = std::variant<resp::Pong, resp::Status, resp::CopySuccess, resp::PasteSuccess,
                                 resp::PairResult, resp::SetEngineSuccess, resp::WatchSubscribed, resp::Error>;

// The variant's name as written in `type`.
std::string_view variant_name(const IpcRequest& r);
std::string_view variant_name(const IpcResponse& r);

// Compact JSON text of one record, without the line feed.
std::string serialize_ipc_request(const IpcRequest& r);
std::string serialize_ipc_response(const IpcResponse& r);

// Decodes one line (surrounding Unicode white space is ignored). Messages
// name what was expected and end with " at line L column C".
Result<IpcRequest> parse_ipc_request(std::string_view line);
Result<IpcResponse> parse_ipc_response(std::string_view line);

// Overwrites a buffer that held a line, clip text or a PIN with zero bytes
// over its whole allocated capacity, then empties it.
void wipe(std::string& s);
// Wipes every string a record holds.
void wipe(IpcRequest& r);
void wipe(IpcResponse& r);

}  // namespace qf::ipc

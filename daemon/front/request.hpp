#pragma once
// The one request of an HTTP/1.1 front-end connection: its head, the parts of
// its request line the routes look at, and the head rewritten for the
// desktop web engine. Only the request line is parsed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::front {

inline constexpr size_t kHeadCap = 8192;

struct FrontRequest {
  std::string method;
  std::string target;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> platform;
  std::optional<uint64_t> offset;
  std::optional<uint64_t> length;
  // "/android.apk" and "/apk": the Android package; "/api/binaries/<rest>": rest.
  std::optional<std::string> file_name;
};

// Where the head ends (the position of the first CR LF CR LF), if it does.
std::optional<size_t> head_end(std::string_view bytes);

// The request line is the bytes before the first CR LF.
FrontRequest parse_front_request(std::string_view head);

// The value of the first header line named `name` (ASCII case ignored),
// trimmed of blanks; nothing when absent.
std::optional<std::string> header_value(std::string_view head, std::string_view name);

std::optional<std::string> query_platform(std::string_view query);
std::optional<uint64_t> query_offset(std::string_view query);
std::optional<uint64_t> query_length(std::string_view query);

// The head for the engine: the request line, the client's header lines
// without any Connection or X-Forwarded-For line (matched on the raw bytes,
// any letter case), then "X-Forwarded-For: <client_ip>" and
// "Connection: close", the blank line, and the body bytes read with the head.
std::string rewrite_head_for_engine(std::string_view bytes, size_t head_end, std::string_view client_ip);

bool method_is(std::string_view method, std::string_view upper);

// Strict percent-decoding: nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view s);

// A peer's pull of a file clip's manifest ("/api/mesh/pull-manifest/<clip id>?mesh=<mesh>") or of one
// range ("/api/mesh/pull-chunk/<clip id>?mesh=…&file=…&offset=…&length=…"), as the PullPayload request id
// that asks the same ("<clip id>:manifest", "<clip id>:chunk:<file>:<offset>:<length>", with "@<mesh>"
// unless the mesh is "default"). Nothing for any other path, and for a clip id or mesh name that is
// not valid (also a reserved id, which would ask something else), a missing number, or a bad encoding.
std::optional<std::string> pull_request_id(const FrontRequest& req);

}  // namespace qf::front

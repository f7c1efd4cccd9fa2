#pragma once
// Carrying out one matched rule's action for one clip: a shell command with
// the clip's variables, or a POST of the clip as JSON to a webhook (plain
// "http://" through our own HTTP/1.1 client, every other URL through curl).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/hooks/matching.hpp"
#include "core/runtime/runtime.hpp"

namespace qf {

struct HookRunContext {
  std::string clip_id;
  std::string mesh;
  std::string mime;
  std::string origin;
  std::string text;  // the clip's whole text, as matched
};

struct HookRunResult {
  std::string hook_id;
  std::string output;        // the command's standard output, or the response body
  std::string error_output;  // the command's standard error, or "Webhook HTTP status {}"
  int32_t exit_code = 0;     // -1 after a signal; the HTTP status of a failed webhook
  bool success = false;
};

// Captured output (and a webhook's response) keeps at most this much.
inline constexpr size_t kHookOutputCap = 8u << 20;
// QUILLFERN_STRIPPED_TEXT carries at most this many bytes.
inline constexpr size_t kStrippedTextVariableCap = 65536;

// What a command started for one clip (a hook's exec action, `watch --exec`)
// is told about it in its environment.
struct ClipCommandFacts {
  std::string_view clip_id;
  std::string_view mesh;
  std::string_view mime;
  std::string_view origin;
  std::string_view disposition;
  std::string_view matched_prefix;
  std::string_view stripped_text;
};
// The seven QUILLFERN_* variables of a clip command. The stripped text is cut
// to kStrippedTextVariableCap at a character boundary: Linux refuses to start
// a program with any one environment entry over 128 KiB, so a whole large
// clip there would keep the command from running at all. The command reads
// the whole text on its standard input.
std::vector<std::pair<std::string, std::string>> clip_command_environment(const ClipCommandFacts& facts);
// No run or phase waits less than this.
inline constexpr uint64_t kShortestHookTimeoutMs = 500;

// A completed run (a non-zero exit or a non-2xx status included), or the
// failure to start, to finish within the time-out, or to connect and send.
// A command or curl still running at the time-out is left to end on its own.
rt::Task<Result<HookRunResult>> run_event_hooks(HookMatch match, HookRunContext context);

// ---- pieces, for tests ----

// The text in single quotes, each ' written as '\''.
std::string shell_single_quoted(std::string_view text);
// At most `max` bytes, cut back to a character boundary.
std::string cut_utf8(std::string_view text, size_t max);
// The webhook's body: the eight keys in sorted order, compact.
std::string webhook_event_body(const HookMatch& match, const HookRunContext& context, int64_t timestamp_ms);

struct PlainHttpTarget {
  std::string authority;        // as written in the URL
  std::string path;             // from the first "/" (query included), "/" when there is none
  std::string connect_address;  // the authority, with ":80" when it holds no ":"
};
// `url` begins with "http://".
PlainHttpTarget plain_http_target(std::string_view url);
// The status of a raw HTTP answer (500 when there is none) and its body.
std::pair<int, std::string> parse_plain_http_answer(std::string_view raw);
// curl's standard output ("body\n<code>") and exit status: the status and
// the body.
std::pair<int, std::string> parse_curl_output(std::string_view out, bool exited_zero);

}  // namespace qf

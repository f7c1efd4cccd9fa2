#include "core/hooks/runner.hpp"

#include <fmt/format.h>

#include <memory>

#include "core/base/clock.hpp"
#include "core/base/json.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/peer_http/connection.hpp"

namespace qf {

namespace {

namespace ph = peer_http_detail;

// A configured time below kShortestHookTimeoutMs, 0 included, is raised to it, so 0 does not mean
// waiting without limit.
ph::Millis effective_timeout(uint64_t configured_ms) {
  return ph::clamp_ms(std::max(configured_ms, kShortestHookTimeoutMs));
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Only numbers of the system category are errno values. An error of another category, such as a
// name lookup, has its own numbering, so just its message is kept.
Error os_error(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

// One child run on the blocking pool; the outcome lands in the shared record
// (a record is not returned through the co_await: GCC 12 mishandles that).
struct ChildRun {
  ProcessSpec spec;
  // Empty until the job has finished. The callers dereference it without a test, which is valid
  // only after run_child has been awaited.
  std::optional<Result<ProcessResult>> outcome;
};

// The job holds its own share of the record, so spec and outcome stay alive for as long as the
// pool works on them, whatever becomes of the awaiting coroutine.
rt::Task<void> run_child(std::shared_ptr<ChildRun> run) {
  // Named first: GCC 12 destroys an owning closure built inside co_await twice.
  auto job = [run] { run->outcome.emplace(run_process(run->spec)); };
  co_await rt::run_blocking(std::move(job));
}

// The cause to show for a child that could not start.
Error start_cause(const Error& e) { return e.cause ? *e.cause : e; }

bool is_success_status(int status) { return status >= 200 && status <= 299; }

// exit_code is 0 for a success and the HTTP status otherwise: 204 gives success and 0, while 404
// gives no success, 404 and the text "Webhook HTTP status 404". The answer's body is kept in both
// cases.
HookRunResult webhook_result(const HookRule& rule, int status, std::string body) {
  HookRunResult r;
  r.hook_id = rule.id;
  r.output = std::move(body);
  r.success = is_success_status(status);
  r.exit_code = r.success ? 0 : status;
  if (!r.success) r.error_output = fmt::format("Webhook HTTP status {}", status);
  return r;
}

// An unsigned decimal of at most 65535 (a status or a port), digits only.
std::optional<int> number_to_65535(std::string_view word) {
  // Five digits at most keep std::stoi far from overflow, which it would report by throwing.
  // "70000" gets past this test and is refused by the range check below.
  if (word.empty() || word.size() > 5 || !is_ascii_digits(word)) return std::nullopt;
  int v = std::stoi(std::string(word));
  if (v > 65535) return std::nullopt;
  return v;
}

// Takes its arguments by value because a coroutine may outlive the caller's variables; the
// references below point into its own frame. The action must be a HookExecAction, as
// run_event_hooks has checked, or std::get throws.
rt::Task<Result<HookRunResult>> run_exec(HookMatch match, HookRunContext ctx) {
  const HookRule& rule = match.rule;
  const auto& action = std::get<HookExecAction>(rule.action);
  const std::string& hook_text = rule.strip_prefix ? match.stripped_text : ctx.text;
  // kStdinOrArg sets both flags, so the command gets the text twice, as its last argument and on
  // standard input. kEnvOnly sets neither and leaves the command with the environment variables.
  const bool via_arg = action.pass_via == HookPassVia::kArg || action.pass_via == HookPassVia::kStdinOrArg;
  const bool via_stdin = action.pass_via == HookPassVia::kStdin || action.pass_via == HookPassVia::kStdinOrArg;
  auto spawn_error = [&](Error cause) {
    return Error(fmt::format("Failed to spawn hook command: {}", action.command), std::move(cause));
  };
  // A NUL cannot travel in a variable or an argument; cutting the text there
  // would hand the command something else than the clip.
  if (has_nul(hook_text) || has_nul(match.stripped_text))
    co_return spawn_error(Error("the hook text holds a NUL byte"));

  auto run = std::make_shared<ChildRun>();
  ProcessSpec& spec = run->spec;
  std::string command = action.command;
  // The configured command is shell source and is run as written; only the clip's text is quoted,
  // so that it arrives as one last argument with nothing in it expanded.
  if (via_arg) command += " " + shell_single_quoted(hook_text);
  spec.argv = {"/bin/sh", "-c", std::move(command)};
  spec.env_set = clip_command_environment({.clip_id = ctx.clip_id,
                                            .mesh = ctx.mesh,
                                            .mime = ctx.mime,
                                            .origin = ctx.origin,
                                            .disposition = disposition_word(rule.disposition),
                                            .matched_prefix = match.matched_prefix,
                                            .stripped_text = match.stripped_text});
  // The rule's id is added here because the shared set of variables describes the clip and has no
  // field for a rule.
  spec.env_set.insert(spec.env_set.begin(), {"QUILLFERN_HOOK_ID", rule.id});
  spec.stdin_mode = via_stdin ? StreamMode::kPipe : StreamMode::kNull;
  if (via_stdin) spec.input = hook_text;
  spec.stdout_mode = StreamMode::kPipe;
  spec.stderr_mode = StreamMode::kPipe;
  spec.timeout = effective_timeout(action.timeout_ms);
  spec.output_cap = kHookOutputCap;
  spec.detach_on_timeout = true;
  co_await run_child(run);

  Result<ProcessResult>& outcome = *run->outcome;
  if (!outcome) co_return spawn_error(start_cause(outcome.error()));
  const ProcessResult& p = *outcome;
  if (p.timed_out) co_return Error(fmt::format("Hook '{}' timed out after {} ms", rule.id, action.timeout_ms));
  HookRunResult r;
  r.hook_id = rule.id;
  r.output = utf8_lossy(p.out);
  r.error_output = utf8_lossy(p.err);
  // A child ended by a signal has no exit code of its own; -1 marks that case.
  r.exit_code = p.term_signal != 0 ? -1 : p.exit_code;
  r.success = p.success();
  co_return r;
}

// The body goes in on curl's standard input (`--data-binary @-`), so its size is not bound by the
// limit on arguments. `-w` prints a line break and the HTTP status after the answer, which puts
// the status alone on the last line, where parse_curl_output looks for it.
rt::Task<Result<HookRunResult>> post_with_curl(HookRule rule, std::string url, std::string body, uint64_t timeout_ms) {
  auto run = std::make_shared<ChildRun>();
  ProcessSpec& spec = run->spec;
  // -q first (no ~/.curlrc); the URL only after --url and only for http(s):
  // a URL that looks like an option or names another scheme reads and
  // writes nothing.
  spec.argv = {"curl", "-q", "-sS", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@-",
               "-w", "\n%{http_code}", "--proto", "=http,https", "--url", std::move(url)};
  spec.stdin_mode = StreamMode::kPipe;
  spec.input = std::move(body);
  spec.stdout_mode = StreamMode::kPipe;
  spec.stderr_mode = StreamMode::kNull;
  spec.timeout = effective_timeout(timeout_ms);
  spec.output_cap = kHookOutputCap;
  spec.detach_on_timeout = true;
  co_await run_child(run);

  Result<ProcessResult>& outcome = *run->outcome;
  if (!outcome) co_return Error("Failed to spawn curl for https webhook", start_cause(outcome.error()));
  if (outcome->timed_out) co_return Error("HTTPS webhook curl timed out");
  auto [status, answer] = parse_curl_output(utf8_lossy(outcome->out), outcome->exit_code == 0 &&
                                                                           outcome->term_signal == 0);
  co_return webhook_result(rule, status, std::move(answer));
}

// Connecting, writing the head, writing the body and reading each get the full limit anew. With
// 10000 ms the first three steps alone may take close to 30000, so timeout_ms does not bound the
// run as a whole.
rt::Task<Result<HookRunResult>> post_plain_http(HookRule rule, std::string url, std::string body,
                                                uint64_t timeout_ms) {
  const PlainHttpTarget target = plain_http_target(url);
  const ph::Millis limit = effective_timeout(timeout_ms);
  const std::string& address = target.connect_address;
  // plain_http_target puts ":80" on an authority without a colon, so one is always found here.
  // "localhost:8080" splits into the host "localhost" and port 8080; "localhost:99999" is refused
  // as an address.
  const size_t colon = address.rfind(':');
  const std::optional<int> port = number_to_65535(std::string_view(address).substr(colon + 1));
  if (!port) co_return Error(fmt::format("invalid socket address {}", address));
  std::string host = address.substr(0, colon);

  auto connect = ph::connect_reporting(std::move(host), static_cast<uint16_t>(*port), std::nullopt, limit);
  ph::Connected c = co_await std::move(connect);
  if (c.error == std::errc::timed_out) co_return Error(fmt::format("Webhook connect timeout to {}", address));
  if (c.error) co_return os_error(c.error);

  // body.size() counts bytes, as Content-Length requires, and must be taken before the body is
  // moved into its write. "Connection: close" asks the server to close after answering, which is
  // what ends read_until_close before its time limit.
  std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      target.path, target.authority, body.size());
  auto write_head = ph::write_reporting(c.socket, std::move(head), limit);
  std::error_code ec = co_await std::move(write_head);
  if (ec == std::errc::timed_out) co_return Error("Webhook write header timeout");
  if (ec) co_return os_error(ec);
  auto write_body = ph::write_reporting(c.socket, std::move(body), limit);
  ec = co_await std::move(write_body);
  if (ec == std::errc::timed_out) co_return Error("Webhook write body timeout");
  if (ec) co_return os_error(ec);

  // A read that fails or runs out of time ends the reading; what came is the answer.
  auto read = ph::read_until_close(c.socket, limit, kHookOutputCap);
  ph::Received got = co_await std::move(read);
  auto [status, answer] = parse_plain_http_answer(got.bytes);
  co_return webhook_result(rule, status, std::move(answer));
}

rt::Task<Result<HookRunResult>> run_webhook(HookMatch match, HookRunContext ctx) {
  const auto& action = std::get<HookWebhookAction>(match.rule.action);
  // One body for both transports, stamped when the run starts.
  std::string body = webhook_event_body(match, ctx, now_ms());
  if (action.url.starts_with("http://")) {
    auto post = post_plain_http(match.rule, action.url, std::move(body), action.timeout_ms);
    co_return co_await std::move(post);
  }
  auto post = post_with_curl(match.rule, action.url, std::move(body), action.timeout_ms);
  co_return co_await std::move(post);
}

}  // namespace

// Within single quotes a POSIX shell takes every character literally except the quote itself. Each
// quote therefore closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. Empty text gives '', which is still an argument.
std::string shell_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Returns at most max bytes without splitting a character. For "aé" (61 C3 A9) and max 2, text[2]
// is a continuation byte, so end steps back to 1, where C3 starts the character, and the result is
// "a". Reading text[end] is in range because the text is longer than max at that point.
std::string cut_utf8(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t end = max;
  // Back to the first byte of the character that crosses the limit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The stripped text is cut at kStrippedTextVariableCap because execve fails when arguments and
// environment grow too large. A command that needs longer text in full has to take it on standard
// input.
std::vector<std::pair<std::string, std::string>> clip_command_environment(const ClipCommandFacts& f) {
  return {{"QUILLFERN_CLIP_ID", std::string(f.clip_id)},
          {"QUILLFERN_MESH", std::string(f.mesh)},
          {"QUILLFERN_MIME", std::string(f.mime)},
          {"QUILLFERN_ORIGIN", std::string(f.origin)},
          {"QUILLFERN_DISPOSITION", std::string(f.disposition)},
          {"QUILLFERN_MATCHED_PREFIX", std::string(f.matched_prefix)},
          {"QUILLFERN_STRIPPED_TEXT", cut_utf8(f.stripped_text, kStrippedTextVariableCap)}};
}

std::string webhook_event_body(const HookMatch& match, const HookRunContext& ctx, int64_t timestamp_ms) {
  json::Json j = json::Json::object();
  // The same choice run_exec makes for its hook text; keep the two alike, so that strip_prefix
  // means the same for both kinds of action.
  j["content"] = match.rule.strip_prefix ? match.stripped_text : ctx.text;
  j["disposition"] = std::string(disposition_word(match.rule.disposition));
  j["id"] = ctx.clip_id;
  j["matched_prefix"] = match.matched_prefix;
  j["mesh"] = ctx.mesh;
  j["mime"] = ctx.mime;
  j["origin"] = ctx.origin;
  // A clock set before 1970 gives 0 instead of a negative time.
  j["timestamp_ms"] = std::max<int64_t>(timestamp_ms, 0);
  return json::compact(j);
}

PlainHttpTarget plain_http_target(std::string_view url) {
  std::string_view rest = url.substr(std::min<size_t>(url.size(), 7));
  PlainHttpTarget t;
  const size_t slash = rest.find('/');
  t.authority = std::string(rest.substr(0, slash));
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  t.connect_address = t.authority.find(':') != std::string::npos ? t.authority : t.authority + ":80";
  return t;
}

// Reads "HTTP/1.1 204 No Content" as status 204. An empty answer, or one whose second word is not
// a number up to 65535, counts as 500. The body is what follows the first blank line, and is empty
// if the header never ended.
std::pair<int, std::string> parse_plain_http_answer(std::string_view raw) {
  const std::string text = utf8_lossy(raw);
  std::string_view line = text;
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  int status = 500;
  // The second word of the status line.
  std::string_view words = trim_start(line);
  const auto word_end = [](std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      char32_t cp;
      size_t len;
      if (decode_utf8(s, i, cp, len) && is_unicode_white_space(cp)) break;
      // The loop ends only if len is at least 1 on every pass, also where decode_utf8 reports
      // failure.
      i += len;
    }
    return i;
  };
  words = trim_start(words.substr(word_end(words)));
  if (auto n = number_to_65535(words.substr(0, word_end(words)))) status = *n;
  const size_t sep = text.find("\r\n\r\n");
  return {status, sep == std::string::npos ? std::string() : text.substr(sep + 4)};
}

// Takes the last line as the status and joins the others into the body, turning CRLF into a plain
// line break. "a\n\n200" splits into "a", "" and "200", so the status is 200 and the body "a\n",
// with its own final line break kept. If the last line is no number, the exit of curl decides
// between 200 and 500.
std::pair<int, std::string> parse_curl_output(std::string_view out, bool exited_zero) {
  std::vector<std::string_view> lines;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away and
    // the same line would come round again.
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  std::optional<int> status;
  if (!lines.empty()) status = number_to_65535(trim(lines.back()));
  if (!status) status = exited_zero ? 200 : 500;
  std::string body;
  // Written as i + 1 < size() because size() - 1 would wrap to a huge number when there are no
  // lines.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (i) body.push_back('\n');
    body.append(lines[i]);
  }
  return {*status, std::move(body)};
}

// Owns the match and the context and moves them on into the chosen coroutine. Each task is named
// before it is awaited, as run_child does with its closure.
rt::Task<Result<HookRunResult>> run_event_hooks(HookMatch match, HookRunContext context) {
  if (std::holds_alternative<HookExecAction>(match.rule.action)) {
    auto run = run_exec(std::move(match), std::move(context));
    co_return co_await std::move(run);
  }
  auto run = run_webhook(std::move(match), std::move(context));
  co_return co_await std::move(run);
}

}  // namespace qf

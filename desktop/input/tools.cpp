/*
 * Runs a command-line typing tool on a text and turns its outcome into a Status. The two public
 * typing functions differ only in their arguments and share one runner, which takes its time limit
 * from typing_tool_limit and the wording of a failed exit from describe_exit.
 */
#include "desktop/input/tools.hpp"

#include <signal.h>
#include <string.h>

#include <fmt/format.h>

#include <vector>

#include "desktop/input/keysym.hpp"

namespace qf::input {

namespace {

Status run_typing_tool(std::vector<std::string> argv, std::string_view text, const char* name) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stdin_mode = StreamMode::kPipe;
  // Passed by pipe, the text stays out of the argument list, and a leading dash cannot be read as
  // an option.
  spec.input = std::string(text);
  spec.stdout_mode = StreamMode::kNull;
  spec.stderr_mode = StreamMode::kNull;
  spec.timeout = typing_tool_limit(code_points(text).size());
  auto r = run_process(spec);
  // An operating system error code, when there is one, replaces the runner's own error.
  if (!r) return r.error().os_code ? Error::from_errno(r.error().os_code) : std::move(r).error();
  if (r->success()) return {};
  return Error(fmt::format("{} exited with {}", name, describe_exit(*r)));
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
  }
}

}  // namespace

std::chrono::milliseconds typing_tool_limit(size_t chars) {
  // 100 characters get 5000 + 2000 = 7000 ms. The 20 ms allowed per character exceed the 12 ms
  // delay that xdotool is given.
  return std::chrono::milliseconds(5000 + 20 * static_cast<int64_t>(chars));
}

std::string describe_exit(const ProcessResult& r) {
  // Our time-out ends the tool with SIGKILL.
  const int sig = r.timed_out && r.term_signal == 0 ? SIGKILL : r.term_signal;
  if (sig != 0) {
    const char* name = signal_name(sig);
    // A signal outside the table is shown by its number alone.
    return name ? fmt::format("signal: {} ({})", sig, name) : fmt::format("signal: {}", sig);
  }
  return fmt::format("exit status: {}", r.exit_code);
}

Status type_text_wtype(std::string_view text) { return run_typing_tool({"wtype", "-"}, text, "wtype"); }

Status type_text_xdotool(std::string_view text) {
  return run_typing_tool({"xdotool", "type", "--clearmodifiers", "--delay", "12", "--file", "-"}, text, "xdotool");
}

}  // namespace qf::input

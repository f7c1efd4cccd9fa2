/*
 * Starts the programs behind the dialogs and turns their outcomes into answers: the history window
 * script under python3, zenity, the clipboard tools and this program itself. They all go through
 * run_process with a ProcessSpec, and differ in whether streams are inherited or captured and in
 * how long they are waited for. Windows run without a time limit, while the clipboard tool and
 * this program's own commands are bounded. run_gui_script first puts the script in place and
 * reports false when the script, python3 or a GUI toolkit is missing; the preferences dialog then
 * turns to ask_zenity.
 */
#include "desktop/dialogs/runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/state_file.hpp"
#include "desktop/notify/app_icon.hpp"
#include "desktop/resources/embedded.hpp"

namespace qf::dialogs {

namespace fs = std::filesystem;

namespace {

constexpr int kNoToolkitStatus = 99;

bool exists_any(const char* p) {
  struct stat st;
  return ::stat(p, &st) == 0;
}

ProcessSpec spec_of(const Command& c) {
  ProcessSpec spec;
  spec.argv = c.argv;
  spec.env_set = c.env;
  return spec;
}

// The script file holds exactly the embedded text (length first).
bool holds_embedded_script(const fs::path& path) {
  const std::string_view want = resources::history_gui_script();
  struct stat st;
  // lstat does not follow links, so a symlink fails the regular-file test even when its target
  // holds the right text. The size test spares reading a file that cannot match.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != want.size())
    return false;
  auto have = read_own_file_capped(path, want.size());
  return have && *have == want;
}

}  // namespace

std::string pango_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // One pass over the input, so the ampersand of an entity just added is not escaped again.
    // Quotes stay as they are.
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

std::string program_path() {
  if (auto exe = current_exe_path()) return utf8_lossy(*exe);
  return "quillfern";
}

Command python3_command() {
  if (exists_any("/usr/bin/python3")) return Command{{"/usr/bin/python3"}, {}};
  if (exists_any("/bin/python3")) return Command{{"/bin/python3"}, {}};
  return Command{{"python3"}, {}};
}

Command zenity_command() { return Command{{"zenity", "--window-icon=" + notify::install_app_icon()}, {}}; }

fs::path write_gui_script() {
  (void)notify::install_app_icon();
  const fs::path dir = resolve_config_dir();
  (void)state::create_dirs(dir);
  const fs::path target = dir / "history_gui.py";
  if (holds_embedded_script(target)) return target;
  // A fresh temporary of our own beside it, renamed over the target: a
  // concurrent launcher never runs a half-written script.
  (void)write_file_atomic(target, resources::history_gui_script(), 0600);
  return target;
}

std::optional<fs::path> ensure_gui_script() {
  fs::path path = write_gui_script();
  // write_gui_script drops the outcome of its write, so the file is read back here: a full disk or
  // a read-only directory shows up as a mismatch and yields nothing.
  if (!holds_embedded_script(path)) return std::nullopt;
  return path;
}

bool run_command_ok(const Command& command) {
  ProcessSpec spec = spec_of(command);
  spec.stdin_mode = StreamMode::kInherit;
  spec.stdout_mode = StreamMode::kInherit;
  spec.stderr_mode = StreamMode::kInherit;
  // A window stays open as long as the user keeps it.
  spec.timeout = std::chrono::milliseconds(0);
  auto r = run_process(spec);
  if (!r) return false;
  // The exit code counts only for a process that ended by itself. A window killed by a signal
  // still gives true, so the caller does not open a second dialog as its fallback.
  return !(r->term_signal == 0 && !r->timed_out && r->exit_code == kNoToolkitStatus);
}

bool run_gui_script(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env) {
  auto script = ensure_gui_script();
  if (!script) return false;
  Command c = python3_command();
  c.arg(script->string());
  for (const auto& a : args) c.arg(a);
  c.env = std::move(env);
  return run_command_ok(c);
}

ZenityAnswer ask_zenity(const std::vector<std::string>& args) {
  Command c = zenity_command();
  for (const auto& a : args) c.arg(a);
  ProcessSpec spec = spec_of(c);
  spec.timeout = std::chrono::milliseconds(0);
  spec.output_cap = 1u << 20;
  ZenityAnswer answer;
  auto r = run_process(spec);
  if (!r) return answer;
  answer.started = true;
  // Zero only for success; otherwise the process's own code when positive, else -1. A cancelled
  // dialog thus has started true and a nonzero status, which lets callers tell it from a zenity
  // that could not run.
  answer.status = r->success() ? 0 : (r->exit_code > 0 ? r->exit_code : -1);
  answer.text = std::string(trim(utf8_lossy(r->out)));
  return answer;
}

void show_zenity_message(const std::vector<std::string>& args) {
  Command c = zenity_command();
  for (const auto& a : args) c.arg(a);
  ProcessSpec spec = spec_of(c);
  spec.stdin_mode = StreamMode::kInherit;
  spec.stdout_mode = StreamMode::kInherit;
  spec.stderr_mode = StreamMode::kInherit;
  spec.timeout = std::chrono::milliseconds(0);
  (void)run_process(spec);
}

std::optional<uint64_t> parse_row_number(std::string_view answer) { return parse_plus_u64(answer); }

Status copy_text_with_clipboard_tool(std::string_view text) {
  std::vector<std::string> argv{"xclip", "-selection", "clipboard"};
  // wl-copy is picked only when a Wayland display is set and which finds the tool; in the other
  // cases argv keeps xclip.
  if (env_is_set("WAYLAND_DISPLAY")) {
    ProcessSpec which;
    which.argv = {"which", "wl-copy"};
    if (auto r = run_process(which); r && r->success()) argv = {"wl-copy"};
  }
  ProcessSpec spec;
  spec.argv = argv;
  spec.stdin_mode = StreamMode::kPipe;
  spec.input = std::string(text);
  spec.stdout_mode = StreamMode::kInherit;
  spec.stderr_mode = StreamMode::kInherit;
  // xclip stays to serve the selection: it is not waited for beyond a bound
  // (it forks and its parent returns at once).
  spec.timeout = std::chrono::seconds(5);
  auto r = run_process(spec);
  if (!r) return std::move(r).error();
  return {};
}

// A start error comes first, since nothing was captured then. Output of whitespace alone counts as
// empty, so a silent command that exits with 3 gives "exit status 3".
std::string ProgramRun::reason() const {
  if (!started) return start_error;
  std::string_view e = trim(err);
  if (!e.empty()) return std::string(e);
  std::string_view o = trim(out);
  if (!o.empty()) return std::string(o);
  return "exit status " + std::to_string(status);
}

ProgramRun run_program(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env,
                       int timeout_secs) {
  ProcessSpec spec;
  spec.argv = {program_path()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env_set = std::move(env);
  spec.timeout = std::chrono::seconds(timeout_secs);
  spec.output_cap = 4u << 20;
  ProgramRun run;
  auto r = run_process(spec);
  if (!r) {
    run.start_error = r.error().message;
    return run;
  }
  run.started = true;
  run.status = r->success() ? 0 : (r->exit_code > 0 ? r->exit_code : -1);
  run.out = utf8_lossy(r->out);
  run.err = utf8_lossy(r->err);
  return run;
}

}  // namespace qf::dialogs

/*
 * Recognises the desktop engine among the user's processes, ends it and starts the installed one
 * again on the port recorded in the config directory. A process is matched by its executable link
 * first and by its command line second. The restart depends on the termination step, whose result
 * also tells whether an engine was running at all.
 */
#include "daemon/update/companion.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "core/base/fs.hpp"
#include "core/base/process.hpp"
#include "core/base/process_table.hpp"
#include "core/base/text.hpp"
#include "core/binaries/artifacts.hpp"
#include "core/config/paths.hpp"

namespace qf::update {

namespace {

using namespace std::chrono_literals;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

constexpr uint64_t kPortFileCap = 4096;

}  // namespace

// " +8080\n" gives 8080; "70000" is out of range and gives 5287.
uint16_t companion_restart_port(std::string_view port_file_text) {
  auto v = parse_plus_u64(trim(port_file_text));
  if (!v || *v > 65535) return 5287;
  return static_cast<uint16_t>(*v);
}

void restart_desktop_companion() {
  // The old engine is signalled before the new one starts, as both would want the same port.
  if (!terminate_matching_processes()) return;
  auto program = binaries::locate_local_artifact("quillfern-desktop", std::nullopt);
  if (!program) return;
  auto text = read_own_file_capped(resolve_config_dir() / "dashboard.port", kPortFileCap);
  uint16_t port = text && is_valid_utf8(*text) ? companion_restart_port(*text) : 5287;
  ProcessSpec spec;
  spec.argv = {program->string(), "--port", std::to_string(port), "--no-browser"};
  spec.stdout_mode = StreamMode::kNull;
  spec.stderr_mode = StreamMode::kNull;
  // It outlives the update run and the daemon that restarted it.
  spec.new_session = true;
  (void)spawn_detached(spec);
}

// Linux adds " (deleted)" to the link of a running program whose file was replaced, as an update
// does. "/opt/quillfern-desktop (deleted)" loses the marker, then everything up to the last slash,
// and matches.
bool names_desktop_companion(std::string_view text) {
  text = trim_view(text);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  // Dropping the NULs can uncover white space that stood before them.
  text = trim_view(text);
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.size() >= kDeleted.size() && text.substr(text.size() - kDeleted.size()) == kDeleted)
    text.remove_suffix(kDeleted.size());
  size_t cut = text.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? text : text.substr(cut + 1);
  return name == "quillfern-desktop" || name == "quillfern-desktop.exe";
}

bool is_desktop_companion(const ProcessView& p) {
  if (p.exe && is_valid_utf8(*p.exe) && names_desktop_companion(*p.exe)) return true;
  // Arguments are separated by NULs, so this is the program name as it was started. A later
  // argument that mentions the engine, such as a path given to an editor, does not match.
  std::string first = p.cmdline.substr(0, p.cmdline.find('\0'));
  if (first.empty()) return false;
  std::string text = utf8_lossy(first);
  std::string_view t = text;
  size_t start = 0;
  while (start < t.size() && is_space(t[start])) ++start;
  size_t end = start;
  while (end < t.size() && !is_space(t[end])) ++end;
  // Some processes hold their whole command in one string: "quillfern-desktop --port 5287" is cut
  // at the first space before the name is compared.
  std::string_view word = start < t.size() ? t.substr(start, end - start) : t;
  return names_desktop_companion(word);
}

bool terminate_matching_processes() {
  std::vector<PinnedProcess> signalled;
  for (auto& p : list_user_processes(::geteuid())) {
    if (!is_desktop_companion(p)) continue;
    // Just the processes that took the signal are waited for and counted.
    if (p.process.signal(SIGTERM)) signalled.push_back(std::move(p.process));
  }
  if (signalled.empty()) return false;
  for (int i = 0; i < 10; ++i) {
    std::erase_if(signalled, [](const PinnedProcess& p) { return !p.alive(); });
    if (signalled.empty()) return true;
    std::this_thread::sleep_for(25ms);
  }
  // Reached after ten sleeps, about 250 ms, with at least one process still alive at the last
  // check.
  for (auto& p : signalled) p.signal(SIGKILL);
  return true;
}

}  // namespace qf::update

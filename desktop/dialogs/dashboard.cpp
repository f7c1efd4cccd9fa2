// Opening the web dashboard: the desktop web engine started when nothing
// answers, then the first browser launcher that works.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/base/process.hpp"
#include "core/config/paths.hpp"
#include "core/net/dashboard_port.hpp"
#include "desktop/notify/app_icon.hpp"
#include "desktop/dialogs/launchers.hpp"
#include "desktop/dialogs/runner.hpp"

namespace qf::dialogs {

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kDashboardPort = 5288;

bool present(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// A launcher that is waited for: success on exit status 0.
bool run_and_wait(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stdin_mode = StreamMode::kInherit;
  spec.stdout_mode = StreamMode::kNull;
  spec.stderr_mode = StreamMode::kNull;
  spec.timeout = 30s;
  auto r = run_process(spec);
  return r && r->success();
}

// A browser that is only started.
bool start(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stdin_mode = StreamMode::kInherit;
  spec.stdout_mode = StreamMode::kNull;
  spec.stderr_mode = StreamMode::kNull;
  return spawn_detached(spec).ok();
}

}  // namespace

void open_web_dashboard() {
  const auto config_dir = resolve_config_dir();
  uint16_t port = resolve_dashboard_port(kDashboardPort, config_dir);
  if (!dashboard_responds(port)) {
    for (const auto& candidate : engine_program_candidates()) {
      if (!present(candidate)) continue;
      ProcessSpec engine;
      engine.argv = {candidate.string(), "--no-browser"};
      engine.stdout_mode = StreamMode::kNull;
      engine.stderr_mode = StreamMode::kNull;
      (void)spawn_detached(engine);
      for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(100ms);
        port = resolve_dashboard_port(kDashboardPort, config_dir);
        if (dashboard_responds(port)) break;
      }
      break;
    }
  }
  const std::string address = fmt::format("http://127.0.0.1:{}/ui", port);
  Command python = python3_command();
  std::vector<std::string> webbrowser = python.argv;
  webbrowser.insert(webbrowser.end(), {"-m", "webbrowser", address});
  bool opened = run_and_wait(webbrowser) || run_and_wait({"xdg-open", address}) ||
                run_and_wait({"gio", "open", address});
  for (const char* browser :
       {"google-chrome", "firefox", "chromium", "brave-browser", "x-www-browser", "sensible-browser"}) {
    if (opened) break;
    // spawn_detached finds a program on PATH only when it starts: look first,
    // so a missing browser passes on to the next.
    if (program_exists(browser)) opened = start({browser, address});
  }
  notify::notify_desktop_with_icon("QuillFern", opened ? "Opening Web Dashboard" : "Could not open browser");
}

}  // namespace qf::dialogs

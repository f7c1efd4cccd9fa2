#include "cli/tray/tray_applet.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include "cli/clipboard_monitor/monitor.hpp"
#include "cli/run_context/run_context.hpp"
#include "core/base/env.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/state_file.hpp"
#include "core/runtime/entry.hpp"
#include "daemon/runtime/daemon.hpp"
#include "desktop/notify/app_icon.hpp"
#include "desktop/dialogs/runner.hpp"
#include "desktop/hotkeys/listener.hpp"
#include "desktop/hotkeys/registration.hpp"
#include "desktop/tray/background.hpp"
#include "desktop/tray/refresh.hpp"
#include "desktop/tray/sni.hpp"
#include "desktop/x11/xlib.hpp"

namespace qf {

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kDaemonPort = 5288;
constexpr int kProbeMs = 150;

void err(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// Whether something accepts connections on 127.0.0.1:port within the bound.
bool daemon_answers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kProbeMs) == 1) {
      int so = 0;
      socklen_t len = sizeof so;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) == 0 && so == 0;
    }
  }
  ::close(fd);
  return ok;
}

// A primary click on our item opens the quick menu only when the panel hands
// it to us instead of opening the menu itself.
void tweak_xfce_panel() {
  ProcessSpec list;
  list.argv = {"xfconf-query", "-c", "xfce4-panel", "-p", "/plugins", "-l", "-v"};
  auto r = run_process(list);
  if (!r || !r->success()) return;
  for (const auto& plugin : tray_panel_plugins(utf8_lossy(r->out))) {
    ProcessSpec set;
    set.argv = {"xfconf-query", "-c", "xfce4-panel", "-p", plugin + "/menu-is-primary", "-n", "-t", "bool", "-s",
                "false"};
    (void)run_process(set);
  }
}

void start_clipboard_monitor() {
  try {
    std::thread([] {
      ::prctl(PR_SET_NAME, "quillfern-clipmon", 0, 0, 0);
      run_clipboard_monitor();
    }).detach();
  } catch (const std::system_error&) {
    // The tray goes on without capturing the clipboard.
  }
}

struct Started {
  std::string fingerprint;
  std::shared_ptr<tray::TrayBinding> binding;
  std::optional<Error> error;
  hotkeys::HotkeyRegistration hotkeys;
};

}  // namespace

std::vector<std::string> tray_panel_plugins(std::string_view listing) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < listing.size()) {
    size_t nl = listing.find('\n', start);
    std::string_view line = listing.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? listing.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto word = [&](std::string_view& rest) {
      size_t b = rest.find_first_not_of(" \t");
      if (b == std::string_view::npos) return std::string_view();
      rest.remove_prefix(b);
      size_t e = rest.find_first_of(" \t");
      std::string_view w = rest.substr(0, e);
      rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
      return w;
    };
    std::string_view rest = line;
    std::string_view property = word(rest);
    std::string_view value = word(rest);
    if (property.empty() || value.empty()) continue;
    constexpr std::string_view kPrefix = "/plugins/plugin-";
    if (!property.starts_with(kPrefix) || property.substr(kPrefix.size()).find('/') != std::string_view::npos) continue;
    if (value != "statusnotifier" && value != "systray") continue;
    out.emplace_back(property);
  }
  return out;
}

std::string hotkey_notice_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
  return text;
}

rt::Task<Status> run_tray_applet() {
  const fs::path dir = resolve_config_dir();
  if (auto made = state::create_dirs(dir); !made)
    co_return Error(fmt::format("Failed to create configuration directory {}", quote_str(dir.native())),
                    std::move(made).error());
  // The background start records the child's pid before the child gets here.
  if (auto pid = tray::read_tray_pid(dir); pid && *pid != ::getpid() && tray::is_tray_process(*pid)) {
    err(fmt::format("QuillFern tray applet is already running (PID {}).\n", *pid));
    co_return Status{};
  }
  tray::write_tray_pid(dir, ::getpid());

  if (!daemon_answers(kDaemonPort)) {
    // The daemon lives in this process from now on; what it returns is not
    // looked at (it runs until the process ends, or could not start).
    auto run = []() -> rt::Task<void> {
      Status ended = co_await daemon::run_daemon(kDaemonPort);
      (void)ended;
    };
    rt::spawn_cli_task(run());
  }
  (void)dialogs::write_gui_script();

  // The model, the panel tweak, the item on the bus, the hotkeys: blocking
  // file reads and short desktop tools, kept off the runtime's workers.
  auto started = std::make_shared<Started>();
  auto publish = [started, dir] {
    started->fingerprint = tray::tray_fingerprint(dir);
    tray::TrayModel model;
    tray::load_tray_snapshot(model);
    tweak_xfce_panel();
    auto binding = tray::TrayBinding::publish(std::move(model));
    if (!binding) {
      started->error = std::move(binding).error();
      return false;
    }
    started->binding = std::move(*binding);
    return true;
  };
  const bool published = co_await rt::run_blocking(publish);
  if (!published) co_return std::move(*started->error);
  // The background start waits for this line in tray.log.
  err(tray::tray_published_line(::getpid()) + "\n");
  const std::string active_mesh = started->binding->model().active_mesh;

  rt::spawn_cli_task(tray::refresh_tray_state(dir, started->binding, started->fingerprint));
  // Xlib's thread support before any thread of ours opens a display.
  const auto display = env_raw("DISPLAY");
  const bool x11 = display && is_valid_utf8(*display);
  if (x11) (void)x11::library();
  start_clipboard_monitor();

  auto register_hotkeys = [started] {
    started->hotkeys = hotkeys::register_desktop_hotkeys(false);
    return true;
  };
  (void)co_await rt::run_blocking(register_hotkeys);
  if (auto text = hotkey_notice_text(hotkeys::hotkey_fallback_lines(started->hotkeys)); !text.empty())
    notify::notify_desktop_with_icon("QuillFern Hotkey Fallback", text);
  if (x11) {
    try {
      std::thread(hotkeys::run_hotkey_listener, started->hotkeys.entries,
                  hotkeys::ListenerSeams{[](std::string_view title, std::string_view body) {
                                           notify::notify_desktop_with_icon(title, body);
                                         },
                                         {}})
          .detach();
    } catch (const std::system_error&) {
      // No in-process hotkeys; the rest of the tray is unaffected.
    }
  }
  notify::notify_desktop_with_icon("QuillFern", fmt::format("Active on mesh '{}'", active_mesh));

  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex, SIGINT);
  asio::error_code ec;
  signals.add(SIGTERM, ec);
  co_await signals.async_wait(asio::use_awaitable);

  std::error_code rm;
  fs::remove(tray::tray_pid_file(dir), rm);
  // The daemon, the refresh task, the monitor and the listener end with the
  // process; nothing of theirs needs a tidy stop, and tearing the runtime
  // down under threads that still use it would.
  exit_process_now(0);
}

}  // namespace qf

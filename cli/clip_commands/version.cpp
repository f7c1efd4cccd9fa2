#include <fmt/format.h>

#include "cli/clip_commands/commands.hpp"
#include "cli/clip_commands/terminal_io.hpp"
#include "core/base/env.hpp"
#include "core/base/version.hpp"
#include "core/ipc/daemon_control.hpp"

namespace qf {

namespace {

constexpr const char* processor_word() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

std::string version_banner() {
  return fmt::format(
      "{}\n"
      "Engines: quillfern {} (command line, tray, daemon) · quillfern-desktop (web dashboard)\n"
      "Web: https://quillfern.app\n"
      "Platform: linux {}\n",
      kVersionBanner, kVersion, processor_word());
}

rt::Task<Status> run_version_command(cli::Version, RunContext) {
  co_await ipc::ensure_daemon_running();
  // A closed standard output changes nothing about the outcome.
  (void)write_stdout(version_banner());
  co_return Status{};
}

}  // namespace qf

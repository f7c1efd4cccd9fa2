/*
 * Replaces installed copies of the program with bytes already held in memory.
 * install_downloaded_binary checks the headers, collects the destinations and tries
 * replace_binary_direct on each; those refused for lack of permission are queued and handed to
 * install_staged_binaries in one batch. That writes stage files and runs kInstallScript through
 * one elevation method after another until one succeeds, with UpdateCaller limiting which may be
 * tried. The two terminal functions at the end stand apart: they act on standard error when this
 * process is in the background of a terminal.
 */
#include "daemon/update/install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/base/private_dir.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/base/version_compare.hpp"
#include "core/binaries/artifacts.hpp"
#include "core/binaries/digest.hpp"
#include "core/binaries/source_repo.hpp"
#include "core/vault/seal.hpp"
#include "daemon/update/download.hpp"
#include "daemon/update/unit_migration.hpp"

namespace qf::update {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service manager and sudo -n answer at once or not at all; a password
// prompt waits for the user.
constexpr std::chrono::milliseconds kUnattendedLimit = 120s;
constexpr std::chrono::milliseconds kPromptLimit = 600s;

// The errors that more privilege may overcome. Others, such as ENOSPC on a full disk, do not lead
// to elevation.
bool permission_class(int os_code) { return os_code == EACCES || os_code == EPERM || os_code == EROFS; }

// stat follows symbolic links, so a link whose target is gone counts as missing.
bool exists_following(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// realpath fails for a file that does not exist yet; the path as given then stands in, so a
// destination still to be created can be compared too.
fs::path resolved(const fs::path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return p;
  fs::path out(r);
  ::free(r);
  return out;
}

// Compares resolved paths but stores the path as given, so two spellings or links that lead to one
// file are replaced once, under whichever was added first.
void add_unique(std::vector<fs::path>& list, const fs::path& p) {
  fs::path rp = resolved(p);
  for (const auto& q : list)
    if (resolved(q) == rp) return;
  list.push_back(p);
}

void print_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool graphical_session() {
  auto d = env_raw("DISPLAY"), w = env_raw("WAYLAND_DISPLAY");
  return (d && !d->empty()) || (w && !w->empty());
}

// sudo reads the password from the terminal, and a job outside the foreground process group would
// be stopped by SIGTTIN when it tries. Hence the group check besides the two isatty calls.
bool interactive_terminal() {
  if (::isatty(0) != 1 || ::isatty(2) != 1) return false;
  pid_t fg = ::tcgetpgrp(2);
  return fg >= 0 && fg == ::getpgrp();
}

// A command that could not be run and one that ended without success both give false, so the
// caller simply moves on to the next method.
bool run_method(std::vector<std::string> argv, StreamMode in, StreamMode out, StreamMode err,
                std::chrono::milliseconds limit) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stdin_mode = in;
  spec.stdout_mode = out;
  spec.stderr_mode = err;
  spec.timeout = limit;
  auto r = run_process(spec);
  return r && r->success();
}

// Only used to make stage names distinct; when the clock fails it gives 0 and the names rest on
// the process id.
uint64_t wall_nanos() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Takes the full list of planned stages, written or not: unlink failures are ignored, because the
// script removes the stages it has installed. rmdir succeeds only once the directory is empty.
void remove_stage_dir(const fs::path& dir, const std::vector<fs::path>& stages) {
  for (const auto& s : stages) ::unlink(s.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace

// The digest is taken from the copy beside the destination, the very file that mv puts in place,
// so a stage altered after copying has no effect. The copy stays 0600 until it matches, and being
// in the destination's directory lets mv be a plain rename.
const std::string_view kInstallScript =
    "while [ \"$#\" -ge 3 ]; do stage=\"$1\"; dest=\"$2\"; expected=\"$3\"; shift 3; "
    "install -m 0600 \"$stage\" \"$dest.new\"; "
    "actual=$(sha256sum \"$dest.new\" | awk '{print $1}'); "
    "if [ \"$actual\" != \"$expected\" ]; then rm -f \"$stage\" \"$dest.new\"; "
    "echo \"QuillFern OTA: SHA-256 mismatch for $dest (got $actual, expected $expected)\" >&2; exit 1; fi; "
    "chmod 0755 \"$dest.new\"; mv -f \"$dest.new\" \"$dest\"; rm -f \"$stage\"; done";

fs::path sibling_path(const fs::path& dest, std::string_view ext) {
  std::string name = dest.filename().native();
  size_t dot = name.rfind('.');
  // A dot at position 0 belongs to a hidden file's name and is no extension: ".tool" becomes
  // ".tool.new", while "a.tar.gz" becomes "a.tar.new".
  if (dot != std::string::npos && dot != 0) name.resize(dot + 1);
  else name.push_back('.');
  name.append(ext);
  return dest.parent_path() / name;
}

// Writing to a sibling keeps the rename within one directory, where it is atomic: others see the
// old file or the complete new one. It also works while the destination is being executed, when
// opening it for writing would fail with ETXTBSY.
Status replace_binary_direct(const fs::path& dest, std::string_view bytes) {
  if (dest.has_parent_path()) {
    std::error_code ec;
    // The error is not looked at here; if the directory is still missing, the open below fails and
    // reports it.
    fs::create_directories(dest.parent_path(), ec);
  }
  const fs::path fresh = sibling_path(dest, "new"), old = sibling_path(dest, "old");
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::last_os_error();
  Status w = write_all_fd(fd, bytes);
  // A close can report a delayed write error, so it counts as a failed write, but it does not
  // replace an earlier error.
  if (::close(fd) != 0 && w) w = Error::last_os_error();
  if (!w) {
    ::unlink(fresh.c_str());
    return w;
  }
  (void)::chmod(fresh.c_str(), 0755);
  (void)::unlink(old.c_str());
  if (::rename(fresh.c_str(), dest.c_str()) != 0) {
    // Taken before the unlink, which may overwrite errno.
    Error e = Error::last_os_error();
    ::unlink(fresh.c_str());
    return e;
  }
  return {};
}

Result<bool> replace_binary_atomically(const fs::path& dest, std::string_view bytes, UpdateCaller caller) {
  Status direct = replace_binary_direct(dest, bytes);
  if (direct) return true;
  // os_code has to be the plain errno from replace_binary_direct for this test, which is why that
  // function returns its errors without wrapping them in a message.
  if (permission_class(direct.error().os_code)) {
    std::vector<InstallPair> pairs{{dest, bytes}};
    auto elevated = install_staged_binaries(pairs, caller);
    if (!elevated) return std::move(elevated).error();
    return true;
  }
  return Error(fmt::format("Failed to atomically replace binary at {}", dest.string()), std::move(direct).error());
}

// All pairs go into a single command line, so the user faces at most one prompt per method however
// many copies there are. The returned list is the full set of destinations, since the script exits
// with success only after going through every triple.
Result<std::vector<fs::path>> install_staged_binaries(const std::vector<InstallPair>& pairs, UpdateCaller caller) {
  std::vector<fs::path> dests;
  for (const auto& p : pairs) dests.push_back(p.dest);
  if (pairs.empty()) return dests;
  const pid_t pid = ::getpid();
  const uint64_t nanos = wall_nanos();
  // A directory of this request's own, private, below the staging directory:
  // never the shared /tmp, and nothing we did not create changes its mode.
  const fs::path dir = binaries::binary_staging_dir() / fmt::format("ota-{}-{}", pid, nanos);
  std::vector<fs::path> stages;
  // With -e the shell stops at the first failing command. The "--" after the script text becomes
  // $0, so the first stage path is $1 and the loop can shift by three.
  std::vector<std::string> argv_tail{"-ec", std::string(kInstallScript), "--"};
  for (size_t i = 0; i < pairs.size(); ++i) {
    fs::path stage = dir / fmt::format("quillfern-ota-stage-{}-{}-{}.bin", pid, nanos, i);
    stages.push_back(stage);
    argv_tail.push_back(stage.string());
    argv_tail.push_back(pairs[i].dest.string());
    // Computed from the bytes in memory, not from the stage file, so the script notices a stage
    // that differs from what the caller passed.
    argv_tail.push_back(binaries::sha256_hex(pairs[i].bytes));
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (auto w = vault::write_file_nofollow_0600(stages[i], pairs[i].bytes); !w) {
      remove_stage_dir(dir, stages);
      return Error(fmt::format("Failed to stage binary at {}", stages[i].string()), std::move(w).error());
    }
  }
  // Builds one argument vector per method: the elevating command, then /bin/sh, then the shared
  // tail. Paths travel as separate arguments and are never spliced into shell text.
  auto with = [&](std::vector<std::string> head) {
    head.push_back("/bin/sh");
    head.insert(head.end(), argv_tail.begin(), argv_tail.end());
    return head;
  };
  const bool no_pkexec = env_is_set("QUILLFERN_NO_PKEXEC");
  bool won = false, via_service_manager = false;
  // --wait makes systemd-run return the exit status of the script instead of returning once the
  // unit has started; without it the stages could be removed while still in use.
  if (run_method(with({"systemd-run", "--user", "--collect", "--wait"}), StreamMode::kNull, StreamMode::kNull,
                 StreamMode::kNull, kUnattendedLimit)) {
    won = via_service_manager = true;
  } else if (caller == UpdateCaller::kCommandLine) {
    // The order goes from silent to interactive: sudo -n fails instead of asking, and the methods
    // that may prompt come later with the longer limit.
    if (run_method(with({"sudo", "-n"}), StreamMode::kNull, StreamMode::kInherit, StreamMode::kInherit,
                   kUnattendedLimit))
      won = true;
    else if (!no_pkexec && graphical_session() &&
             run_method(with({"pkexec"}), StreamMode::kNull, StreamMode::kInherit, StreamMode::kInherit, kPromptLimit))
      won = true;
    else if (!no_pkexec && interactive_terminal() &&
             run_method(with({"sudo"}), StreamMode::kInherit, StreamMode::kInherit, StreamMode::kInherit,
                        kPromptLimit))
      won = true;
  }
  remove_stage_dir(dir, stages);
  if (!won)
    return Error(fmt::format(
        "Permission denied updating system binary {} (sudo -n / pkexec elevation declined or unavailable)",
        pairs.front().dest.string()));
  if (via_service_manager) migrate_systemd_user_unit();
  return dests;
}

// Succeeds when at least one main copy was replaced, directly or elevated. Failures of other
// copies, and of the companion, do not change the result.
Status install_downloaded_binary(std::string_view version, std::string_view main_bytes,
                                 std::optional<std::string_view> companion_bytes, UpdateCaller caller) {
  // Both headers are checked before any file is touched, so a bad companion also keeps the main
  // binary from being replaced.
  QF_CHECK(check_executable_header(main_bytes));
  if (companion_bytes) QF_CHECK(check_executable_header(*companion_bytes));

  std::optional<fs::path> exe;
  if (auto p = current_exe_path()) exe = fs::path(*p);
  else exe = binaries::locate_local_artifact("quillfern", std::nullopt);
  const auto home = binaries::home_dir();
  const auto checkout = binaries::find_source_repo();

  std::vector<fs::path> mains, companions;
  // A mounted application image is read-only and goes away with the program, so a copy there is no
  // destination.
  if (exe && !utf8_lossy(exe->native()).starts_with("/tmp/.mount_") && exists_following(*exe)) {
    add_unique(mains, *exe);
    if (exe->has_parent_path() && exists_following(exe->parent_path() / "quillfern-desktop"))
      add_unique(companions, exe->parent_path() / "quillfern-desktop");
  }
  if (checkout) {
    std::error_code ec;
    fs::path bundle = *checkout / "dist" / "bundle";
    if (fs::is_directory(bundle, ec)) {
      if (exists_following(bundle / "quillfern")) add_unique(mains, bundle / "quillfern");
      if (exists_following(bundle / "quillfern-desktop")) add_unique(companions, bundle / "quillfern-desktop");
    }
  }
  if (home) {
    fs::path local_bin = *home / ".local/bin/quillfern";
    // mains is empty here only if neither the running executable nor the checkout gave a copy. The
    // platform folder is looked at afterwards, so a copy found only there does not prevent this
    // one from being created.
    if (exists_following(local_bin) || mains.empty()) add_unique(mains, local_bin);
    for (auto rel : {".local/bin/quillfern-desktop", ".local/lib/quillfern/quillfern-desktop"})
      if (exists_following(*home / rel)) add_unique(companions, *home / rel);
    fs::path plat = *home / ".local/share/quillfern/platforms/linux-x64";
    if (exists_following(plat / "quillfern")) add_unique(mains, plat / "quillfern");
    if (exists_following(plat / "quillfern-desktop")) add_unique(companions, plat / "quillfern-desktop");
  }

  struct Queued {
    fs::path dest;
    bool main;
  };
  // Refused copies are gathered rather than elevated one at a time, so that a single script run
  // covers main and companion copies together.
  std::vector<Queued> queue;
  bool main_installed = false, main_line = false, companion_line = false;
  const std::string label = version_label(version);  // "v0.14.0" whether or not the manifest wrote the "v"
  for (const auto& p : mains) {
    Status s = replace_binary_direct(p, main_bytes);
    if (s) {
      main_installed = true;
      if (!main_line) print_line(fmt::format("✓ Updated 'quillfern' ({}) at {}", label, p.string()));
      main_line = true;
    } else if (permission_class(s.error().os_code)) {
      queue.push_back({p, true});
    }
  }
  if (companion_bytes) {
    for (const auto& p : companions) {
      Status s = replace_binary_direct(p, *companion_bytes);
      if (s) {
        if (!companion_line) print_line(fmt::format("✓ Updated 'quillfern-desktop' ({}) at {}", label, p.string()));
        companion_line = true;
      } else if (permission_class(s.error().os_code)) {
        queue.push_back({p, false});
      }
    }
  }
  if (!queue.empty()) {
    std::vector<InstallPair> pairs;
    // A companion entry is queued only inside the companion_bytes branch above, so the optional
    // holds a value whenever main is false.
    for (const auto& q : queue) pairs.push_back({q.dest, q.main ? main_bytes : *companion_bytes});
    auto done = install_staged_binaries(pairs, caller);
    if (done) {
      for (const auto& q : queue) {
        bool listed = false;
        for (const auto& d : *done) listed = listed || d == q.dest;
        if (!listed) continue;
        if (q.main) {
          main_installed = true;
          if (!main_line)
            print_line(fmt::format("✓ Updated 'quillfern' ({}, elevated) at {}", label, q.dest.string()));
          main_line = true;
        } else {
          if (!companion_line)
            print_line(fmt::format("✓ Updated 'quillfern-desktop' ({}, elevated) at {}", label, q.dest.string()));
          companion_line = true;
        }
      }
    }
  }
  if (!main_installed) return Error("Could not install binary to any expected destination path");
  return {};
}

// The kernel sends SIGWINCH to the foreground group only when the size really changes, so setting
// the same size would do nothing. On an 80-column terminal the width goes to 79 and back to 80.
void nudge_terminal_redraw() {
  if (::isatty(2) != 1) return;
  pid_t fg = ::tcgetpgrp(2);
  if (fg < 0 || fg == ::getpgrp()) return;
  std::fflush(stderr);
  struct sigaction ignore {}, previous {};
  // Terminal output from a background group can raise SIGTTOU, whose default action stops the
  // process. It is ignored for the duration and the previous handling is put back at the end.
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  bool saved = ::sigaction(SIGTTOU, &ignore, &previous) == 0;
  winsize ws{};
  // At least 2 columns are needed, as one less than 1 would set a width of 0.
  if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 2) {
    winsize narrower = ws;
    narrower.ws_col = static_cast<unsigned short>(ws.ws_col - 1);
    (void)::ioctl(2, TIOCSWINSZ, &narrower);
    // Gives the foreground program time to notice the narrower size before the old one returns.
    std::this_thread::sleep_for(15ms);
    (void)::ioctl(2, TIOCSWINSZ, &ws);
  }
  if (saved) ::sigaction(SIGTTOU, &previous, nullptr);
}

bool clear_background_terminal_line() {
  if (::isatty(2) != 1) return false;
  pid_t fg = ::tcgetpgrp(2);
  if (fg < 0 || fg == ::getpgrp()) return false;
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  bool saved = ::sigaction(SIGTTOU, &ignore, &previous) == 0;
  static constexpr char kClear[] = "\r\x1b[K";
  // Carriage return, then the escape sequence that erases to the end of the line: 4 bytes, leaving
  // out the terminating NUL.
  [[maybe_unused]] auto n = ::write(2, kClear, 4);
  if (saved) ::sigaction(SIGTTOU, &previous, nullptr);
  return true;
}

}  // namespace qf::update

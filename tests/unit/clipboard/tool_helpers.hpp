#pragma once
// Small helpers of the clipboard tests: running a tool with an argv, private
// temporary directories, a JPEG made by GdkPixbuf, and a PATH where python3
// is Debian's (the one with GdkPixbuf).

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/process.hpp"

namespace qf::testing {

inline std::optional<std::string> tool(std::vector<std::string> argv, std::optional<std::string> input = {}) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stdout_mode = StreamMode::kPipe;
  spec.stderr_mode = StreamMode::kNull;
  if (input) {
    spec.stdin_mode = StreamMode::kPipe;
    spec.input = std::move(input);
    // xclip -i leaves an owner behind; it must not hold our pipe.
    spec.stdout_mode = StreamMode::kNull;
  }
  spec.timeout = std::chrono::milliseconds(5000);
  auto r = run_process(spec);
  if (!r.ok() || !r->success()) return std::nullopt;
  return std::move(r->out);
}

inline std::optional<std::string> xclip_out(const std::string& target, const std::string& selection = "clipboard") {
  return tool({"xclip", "-selection", selection, "-t", target, "-o"});
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qf-cliptest-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Puts a directory in front of PATH whose python3 is /usr/bin/python3.
inline void use_debian_python(const std::filesystem::path& bin_dir) {
  std::filesystem::create_directories(bin_dir);
  std::error_code ec;
  std::filesystem::create_symlink("/usr/bin/python3", bin_dir / "python3", ec);
  std::string path = bin_dir.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
}

inline std::optional<std::string> make_jpeg(int w, int h) {
  const std::string script =
      "import sys, gi; gi.require_version('GdkPixbuf', '2.0'); from gi.repository import GdkPixbuf; "
      "p = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, " + std::to_string(w) + ", " +
      std::to_string(h) + "); p.fill(0x3366ccff); ok, b = p.save_to_bufferv('jpeg', [], []); "
      "sys.stdout.buffer.write(b)";
  return tool({"/usr/bin/python3", "-c", script});
}

// Polls until `check` holds or `limit` has passed. The limit is wall-clock
// time, not a count of tries: on a loaded machine each try (a tool run
// against the display server) may itself take long.
template <class F>
bool eventually(F check, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The product's clipboard tools run under a 750 ms limit, which a loaded
// machine may exceed (the write or read then does nothing, by design): runs
// `op` until `check` holds, giving each run 5 s to show, within 60 s.
template <class Op, class Check>
bool until_done(Op op, Check check) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    op();
    if (eventually(check, std::chrono::milliseconds(5000))) return true;
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// xclip and wl-copy return before their background owner has taken the
// selection: reads right after a write may still see the previous owner.
// Returns the last value `f` gave, once it equals `want` or after 20 s.
template <class F, class T>
auto soon(F f, const T& want) {
  decltype(f()) last = f();
  eventually([&] {
    last = f();
    return last == want;
  });
  return last;
}

}  // namespace qf::testing

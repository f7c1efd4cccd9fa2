#pragma once
// A small file tree that file-handling targets run in: one worker thread with
// its own root (unshare(CLONE_FS) + chroot) over a fresh directory, so that a
// path a fuzzed input names (a manifest's "/", "..", an absolute source) can
// only reach the fixture, never the machine's files. The fuzzer's own thread
// keeps the real root for its corpus (an input that crashes the worker is
// written inside the root: see the constructor). Needs CAP_SYS_CHROOT;
// without it the process first enters a user namespace of its own. The new
// root holds no shared library: what the code under test loads on first use
// (ICU, core/base/lazy_library.hpp) is loaded before the worker enters it.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/unicode_data.hpp"

namespace qf_fuzz {

namespace fs = std::filesystem;

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class ChrootSandbox {
 public:
  // `build` fills the new root; it runs on the worker, inside it.
  explicit ChrootSandbox(std::function<void()> build) {
    // On tmpfs where there is one: the code under test fsyncs its files.
    std::string tmpl = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/qf-fuzz-root-XXXXXX" : "/tmp/qf-fuzz-root-XXXXXX";
    if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
    root_ = tmpl;
    // A crash on the worker (a sanitizer's report, a harness's abort) has
    // libFuzzer write the input from that thread, so into this root, which
    // then stays (libFuzzer exits without atexit handlers): named here for
    // scripts/fuzz.sh, which moves such inputs to the findings.
    std::fprintf(stderr, "qf-fuzz sandbox root: %s\n", root_.c_str());
    static fs::path to_remove;
    to_remove = root_;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(to_remove, ec);
    });
    if (::geteuid() != 0) enter_user_namespace();
    // Inside the root, the loader's failure would end the process (status
    // 127) at the first text beyond ASCII, long before the run's time.
    (void)qf::unicode_char_type(U'\u00e9');
    worker_ = std::thread([this] { serve(); });
    // Sandboxes live as long as the process (targets keep theirs in a
    // pointer never deleted); the worker is never joined.
    worker_.detach();
    run(std::move(build));
  }
  ChrootSandbox(const ChrootSandbox&) = delete;
  ChrootSandbox& operator=(const ChrootSandbox&) = delete;

  // Runs `job` on the worker, inside the sandbox, and waits for it.
  void run(std::function<void()> job) {
    std::unique_lock lk(mu_);
    job_ = std::move(job);
    cv_.notify_all();
    cv_.wait(lk, [&] { return !job_; });
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::perror(what);
    std::abort();
  }

  static void write_proc(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail(path);
    ::close(fd);
  }

  // Only possible while the process has one thread: build the sandbox in
  // LLVMFuzzerInitialize, before libFuzzer starts its helper threads.
  static void enter_user_namespace() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) fail("unshare(CLONE_NEWUSER)");
    write_proc("/proc/self/setgroups", "deny");
    write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }

  void serve() {
    if (::unshare(CLONE_FS) != 0) fail("unshare(CLONE_FS)");
    if (::chroot(root_.c_str()) != 0) fail("chroot");
    if (::chdir("/") != 0) fail("chdir");
    ::umask(022);
    for (;;) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return static_cast<bool>(job_); });
      job_();
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  fs::path root_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  std::thread worker_;
};

// Everything below "/" of the calling thread except `skip` and what lies
// below it: path -> type and mode, and for files size and modification time. Two equal
// snapshots mean nothing there was written, created, removed or changed.
inline std::map<std::string, std::string> snapshot(const fs::path& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator("/"); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (p == skip) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    // A directory's own times change with the entries made or removed in it
    // (the target's parent), which the listing shows by itself.
    out[p.native()] = S_ISDIR(st.st_mode) ? std::to_string(st.st_mode)
                                          : std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                                                std::to_string(st.st_mtim.tv_sec) + "." +
                                                std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

// Names the first entry that differs between two snapshots, then aborts.
[[noreturn]] inline void report_change(const std::map<std::string, std::string>& before,
                                       const std::map<std::string, std::string>& after, const char* what) {
  std::string path;
  for (const auto& [p, v] : after) {
    auto it = before.find(p);
    if (it == before.end() || it->second != v) {
      path = p;
      break;
    }
  }
  if (path.empty())
    for (const auto& [p, v] : before)
      if (!after.count(p)) {
        path = p + " (removed)";
        break;
      }
  std::fprintf(stderr, "%s: %s\n", what, path.c_str());
  std::abort();
}

}  // namespace qf_fuzz

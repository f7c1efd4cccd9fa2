#pragma once
// Small helpers shared by the config tests: a temporary directory, whole-file
// reads and writes, and running one test case of this binary again in a
// child process (as another user, in another namespace, or just beside us).

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qf {
namespace fs = std::filesystem;
}

namespace qf::testing {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  explicit TempDir(mode_t mode = 0755) {
    char tmpl[] = "/tmp/qf-cfg-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), mode);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& name) const { return path / name; }
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The non-root user the ownership tests run as.
inline uid_t test_user() {
  if (::getpwnam("qftest") == nullptr) (void)std::system("useradd -M qftest >/dev/null 2>&1");
  struct passwd* pw = ::getpwnam("qftest");
  return pw ? pw->pw_uid : 0;
}

inline const char* child_arg(const char* name) { return std::getenv(name); }

// Runs `wrapper... <this binary> --gtest_filter=<filter>` with extra
// environment; returns the exit code (-1 when it did not exit normally).
inline int run_self(const std::vector<std::string>& wrapper, const std::string& filter,
                    const std::vector<std::pair<std::string, std::string>>& env) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> args = wrapper;
    args.push_back(self);
    args.push_back("--gtest_filter=" + filter);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The filter that selects the running test case, so a child runs exactly it.
inline std::string this_test() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs the calling test again in a fresh network namespace, after the shell
// `setup` ran there (it ends with `exec "$0" "$@"`). True in that run, which
// `marker` in the environment tells apart; false in the caller, which records
// the child's outcome.
inline bool rerun_in_netns(const char* marker, const char* setup) {
  if (std::getenv(marker) != nullptr) return true;
  if (::getuid() != 0) {
    ADD_FAILURE() << "needs root for a network namespace";
    return false;
  }
  EXPECT_EQ(run_self({"unshare", "-n", "sh", "-c", setup}, this_test(), {{marker, "1"}}), 0);
  return false;
}

// The start of an `unshare -m ... sh -c` script that puts a private tmpfs on
// /tmp. The test binary ("$0") may itself lie below /tmp (a build in a /tmp
// checkout), so its directory is bound to /mnt first and the script goes on
// with "$self".
inline std::string private_tmp_script_start() {
  return "mount --bind \"$(dirname \"$0\")\" /mnt && mount -t tmpfs none /tmp && "
         "self=/mnt/$(basename \"$0\") && ";
}

inline std::vector<std::string> as_test_user() {
  return {"setpriv", "--reuid=qftest", "--regid=qftest", "--clear-groups"};
}

}  // namespace qf::testing

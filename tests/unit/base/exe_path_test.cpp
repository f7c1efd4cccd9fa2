#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/process.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// Run by ReplacedExecutable in a copy of this binary: says "ready", waits for "go", then
// writes what current_exe_path() gives into "result".
TEST(CurrentExePath, Probe) {
  const char* dir = std::getenv("QF_EXE_PROBE_DIR");
  if (!dir) GTEST_SKIP() << "run by ReplacedExecutable";
  std::ofstream(fs::path(dir) / "ready") << "";
  for (int i = 0; i < 500 && !fs::exists(fs::path(dir) / "go"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ofstream(fs::path(dir) / "result") << current_exe_path().value_or("<none>");
}

TEST(CurrentExePath, ReplacedExecutable) {
  struct Case {
    const char* what;
    bool put_back;  // a new file at the old path, as an update leaves it
  } cases[] = {{"removed", false}, {"replaced", true}};
  for (const auto& c : cases) {
    char tmpl[] = "/tmp/qf-exe-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    fs::path copy = dir / "prog";
    fs::copy_file("/proc/self/exe", copy);
    fs::permissions(copy, fs::perms::owner_all);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("QF_EXE_PROBE_DIR", dir.c_str(), 1);
      ::execl(copy.c_str(), copy.c_str(), "--gtest_filter=CurrentExePath.Probe", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Replace the file only once the child runs its copy.
    for (int i = 0; i < 1000 && !fs::exists(dir / "ready"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fs::remove(copy);
    if (c.put_back) std::ofstream(copy) << "new version";
    std::ofstream(dir / "go") << "";
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(dir / "result");
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, c.put_back ? copy.string() : "<none>") << c.what;
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace qf

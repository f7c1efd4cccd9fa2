/*
 * Checks the file helpers on real files: whole-file replacement, capped reads, state file locks
 * and copies of corrupt files. Each test works in a fresh TempDir, whose destructor removes
 * whatever is left in it. Forked children play the other processes, either killed in the middle of
 * a write or competing for one lock, and the parent waits for them before it reads the file they
 * wrote.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/fs.hpp"

namespace qf {
namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qf-base-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  // lstat describes a link itself, not the file it points to.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(WholeFileWrite, PrivateModeWhateverTheUmaskAndNoTemporaryLeft) {
  TempDir d;
  // A umask of 0 masks nothing off, so the 0600 below can't be the work of the environment.
  mode_t old = ::umask(0);
  ASSERT_TRUE(write_file_atomic(d.path / "config.json", "{}").ok());
  ::umask(old);
  EXPECT_EQ(slurp(d.path / "config.json"), "{}");
  EXPECT_EQ(mode_of(d.path / "config.json"), 0600u);
  // Only config.json may remain; a leftover temporary would make this 2.
  int entries = 0;
  for (auto& e : fs::directory_iterator(d.path)) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(WholeFileWrite, PlantedLinkAtTheOldFixedTemporaryNameIsNotFollowed) {
  TempDir d;
  std::ofstream(d.path / "victim") << "keep";
  // A writer that opened config.tmp by name would follow the link and overwrite victim.
  fs::create_symlink(d.path / "victim", d.path / "config.tmp");
  ASSERT_TRUE(write_file_atomic(d.path / "config.json", "new").ok());
  EXPECT_EQ(slurp(d.path / "victim"), "keep");
  EXPECT_EQ(slurp(d.path / "config.json"), "new");
}

TEST(WholeFileWrite, WriterKilledAtAnyPointLeavesOldOrNewTarget) {
  TempDir d;
  const fs::path target = d.path / "meshes.json";
  // A mebibyte of one letter makes each write long enough to be interrupted, and a mix or a short
  // file equals neither string.
  const std::string old_text(1 << 20, 'o');
  const std::string new_text(1 << 20, 'n');
  ASSERT_TRUE(write_file_atomic(target, old_text).ok());
  for (int delay_us : {0, 200, 1000, 3000, 10000}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The loop has no exit, so the child never gets back into the test runner; only SIGKILL ends
      // it.
      for (;;) {
        (void)write_file_atomic(target, new_text);
        (void)write_file_atomic(target, old_text);
      }
    }
    ::usleep(delay_us);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child has been killed and waited for, so nothing changes the file during this read.
    std::string now = slurp(target);
    EXPECT_TRUE(now == old_text || now == new_text) << "torn file after " << delay_us << "us";
  }
}

TEST(WholeFileWrite, FailureReturnsTheOsErrorAndLeavesNothing) {
  TempDir d;
  auto s = write_file_atomic(d.path / "missing-dir" / "x.json", "{}");
  ASSERT_FALSE(s.ok());
  // The writer does not make a missing parent directory, unlike lock_state_file further down.
  EXPECT_EQ(s.error().os_code, ENOENT);
}

TEST(ReadCapped, RefusesMoreThanTheCap) {
  TempDir d;
  std::ofstream(d.path / "f") << "12345";
  // The cap is inclusive: five bytes pass with a cap of 5 and fail with a cap of 4.
  EXPECT_EQ(read_file_capped(d.path / "f", 5).value(), "12345");
  auto r = read_file_capped(d.path / "f", 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code, EFBIG);
}

// Our own files are read only when they are regular files: whatever is
// planted in their place fails at once, never blocks and never floods.
TEST(OwnFileRead, OnlyRegularFilesWithinTheCap) {
  TempDir d;
  std::ofstream(d.path / "state.json") << "12345";
  fs::create_symlink(d.path / "state.json", d.path / "link");
  fs::create_symlink("/dev/zero", d.path / "zero");
  ASSERT_EQ(::mkfifo((d.path / "fifo").c_str(), 0600), 0);
  // Making a device node needs privilege, so an ordinary user's run stops at this assertion.
  ASSERT_EQ(::mknod((d.path / "device").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);

  EXPECT_EQ(read_own_file_capped(d.path / "state.json", 5).value(), "12345");
  EXPECT_EQ(read_own_file_capped(d.path / "state.json", 4).error().os_code, EFBIG);
  EXPECT_EQ(read_own_file_capped(d.path / "missing", 5).error().os_code, ENOENT);
  // The empty name joins to the temporary directory itself, which gives the directory case.
  const struct {
    const char* name;
    const char* says;
  } planted[] = {{"link", "is a symbolic link"}, {"zero", "is a symbolic link"}, {"fifo", "is a FIFO"},
                 {"device", "is a device"}, {"", "is a directory"}};
  for (const auto& p : planted) {
    // The cap is 1 GiB here, so that the kind of file and not its size is what gets refused.
    auto r = read_own_file_capped(d.path / p.name, 1u << 30);
    ASSERT_FALSE(r.ok()) << p.name;
    EXPECT_NE(r.error().message.find(p.says), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find((d.path / p.name).native()), std::string::npos) << r.error().message;
  }
}

void set_age(const fs::path& p, int seconds) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {{now.tv_sec - seconds, 0}, {now.tv_sec - seconds, 0}};
  // AT_SYMLINK_NOFOLLOW sets the times of a link itself; the link aged below points to nothing, so
  // following it would fail.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(WholeFileWrite, RemovesOnlyStaleTemporariesOfTheSameTarget) {
  TempDir d;
  auto plant = [&](const std::string& name, int age) {
    std::ofstream(d.path / name) << "litter";
    set_age(d.path / name, age);
    return d.path / name;
  };
  // Two name shapes are cleaned up: 16 hex digits before ".tmp", or ".tmp" followed by a number
  // and 32 hex digits. At 120 seconds old both go, while a matching name only 30 seconds old
  // stays, so the age limit lies between the two.
  const fs::path gone[] = {plant(".config.json.0123456789abcdef.tmp", 120),
                           plant(".config.json.tmp.4242.0123456789abcdef0123456789abcdef", 120)};
  const fs::path kept[] = {plant(".config.json.fedcba9876543210.tmp", 30),       // a live writer's
                           plant(".meshes.json.0123456789abcdef.tmp", 120),      // another file's
                           plant(".config.json.0123456789abcdeX.tmp", 120),      // not our naming
                           plant("config.json.0123456789abcdef.tmp", 120),       // not hidden: not ours
                           plant(".config.json.0123456789abcdef.tmp.bak", 120)};
  fs::create_directory(d.path / ".config.json.aaaaaaaaaaaaaaaa.tmp");
  // This name has the right shape and is made old enough on the next line, yet a link must be left
  // in place.
  fs::create_symlink(d.path / "elsewhere", d.path / ".config.json.bbbbbbbbbbbbbbbb.tmp");
  set_age(d.path / ".config.json.bbbbbbbbbbbbbbbb.tmp", 120);

  ASSERT_TRUE(write_file_atomic(d.path / "config.json", "{}").ok());
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(d.path / ".config.json.aaaaaaaaaaaaaaaa.tmp"));
  EXPECT_TRUE(fs::is_symlink(d.path / ".config.json.bbbbbbbbbbbbbbbb.tmp"));

  ASSERT_TRUE(write_file_atomic(d.path / "config.json", "{}", 0600, StaleTemporaries::kKeep).ok());
  // Shape and age match the files removed above, but under kKeep the write must leave it alone.
  const fs::path old = plant(".config.json.1111111111111111.tmp", 120);
  ASSERT_TRUE(write_file_atomic(d.path / "config.json", "{}", 0600, StaleTemporaries::kKeep).ok());
  EXPECT_TRUE(fs::exists(old));
}

TEST(StateFileLock, LockFileThatCannotBeOpenedIsAnErrorNamingIt) {
  TempDir d;
  const fs::path target = d.path / "meshes.json";
  // The lock file is the target's name plus ".lock". A link there is refused with ELOOP, and the
  // file it points to must not come into being.
  fs::create_symlink(d.path / "elsewhere", d.path / "meshes.json.lock");
  auto lock = lock_state_file(target);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().os_code, ELOOP);
  EXPECT_NE(lock.error().message.find((d.path / "meshes.json.lock").native()), std::string::npos)
      << lock.error().message;
  EXPECT_FALSE(fs::exists(d.path / "elsewhere"));

  // A directory still to be made is made (private) for the lock file.
  auto nested = lock_state_file(d.path / "run" / "files" / "transfers.json");
  ASSERT_TRUE(nested.ok()) << nested.error().message;
  EXPECT_EQ(mode_of(d.path / "run"), 0700u);
  EXPECT_TRUE(fs::exists(d.path / "run" / "files" / "transfers.json.lock"));
}

TEST(StateFileLock, ConcurrentProcessesLoseNoUpdate) {
  TempDir d;
  const fs::path counter = d.path / "counter.json";
  ASSERT_TRUE(write_file_atomic(counter, "0").ok());
  // The lock object lives to the end of each pass, so reading, adding one and writing back form
  // one step. Without it two children could both read 7 and both write 8, and the total would end
  // below 4 * 100 = 400.
  auto bump = [&] {
    for (int i = 0; i < 100; ++i) {
      auto lock = lock_state_file(counter);
      if (!lock.ok()) std::_Exit(3);
      int n = std::stoi(read_file_capped(counter, 64).value());
      if (!write_file_atomic(counter, std::to_string(n + 1)).ok()) std::_Exit(4);
    }
  };
  std::vector<pid_t> kids;
  for (int k = 0; k < 4; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      bump();
      // _Exit leaves at once, so the child neither runs the rest of the test nor destroys the
      // parent's TempDir. Codes 3 and 4 tell a failed lock from a failed write.
      std::_Exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(slurp(counter), "400");
}

TEST(CorruptCopy, KeptOnceWithAWarning) {
  TempDir d;
  const fs::path f = d.path / "config.json";
  std::ofstream(f) << "{not json";
  testing::internal::CaptureStderr();
  auto first = preserve_corrupt_file(f, "expected value");
  // The second call also succeeds, but returns an empty path and prints nothing, which is why err
  // holds a single line.
  auto second = preserve_corrupt_file(f, "expected value");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(slurp(*first), "{not json");
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // name is left open.
  EXPECT_EQ(first->filename().native().rfind("config.json.corrupt-", 0), 0u);
  EXPECT_EQ(mode_of(*first), 0600u);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(err.rfind("⚠️  ", 0), 0u);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
}  // namespace qf

/*
 * Checks that ensure_private_dir creates directories as 0700, tightens open ones, and refuses
 * links, files and directories of the wrong owner. The ownership and mode tests need two users:
 * the run as root prepares directories, then starts this binary again as "qftest" with one test
 * selected. An environment variable carries the path to that inner run and also tells the test
 * which part it plays.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/fs.hpp"
#include "core/base/private_dir.hpp"
#include "core/base/text.hpp"

namespace qf {
namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qf-priv-XXXXXX";
    // mkdtemp makes the directory 0700; the 0755 set next lets the second user reach the
    // directories inside.
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), 0755);
  }
  ~TempDir() { fs::remove_all(path); }
};

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(PrivateDir, CreatesOrTightensOwnDirectories) {
  TempDir d;
  ASSERT_TRUE(ensure_private_dir(d.path / "a" / "b").ok());
  // A parent made on the way is private too, not just the last directory.
  EXPECT_EQ(mode_of(d.path / "a"), 0700u);
  EXPECT_EQ(mode_of(d.path / "a" / "b"), 0700u);

  fs::create_directory(d.path / "open");
  ::chmod((d.path / "open").c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(d.path / "open").ok());
  EXPECT_EQ(mode_of(d.path / "open"), 0700u);

  // 01700 already gives nothing to group or others, so the sticky bit stays. With an open mode, as
  // in 01777 further down, the result is plain 0700.
  fs::create_directory(d.path / "sticky");
  ::chmod((d.path / "sticky").c_str(), 01700);
  ASSERT_TRUE(ensure_private_dir(d.path / "sticky").ok());
  EXPECT_EQ(mode_of(d.path / "sticky"), 01700u);
}

TEST(PrivateDir, RefusesLinksAndFiles) {
  TempDir d;
  fs::create_directory(d.path / "real");
  ::chmod((d.path / "real").c_str(), 0700);
  // The target is a private directory of our own, so being a link is the only ground for refusal.
  fs::create_directory_symlink(d.path / "real", d.path / "link");
  std::ofstream(d.path / "file") << "x";
  auto link = ensure_private_dir(d.path / "link");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message, "Refusing to use symlinked directory: " + quote_str((d.path / "link").native()));
  auto file = ensure_private_dir(d.path / "file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message, "Path exists and is not a directory: " + quote_str((d.path / "file").native()));
  auto under_file = ensure_private_dir(d.path / "file" / "sub");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().message.rfind("Failed to create directory with 0700 permissions: ", 0), 0u);
  ASSERT_TRUE(under_file.error().cause);
}

// Ownership rules need a second user. Tests that run as root hand a
// directory to "qftest"; the non-root side runs this binary again under
// setpriv.
uid_t test_user() {
  if (::getpwnam("qftest") == nullptr) (void)std::system("useradd -M qftest >/dev/null 2>&1");
  struct passwd* pw = ::getpwnam("qftest");
  // 0 stands for no such account. Callers must check for it, because 0 is also root's uid and the
  // ownership tests would then have no second user.
  return pw ? pw->pw_uid : 0;
}

TEST(PrivateDir, OwnerRules) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
  uid_t other = test_user();
  ASSERT_NE(other, 0u);
  TempDir d;
  fs::path theirs = d.path / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
  ::chmod(theirs.c_str(), 0755);

  // Root accepts another owner's directory unless asked for its own.
  EXPECT_TRUE(ensure_private_dir(theirs).ok());
  auto strict = ensure_private_dir(theirs, OwnerCheck::kAlways);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message,
            "Directory " + quote_str(theirs.native()) + " is owned by uid " + std::to_string(other) +
                ", expected current uid 0");

  // A plain user is refused a root-owned directory.
  fs::path mine = d.path / "roots";
  fs::create_directory(mine);
  ::chmod(mine.c_str(), 0755);
  // The path uses this process's pid because /proc/self/exe, opened by setpriv, would name setpriv
  // itself.
  std::string cmd = "setpriv --reuid=qftest --regid=qftest --clear-groups /proc/" + std::to_string(::getpid()) +
                    "/exe --gtest_filter=PrivateDir.AsPlainUser >/dev/null 2>&1";
  ::setenv("QF_PRIVATE_DIR_PROBE", mine.c_str(), 1);
  // The inner run's output is discarded, so its exit status is all that reports back.
  int status = std::system(cmd.c_str());
  ::unsetenv("QF_PRIVATE_DIR_PROBE");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(mode_of(mine), 0755u);
}

TEST(PrivateDir, AsPlainUser) {
  const char* probe = std::getenv("QF_PRIVATE_DIR_PROBE");
  if (!probe) GTEST_SKIP() << "run by OwnerRules";
  // The default owner check refuses a plain user here, while root got the same refusal above only
  // with kAlways.
  auto s = ensure_private_dir(probe);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Directory " + quote_str(probe) + " is owned by uid 0, expected current uid " +
                                   std::to_string(::getuid()));
}

// Directories of ours in modes we cannot read, or with set-id and sticky bits
// around an open mode: each is repaired to exactly 0700, also one that the
// umask made 0000 as it was created. Root reads any mode, so the check runs
// as a plain user.
constexpr std::pair<const char*, mode_t> kRepairedModes[] = {
    {"write-search-only", 0300}, {"no-access", 0000},     {"setgid-open", 02755},
    {"setuid-open", 04750},      {"sticky-open", 01777}, {"all-bits-read-only", 07500},
};

TEST(PrivateDir, OwnDirectoriesInAnyModeEndExactly0700) {
  // With the variable set this is the inner run as the plain user: it repairs the prepared
  // directories and returns before the setup below, which only root can do.
  if (const char* base = std::getenv("QF_PRIVATE_DIR_MODES")) {
    for (const auto& [name, mode] : kRepairedModes) {
      fs::path dir = fs::path(base) / name;
      auto s = ensure_private_dir(dir);
      EXPECT_TRUE(s.ok()) << name << ": " << (s.ok() ? "" : s.error().message);
      EXPECT_EQ(mode_of(dir), 0700u) << name;
    }
    // A umask of 0777 strips every permission bit, so a new directory starts as 0000 and needs its
    // mode set afterwards. The old umask is put back before the checks.
    mode_t old = ::umask(0777);
    auto made = ensure_private_dir(fs::path(base) / "made");
    ::umask(old);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
    EXPECT_EQ(mode_of(fs::path(base) / "made"), 0700u);
    return;
  }
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the check as another user";
  uid_t other = test_user();
  ASSERT_NE(other, 0u);
  TempDir d;
  // The base must belong to the second user as well, or the inner run could not create "made" in
  // it.
  ASSERT_EQ(::chown(d.path.c_str(), other, other), 0);
  for (const auto& [name, mode] : kRepairedModes) {
    fs::path dir = d.path / name;
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), other, other), 0);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);  // after chown, which clears set-id bits
  }
  std::string cmd = "setpriv --reuid=qftest --regid=qftest --clear-groups /proc/" + std::to_string(::getpid()) +
                    "/exe --gtest_filter=PrivateDir.OwnDirectoriesInAnyModeEndExactly0700 >/dev/null 2>&1";
  ::setenv("QF_PRIVATE_DIR_MODES", d.path.c_str(), 1);
  int status = std::system(cmd.c_str());
  ::unsetenv("QF_PRIVATE_DIR_MODES");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The modes are checked again from outside, where a failure can still show the name of the
  // directory.
  for (const auto& [name, mode] : kRepairedModes) EXPECT_EQ(mode_of(d.path / name), 0700u) << name;
}

}  // namespace
}  // namespace qf

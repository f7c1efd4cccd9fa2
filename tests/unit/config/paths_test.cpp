/*
 * Checks how the configuration, runtime and transfer directories are chosen from the environment,
 * and which existing directories are refused. The environment is shared by the whole process, so
 * the tests clear the location variables before they resolve a directory. Rules that depend on the
 * user or on the contents of /tmp run in a child: the test starts the test program again with an
 * extra argument, and the branch at its top sees that argument and does the checks. The parent
 * then looks at the exit code, where 0 means that the child's checks held.
 */
#include "core/config/paths.hpp"

#include <unistd.h>

#include "core/base/text.hpp"
#include "test_util.hpp"

namespace qf {
namespace {

using testing::TempDir;

// Values from the caller's shell or from an earlier test would otherwise decide the result. HOME
// is not cleared, so a test that depends on it sets it itself.
void clear_location_env() {
  for (const char* v : {"QUILLFERN_CONFIG_DIR", "XDG_CONFIG_HOME", "QUILLFERN_RUNTIME_DIR", "XDG_RUNTIME_DIR"})
    ::unsetenv(v);
}

TEST(ConfigDir, EnvironmentRules) {
  // The rows run through the order of choice. QUILLFERN_CONFIG_DIR is trimmed and used as it is,
  // even when relative; XDG_CONFIG_HOME gets "quillfern" appended; HOME gets ".config/quillfern".
  // A value of blanks alone counts as unset and passes the choice on.
  struct Case {
    const char* config_dir;  // nullptr: unset
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"  /srv/qf  ", "/x", "/home/u", "/srv/qf"},
      {"   ", "/x/", "/home/u", "/x/quillfern"},
      {"rel/dir", nullptr, "/home/u", "rel/dir"},
      {nullptr, "cfg", "/home/u", "cfg/quillfern"},
      {nullptr, " \t ", "/home/u", "/home/u/.config/quillfern"},
      {nullptr, nullptr, "/home/u/", "/home/u/.config/quillfern"},
  };
  for (const auto& c : cases) {
    // A null entry means unset, so the previous row's values must go first: "rel/dir" would
    // otherwise still win in the row after it.
    clear_location_env();
    if (c.config_dir) ::setenv("QUILLFERN_CONFIG_DIR", c.config_dir, 1);
    if (c.xdg) ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    ::setenv("HOME", c.home, 1);
    // Compares the text, not the paths, because path comparison treats "/x//quillfern" and
    // "/x/quillfern" as equal and would hide a doubled slash.
    EXPECT_EQ(resolve_config_dir().native(), c.expected) << c.expected;
  }
}

TEST(ConfigDir, EmptyHomeFallsBackToPasswordDatabase) {
  clear_location_env();
  ::setenv("HOME", "", 1);
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(resolve_config_dir().native(), std::string(pw->pw_dir) + "/.config/quillfern");
}

TEST(TransferDirName, KeepsSixteenSafeCharacters) {
  EXPECT_EQ(transfer_dir_name("a_b.c"), "abc");
  EXPECT_EQ(transfer_dir_name(""), "clip");
  // Slashes and dots are dropped, so a name cannot lead out of the transfer directory. When
  // nothing is left, "clip" stands in, as it does for an empty name.
  EXPECT_EQ(transfer_dir_name("/../.."), "clip");
  // Dashes are kept and count towards the sixteen: 8 + 1 + 4 + 1 + 2 characters.
  EXPECT_EQ(transfer_dir_name("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"), "0f1e2d3c-4b5a-49");
}

TEST(RuntimeDir, ExplicitDirectoryIsMadePrivate) {
  clear_location_env();
  TempDir d;
  // The directory exists beforehand with mode 0755, so the later check proves that resolving
  // tightens an existing directory.
  fs::path rt = d / "run";
  fs::create_directory(rt);
  ::chmod(rt.c_str(), 0755);
  ::setenv("QUILLFERN_RUNTIME_DIR", ("  " + rt.native() + " ").c_str(), 1);
  auto r = resolve_runtime_dir();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, rt);
  EXPECT_EQ(testing::mode_of(rt), 0700u);

  // "c1/../x" loses its slashes and dots and becomes "c1x", directly under "files" instead of one
  // level up.
  auto clip = transfer_file_path("c1/../x");
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(*clip, rt / "files" / "c1x");
  EXPECT_EQ(testing::mode_of(rt / "files"), 0700u);
  EXPECT_EQ(testing::mode_of(*clip), 0700u);

  // The link leads to the directory that was just accepted, so being a link is the sole reason for
  // the refusal.
  fs::create_directory_symlink(rt, d / "link");
  ::setenv("QUILLFERN_RUNTIME_DIR", (d / "link").c_str(), 1);
  auto link = resolve_runtime_dir();
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message, "Refusing to use symlinked directory: " + quote_str((d / "link").native()));
}

// Another user's directory: accepted under uid 0 (and made 0700), refused
// to a plain user.
TEST(RuntimeDir, OwnerRule) {
  // The child is a plain user here, and the directory it was given belongs to root.
  if (const char* dir = testing::child_arg("QF_FOREIGN_RUNTIME")) {
    clear_location_env();
    ::setenv("QUILLFERN_RUNTIME_DIR", dir, 1);
    auto r = resolve_runtime_dir();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Directory " + quote_str(dir) + " is owned by uid 0, expected current uid " +
                                     std::to_string(::getuid()));
    return;
  }
  if (::getuid() != 0) GTEST_SKIP() << "needs root";
  uid_t user = testing::test_user();
  ASSERT_NE(user, 0u);
  clear_location_env();
  TempDir d;
  fs::path theirs = d / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), user, user), 0);
  ::chmod(theirs.c_str(), 0755);
  ::setenv("QUILLFERN_RUNTIME_DIR", theirs.c_str(), 1);
  // As root, a directory named explicitly may belong to someone else; the /tmp fallbacks are held
  // to a stricter rule in the last test.
  EXPECT_TRUE(resolve_runtime_dir().ok());
  EXPECT_EQ(testing::mode_of(theirs), 0700u);

  fs::path roots = d / "roots";
  fs::create_directory(roots);
  ::chmod(roots.c_str(), 0755);
  EXPECT_EQ(testing::run_self(testing::as_test_user(), testing::this_test(), {{"QF_FOREIGN_RUNTIME", roots.native()}}), 0);
  // The refusal must come before the mode is changed: the directory keeps 0755.
  EXPECT_EQ(testing::mode_of(roots), 0755u);
}

TEST(RuntimeDir, RegularFileFailsAndTransfersFallBackToTmp) {
  clear_location_env();
  TempDir d;
  testing::spit(d / "file", "x");
  ::setenv("QUILLFERN_RUNTIME_DIR", (d / "file").c_str(), 1);
  auto r = resolve_runtime_dir();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Path exists and is not a directory: " + quote_str((d / "file").native()));
  // A bad runtime directory is an error for resolve_runtime_dir but not for transfers, which move
  // to a directory in /tmp with the uid in its name.
  auto files = transfer_files_dir();
  ASSERT_TRUE(files.ok()) << files.error().message;
  EXPECT_EQ(files->native(), "/tmp/quillfern-files-" + std::to_string(::getuid()));
}

TEST(RuntimeDir, XdgRuntimeDirUsedWhenOwnDirectory) {
  clear_location_env();
  TempDir d(0700);
  ::setenv("XDG_RUNTIME_DIR", d.path.c_str(), 1);
  auto r = resolve_runtime_dir();
  ASSERT_TRUE(r.ok());
  // An XDG runtime directory is shared by many programs, so a "quillfern" directory inside it is
  // used, whereas QUILLFERN_RUNTIME_DIR is taken as it is.
  EXPECT_EQ(*r, d / "quillfern");
}

// The remaining rules need a plain user and a /tmp of our own, so they run
// in a child: a private mount namespace with a fresh /tmp, as qftest.
TEST(RuntimeDir, UnusableXdgRuntimeDirFallsBackSilently) {
  if (const char* base = testing::child_arg("QF_XDG_BASE")) {
    clear_location_env();
    ::setenv("XDG_RUNTIME_DIR", base, 1);
    auto r = resolve_runtime_dir();
    // Unlike an unusable QUILLFERN_RUNTIME_DIR, an unusable XDG_RUNTIME_DIR is passed over without
    // an error.
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->native(), "/tmp/quillfern-" + std::to_string(::getuid()));
    EXPECT_EQ(testing::mode_of(*r), 0700u);
    return;
  }
  if (::getuid() != 0) GTEST_SKIP() << "needs root for the namespace and the second user";
  ASSERT_NE(testing::test_user(), 0u);
  // Own tmpfs on /tmp so the fallback does not touch the machine's /tmp.
  for (const char* kind : {"root-owned", "symlink"}) {
    // Root prepares the directories, then setpriv drops to qftest and runs the test program again.
    // /tmp/base stays root's, so its owner rules it out. /tmp/real is given to qftest, so
    // /tmp/link can fail just for being a link.
    std::string script =
        testing::private_tmp_script_start() + "mkdir -m 700 /tmp/base && " +
        (std::string(kind) == "symlink" ? "mkdir -m 700 /tmp/real && chown qftest /tmp/real && ln -s /tmp/real /tmp/link && " : "") +
        "exec setpriv --reuid=qftest --regid=qftest --clear-groups \"$self\" \"$@\"";
    std::string base = std::string(kind) == "symlink" ? "/tmp/link" : "/tmp/base";
    // unshare gives the script its own mount namespace, and private propagation keeps its mounts
    // from reaching the rest of the system.
    int rc = testing::run_self({"unshare", "-m", "--propagation", "private", "sh", "-c", script}, testing::this_test(),
                               {{"QF_XDG_BASE", base}});
    EXPECT_EQ(rc, 0) << kind;
  }
}

// D5: under uid 0 the /tmp fallbacks must still belong to us.
TEST(RuntimeDir, TmpFallbackOfAnotherOwnerRefusedEvenAsRoot) {
  // The child is still root here. With no location variable set, both lookups go to their /tmp
  // fallbacks.
  if (testing::child_arg("QF_TMP_FOREIGN")) {
    clear_location_env();
    auto r = resolve_runtime_dir();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("is owned by uid"), std::string::npos) << r.error().message;
    auto f = transfer_files_dir();
    ASSERT_FALSE(f.ok());
    EXPECT_NE(f.error().message.find("is owned by uid"), std::string::npos) << f.error().message;
    return;
  }
  if (::getuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_NE(testing::test_user(), 0u);
  // Creates the two names that uid 0 falls back to and gives them to another user, as someone
  // could do ahead of time in a /tmp that everyone can write to.
  std::string script =
      testing::private_tmp_script_start() + "mkdir -m 700 /tmp/quillfern-0 /tmp/quillfern-files-0 && "
      "chown qftest /tmp/quillfern-0 /tmp/quillfern-files-0 && exec \"$self\" \"$@\"";
  int rc = testing::run_self({"unshare", "-m", "--propagation", "private", "sh", "-c", script},
                             testing::this_test(), {{"QF_TMP_FOREIGN", "1"}});
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace qf

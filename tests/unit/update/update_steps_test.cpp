/*
 * Exercises the update steps one by one: parsing a target, naming and checking a download,
 * replacing the binary, choosing adb devices, building the restart arguments and running a
 * self-update. The table cases call plain functions and share nothing. The install cases work on
 * real files in their own temporary directory and delete it at the end. The self-update cases
 * touch process-wide state, namely the request counter, the replaceable run function and a trace
 * variable, so each sets up what it needs and waits for its run to end before checking results.
 */
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/isolated_node.hpp"
#include "core/base/fs.hpp"
#include "core/base/process.hpp"
#include "core/binaries/digest.hpp"
#include "daemon/update/android_deploy.hpp"
#include "daemon/update/download.hpp"
#include "daemon/update/install.hpp"
#include "daemon/update/mesh_update.hpp"
#include "daemon/update/self_update.hpp"

namespace qf::update {
namespace {

namespace fs = std::filesystem;

// The port falls back to 5288 unless the text after the colon is a number that fits 16 bits: 70000
// exceeds 65535, while "+6000" parses. Without brackets, an address with several colons is all
// host, so "fe80::1:6000" keeps its last group and only "[fe80::1]:6000" carries a port.
TEST(UpdateTargets, HostAndPort) {
  struct Case {
    std::string text, host;
    uint16_t port;
  } cases[] = {{"10.0.0.5", "10.0.0.5", 5288},      {" 10.0.0.5:6000 ", "10.0.0.5", 6000},
               {"10.0.0.5:abc", "10.0.0.5", 5288},  {"10.0.0.5:", "10.0.0.5", 5288},
               {"10.0.0.5:+6000", "10.0.0.5", 6000}, {"10.0.0.5:70000", "10.0.0.5", 5288},
               {":abc", "", 5288},                   {":+6000", "", 6000},
               {"[fe80::1]:6000", "fe80::1", 6000},  {"[fe80::1]", "fe80::1", 5288},
               {"fe80::1", "fe80::1", 5288},         {"fe80::1:6000", "fe80::1:6000", 5288},
               {"desk.local:7000", "desk.local", 7000}};
  for (const auto& c : cases) {
    UpdateTarget t = parse_update_target(c.text);
    EXPECT_EQ(t.host, c.host) << c.text;
    EXPECT_EQ(t.port, c.port) << c.text;
  }
  // The whole 127.x.x.x block counts, as does any letter case of the name, a bracketed IPv6 form
  // and an IPv4 loopback address mapped into IPv6.
  for (auto h : {"127.0.0.1", "127.1.2.3", "localhost", "LocalHost", "::1", "[::1]", "::ffff:127.0.0.1"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  // An empty host is not loopback, and "localhost.example" shows that the name is matched whole,
  // not as a prefix.
  for (auto h : {"10.0.0.5", "", "128.0.0.1", "::2", "localhost.example"}) EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(DownloadChecks, PartNamesAndContent) {
  EXPECT_EQ(part_file_name("quillfern", "abc"), "quillfern-linux-x64-abc.part");
  EXPECT_EQ(part_file_name("quillfern", ""), "quillfern-linux-x64-latest.part");
  // Only the first 16 characters of a plain hex value enter the name, so this 20-character one
  // loses its last four.
  EXPECT_EQ(part_file_name("quillfern", "0123456789abcdef0123"), "quillfern-linux-x64-0123456789abcdef.part");
  // Whatever a peer writes there, it never becomes a path of its own.
  for (auto sha : {"../../etc/x", "a/b", "..", "é"}) {
    std::string name = part_file_name("quillfern", sha);
    EXPECT_EQ(name.find('/'), std::string::npos) << sha;
    EXPECT_EQ(name, part_file_name("quillfern", sha)) << "a fixed function of the value";
    // Even ".." yields a name as long as one with 16 digest characters, so an unsuitable value is
    // replaced at fixed length, not just stripped of its bad characters.
    EXPECT_EQ(name.size(), std::string("quillfern-linux-x64-0123456789abcdef.part").size()) << sha;
  }
  // The literal is split because "\x7fE" would be read as one longer hex escape. 4 + 1020 gives
  // 1024 bytes, enough to pass the size check, whereas the 512-byte cut below fails it despite a
  // correct header.
  const std::string elf = "\x7f" "ELF" + std::string(1020, 'x');
  struct Case {
    std::string name, bytes, error;
  } cases[] = {{"quillfern", elf, ""},
               {"quillfern", "\xcf\xfa\xed\xfe" + std::string(1020, 'x'), ""},
               {"quillfern", "\xfe\xed\xfa\xce" + std::string(1020, 'x'), ""},
               {"quillfern", elf.substr(0, 512), "Binary file too small (512 bytes)"},
               {"quillfern", "MZ" + std::string(1022, 'x'), "Downloaded file does not match target platform executable header"},
               {"quillfern-android.apk", "PK\x03\x04" + std::string(1020, 'x'), ""},
               {"quillfern-android.apk", "PK\x03\x04", "APK file too small (4 bytes)"},
               {"quillfern-android.apk", elf, "Downloaded APK does not have ZIP/APK signature"},
               {"quillfern.APK", "PK\x03\x04" + std::string(1020, 'x'),
                "Downloaded file does not match target platform executable header"}};
  // The file name selects the rule: ".apk" in lower case asks for a ZIP signature, and every other
  // name here, "quillfern.APK" included, asks for an executable header.
  for (const auto& c : cases) {
    Status s = check_downloaded_content(c.name, c.bytes);
    if (c.error.empty()) EXPECT_TRUE(s) << c.name;
    else {
      // Stops here if the check passed, since the next line reads an error that exists only on
      // failure.
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message, c.error);
    }
  }
}

TEST(Installation, SiblingsAndDirectReplacement) {
  // The suffix replaces the extension of the last path component only. A leading dot does not
  // start an extension, so ".hidden" gains a suffix, and the dot in the directory "/a.b" is left
  // alone.
  struct Case {
    std::string dest, fresh, old;
  } cases[] = {{"/a/quillfern", "/a/quillfern.new", "/a/quillfern.old"},
               {"/a/quillfern-android.apk", "/a/quillfern-android.new", "/a/quillfern-android.old"},
               {"/a/.hidden", "/a/.hidden.new", "/a/.hidden.old"},
               {"/a.b/quillfern", "/a.b/quillfern.new", "/a.b/quillfern.old"}};
  for (const auto& c : cases) {
    EXPECT_EQ(sibling_path(c.dest, "new"), c.fresh);
    EXPECT_EQ(sibling_path(c.dest, "old"), c.old);
  }
  char tmpl[] = "/tmp/qf-install-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // Neither "deep" nor "bin" exists yet, so the first replacement must create the parent
  // directories itself.
  fs::path dest = fs::path(tmpl) / "deep" / "bin" / "quillfern";
  ASSERT_TRUE(replace_binary_direct(dest, "first"));
  // A stale ".old" file from an earlier replacement must not block the next one, and it must be
  // gone afterwards.
  ASSERT_TRUE(write_file_atomic(sibling_path(dest, "old"), "leftover"));
  ASSERT_TRUE(replace_binary_direct(dest, "second"));
  EXPECT_EQ(*read_file_capped(dest, 100), "second");
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(sibling_path(dest, "old")));
  EXPECT_FALSE(fs::exists(sibling_path(dest, "new")));
  fs::remove_all(tmpl);
}

// The elevated script on its own: a stage file changed after it was staged
// never reaches the destination.
TEST(Installation, ScriptChecksTheCopyItInstalls) {
  char tmpl[] = "/tmp/qf-script-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl, stage = dir / "stage.bin", dest = dir / "quillfern";
  ASSERT_TRUE(write_file_atomic(dest, "old build", 0755));
  // Stages one content but passes the digest of another, so unequal arguments play the part of a
  // file changed after staging. With sh -c the word after the script becomes $0, which is why "--"
  // stands before the stage path, the destination and the digest: they arrive as $1, $2 and $3.
  auto run_script = [&](const std::string& staged, const std::string& digest_of) {
    EXPECT_TRUE(write_file_atomic(stage, staged, 0600));
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-ec", std::string(kInstallScript), "--", stage.string(), dest.string(),
                 binaries::sha256_hex(digest_of)};
    return run_process(spec);
  };
  auto bad = run_script("tampered", "new build");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit_code, 1);
  EXPECT_NE(bad->err.find("QuillFern OTA: SHA-256 mismatch for " + dest.string() + " (got " +
                          binaries::sha256_hex("tampered") + ", expected " + binaries::sha256_hex("new build") + ")"),
            std::string::npos)
      << bad->err;
  // A refused install leaves the old build in place and removes both its own ".new" copy and the
  // stage file, so a retry has to stage again, as the next run does.
  EXPECT_EQ(*read_file_capped(dest, 100), "old build");
  EXPECT_FALSE(fs::exists(dest.string() + ".new"));
  EXPECT_FALSE(fs::exists(stage));

  auto good = run_script("new build", "new build");
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->success()) << good->err;
  EXPECT_EQ(*read_file_capped(dest, 100), "new build");
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(stage));
  fs::remove_all(tmpl);
}

TEST(AndroidDeploy, ReadyDevices) {
  // A line counts when its second word is exactly "device", whether a tab or a space separates the
  // two. Carriage returns, blank lines and trailing properties do no harm.
  EXPECT_EQ(ready_adb_devices("List of devices attached\r\nR58M\tdevice\r\nemulator-5554\tunauthorized\n"
                              "10.0.0.9:5555 device product:x\n\nZX1\toffline\n"),
            (std::vector<std::string>{"R58M", "10.0.0.9:5555"}));
  EXPECT_TRUE(ready_adb_devices("List of devices attached\n").empty());
  EXPECT_TRUE(ready_adb_devices("R58M\tdevice\n").empty()) << "the first line is the heading";
}

TEST(SelfUpdate, ReexecArguments) {
  using V = std::vector<std::string>;
  // The arguments after the program name are kept as they are, even an empty last one, when they
  // begin with "daemon" or "tray". Anything else, such as a status command behind an option,
  // restarts as a plain "daemon".
  struct Case {
    V own, args;
  } cases[] = {{{"/usr/bin/quillfern", "daemon"}, {"daemon"}},
               {{"quillfern", "tray", "--foreground"}, {"tray", "--foreground"}},
               {{"quillfern", "daemon", "-p", "6000", ""}, {"daemon", "-p", "6000", ""}},
               {{"quillfern", "--mesh", "work", "status"}, {"daemon"}},
               {{"quillfern"}, {"daemon"}},
               {{}, {"daemon"}}};
  for (const auto& c : cases) EXPECT_EQ(reexec_arguments(c.own), c.args);
  V own = own_command_line();
  ASSERT_FALSE(own.empty());
  EXPECT_NE(own.front().find("test_update"), std::string::npos);
}

// Requests while a run is under way are dropped without trace; the next one
// after the run starts a new run.
TEST(SelfUpdate, OneRunAtATime) {
  ::setenv("QUILLFERN_TRACE_SELF_UPDATE", "", 1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> runs;
  // This run notes its arguments and then blocks until released, which keeps it under way while
  // the second request arrives. A missing target is noted as "-".
  set_self_update_run([&](std::optional<std::string> target, bool force) {
    std::unique_lock lock(mu);
    runs.push_back(target.value_or("-") + (force ? " forced" : ""));
    cv.wait(lock, [&] { return release; });
  });
  // Polls up to a deadline, so a run that hangs fails the test instead of blocking it forever.
  auto wait_idle = [] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (self_update_in_progress() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !self_update_in_progress();
  };
  // The counter covers the whole process and may already have moved, so later checks are relative
  // to this value.
  const uint64_t before = self_update_call_count();
  ::testing::internal::CaptureStderr();
  spawn_self_update("10.0.0.7:5288", false);
  spawn_self_update(std::nullopt, true);
  {
    // Setting the flag under the lock means the run cannot miss the wake-up between testing the
    // flag and going to sleep. It stays true, so the third request's run passes straight through.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_idle());
  spawn_self_update("10.0.0.8", true);
  ASSERT_TRUE(wait_idle());
  std::string err = ::testing::internal::GetCapturedStderr();
  // The installed run captures local variables by reference, so it must be taken out before they
  // go out of scope.
  set_self_update_run({});
  // Dropped requests are counted too: three requests, but only two entries in runs.
  EXPECT_EQ(self_update_call_count(), before + 3);
  EXPECT_EQ(runs, (std::vector<std::string>{"10.0.0.7:5288", "10.0.0.8 forced"}));
  EXPECT_EQ(err, fmt::format("quillfern: self-update request {} from '10.0.0.7:5288'\n"
                             "quillfern: self-update request {} from '', forced, dropped (a run is under way)\n"
                             "quillfern: self-update request {} from '10.0.0.8', forced\n",
                             before + 1, before + 2, before + 3));
}

// The real run of an isolated node without peers ends by itself, quietly.
TEST(SelfUpdate, ARunWithoutPeersEnds) {
  auto root = testing_support::isolate_node_environment("qf-self-update");
  ::unsetenv("QUILLFERN_TRACE_SELF_UPDATE");
  ::testing::internal::CaptureStderr();
  spawn_self_update("10.0.0.7:5288", false);
  // The run works in the background, so the test waits for it, with a limit, before reading stderr
  // and removing the directory it uses.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (self_update_in_progress() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(self_update_in_progress());
  EXPECT_EQ(err, "");
  EXPECT_TRUE(fs::exists(root / "config" / "peers-default.json"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace qf::update

/*
 * Checks how local builds are found, compared by version and advertised to peers, and how a source
 * checkout is recognised. The fixture gives each test an isolated node with an empty home and a
 * minimal checkout, and tests then place fake binaries in the searched folders. A fake is an ELF
 * prefix, an optional version marker and NUL padding, so its size and version can be chosen
 * freely. Versions are cached by path, size and time, so a file replaced by one with another
 * version needs another size too.
 */
#include "core/binaries/artifacts.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/isolated_node.hpp"
#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/binaries/digest.hpp"
#include "core/binaries/source_repo.hpp"

namespace qf::binaries {
namespace {

namespace fs = std::filesystem;

// A file of `size` bytes that carries `version` (none: no marker).
std::string build_bytes(std::optional<std::string> version, size_t size = 4096) {
  // The literal is split because a hex escape takes every hex digit that follows: in one piece the
  // E of ELF would become part of it.
  std::string b = "\x7f" "ELF";
  if (version) b += "QuillFern v" + *version + "\n";
  // Pads with NULs up to the wanted size. A size shorter than the marker would cut it off.
  b.resize(size, '\0');
  return b;
}

// Points QUILLFERN_REPO_DIR at its own checkout and clears the version override, so neither the
// developer's tree nor the calling environment decides a result. Tests that change these variables
// get them set afresh by the next SetUp.
class Artifacts : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::isolate_node_environment("qf-artifacts");
    home_ = root_ / "home";
    repo_ = root_ / "repo";
    ASSERT_TRUE(create_dir_all(repo_ / ".git"));
    // A `.git` directory and a CMakeLists.txt whose project is quillfern together make repo_ count
    // as a checkout.
    ASSERT_TRUE(write_file_atomic(repo_ / "CMakeLists.txt", "project(quillfern VERSION 0.13.0 LANGUAGES CXX)\n"));
    // The checkout found first, so the one this test program was built in
    // is not.
    ::setenv("QUILLFERN_REPO_DIR", repo_.c_str(), 1);
    ::unsetenv("QUILLFERN_ADVERTISE_VERSION_OVERRIDE");
  }
  void TearDown() override { fs::remove_all(root_); }
  void put(const fs::path& p, const std::string& bytes) {
    ASSERT_TRUE(create_dir_all(p.parent_path()));
    ASSERT_TRUE(write_file_atomic(p, bytes, 0755));
  }
  fs::path root_, home_, repo_;
};

TEST(Platforms, Normalised) {
  // Blanks are trimmed and known aliases mapped, while unknown text comes back as it is.
  // "Linux-x64" keeps its capital, so letter case is not normalised. Android drops the processor:
  // "android-x86_64" becomes "android".
  struct Case {
    std::string in, out;
  } cases[] = {{" macos-aarch64 ", "darwin-arm64"}, {"Linux-x64", "Linux-x64"}, {"linux-amd64", "linux-x64"},
               {"linux-x86_64", "linux-x64"},     {"linux-armv7l", "linux-arm"}, {"windows-aarch64", "win-arm64"},
               {"android-x86_64", "android"},     {"osx-x64", "darwin-x64"},     {"", ""},
               {"plan9", "plan9"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_binary_platform(c.in), c.out) << c.in;
}

TEST_F(Artifacts, SizeFilterNamesAndPlatforms) {
  const fs::path local = home_ / ".local/bin/quillfern";
  put(local, build_bytes("0.13.0", 1024));
  EXPECT_FALSE(locate_local_artifact("quillfern", std::nullopt)) << "1024 bytes are passed over";
  // One byte more is enough, so the limit itself is excluded: 1024 is out and 1025 is in.
  put(local, build_bytes("0.13.0", 1025));
  EXPECT_EQ(locate_local_artifact("quillfern", std::nullopt), local);
  EXPECT_EQ(locate_local_artifact(" quillfern.exe ", std::string("linux-x64")), local) << "searches 'quillfern'";
  EXPECT_EQ(locate_local_artifact("quillfern", std::string("")), local);
  // None of these gives a result: a misspelling, names with a slash, an empty name, "manifest",
  // and the companion program, for which no file has been placed.
  for (auto name : {"quilfern", "../quillfern", "quillfern/", "", "manifest", "quillfern-desktop"})
    EXPECT_FALSE(locate_local_artifact(name, std::nullopt)) << name;

  const fs::path win = home_ / ".local/share/quillfern/platforms/win-x64/quillfern.exe";
  put(win, build_bytes("0.13.0"));
  EXPECT_EQ(locate_local_artifact("quillfern", std::string("win-amd64")), win) << "searches 'quillfern.exe'";
  // A platform text is a folder name only when it is one plain component.
  put(home_ / ".local/share/quillfern/quillfern", build_bytes("0.13.0"));
  // Joined to the platforms folder, each text would lead to the file just written one level up. A
  // miss therefore shows that the text was refused, not that there was nothing to find.
  for (auto plat : {"..", "../platforms/..", "a/../.."})
    EXPECT_FALSE(locate_local_artifact("quillfern", std::string(plat))) << plat;
}

TEST_F(Artifacts, NewestOfSeveralExecutables) {
  // The checkout's folder comes before the home folder, so `first` wins ties. With a missing
  // version on one side the versioned file wins, even at 0.12.0; with both missing, order decides
  // again.
  const fs::path first = repo_ / "dist/bundle/quillfern", second = home_ / ".local/bin/quillfern";
  struct Case {
    std::optional<std::string> a, b;
    fs::path chosen;
  } cases[] = {{"0.13.0", "0.14.0", second},
               {"0.14.0", "0.13.0", first},
               {"0.13.0", "0.13.0", first},
               {std::nullopt, "0.12.0", second},
               {std::nullopt, std::nullopt, first}};
  size_t round = 0;
  for (const auto& c : cases) {
    // Versions are cached by path, size and time: each round's files differ
    // in size, so a quick rewrite within one clock tick is read again.
    ++round;
    put(first, build_bytes(c.a, 2000 + round));
    put(second, build_bytes(c.b, 3000 + round));
    EXPECT_EQ(locate_local_artifact("quillfern", std::nullopt), c.chosen)
        << c.a.value_or("-") << " / " << c.b.value_or("-");
  }
  // A companion without a version of its own counts with the main binary
  // beside it.
  put(repo_ / "dist/bundle/quillfern-desktop", build_bytes(std::nullopt));
  // The checkout's companion has no marker and borrows 0.15.0 from this file, which beats the
  // 0.14.0 that the home companion carries itself.
  put(first, build_bytes("0.15.0", 4100));
  put(home_ / ".local/bin/quillfern-desktop", build_bytes("0.14.0"));
  EXPECT_EQ(locate_local_artifact("quillfern-desktop", std::nullopt), repo_ / "dist/bundle/quillfern-desktop");
}

TEST_F(Artifacts, PhonePackagesFirstInListOrder) {
  const fs::path a = repo_ / "dist/mobile/quillfern-android-kmp.apk", b = home_ / ".local/bin/quillfern-android-kmp.apk";
  // The later location holds a package with a high version marker. The plain one in the checkout
  // is still chosen, so packages go by order of location and not by version.
  put(b, "PK\x03\x04" + std::string(2000, 'b') + "QuillFern v9.9.9");
  put(a, "PK\x03\x04" + std::string(2000, 'a'));
  EXPECT_EQ(locate_local_artifact("download/android-apk", std::nullopt), a);
  // A package is found under its file name as well as its download name, and the platform given
  // makes no difference to it.
  EXPECT_EQ(locate_local_artifact("quillfern-android-kmp.apk", std::string("win-x64")), a);
}

TEST_F(Artifacts, AdvertisedBuild) {
  // Nothing has been placed yet, so there is a version and a platform but no files to offer.
  auto bare = select_advertised_build(std::nullopt);
  EXPECT_EQ(bare.version, "0.13.0");
  EXPECT_EQ(bare.platform, "linux-x64");
  EXPECT_TRUE(bare.binaries.empty());
  EXPECT_FALSE(bare.android_apk_sha256);
  EXPECT_FALSE(bare.android_apk_size);
  EXPECT_GT(bare.timestamp_ms, 0u);

  // A newer local build is advertised, with both packages and the
  // kmp package's digest in the phone fields.
  put(home_ / ".local/bin/quillfern", build_bytes("0.14.0"));
  put(repo_ / "dist/mobile/quillfern-android.apk", "PK\x03\x04" + std::string(3000, 'o'));
  put(repo_ / "dist/mobile/quillfern-android-kmp.apk", "PK\x03\x04" + std::string(5000, 'k'));
  auto m = select_advertised_build(std::string(" linux-amd64 "));
  EXPECT_EQ(m.version, "0.14.0");
  EXPECT_EQ(m.platform, "linux-x64");
  // The executable and the two phone packages.
  ASSERT_EQ(m.binaries.size(), 3u);
  EXPECT_EQ(m.binaries.at("quillfern").size, 4096u);
  EXPECT_EQ(m.binaries.at("quillfern").sha256, sha256_hex(build_bytes("0.14.0")));
  // 4 prefix bytes and 5000 of filling. The other package would give 3004, so the size shows which
  // of the two feeds the phone fields.
  EXPECT_EQ(m.android_apk_size, 5004u);

  // The override: every platform, blank turns the lookups off.
  ::setenv("QUILLFERN_ADVERTISE_VERSION_OVERRIDE", " 0.15.0 ", 1);
  // The blanks around the override are trimmed, and it wins over the 0.14.0 build on disk.
  EXPECT_EQ(select_advertised_build(std::nullopt).version, "0.15.0");
  EXPECT_EQ(select_advertised_build(std::string("win-x64")).version, "0.15.0");
  ::setenv("QUILLFERN_ADVERTISE_VERSION_OVERRIDE", "   ", 1);
  // The 0.14.0 build is still there, yet a blank override keeps it from being considered.
  EXPECT_EQ(select_advertised_build(std::nullopt).version, "0.13.0");
  ::unsetenv("QUILLFERN_ADVERTISE_VERSION_OVERRIDE");

  // Another platform advertises its own build's version, older too; a
  // build without one is not handed out.
  const fs::path arm = home_ / ".local/share/quillfern/platforms/linux-arm64/quillfern";
  put(arm, build_bytes("0.12.0"));
  auto a = select_advertised_build(std::string("linux-aarch64"));
  EXPECT_EQ(a.version, "0.12.0");
  EXPECT_EQ(a.platform, "linux-arm64");
  EXPECT_EQ(a.binaries.count("quillfern"), 1u);
  // 4097 instead of 4096 bytes, so the cached 0.12.0 is not used for the new content.
  put(arm, build_bytes(std::nullopt, 4097));
  auto none = select_advertised_build(std::string("linux-arm64"));
  EXPECT_EQ(none.version, "0.13.0");
  EXPECT_TRUE(none.binaries.empty());
  // Both packages still lie in the checkout, but without a usable executable for the platform they
  // are not offered either.
  EXPECT_FALSE(none.android_apk_size);
}

TEST_F(Artifacts, PeerManifestNormalised) {
  const std::string local = build_bytes("0.14.2");
  put(home_ / ".local/bin/quillfern", local);
  BinaryManifest peer;
  peer.version = "0.14.0";
  peer.platform = "linux-amd64";
  // The peer claims 0.14.0 for a file whose digest equals that of the local build, which carries
  // 0.14.2. Equal bytes mean the same program, so the locally read version replaces the claimed
  // one.
  peer.binaries["quillfern"] = BinaryInfo{"quillfern", local.size(), sha256_hex(local), {}};
  auto same = normalize_peer_manifest(peer);
  EXPECT_EQ(same.platform, "linux-x64");
  EXPECT_EQ(same.version, "0.14.2") << "the identical local build's own version";
  peer.binaries["quillfern"].sha256 = ascii_upper(sha256_hex(local));
  EXPECT_EQ(normalize_peer_manifest(peer).version, "0.14.2") << "upper-case hex matches";
  peer.binaries["quillfern"].sha256 = sha256_hex("other");
  // With a digest that matches no local file, the peer's claim stays.
  EXPECT_EQ(normalize_peer_manifest(peer).version, "0.14.0");
  peer.platform = "  ";
  EXPECT_EQ(normalize_peer_manifest(peer).platform, "  ") << "an empty platform leaves it as it is";
}

TEST_F(Artifacts, StagingAvoidsALinkedDirectory) {
  EXPECT_EQ(binary_staging_dir(), root_ / "config" / "staging");
  // The link can only be created once the name is free; remove does no harm if nothing is there.
  fs::remove(root_ / "config" / "staging");
  ASSERT_TRUE(create_dir_all(root_ / "elsewhere"));
  fs::create_symlink(root_ / "elsewhere", root_ / "config" / "staging");
  // A link in place of the staging folder is not followed: the run directory is used instead, and
  // nothing lands in `elsewhere`.
  EXPECT_EQ(binary_staging_dir(), root_ / "run" / "binary-staging");
}

TEST_F(Artifacts, SourceCheckoutLookup) {
  ASSERT_TRUE(create_dir_all(repo_ / "core/base"));
  ::setenv("QUILLFERN_REPO_DIR", (repo_ / "core/base").c_str(), 1);
  EXPECT_EQ(find_source_repo(), repo_) << "walked up from a subdirectory";
  // A successful lookup also leaves the checkout's path in the config folder.
  auto record = root_ / "config" / "repo.path";
  auto text = read_file_capped(record, 4096);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, repo_.string());
  // The short sleep after this makes a second write visible as a later time.
  auto before = fs::last_write_time(record);
  ::usleep(20000);
  EXPECT_EQ(find_source_repo(), repo_);
  EXPECT_EQ(fs::last_write_time(record), before) << "the same path is not written again";
  // `.git` without our CMakeLists.txt is passed over on the way up.
  const fs::path inner = repo_ / "vendor/other";
  ASSERT_TRUE(create_dir_all(inner / ".git"));
  ASSERT_TRUE(write_file_atomic(inner / "CMakeLists.txt", "project(otherthing)\n"));
  ::setenv("QUILLFERN_REPO_DIR", inner.c_str(), 1);
  EXPECT_EQ(find_source_repo(), repo_);
  EXPECT_TRUE(is_source_checkout(repo_));
  // The project name is compared whole, so "quillfern-tools" is another project although it starts
  // the same. The command's capitals and extra blanks are accepted, as is the line break in the
  // next sample.
  ASSERT_TRUE(write_file_atomic(repo_ / "CMakeLists.txt", "PROJECT ( quillfern-tools )\n"));
  EXPECT_FALSE(is_source_checkout(repo_));
  ASSERT_TRUE(write_file_atomic(repo_ / "CMakeLists.txt", "PROJECT (\n  quillfern LANGUAGES CXX)\n"));
  EXPECT_TRUE(is_source_checkout(repo_));
}

}  // namespace
}  // namespace qf::binaries

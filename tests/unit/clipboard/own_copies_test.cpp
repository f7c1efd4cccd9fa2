// Own-copy records in the configuration directory and the shared /tmp file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/base/fs.hpp"
#include "core/clipboard_rules/own_copies.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty list.
std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Points the configuration at a new directory through XDG_CONFIG_HOME and clears the variables
// that could interfere. The quillfern folder in primary_ is deliberately not created, so the code
// under test has to make it.
class OwnCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qf-owncopy-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root_ = tmpl;
    ::unsetenv("QUILLFERN_CONFIG_DIR");
    ::unsetenv("QUILLFERN_NO_INJECT");
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    primary_ = root_ / "quillfern" / "self-copied-hashes.txt";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  fs::path primary_;
};

TEST_F(OwnCopies, PaddedTextRecordsTwoDigestsAndTaggedTextItsBareForm) {
  record_self_copied_content("  hello  ");
  // The text as given comes first, then its trimmed form. Unpadded content would make these two
  // the same.
  EXPECT_EQ(lines_of(primary_), (std::vector<std::string>{sha256_hex("  hello  "), sha256_hex("hello")}));
  // The configuration directory was created private.
  struct stat st {};
  ASSERT_EQ(::stat(primary_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  record_self_copied_content("[clip-1]: world");
  auto lines = lines_of(primary_);
  // Two lines from before and two new ones; the last is the digest of the text without its tag.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], sha256_hex("world"));
  EXPECT_TRUE(is_self_copied_content("world"));
  EXPECT_FALSE(is_self_copied_content("other"));

  // Empty content adds no line, and asking about it never matches.
  record_self_copied_content("");
  EXPECT_EQ(lines_of(primary_).size(), 4u);
  EXPECT_FALSE(is_self_copied_content(""));
}

TEST_F(OwnCopies, FileKeepsTheNewest32) {
  // 33 digests are one too many, so "item 0", the oldest, has to go.
  for (int i = 0; i < 33; ++i) append_self_copied_hash("item " + std::to_string(i));
  auto lines = lines_of(primary_);
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines.front(), sha256_hex("item 1"));
  EXPECT_EQ(lines.back(), sha256_hex("item 32"));
  // Recording a digest that is already there changes nothing.
  append_self_copied_hash("item 20");
  // Comparing the whole list also shows that a repeated digest is not moved to the newest end.
  EXPECT_EQ(lines_of(primary_), lines);
}

TEST_F(OwnCopies, OtherProcessesEntriesMatchInAnyCase) {
  fs::create_directories(primary_.parent_path());
  std::string upper = sha256_hex("from daemon");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A blank line, leading spaces, capitals and a CRLF ending all have to be tolerated when
  // reading.
  ASSERT_TRUE(write_file_atomic(primary_, "\n  " + upper + "\r\n").ok());
  EXPECT_TRUE(is_self_copied_content("from daemon"));
}

TEST_F(OwnCopies, SharedTmpFileOnlyWithoutConfigVariables) {
  const fs::path shared = "/tmp/quillfern-self-copied-" + std::to_string(::getuid()) + ".txt";
  EXPECT_EQ(self_copied_fallback_path(), primary_);  // XDG_CONFIG_HOME is set
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", root_.c_str(), 1);
  // With only HOME set, the fallback turns into the per-user file in /tmp.
  EXPECT_EQ(self_copied_fallback_path(), shared);

  // The shared name is used only as a regular file of ours: a planted link
  // is neither followed on read nor written through.
  std::error_code ec;
  // This path lies outside root_, so TearDown doesn't clear it and the test removes it by hand
  // before and after use.
  fs::remove(shared, ec);
  const fs::path victim = root_ / "victim";
  { std::ofstream(victim) << "keep\n"; }
  fs::create_symlink(victim, shared);
  append_self_copied_hash("via link");
  // An append through the link would have added a digest after "keep".
  EXPECT_EQ(lines_of(victim), std::vector<std::string>{"keep"});
  fs::remove(shared, ec);

  // Nor a file that belongs to someone else.
  { std::ofstream(shared) << "theirs\n"; }
  // Giving a file to another owner takes root's privilege, so the rest of the test depends on
  // running with it.
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  append_self_copied_hash("not theirs");
  EXPECT_EQ(lines_of(shared), std::vector<std::string>{"theirs"});
  fs::remove(shared, ec);

  // The name is free now, so the file is created as a regular one with mode 0600.
  append_self_copied_hash("shared");
  EXPECT_EQ(lines_of(shared), std::vector<std::string>{sha256_hex("shared")});
  struct stat st {};
  ASSERT_EQ(::lstat(shared.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The primary file got every digest, also those the shared file refused.
  EXPECT_EQ(lines_of(root_ / ".config" / "quillfern" / "self-copied-hashes.txt"),
            (std::vector<std::string>{sha256_hex("via link"), sha256_hex("not theirs"), sha256_hex("shared")}));
  fs::remove(shared, ec);
}

}  // namespace
}  // namespace qf

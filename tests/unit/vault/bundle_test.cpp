/*
 * Checks two payload formats from encoding to files on disk: the QFFILES1 bundle, which carries
 * contents, and the QFMETA1 manifest, which lists source paths. pack_manifest_sources reads the
 * listed sources and yields a bundle, while unpack_payload_files accepts either format and returns
 * the top-level entries it placed in the target. By default unpacking replaces files of the same
 * name; with kKeepAndRename it takes a free numbered name instead. The tests work below the
 * fixture's root directory, to which ManifestTest adds a small source tree.
 */
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/vault/bundle.hpp"
#include "vault_fixture.hpp"

namespace qf::vault {
namespace {

using testing::mode_of;
using testing::read_all;
using testing::VaultTest;
using testing::write_raw;

// Writes the low bytes of a value in little-endian order, so le(3, 4) gives 03 00 00 00. Building
// headers by hand checks the encoder against the layout and not against itself.
std::string le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

TEST(Bundle, NamesSanitise) {
  // Backslashes act as separators, and empty, "." and ".." parts are dropped. A part with a colon
  // or a control character goes as a whole, which is why "a:b/c" leaves only "c". If nothing is
  // left, the name becomes "file.bin".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../x", "x"},           {"C:\\Users\\a.txt", "Users/a.txt"},
      {"/abs/x", "abs/x"},        {"a:b/c", "c"},
      {"", "file.bin"},           {"./..", "file.bin"},
      {"dir//sub/./f", "dir/sub/f"}, {std::string("a\x01") + "b/c", "c"},
      {"caf\xc3\xa9/\xc2\x85x/y", "caf\xc3\xa9/y"},  // U+0085 is a control character
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(path_to_slash_string(in), want) << in;
}

TEST(Bundle, ValidityAndSummaries) {
  std::string good = encode_file_bundle({{"\\dir\\a.txt", "AAA"}, {"b.txt", ""}, {"c", "C"}});
  EXPECT_EQ(good.substr(0, 12), std::string("QFFILES1") + le(3, 4));
  // The 8-byte magic and 4-byte count fill the first 12 bytes, then comes the first name's length.
  // Names are cleaned while encoding, so the leading backslash is gone and "dir/a.txt" is 9 bytes
  // long.
  EXPECT_EQ(good.substr(12, 4 + 9), le(9, 4) + "dir/a.txt");
  // The summary shows the last path component of the first two files and counts the rest. Bytes
  // after the last entry are ignored, as the next check shows.
  EXPECT_EQ(summarize_file_bundle(good), "a.txt, b.txt, +1 more (3 files)");
  EXPECT_EQ(summarize_file_bundle(good + "trailing"), "a.txt, b.txt, +1 more (3 files)");
  EXPECT_EQ(summarize_file_bundle(encode_file_bundle({{"x/", "1"}})), "x/ (1 file)");
  EXPECT_EQ(summarize_file_bundle(encode_file_bundle({{"a", "1"}, {"b", "2"}})), "a, b (2 files)");

  // An empty bundle is invalid, and so is one with more than 10000 entries. The other bad inputs
  // are cut short or announce more bytes than follow.
  std::string zero = std::string("QFFILES1") + le(0, 4);
  std::string too_many = std::string("QFFILES1") + le(10001, 4) + good.substr(12);
  std::string short_data = good.substr(0, good.size() - 1);
  std::string huge_name = std::string("QFFILES1") + le(1, 4) + le(0xffffffff, 4);
  // A data length of UINT64_MAX would wrap around if it were added to the read position, so this
  // case catches a bounds check written that way.
  std::string huge_data = std::string("QFFILES1") + le(1, 4) + le(1, 4) + "a" + le(UINT64_MAX, 8);
  for (const std::string& bad : {zero, too_many, short_data, good.substr(0, 11), huge_name, huge_data}) {
    EXPECT_FALSE(summarize_file_bundle(bad).has_value());
  }
}

// A file becomes executable through a ".sh" extension in any letter case, or through content that
// starts with "#!" or the ELF magic. ".sh" alone is a dotfile without an extension and stays at
// 0600.
TEST_F(VaultTest, UnpackWritesFilesWithExecRules) {
  std::string bundle = encode_file_bundle({{"../../x", "plain"},
                                           {"run.SH", "echo"},
                                           {"script", "#!/bin/sh\n"},
                                           {"elf", std::string("\x7f" "ELF", 4)},
                                           {".sh", "dotfile"},
                                           {"dir/a", "1"},
                                           {"dir/b", "2"},
                                           {"x", "replaced"}});
  auto out = unpack_payload_files(bundle, root / "t");
  ASSERT_TRUE(out.ok()) << out.error().message;
  std::vector<fs::path> want = {root / "t/x", root / "t/run.SH", root / "t/script", root / "t/elf", root / "t/.sh",
                                root / "t/dir"};
  // Each top-level entry is listed once, in order of first appearance: "dir" stands for both of
  // its files, and the later "x" overwrites the one that "../../x" was reduced to.
  EXPECT_EQ(*out, want);
  EXPECT_EQ(read_all(root / "t/x"), "replaced");
  EXPECT_EQ(mode_of(root / "t/x"), 0600u);
  EXPECT_EQ(mode_of(root / "t/run.SH"), 0755u);
  EXPECT_EQ(mode_of(root / "t/script"), 0755u);
  EXPECT_EQ(mode_of(root / "t/elf"), 0755u);
  EXPECT_EQ(mode_of(root / "t/.sh"), 0600u);
  EXPECT_EQ(mode_of(root / "t/dir"), 0700u);
  EXPECT_EQ(mode_of(root / "t"), 0700u);
}

TEST_F(VaultTest, UnpackErrors) {
  // Only one of the four count bytes follows the magic, so the header is incomplete.
  auto bad = unpack_payload_files("QFFILES1\x01", root / "t");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Invalid QuillFern file bundle payload");
  // The first entry creates "a" as a file, which the second then needs as a folder.
  auto clash = unpack_payload_files(encode_file_bundle({{"a", "file"}, {"a/b", "under"}}), root / "t");
  ASSERT_FALSE(clash.ok());
  EXPECT_NE(clash.error().message.find("not a directory"), std::string::npos) << clash.error().message;
  // Nothing is rolled back on failure: files written before the error stay.
  EXPECT_EQ(read_all(root / "t/a"), "file");
}

TEST_F(VaultTest, UnpackNeverFollowsALinkPlantedMidway) {
  fs::create_directories(root / "t");
  fs::create_directories(root / "outside");
  // The link sits in the middle of the entry's path, so a plain open of "t/sub/evil" would write
  // into "outside".
  fs::create_directory_symlink(root / "outside", root / "t" / "sub");
  auto r = unpack_payload_files(encode_file_bundle({{"sub/evil", "x"}}), root / "t");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(root / "outside" / "evil"));
  // A link at the file itself is refused too.
  write_raw(root / "outside" / "target", "keep");
  fs::create_symlink(root / "outside" / "target", root / "t" / "f");
  ASSERT_FALSE(unpack_payload_files(encode_file_bundle({{"f", "x"}}), root / "t").ok());
  EXPECT_EQ(read_all(root / "outside" / "target"), "keep");
}

class ManifestTest : public VaultTest {
 protected:
  // The base setup runs first because the lines after it build on root.
  void SetUp() override {
    VaultTest::SetUp();
    fs::create_directories(root / "u/docs/b");
    write_raw(root / "u/docs/a.txt", "A");
    write_raw(root / "u/docs/b/c.txt", "CC");
    write_raw(root / "x.png", "PNG");
  }
  // The lines are the magic, the total size, then size, name and source separated by tabs. The
  // total of 6 is 1 + 2 + 3 bytes. The second entry ends in CRLF and the third source has a "\\?\"
  // prefix, so readers must strip both.
  std::string manifest() {
    return "QFMETA1\n6\n1\tdocs/a.txt\t" + (root / "u/docs/a.txt").native() + "\n2\tdocs/b/c.txt\t" +
           (root / "u/docs/b/c.txt").native() + "\r\n3\tx.png\t\\\\?\\" + (root / "x.png").native() + "\n";
  }
};

TEST_F(ManifestTest, ReadersAgreeOnAGoodManifest) {
  std::string m = manifest();
  auto parsed = parse_meta_manifest(m);
  ASSERT_TRUE(parsed);
  // Entries that share a top-level folder fold into it: taking "a.txt" off the first source leaves
  // "u/docs", which also covers "b/c.txt".
  EXPECT_EQ(*parsed, (std::vector<fs::path>{root / "u/docs", root / "x.png"}));
  auto summary = summarize_meta_manifest(m);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->text, "a.txt, c.txt, +1 more (3 files)");
  EXPECT_EQ(summary->total, 6u);
  auto listing = list_meta_manifest_entries(m);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 3u);
  EXPECT_EQ(listing->entries[1].name, "docs/b/c.txt");
  EXPECT_EQ(listing->entries[2].source, root / "x.png");
  auto packed = pack_manifest_sources(m);
  ASSERT_TRUE(packed.ok()) << packed.error().message;
  EXPECT_EQ(*packed, encode_file_bundle({{"docs/a.txt", "A"}, {"docs/b/c.txt", "CC"}, {"x.png", "PNG"}}));
}

TEST_F(ManifestTest, ReaderRulesDiffer) {
  // The only entry has no source field. The summary needs just the name and still works, while the
  // readers that need a source find nothing usable.
  std::string two_fields = "QFMETA1\n1\n1\ta.txt\n";
  EXPECT_FALSE(parse_meta_manifest(two_fields));
  EXPECT_FALSE(list_meta_manifest_entries(two_fields));
  EXPECT_EQ(summarize_meta_manifest(two_fields)->text, "a.txt (1 file)");
  EXPECT_EQ(pack_manifest_sources(two_fields).error().message, "No readable files in manifest");

  // The total is not a number. The summary and the listing depend on it and fail; parsing and
  // packing skip over that line and go by the entries.
  std::string bad_total = "QFMETA1\nlots\n1\ta.txt\t" + (root / "u/docs/a.txt").native() + "\n";
  EXPECT_FALSE(summarize_meta_manifest(bad_total));
  EXPECT_FALSE(list_meta_manifest_entries(bad_total));
  EXPECT_TRUE(parse_meta_manifest(bad_total));
  EXPECT_TRUE(pack_manifest_sources(bad_total).ok());

  std::string gone = "QFMETA1\n1\n1\ta.txt\t" + (root / "nope").native() + "\n";
  EXPECT_FALSE(parse_meta_manifest(gone));
  EXPECT_EQ(pack_manifest_sources(gone).error().message,
            "Source file no longer exists on origin peer: " + (root / "nope").native());
  // Unpacking reads the sources itself, so a missing one is reported as missing on this device,
  // where packing speaks of the origin peer.
  auto unpacked = unpack_payload_files(gone, root / "t");
  ASSERT_FALSE(unpacked.ok());
  EXPECT_EQ(unpacked.error().message, "Source file no longer exists on this device: " + (root / "nope").native());

  // The link points to a readable file, so it is refused for being a link and not for a failed
  // read.
  fs::create_symlink(root / "x.png", root / "link.png");
  std::string linked = "QFMETA1\n1\n1\tl\t" + (root / "link.png").native() + "\n";
  EXPECT_EQ(pack_manifest_sources(linked).error().message,
            "Refusing to pack symlink from manifest: " + (root / "link.png").native());
  EXPECT_FALSE(parse_meta_manifest(linked));

  EXPECT_EQ(pack_manifest_sources("QFMETA2\n").error().message, "Payload is not a QFMETA1 manifest");
  EXPECT_EQ(pack_manifest_sources("QFMETA1\nx\n").error().message, "No readable files in manifest");
  // The explicit length keeps the embedded null byte; building the string from the bare literal
  // would end at it.
  EXPECT_EQ(pack_manifest_sources(std::string("QFMETA1\n1\n1\ta\tx\0y\n", 19)).error().message,
            "Invalid null byte in manifest source path");
  // The decoding error names where the bad sequence starts and its length.
  for (const auto& [bad, want] : std::vector<std::pair<std::string, std::string>>{
           {"QFMETA1\n\xff", "invalid utf-8 sequence of 1 bytes from index 8"},
           {"QFMETA1\n\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 8"},
           {"QFMETA1\nab\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 10"},
           {"QFMETA1\n\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 8"}}) {
    // Indexes count from the start of the payload: 8 bytes of header plus "ab" put the third case
    // at 10. Its first three bytes are a valid beginning that "x" breaks off, hence length 3. The
    // last case simply runs out of input, so it is incomplete and not invalid.
    EXPECT_EQ(pack_manifest_sources(bad).error().message, want);
  }
}

TEST_F(ManifestTest, PackingRefusesMoreFilesThanAReaderAccepts) {
  std::string m = "QFMETA1\n10001\n";
  // Every entry has its own name but the same tiny source that exists, so nothing except the
  // count, one above the limit, can cause the error.
  for (int i = 0; i < 10001; ++i) m += "1\tf" + std::to_string(i) + "\t" + (root / "x.png").native() + "\n";
  auto r = pack_manifest_sources(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Too many files in manifest (10001 > 10000)");
}

TEST_F(ManifestTest, UnpackingAManifestCopiesLocalSources) {
  auto out = unpack_payload_files(manifest(), root / "t");
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, (std::vector<fs::path>{root / "t/docs", root / "t/x.png"}));
  EXPECT_EQ(read_all(root / "t/docs/b/c.txt"), "CC");
  // Sources already in the target are listed, not copied onto themselves.
  std::string here = "QFMETA1\n3\n3\tx.png\t" + (root / "t/x.png").native() + "\n";
  // The file unpacked a moment ago now serves as source and destination at once.
  auto again = unpack_payload_files(here, root / "t");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, std::vector<fs::path>{root / "t/x.png"});
  EXPECT_EQ(read_all(root / "t/x.png"), "PNG");
}

// A folder the user chose keeps its mode and everything in it: a taken
// name, whether file, folder or link (dangling or not), moves the entry to
// the next free numbered name, and entries of one folder stay together.
TEST_F(VaultTest, UnpackIntoAUsersFolderReplacesNothing) {
  const fs::path t = root / "home";
  fs::create_directories(t / "docs");
  // The mode is set explicitly because the umask affects what create_directories leaves, and the
  // test later expects exactly this value.
  ASSERT_EQ(::chmod(t.c_str(), 0755), 0);
  write_raw(t / ".bashrc", "mine");
  write_raw(t / "docs" / "a.txt", "old");
  write_raw(root / "outside", "keep");
  fs::create_symlink(root / "outside", t / "link.txt");
  fs::create_symlink(root / "gone", t / "dangle");
  std::string bundle = encode_file_bundle({{".bashrc", "evil"},
                                           {"docs/a.txt", "A"},
                                           {"docs/sub/b.txt", "B"},
                                           {"link.txt", "x"},
                                           {"dangle", "y"},
                                           {"fresh/c", "C"},
                                           {"fresh/d", "D"}});
  auto out = unpack_payload_files(bundle, t, ExistingNames::kKeepAndRename);
  ASSERT_TRUE(out.ok()) << out.error().message;
  // The number goes before an extension, as in "link (1).txt", but at the end of ".bashrc", whose
  // leading dot does not start one. Both "docs" entries land in the same "docs (1)", and "fresh"
  // was free, so it keeps its name.
  EXPECT_EQ(*out, (std::vector<fs::path>{t / ".bashrc (1)", t / "docs (1)", t / "link (1).txt", t / "dangle (1)",
                                         t / "fresh"}));
  EXPECT_EQ(mode_of(t), 0755u);
  EXPECT_EQ(read_all(t / ".bashrc"), "mine");
  EXPECT_EQ(read_all(t / ".bashrc (1)"), "evil");
  EXPECT_EQ(read_all(t / "docs" / "a.txt"), "old");
  EXPECT_EQ(read_all(t / "docs (1)" / "sub" / "b.txt"), "B");
  EXPECT_EQ(read_all(root / "outside"), "keep");
  EXPECT_TRUE(fs::is_symlink(t / "link.txt"));
  // A dangling link counts as a taken name even though its target does not exist. Writing through
  // it would have created this file.
  EXPECT_FALSE(fs::exists(root / "gone"));
  EXPECT_EQ(read_all(t / "fresh" / "d"), "D");
  // Folders made by the unpacking are private, whatever the mode of the folder around them.
  for (const char* made : {"docs (1)", "docs (1)/sub", "fresh"}) EXPECT_EQ(mode_of(t / made), 0700u) << made;

  // A missing target is created private.
  ASSERT_TRUE(unpack_payload_files(bundle, root / "new" / "dir", ExistingNames::kKeepAndRename).ok());
  EXPECT_EQ(mode_of(root / "new" / "dir"), 0700u);
}

TEST_F(ManifestTest, UnpackingAManifestIntoAUsersFolderReplacesNothing) {
  const fs::path t = root / "home";
  fs::create_directories(t / "docs");
  // 0751 is neither the 0700 of a created folder nor a common default, so finding it later shows
  // the mode was left alone.
  ASSERT_EQ(::chmod(t.c_str(), 0751), 0);
  write_raw(t / "x.png", "mine");
  auto out = unpack_payload_files(manifest(), t, ExistingNames::kKeepAndRename);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, (std::vector<fs::path>{t / "docs (1)", t / "x (1).png"}));
  EXPECT_EQ(mode_of(t), 0751u);
  EXPECT_EQ(read_all(t / "x.png"), "mine");
  EXPECT_EQ(read_all(t / "docs (1)/b/c.txt"), "CC");
  EXPECT_EQ(mode_of(t / "docs (1)/b"), 0700u);

  // A source reached through another path to the same folder is the file
  // itself: listed, never copied onto itself (which would empty it).
  fs::create_directory_symlink(t, root / "alias");
  std::string here = "QFMETA1\n4\n4\tx.png\t" + (t / "x.png").native() + "\n";
  auto again = unpack_payload_files(here, root / "alias", ExistingNames::kKeepAndRename);
  ASSERT_TRUE(again.ok()) << again.error().message;
  // The result keeps the path as the caller gave it, through the link, and no "x (1).png" is made.
  EXPECT_EQ(*again, std::vector<fs::path>{root / "alias" / "x.png"});
  EXPECT_EQ(read_all(t / "x.png"), "mine");
}

// A copy the receiver wrote beforehand takes the name a copy would get; one
// that does not match its source is left to its maker and the source copied.
TEST_F(ManifestTest, APreparedCopyTakesTheNameACopyWouldGet) {
  const fs::path t = root / "home";
  fs::create_directories(t);
  write_raw(t / "x.png", "mine");
  // The prepared file already lies in the target under a temporary name, and the map below leads
  // from the source path to that name.
  write_raw(t / ".x.png.part", "PNG");
  // The finished file must carry the source's mode, which the prepared copy was not given here.
  ASSERT_EQ(::chmod((root / "x.png").c_str(), 0640), 0);
  PreparedCopies prepared{{(root / "x.png").native(), ".x.png.part"}};
  auto out = unpack_payload_files(manifest(), t, ExistingNames::kKeepAndRename, &prepared);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, (std::vector<fs::path>{t / "docs", t / "x (1).png"}));
  EXPECT_EQ(read_all(t / "x (1).png"), "PNG");
  EXPECT_EQ(mode_of(t / "x (1).png"), 0640u);
  // The prepared file was moved to its final name and not copied, so the temporary name is gone.
  // The "docs" entries have no prepared copy and come from their sources as usual.
  EXPECT_FALSE(fs::exists(t / ".x.png.part"));
  EXPECT_EQ(read_all(root / "x.png"), "PNG");
  EXPECT_EQ(read_all(t / "docs/b/c.txt"), "CC");

  // Two bytes against the source's three, so this copy does not match. With "x.png" and "x
  // (1).png" both taken, the fresh copy becomes "x (2).png".
  write_raw(t / ".x.png.short", "PN");
  prepared = {{(root / "x.png").native(), ".x.png.short"}};
  const std::string only_x = "QFMETA1\n3\n3\tx.png\t" + (root / "x.png").native() + "\n";
  out = unpack_payload_files(only_x, t, ExistingNames::kKeepAndRename, &prepared);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, std::vector<fs::path>{t / "x (2).png"});
  EXPECT_EQ(read_all(t / "x (2).png"), "PNG");
  EXPECT_EQ(read_all(t / ".x.png.short"), "PN");
}

// Deep folders are copied level by level (the walk keeps no stack frame per level).
TEST_F(ManifestTest, UnpackingCopiesADeepFolder) {
  fs::path deep = root / "deep";
  fs::path p = deep;
  for (int i = 0; i < 300; ++i) p /= "d";
  fs::create_directories(p);
  write_raw(p / "leaf", "L");
  // An entry may name a folder as its source, in which case the whole tree below it is copied.
  std::string m = "QFMETA1\n1\n1\tdeep\t" + deep.native() + "\n";
  auto out = unpack_payload_files(m, root / "t", ExistingNames::kKeepAndRename);
  ASSERT_TRUE(out.ok()) << out.error().message;
  fs::path copied = root / "t" / "deep";
  for (int i = 0; i < 300; ++i) copied /= "d";
  EXPECT_EQ(read_all(copied / "leaf"), "L");
}

TEST_F(ManifestTest, UnpackingRefusesToCopyADirectoryIntoItself) {
  // A source that is the target or holds it: its copy would hold the copy again.
  fs::create_directories(root / "t");
  // For root, the target lies inside the source; for "t", source and target are the same folder.
  // Either way the copy would land inside what is being copied.
  for (const fs::path& source : {root, root / "t"}) {
    const std::string m = "QFMETA1\n0\n0\tr\t" + source.native() + "\n";
    auto out = unpack_payload_files(m, root / "t");
    ASSERT_FALSE(out.ok()) << source;
    // The destination takes its name from the source folder, not from the name "r" in the
    // manifest.
    const fs::path copy = root / "t" / source.filename();
    EXPECT_EQ(out.error().message,
              "Cannot copy directory " + quote_str(source.native()) + " into itself: " + quote_str(copy.native()));
    // The refusal comes before the destination folder is created, so no empty leftover remains.
    EXPECT_FALSE(fs::exists(copy));
  }
}

}  // namespace
}  // namespace qf::vault

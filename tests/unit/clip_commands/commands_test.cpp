// The arms run through their functions against a private vault, the way the
// dispatcher calls them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "cli/clip_commands/commands.hpp"
#include "core/base/fs.hpp"
#include "core/clipboard_rules/own_copies.hpp"
#include "core/config/preferences.hpp"
#include "core/vault/bundle.hpp"
#include "core/vault/index.hpp"
#include "core/vault/references.hpp"
#include "core/vault/store.hpp"
#include "fixture.hpp"

namespace qf {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing_support::ClipCommandTest;

// Tests seed the vault either through the command under test or directly through the store. The
// helpers agree on numbering: the listing is newest first, so clips()[0] and the reference "1"
// name the same clip.
class ClipCommands : public ClipCommandTest {
 protected:
  // A listing that fails is recorded as a test failure before the empty vector is returned, so a
  // test that expects no clips cannot pass on a broken vault.
  std::vector<vault::StoredClipEntry> clips() {
    auto l = vault::list_vault_clips_newest_first(vault_paths());
    EXPECT_TRUE(l.ok());
    return l.ok() ? *l : std::vector<vault::StoredClipEntry>{};
  }
  std::string payload_of(const std::string& ref) {
    auto p = vault::load_clip_payload(vault_paths(), ref);
    EXPECT_TRUE(p.ok() && p->has_value());
    return std::string(vault::as_view((*p)->payload));
  }
  // Stores straight into the vault, so the pin, delete, clear and paste tests do not depend on the
  // copy command. The ASSERT inside leaves this helper only; the calling test carries on after a
  // failure.
  void store_text(const std::string& text) {
    ASSERT_TRUE(vault::store_clip_in_vault(vault_paths(), text, "text/plain", false, std::nullopt, {}).ok());
  }
  void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Replaces the whole config.json, so settings written earlier in a test are lost. It has to run
  // before the command that should see the limit. The directory is created here because SetUp only
  // assigns its path.
  void set_inline_limit_mb(int mb) {
    fs::create_directories(ctx_.config_dir);
    write_file(ctx_.config_dir / "config.json", "{\"max_inline_clip_mb\": " + std::to_string(mb) + "}");
  }
  // Starts from text/plain, the type that gives way when the content is recognised as something
  // else. A test that wants its own type to win has to overwrite this field.
  cli::Copy copy_opts() {
    cli::Copy c;
    c.mime = "text/plain";
    return c;
  }
  cli::Cut cut_opts() {
    cli::Cut c;
    c.mime = "text/plain";
    return c;
  }
};

// Builds just the start of a PNG: 8 signature bytes, 8 for length and chunk name, 8 for the
// dimensions, 5 more header bytes and 4 for the CRC, 33 in all. The explicit lengths matter
// because several literals hold NUL bytes, which would otherwise end the string early.
std::string tiny_png(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  s += std::string("\0\0\0\x0dIHDR", 8);
  // PNG stores its integers big-endian, so the highest byte goes first: a width of 3 becomes 00 00
  // 00 03. Together with the five bytes after the loop this makes up the 13 (0x0d) bytes the chunk
  // length announces.
  for (uint32_t v : {w, h}) {
    s += static_cast<char>(v >> 24);
    s += static_cast<char>(v >> 16);
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
  }
  s += std::string("\x08\x06\0\0\0", 5);
  s += std::string(4, '\0');  // CRC, not checked by the header reader
  return s;
}

TEST_F(ClipCommands, CopyTextIsSilentUnlessVerbose) {
  auto o = copy_opts();
  o.text = "x";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run(run_copy_command(o, ctx_)).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ctx_.verbose = true;
  o.text = "y";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run(run_copy_command(o, ctx_)).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The message carries the first eight characters of the clip's id, which is not known
  // beforehand, so the expected text is built from the newest vault entry.
  auto all = clips();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(err, "✓ Copied 1 bytes (text/plain) to QuillFern [default] (" + all[0].clip_id.substr(0, 8) + ").\n");
  EXPECT_EQ(payload_of("1"), "y");
}

TEST_F(ClipCommands, PipedPngIsSniffedUnlessAnotherMimeIsGiven) {
  // The bytes are written before anything reads them, so they have to fit into the pipe's buffer;
  // these 33 do.
  feed_stdin(tiny_png(3, 2));
  ASSERT_TRUE(run(run_copy_command(copy_opts(), ctx_)).ok());
  auto all = clips();
  ASSERT_EQ(all.size(), 1u);
  // The dimensions come from the image header, width first: 3 and 2 give "3×2", with a
  // multiplication sign and not the letter x.
  EXPECT_THAT(all[0].mime_types, ElementsAre("image/png", "x-qf-dims:3×2"));

  feed_stdin(tiny_png(4, 4));
  auto o = copy_opts();
  // The piped bytes are a PNG again, yet a type other than the text/plain default is kept as the
  // primary one.
  o.mime = "application/x-thing";
  ASSERT_TRUE(run(run_copy_command(o, ctx_)).ok());
  EXPECT_EQ(clips()[0].mime_types.front(), "application/x-thing");
}

TEST_F(ClipCommands, EmptyPipeWithoutDisplayFailsAndStoresNothing) {
  // Some failures end the process instead of returning an error, so they need a death test. The
  // threadsafe style runs the test binary anew for the child instead of continuing from a bare
  // fork, which matters once a runtime may own threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        feed_stdin("");
        (void)run(run_copy_command(copy_opts(), ctx_));
      },
      ::testing::ExitedWithCode(1), "^Error: Clipboard payload is empty.\n$");
  EXPECT_TRUE(clips().empty());
}

// The sensitive mark counts only when the clipboard is the source. Piped bytes and an argument
// were handed over explicitly, so both are stored while the mark is set.
TEST_F(ClipCommands, SensitiveClipboardNeverDropsPipedTextOrArguments) {
  ::setenv("QUILLFERN_TEST_SENSITIVE_CLIPBOARD", "true", 1);
  feed_stdin("piped");
  ASSERT_TRUE(run(run_copy_command(copy_opts(), ctx_)).ok());
  auto o = copy_opts();
  o.text = "argument";
  ASSERT_TRUE(run(run_copy_command(o, ctx_)).ok());
  EXPECT_EQ(clips().size(), 2u);

  // The clipboard itself is the source: skipped with the warning.
  auto from_cb = copy_opts();
  from_cb.from_clipboard = true;
  ::testing::internal::CaptureStderr();
  // A skipped capture is not an error: the command still succeeds, and only the warning and the
  // unchanged count of 2 show that nothing was stored.
  ASSERT_TRUE(run(run_copy_command(from_cb, ctx_)).ok());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("⚠️  Skipped clipboard capture"));
  EXPECT_EQ(clips().size(), 2u);
}

// The pause ended at 1000 ms, long past. The copy itself notices this and rewrites the config
// file: the exclusion is on again and the end time is gone. The clip being copied is stored all
// the same.
TEST_F(ClipCommands, EndedPauseTurnsTheExclusionBackOn) {
  fs::create_directories(ctx_.config_dir);
  write_file(ctx_.config_dir / "config.json",
             R"({"exclude_password_managers": false, "exclude_password_managers_until_ms": 1000})");
  auto o = copy_opts();
  o.text = "after the pause";
  ASSERT_TRUE(run(run_copy_command(o, ctx_)).ok());
  auto prefs = load_preferences_file(ctx_.config_dir / "config.json");
  ASSERT_TRUE(prefs.ok());
  EXPECT_TRUE(prefs->exclude_password_managers);
  EXPECT_FALSE(prefs->exclude_password_managers_until_ms.has_value());
  EXPECT_EQ(clips().size(), 1u);
}

// Success is reported although no clip remains, so a caller cannot take an ok result as proof that
// the clip can be pasted later.
TEST_F(ClipCommands, SwallowedClipIsStoredAndDeletedAgain) {
  auto o = copy_opts();
  o.text = "gone";
  o.disposition = "ephemeral";
  ASSERT_TRUE(run(run_copy_command(o, ctx_)).ok());
  EXPECT_TRUE(clips().empty());
}

TEST_F(ClipCommands, FileOverInlineLimitBecomesManifestAndCutCarriesItWhole) {
  set_inline_limit_mb(1);
  const fs::path big = root_ / "big.bin";
  // One byte more than 1 MB: 1024 * 1024 + 1 = 1048577. With the limit set to 1 this is the
  // smallest file that no longer counts as inline.
  const std::string bytes(1048577, 'b');
  write_file(big, bytes);

  auto o = copy_opts();
  o.file = {big};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run(run_copy_command(o, ctx_)).ok());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("(application/x-quillfern-files)"));
  // Copy leaves the source in place, so a manifest is enough. The cut below removes the source, so
  // its clip has to hold the bytes themselves, even above the limit.
  EXPECT_TRUE(payload_of("1").starts_with(vault::kMetaManifestMagic));
  EXPECT_TRUE(fs::exists(big));

  auto c = cut_opts();
  c.file = {big};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run(run_cut_command(c, ctx_)).ok());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), MatchesRegex("✓ Cut 1048577 bytes \\(.*\\) to QuillFern \\[default\\] \\(.{8}\\)\\.\n"));
  // The reference "1" has moved on to the clip made by the cut, which is newer than the manifest
  // clip checked above.
  EXPECT_EQ(payload_of("1"), bytes);
  EXPECT_FALSE(fs::exists(big));
}

// The name travels as an extra entry in the clip's type list, with its space unescaped. The
// content type has to stay in front, as that is the primary one; the marker's position is left
// open.
TEST_F(ClipCommands, SingleFileKeepsItsNameAsMarker) {
  const fs::path f = root_ / "a b.txt";
  write_file(f, "hello");
  auto o = copy_opts();
  o.file = {f};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run(run_copy_command(o, ctx_)).ok());
  ::testing::internal::GetCapturedStderr();
  auto all = clips();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].mime_types.front(), "text/plain");
  EXPECT_THAT(all[0].mime_types, ::testing::Contains("x-qf-file:a b.txt"));
}

// The clip must begin with the bundle magic, not the manifest one, because the directory is
// deleted along with its subdirectory and the files then exist only in the vault.
TEST_F(ClipCommands, CutOfDirectoryPacksItAndRemovesIt) {
  const fs::path dir = root_ / "docs";
  fs::create_directories(dir / "sub");
  write_file(dir / "a.txt", "a");
  write_file(dir / "sub" / "b.txt", "bb");
  auto c = cut_opts();
  c.file = {dir};
  c.quiet = true;
  ASSERT_TRUE(run(run_cut_command(c, ctx_)).ok());
  EXPECT_FALSE(fs::exists(dir));
  auto all = clips();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].mime_types.front(), "application/x-quillfern-files");
  EXPECT_TRUE(payload_of("1").starts_with(vault::kFileBundleMagic));
}

TEST_F(ClipCommands, CutThatCannotCarryEveryFileDeletesNothing) {
  const fs::path dir = root_ / "many";
  fs::create_directories(dir);
  // 129 files are more than one cut carries. The refusal covers the whole directory: there is no
  // partial clip and no partial delete, so all 129 entries are counted again afterwards.
  for (int i = 0; i < 129; ++i) write_file(dir / std::string("f").append(std::to_string(i)), "x");
  auto c = cut_opts();
  c.file = {dir};
  auto st = run(run_cut_command(c, ctx_));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message, HasSubstr("nothing was removed"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 129);
  EXPECT_TRUE(clips().empty());
}

TEST_F(ClipCommands, CutOfDirectoryHoldingALinkOrFifoDeletesNothing) {
  const fs::path dir = root_ / "mixed";
  fs::create_directories(dir);
  write_file(dir / "a.txt", "a");
  // One entry that cannot be packed is enough to refuse the whole cut. The link is taken away
  // before the pipe is made, so the second refusal can only come from the pipe, and a.txt has to
  // survive both attempts.
  fs::create_symlink(dir / "a.txt", dir / "link");
  auto c = cut_opts();
  c.file = {dir};
  EXPECT_FALSE(run(run_cut_command(c, ctx_)).ok());
  EXPECT_TRUE(fs::exists(dir / "link"));

  fs::remove(dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(run(run_cut_command(c, ctx_)).ok());
  EXPECT_TRUE(fs::exists(dir / "a.txt"));
  EXPECT_TRUE(clips().empty());
}

TEST_F(ClipCommands, NamedPipeIsNeverReadWhole) {
  const fs::path fifo = root_ / "fifo";
  // No writer ever opens this pipe, so an ordinary blocking open for reading would hang the test.
  // Getting an error back shows that the kind of file is checked before any such read, for copy
  // and cut alike.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto o = copy_opts();
  o.file = {fifo};
  auto st = run(run_copy_command(o, ctx_));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Failed to inspect file/directory metadata: " + fifo.string());
  auto c = cut_opts();
  c.file = {fifo};
  EXPECT_FALSE(run(run_cut_command(c, ctx_)).ok());
  EXPECT_TRUE(fs::exists(fifo));
}

TEST_F(ClipCommands, MissingSingleFileIsAReadError) {
  auto o = copy_opts();
  o.file = {root_ / "nope.txt"};
  auto st = run(run_copy_command(o, ctx_));
  ASSERT_FALSE(st.ok());
  // A missing path gets the read message, unlike the pipe above, which exists but is refused with
  // the metadata message.
  EXPECT_EQ(st.error().message, "Failed to read file: " + (root_ / "nope.txt").string());
}

// Leaving the system clipboard alone skips neither the vault nor the record of own copies. That
// record is looked up by content, so the exact text is what has to match.
TEST_F(ClipCommands, NoClipboardRecordsAnOwnCopy) {
  auto o = copy_opts();
  o.text = "for the daemon only";
  o.no_clipboard = true;
  ASSERT_TRUE(run(run_copy_command(o, ctx_)).ok());
  EXPECT_EQ(clips().size(), 1u);
  EXPECT_TRUE(is_self_copied_content("for the daemon only"));
}

TEST_F(ClipCommands, CutOfEmptyTextFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto c = cut_opts();
  c.text = "";
  EXPECT_EXIT((void)run(run_cut_command(c, ctx_)), ::testing::ExitedWithCode(1),
              "^Error: Nothing to cut \\(selection was empty\\).\n$");
}

TEST_F(ClipCommands, PinUnpinAndNotFound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto t : {"one", "two", "three"}) store_text(t);
  ::testing::internal::CaptureStderr();
  // Without a reference the command takes the newest clip, here "three", and reports it as clip 1.
  ASSERT_TRUE(run(run_pin_command(cli::Pin{}, ctx_)).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "✓ Pinned clip 1 permanently to vault [default].\n");
  EXPECT_TRUE(clips()[0].is_pinned);

  ::testing::internal::CaptureStderr();
  // Clip 2 was never pinned, and unpinning it still succeeds with the usual message.
  ASSERT_TRUE(run(run_unpin_command(cli::Unpin{"2"}, ctx_)).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "✓ Unpinned clip 2 in vault [default].\n");

  EXPECT_EXIT((void)run(run_pin_command(cli::Pin{"99"}, ctx_)), ::testing::ExitedWithCode(1),
              "^Error: Clip '99' not found in vault \\[default\\].\n$");
}

TEST_F(ClipCommands, DeleteReportsRemovedAndMissingReferences) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto t : {"one", "two", "three"}) store_text(t);
  ::testing::internal::CaptureStderr();
  // One match is enough for success: the removal is reported first, then the references that were
  // not found. Only when nothing matches, as in the last case, does the run end with status 1.
  ASSERT_TRUE(run(run_delete_command(cli::Delete{{"1", "zz"}}, ctx_)).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "✓ Deleted 1 clip(s) from vault [default].\nError: Clip(s) not found in vault [default]: zz\n");
  EXPECT_EQ(clips().size(), 2u);

  const std::string id = clips()[0].clip_id;
  ::testing::internal::CaptureStderr();
  // A prefix of the id works as a reference. With a single reference the message repeats it as
  // typed, while two references gave the counted form even though just one clip was removed.
  ASSERT_TRUE(run(run_delete_command(cli::Delete{{id.substr(0, 6)}}, ctx_)).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "✓ Deleted clip " + id.substr(0, 6) + " from vault [default].\n");

  EXPECT_EXIT((void)run(run_delete_command(cli::Delete{{"zz", "yy"}}, ctx_)), ::testing::ExitedWithCode(1),
              "^Error: Clip\\(s\\) not found in vault \\[default\\]: zz, yy\n$");
}

TEST_F(ClipCommands, ClearAsksAndCountsTheSelection) {
  ::testing::internal::CaptureStdout();
  // Clearing needs no runtime and is called directly. An empty vault is reported before any
  // question, so no input is prepared here.
  ASSERT_TRUE(run_clear_command(cli::Clear{}, ctx_).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Vault [default] is already empty.\n");

  store_text("a");
  store_text("b");
  ASSERT_TRUE(vault::set_clip_pinned(vault_paths(), "1", true).ok());

  // The question counts the selection, not the vault: 1 of the 2 clips is pinned. Question and
  // result go to stderr, while "Aborted." goes to stdout, and declining still counts as success.
  cli::Clear pinned_only;
  pinned_only.pinned = true;
  feed_stdin("n\n");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run_clear_command(pinned_only, ctx_).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Clear 1 pinned clip(s) from vault [default]? [y/N] ");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Aborted.\n");

  // With both flags set, all wins over pinned, and the answer is accepted in capitals. The count
  // of 2 also shows that the declined run before it removed nothing.
  cli::Clear all;
  all.all = true;
  all.pinned = true;
  feed_stdin("YES\n");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run_clear_command(all, ctx_).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Clear 2 all (both unpinned and pinned) clip(s) from vault [default]? [y/N] "
            "✓ Cleared 2 clip(s) from vault [default].\n");
  EXPECT_TRUE(clips().empty());
}

TEST_F(ClipCommands, ClearWithYesNeverReadsInputAndReportsAnEmptySelection) {
  store_text("a");
  // The vault holds one clip but none is pinned, so the message speaks of an empty selection and
  // not of an empty vault.
  cli::Clear pinned;
  pinned.pinned = true;
  pinned.yes = true;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run_clear_command(pinned, ctx_).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No pinned clips found to clear in vault [default].\n");

  cli::Clear unpinned;
  unpinned.yes = true;
  feed_stdin("n\n");  // would abort if it were read
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run_clear_command(unpinned, ctx_).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "✓ Cleared 1 clip(s) from vault [default].\n");
}

TEST_F(ClipCommands, PasteLineEndingVariants) {
  store_text("a\r\nb\rc");
  struct Case {
    cli::Paste opts;
    std::string want;
  };
  cli::Paste norm_crlf, raw, crlf;
  // With both options set, breaks inside the text become LF and only the added final one is CRLF:
  // "a\r\nb\rc" turns into "a\nb\nc" and then gains "\r\n".
  norm_crlf.normalize = norm_crlf.crlf = true;
  raw.raw = true;
  crlf.target = "1";
  crlf.crlf = true;
  // On its own, crlf rewrites every break, the lone CR included. Raw adds nothing at all, and the
  // default leaves the text as it is and appends one LF.
  const Case cases[] = {{norm_crlf, "a\nb\nc\r\n"}, {raw, "a\r\nb\rc"}, {crlf, "a\r\nb\r\nc\r\n"}, {{}, "a\r\nb\rc\n"}};
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(run(run_paste_command(c.opts, ctx_)).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want);
  }
}

TEST_F(ClipCommands, PasteOfMissingClipEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ctx_.mesh = "empty";
  EXPECT_EXIT((void)run(run_paste_command(cli::Paste{}, ctx_)), ::testing::ExitedWithCode(1),
              "^Error: Clipboard vault \\[empty\\] is empty or requested clip not found.\n$");
}

TEST_F(ClipCommands, PasteWithOutSavesIntoDirectoryOrNamedFile) {
  ASSERT_TRUE(vault::store_clip_in_vault(vault_paths(), "data", "image/png", false, std::nullopt, {}).ok());
  cli::Paste to_dir;
  // The trailing slash marks the target as a directory although it does not exist yet. The file
  // name is then generated, and its extension follows the stored type image/png, not the bytes.
  to_dir.out = root_ / "outdir/";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run(run_paste_command(to_dir, ctx_)).ok());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[QuillFern] Saved to "));
  ASSERT_FALSE(printed.empty());
  // The printed path ends in a newline, which has to come off before it can be compared as a path.
  const fs::path written = printed.substr(0, printed.size() - 1);
  EXPECT_EQ(written.parent_path(), root_ / "outdir");
  EXPECT_TRUE(written.filename().string().starts_with("quillfern-"));
  EXPECT_EQ(written.extension(), ".png");

  cli::Paste to_file;
  to_file.out = root_ / "deep" / "x.bin";
  // This drops the newline after the printed path; the file holds the clip's bytes either way. The
  // given name keeps its .bin, and the missing parent directory is created.
  to_file.no_newline = true;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run(run_paste_command(to_file, ctx_)).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), (root_ / "deep" / "x.bin").string());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(*read_file_capped(root_ / "deep" / "x.bin", 100), "data");
}

TEST_F(ClipCommands, PastedBundleListsItsFilesWhenPiped) {
  auto bundle = vault::encode_file_bundle({{"a.txt", "A"}, {"b.txt", "B"}});
  ASSERT_TRUE(
      vault::store_clip_in_vault(vault_paths(), bundle, "application/x-quillfern-files", false, std::nullopt, {})
          .ok());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run(run_paste_command(cli::Paste{}, ctx_)).ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Captured stdout is not a terminal, so the paste prints one path per line, in bundle order. The
  // directory is left open because the test does not choose it.
  EXPECT_THAT(out, MatchesRegex(".*/a.txt\n.*/b.txt\n"));
}

}  // namespace
}  // namespace qf

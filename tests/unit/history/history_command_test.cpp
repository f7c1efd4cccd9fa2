/*
 * Runs the history command on a vault in a private directory and compares what it prints, and
 * checks its helpers directly. store_texts fills the vault through paths_ under a fixed clock;
 * history then runs the command through ctx_ with the clock at kNow, so ages such as "1m ago" come
 * out the same on every run. Both must refer to the same mesh, here the default one. Clip numbers
 * count from the newest, which is 1.
 */
#include "cli/history/history_command.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/history/chosen_paste.hpp"
#include "cli/history/listing.hpp"
#include "core/base/clock.hpp"
#include "core/base/json.hpp"
#include "core/config/preferences.hpp"
#include "core/vault/references.hpp"
#include "core/vault/store.hpp"
#include "unit/history/arm_fixture.hpp"

namespace qf {
namespace {

using testing_support::ArmTest;
using testing_support::Printed;
using ::testing::HasSubstr;

constexpr int64_t kNow = 1'700'000'000'000;

class HistoryTest : public ArmTest {
 protected:
  void SetUp() override {
    ArmTest::SetUp();
    // Standard input becomes /dev/null, so a run cannot wait for keys and the command finds no
    // terminal there, even when the tests are started from one.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(fd, 0);
    ::close(fd);
    auto p = vault::prepare_vault_paths("default");
    ASSERT_TRUE(p.ok());
    paths_ = *p;
  }

  // Stored one minute apart, the first given oldest.
  void store_texts(const std::vector<std::string>& texts) {
    for (const auto& t : texts) {
      // Three texts get the ages 3, 2 and 1 minutes: 3 - 0, 3 - 1, 3 - 2. stored_ is not reset, so
      // this spacing holds for one call per test.
      int64_t at = kNow - 60'000 * static_cast<int64_t>(texts.size() - stored_++);
      ScopedTestClock clock([at] { return at; });
      ASSERT_TRUE(vault::store_clip_in_vault(paths_, t, "text/plain", false, std::nullopt, {}).ok());
    }
  }

  Printed history(cli::History h) {
    // The clock has to stay in scope until the run is over, since ages are worked out while the
    // table is printed.
    ScopedTestClock clock([] { return kNow; });
    return run_printing(run_history_command(std::move(h), ctx_));
  }

  // Starting options for runs that should depend on the stored clips alone, without a sync.
  static cli::History offline() {
    cli::History h;
    h.no_sync = true;
    return h;
  }

  vault::VaultPaths paths_;
  size_t stored_ = 0;
};

TEST_F(HistoryTest, TableWithSummaryAndTip) {
  store_texts({"apple pie", "banana split", "cherry tart"});
  auto r = history(offline());
  ASSERT_TRUE(r.status.ok()) << r.status.error().message;
  // The whole output is compared, borders and tip included. Row 1 is the text stored last, and
  // sizes count bytes: "cherry tart" has 11.
  EXPECT_EQ(r.out,
            "╭──────┬──────────────────────────────────────┬───────────┬────────┬───────╮\n"
            "│  #   │ Preview                              │ Created   │  Size  │  Pin  │\n"
            "├──────┼──────────────────────────────────────┼───────────┼────────┼───────┤\n"
            "│  1   │ cherry tart                          │ 1m ago    │   11 B │   -   │\n"
            "│  2   │ banana split                         │ 2m ago    │   12 B │   -   │\n"
            "│  3   │ apple pie                            │ 3m ago    │    9 B │   -   │\n"
            "╰──────┴──────────────────────────────────────┴───────────┴────────┴───────╯\n"
            "\nClips: 3 total (0 pinned) | Mesh: default | Tip: Run 'quillfern <#>' to paste, 'quillfern [history] "
            "pin <#>' to keep, or 'quillfern [history] delete <#>' to remove.\n");
  EXPECT_EQ(r.err, "");
}

// The size column grows to its longest cell; the other columns stay put.
TEST(HistoryTable, SizeColumnHoldsItsLongestCell) {
  // "293.0 KB" is 8 characters wide, so the column grows from its usual 6 to 8, and the borders,
  // heading and shorter cells must follow.
  EXPECT_EQ(format_history_table({{1, "a shot", "1m ago", "293.0 KB", false}, {2, "hi", "2h ago", "2 B", true}}),
            "╭──────┬──────────────────────────────────────┬───────────┬──────────┬───────╮\n"
            "│  #   │ Preview                              │ Created   │   Size   │  Pin  │\n"
            "├──────┼──────────────────────────────────────┼───────────┼──────────┼───────┤\n"
            "│  1   │ a shot                               │ 1m ago    │ 293.0 KB │   -   │\n"
            "│  2   │ hi                                   │ 2h ago    │      2 B │   ★   │\n"
            "╰──────┴──────────────────────────────────────┴───────────┴──────────┴───────╯\n");
}

TEST_F(HistoryTest, SlicesAndEmptyResults) {
  store_texts({"apple pie", "banana split", "cherry tart"});
  // Position 3 is "apple pie", the oldest clip. This one pin accounts for the "1 pinned" in the
  // summaries below.
  ASSERT_TRUE(vault::set_clip_pinned(paths_, std::string("3"), true).ok());
  struct Case {
    std::optional<size_t> limit, offset;
    bool pinned;
    std::vector<std::string> want;  // substrings of the output
  };
  // A limit of 0 still shows one row. An offset shifts the window but not the numbers, so offset 1
  // starts at row 2. An offset past the end gives the same message as an empty vault, with a
  // wording of its own when pinned clips were asked for.
  for (const auto& c : std::vector<Case>{
           {0, std::nullopt, false, {"│  1   │ cherry", "Clips: 1 of 3 total (1 pinned) |"}},
           {1, 1, false, {"│  2   │ banana", "Clips: 1 of 3 total (1 pinned) |"}},
           {std::nullopt, 5, false, {"Clipboard vault [default] is empty. Copy something with: quillfern copy \"text\"\n"}},
           {std::nullopt, 5, true, {"No pinned clips found in vault [default]. Pin one using: quillfern pin <#>\n"}},
           {std::nullopt, std::nullopt, true, {"│  3   │ apple pie", "│   ★   │", "Clips: 1 pinned (of 3 total) |"}}}) {
    cli::History h = offline();
    h.limit = c.limit;
    h.offset = c.offset;
    h.pinned = c.pinned;
    auto r = history(h);
    ASSERT_TRUE(r.status.ok());
    for (const auto& w : c.want) EXPECT_THAT(r.out, HasSubstr(w));
  }
  // With JSON an empty result is an empty array instead of a message, so a script can still parse
  // it.
  cli::History js = offline();
  js.json = true;
  js.offset = 9;
  EXPECT_EQ(history(js).out, "[]\n");
}

TEST_F(HistoryTest, SearchKeepsVaultPositions) {
  store_texts({"Apple pie", "banana split", "cherry tart"});
  cli::History h = offline();
  // The search text is trimmed and matched without regard to case, so this finds "Apple pie".
  h.search = "  APP ";
  auto r = history(h);
  ASSERT_TRUE(r.status.ok());
  // The number is the clip's position in the vault, so `quillfern 3` pastes it.
  EXPECT_THAT(r.out, HasSubstr("│  3   │ Apple pie"));
  EXPECT_THAT(r.out, HasSubstr("Clips: 1 of 3 total (0 pinned) |"));

  h.json = true;
  auto js = json::parse_strict(history(h).out);
  ASSERT_TRUE(js.ok());
  ASSERT_EQ(js->size(), 1u);
  // The index is the vault position here too, not the place in the filtered array, which would be
  // 1.
  EXPECT_EQ((*js)[0]["index"], 3);

  cli::History blank = offline();
  // Nothing is left after trimming, and that counts as no search at all.
  blank.search = "   ";
  EXPECT_THAT(history(blank).out, HasSubstr("Clips: 3 total"));
}

TEST_F(HistoryTest, SearchLooksPastThePreviewIntoTheFullText) {
  // The match sits behind 600 other letters, where the preview does not reach. The row therefore
  // shows only the start of the text, yet the clip must be found.
  store_texts({std::string(600, 'a') + " Needle", "other"});
  cli::History h = offline();
  h.search = "NEEDLE";
  auto r = history(h);
  ASSERT_TRUE(r.status.ok());
  EXPECT_THAT(r.out, HasSubstr("│  2   │ aaaa"));
  EXPECT_THAT(r.out, HasSubstr("Clips: 1 of 2 total"));
}

TEST_F(HistoryTest, JsonObjectsHaveTheScriptsKeys) {
  store_texts({"hello"});
  cli::History h;  // no sync flag: a non-empty vault is listed at once
  h.json = true;
  auto r = history(h);
  ASSERT_TRUE(r.status.ok());
  auto js = json::parse_strict(r.out);
  ASSERT_TRUE(js.ok()) << r.out;
  ASSERT_EQ(js->size(), 1u);
  std::vector<std::string> keys;
  for (auto it = (*js)[0].begin(); it != (*js)[0].end(); ++it) keys.push_back(it.key());
  // The comparison is exact, so adding, dropping or renaming a key fails here. The names stand in
  // the alphabetical order in which the iteration yields them.
  EXPECT_EQ(keys, (std::vector<std::string>{"clip_id", "index", "is_pinned", "mime_types", "origin_peer_id",
                                            "payload_size_bytes", "preview", "timestamp_ms"}));
  auto prefs = load_preferences_file(config_dir() / "config.json");
  ASSERT_TRUE(prefs.ok());
  // The clip was stored on this device, so its origin is the local id from the configuration. The
  // "?" keeps an unset id from being dereferenced.
  EXPECT_EQ((*js)[0]["origin_peer_id"], prefs->local_peer_id.value_or("?"));
  EXPECT_EQ((*js)[0]["preview"], "hello");
  EXPECT_EQ((*js)[0]["timestamp_ms"], kNow - 60'000);
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(HistoryTest, InteractiveWithoutTerminalPastesTheNewestListedClip) {
  store_texts({"first", "second\r"});
  cli::History h = offline();
  // Output is captured and input is /dev/null, so no browser can be drawn and the first listed
  // clip is pasted straight away.
  h.interactive = true;
  auto r = history(h);
  ASSERT_TRUE(r.status.ok()) << r.status.error().message;
  EXPECT_EQ(r.out, "second\r");  // ends in CR: no newline added

  cli::History pick = offline();
  pick.interactive = true;
  // The filter applies before the choice: "second" is newer but not listed, so "first" is pasted,
  // and it gets the newline it lacks.
  pick.search = "first";
  EXPECT_EQ(history(pick).out, "first\n");
}

TEST_F(HistoryTest, ChosenImageIsWrittenAsAFile) {
  // The explicit length is needed because the bytes contain zeros; without it the string would end
  // after the 8-byte signature. The 29 bytes are that signature and the start of a header for an
  // image of 1 by 1 pixel.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
  ASSERT_TRUE(vault::store_clip_in_vault(paths_, png, "image/png", false, std::nullopt, {}).ok());
  fs::create_directories(root_ / "cwd");
  // The file is saved in the working directory, so that is moved under root_, where TearDown
  // removes it.
  fs::current_path(root_ / "cwd");
  cli::History h = offline();
  h.interactive = true;
  auto r = history(h);
  ASSERT_TRUE(r.status.ok()) << r.status.error().message;
  ASSERT_FALSE(r.out.empty());
  // Standard output holds the path and a newline, which is cut off here.
  std::string path = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(r.err, "[QuillFern] Saved file to " + path + "\n");
  // Looked up by file name in the working directory, so the check does not depend on how the
  // directory part was printed.
  EXPECT_EQ(read(fs::path(root_ / "cwd") / fs::path(path).filename()), png);
}

TEST_F(HistoryTest, EmptyVaultBrowserSaysSoOnStandardError) {
  cli::History h = offline();
  // The message must go to standard error: standard output carries the pasted clip, and here there
  // is none.
  h.interactive = true;
  h.pinned = true;
  auto r = history(h);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No pinned clips found in vault [default].\n");
}

TEST_F(HistoryTest, SubCommandsAndHandOversComeFirst) {
  store_texts({"one", "two"});
  cli::History pin = offline();
  pin.command = cli::Pin{std::string("2")};
  pin.json = true;  // ignored: the sub-command is the whole run
  auto r = history(pin);
  ASSERT_TRUE(r.status.ok()) << r.status.error().message;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✓ Pinned clip 2 permanently to vault [default].\n");
  // Position 2 on the command line is index 1 in the list, which starts at 0.
  EXPECT_TRUE((*vault::list_vault_clips_newest_first(paths_))[1].is_pinned);

  // Both flags are set, and the title logged at the end shows that the menu comes before the
  // window.
  cli::History menu = offline();
  menu.menu = true;
  menu.gui = true;
  // The quick menu opens (its zenity form here); nothing is listed instead.
  const std::string old_path = ::getenv("PATH");
  // No GUI toolkit for the history window script, and a zenity that logs and cancels.
  ASSERT_TRUE(create_dir_all(root_ / "bin") && create_dir_all(root_ / "no-toolkit/gi"));
  // Python searches PYTHONPATH ahead of its installed packages, so these stubs hide a real gi or
  // tkinter on the machine.
  ASSERT_TRUE(write_file_atomic(root_ / "no-toolkit/gi/__init__.py", "raise ImportError('no gi')\n"));
  ASSERT_TRUE(write_file_atomic(root_ / "no-toolkit/tkinter.py", "raise ImportError('no tk')\n"));
  // Writes each argument on a line of its own and exits with 1, which zenity uses for a cancelled
  // dialog. It needs the execute bit to be found through PATH.
  ASSERT_TRUE(write_file_atomic(root_ / "bin/zenity",
                                "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (root_ / "zenity.log").string() + "'\nexit 1\n",
                                0755));
  ::setenv("PATH", ((root_ / "bin").string() + ":" + old_path).c_str(), 1);
  ::setenv("PYTHONPATH", (root_ / "no-toolkit").c_str(), 1);
  // Only this run should see the changed variables. They are put back before the assertions,
  // because a failed ASSERT leaves the test at once and later tests share the process environment.
  auto m = history(menu);
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("PYTHONPATH");
  ASSERT_TRUE(m.status.ok());
  EXPECT_EQ(m.out, "");
  EXPECT_NE(read(root_ / "zenity.log").find("--title=QuillFern Quick Menu — Mesh: default\n"), std::string::npos);
}

TEST(HistoryWantsBrowser, OnlyForAPersonAtATerminal) {
  ::unsetenv("CI");
  ::unsetenv("QUILLFERN_NON_INTERACTIVE");
  // Both variables are cleared first, as build services commonly set CI and the plain case would
  // then be refused.
  cli::History plain;
  // With no options, all three flags must hold; each of the next three lines turns off a different
  // one, and that is enough to refuse.
  EXPECT_TRUE(history_wants_browser(plain, true, true, true));
  EXPECT_FALSE(history_wants_browser(plain, true, false, true));
  EXPECT_FALSE(history_wants_browser(plain, false, true, true));
  EXPECT_FALSE(history_wants_browser(plain, true, true, false));  // nowhere to draw
  cli::History limited;
  // Asking for a limit asks for a listing, even at a terminal.
  limited.limit = 5;
  EXPECT_FALSE(history_wants_browser(limited, true, true, true));
  cli::History js;
  js.json = true;
  EXPECT_FALSE(history_wants_browser(js, true, true, true));
  cli::History forced;
  // The explicit request wins over JSON and over all three missing conditions.
  forced.interactive = true;
  forced.json = true;
  EXPECT_TRUE(history_wants_browser(forced, false, false, false));
  ::setenv("QUILLFERN_NON_INTERACTIVE", "", 1);
  // Being set is what counts, so an empty value refuses the browser as well.
  EXPECT_FALSE(history_wants_browser(plain, true, true, true));
  ::setenv("QUILLFERN_NON_INTERACTIVE", "\xff", 1);  // not UTF-8: not set
  EXPECT_TRUE(history_wants_browser(plain, true, true, true));
  ::setenv("CI", "false", 1);
  // "false" is not read as a no: the presence of CI is enough. The other variable still holds the
  // value that counts as unset, so CI alone decides here.
  EXPECT_FALSE(history_wants_browser(plain, true, true, true));
}

// The rules are tried in the order of their numbers and the first match decides. The peers are
// chosen so that a wrong order or a missing trust check changes a result.
TEST(HistoryOrigins, ResolvedToThePeerIdsOfTheMesh) {
  PeerRegistry peers;
  peers.peers["laptop-ann-otter"] = PeerEntry{"laptop-ann-otter", "10.0.0.2", 5288, "", true, 1, "", "", ""};
  peers.peers["phone-bob-heron"] = PeerEntry{"phone-bob-heron", "10.0.0.3", 5288, "", false, 1, "", "", ""};
  // Two trusted peers share the first part "tablet", which makes "node-tablet-x" ambiguous. The
  // phone entry above differs from the others in its trust flag, which is false.
  peers.peers["tablet-cy-finch"] = PeerEntry{"tablet-cy-finch", "10.0.0.4", 5288, "", true, 1, "", "", ""};
  peers.peers["tablet-di-crane"] = PeerEntry{"tablet-di-crane", "10.0.0.5", 5288, "", true, 1, "", "", ""};
  peers.revoked.insert("laptop-old-wren");
  struct Case {
    std::string origin, local, want;
  };
  for (const auto& c : std::vector<Case>{
           // Rule 1: this device, under any of its placeholder names.
           {"", "desk-me-lynx", "desk-me-lynx"},
           {" LOCALHOST ", "desk-me-lynx", "desk-me-lynx"},
           {"node-local", "desk-me-lynx", "desk-me-lynx"},
           {"mobile-localhost", "", "local"},
           {"node-desk", "desk-me-lynx", "desk-me-lynx"},
           // Rule 2: a trusted peer, as stored.
           {"Laptop-Ann-Otter", "desk-me-lynx", "laptop-ann-otter"},
           // Rule 3: a revoked id keeps its own id, even though its first
           // part would name a trusted peer under rule 5.
           {"laptop-old-wren", "desk-me-lynx", "laptop-old-wren"},
           // Rule 4: the local host part and a dash.
           {"DESK-ME-LYNX@10.0.0.1", "desk-me-lynx", "desk-me-lynx"},
           {"desk-other-name", "desk-me-lynx", "desk-me-lynx"},
           // Rule 5: one trusted peer with that first part; untrusted ones
           // do not count; two candidates leave the origin as it is.
           {"node-laptop-x", "desk-me-lynx", "laptop-ann-otter"},
           {"node-phone-x", "desk-me-lynx", "node-phone-x"},
           {"node-tablet-x", "desk-me-lynx", "node-tablet-x"},
           {"node-peer-x", "desk-me-lynx", "node-peer-x"},
           // Rule 6.
           {"stranger-zed-ox", "desk-me-lynx", "stranger-zed-ox"},
       }) {
    EXPECT_EQ(resolve_origin_peer_id(c.origin, peers, c.local), c.want) << c.origin << " / " << c.local;
  }
  // Placeholder names must match as a whole; a longer name that begins with "node-local" is not
  // this device.
  EXPECT_FALSE(is_local_origin("node-local-2", "desk-me-lynx"));
}

TEST(ChosenPaste, ManifestPathsInsideTheReceivedFilesDirectory) {
  EXPECT_TRUE(all_paths_inside({"/run/q/files/a/x.txt", "/run/q/files/b"}, "/run/q/files"));
  // A slash at the end of the directory makes no difference.
  EXPECT_TRUE(all_paths_inside({"/run/q/files/a"}, "/run/q/files/"));
  // As plain text this path does begin with the directory, so the comparison has to stop at a path
  // separator.
  EXPECT_FALSE(all_paths_inside({"/run/q/filesX/a"}, "/run/q/files"));
  // The prefix matches, but ".." leads back out to /run/q/etc/passwd, so the path is refused.
  EXPECT_FALSE(all_paths_inside({"/run/q/files/../etc/passwd"}, "/run/q/files"));
  // One path outside is enough to refuse the whole list.
  EXPECT_FALSE(all_paths_inside({"/run/q/files/a", "/home/x"}, "/run/q/files"));
}

}  // namespace
}  // namespace qf

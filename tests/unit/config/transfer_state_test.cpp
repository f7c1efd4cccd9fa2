/*
 * Checks the one-line progress text and the transfer list kept in transfer-state.json, from
 * lenient reading through updates to cancelling and removal. Lists are reduced to their clip ids,
 * so one comparison covers both membership and order. The tests that change state work in a
 * temporary directory and set QUILLFERN_RUNTIME_DIR before their first call, which keeps clip
 * files out of the real runtime directory. The long update test is a single sequence: each step
 * relies on the entries and the clock value left by the steps before it.
 */
#include "core/config/transfer_state.hpp"

#include "core/base/clock.hpp"
#include "core/config/paths.hpp"
#include "test_util.hpp"

namespace qf {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// Uses one stamp for both start and update time; a stamp of 0 or below asks update_transfer_entry
// to fill in the current time.
ActiveTransferEntry entry(const char* clip, int64_t updated, bool cancelled = false) {
  ActiveTransferEntry e;
  e.clip_id = clip;
  e.updated_at_ms = updated;
  e.started_at_ms = updated;
  e.cancel_requested = cancelled;
  return e;
}

std::vector<std::string> ids(const std::vector<ActiveTransferEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.clip_id);
  return out;
}

TEST(TransferLine, Format) {
  ActiveTransferEntry e = entry("clip-1", 0);
  e.file_name = "report.pdf";
  e.transferred_bytes = 1048576;
  e.total_bytes = 2097152;
  e.speed_bytes_per_sec = 524288;
  // A blank peer id must add no parenthesised suffix, unlike the named peer in the next case.
  e.peer_id = " ";
  EXPECT_EQ(format_transfer_line(e), "Receiving report.pdf — 50.0% (1.0 MB / 2.0 MB) @ 0.5 MB/s");

  e.direction = "SENDING";
  // A blank file name falls back to the clip id, and a total of 0 gives 0.0% instead of a division
  // by zero.
  e.file_name = "   ";
  e.transferred_bytes = 262144;  // exactly 0.25 MB: the tie goes to the even digit
  e.total_bytes = 0;
  e.speed_bytes_per_sec = 0;
  e.peer_id = "desk-me-nova";
  EXPECT_EQ(format_transfer_line(e), "Sending clip-1 — 0.0% (0.2 MB / 0.0 MB) @ 0.0 MB/s (desk-me-nova)");

  // Direction is matched as a whole word in any case: "SENDING" counted above, "sendings" falls
  // back to receiving. 3 MB of 1 MB would be 300%, so the percentage is capped at 100.
  e.direction = "sendings";
  e.transferred_bytes = 3 * 1048576;
  e.total_bytes = 1048576;
  EXPECT_EQ(format_transfer_line(e), "Receiving clip-1 — 100.0% (3.0 MB / 1.0 MB) @ 0.0 MB/s (desk-me-nova)");
}

TEST(TransferState, ReaderForms) {
  TempDir d;
  struct Case {
    const char* text;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"transfers": [{"clip_id": "a"}]})", {"a"}},
      {R"({"active_transfers": [{"clip_id": "b"}]})", {"b"}},
      {R"([{"clip_id": "c"}, ["d", "sending"]])", {"c", "d"}},
      {R"({"other": 1})", {}},
      {R"({"transfers": [], "transfers": [{"clip_id": "a"}]})", {}},
      {R"({"transfers": [{"clip_id": "a"}, {"direction": "x"}]})", {}},
      {"\xff", {}},
  };
  // Both key names, a bare array and positional entries are accepted. One entry without a clip_id
  // empties the whole list, even when a valid entry precedes it, and malformed text gives an empty
  // list rather than an error.
  for (const auto& c : cases) {
    spit(d / "transfer-state.json", c.text);
    EXPECT_EQ(ids(read_transfer_state(d.path)), c.ids) << c.text;
  }
  spit(d / "transfer-state.json", R"({"transfers": [{"clip_id": "a"}]})");
  auto e = read_transfer_state(d.path).at(0);
  EXPECT_EQ(e.direction, "receiving");
  EXPECT_EQ(e.mesh, "default");
  EXPECT_FALSE(e.cancel_requested);
}

TEST(TransferState, UpdateListCancel) {
  TempDir d;
  ::setenv("QUILLFERN_RUNTIME_DIR", (d / "run").c_str(), 1);
  int64_t now = 1'000'000;
  // The clock reads now by reference, so assigning to the variable later moves time for the code
  // under test.
  ScopedTestClock clock([&] { return now; });

  EXPECT_TRUE(load_active_transfers(d.path).empty());
  EXPECT_FALSE(transfer_cancel_requested(d.path, "x"));

  ASSERT_TRUE(update_transfer_entry(d.path, entry("live", 0)).ok());
  // This entry is exactly 30000 ms old and is still listed; the next one, 1 ms older, is not.
  ASSERT_TRUE(update_transfer_entry(d.path, entry("edge", now - 30000)).ok());
  ASSERT_TRUE(update_transfer_entry(d.path, entry("stale", now - 30001)).ok());
  ASSERT_TRUE(update_transfer_entry(d.path, entry("unstamped", -5)).ok());
  auto all = read_transfer_state(d.path);
  EXPECT_EQ(all.at(0).updated_at_ms, now);
  EXPECT_EQ(all.at(0).started_at_ms, now);
  EXPECT_EQ(ids(load_active_transfers(d.path)), (std::vector<std::string>{"live", "edge", "unstamped"}));

  // A cancelled entry stays cancelled through later progress updates.
  std::vector<ActiveTransferEntry> list = read_transfer_state(d.path);
  list[0].cancel_requested = true;
  ASSERT_TRUE(write_transfer_state(d.path, list).ok());
  // The incoming entry has cancel_requested false, so the update has to carry the flag over from
  // the stored entry.
  ASSERT_TRUE(update_transfer_entry(d.path, entry("live", now)).ok());
  EXPECT_TRUE(transfer_cancel_requested(d.path, "live"));

  // The next update of another clip purges idle entries.
  ASSERT_TRUE(update_transfer_entry(d.path, entry("new", now)).ok());
  EXPECT_EQ(ids(read_transfer_state(d.path)), (std::vector<std::string>{"live", "edge", "unstamped", "new"}));
  // One millisecond makes "edge" 30001 ms old, so the next update drops it; "live" is only 1 ms
  // old and stays.
  now += 1;
  ASSERT_TRUE(update_transfer_entry(d.path, entry("new", now)).ok());
  EXPECT_EQ(ids(read_transfer_state(d.path)), (std::vector<std::string>{"live", "unstamped", "new"}));

  // Partial files of the clip, in staging and in the transfer files dir go.
  auto clip_dir = transfer_file_path("new");
  ASSERT_TRUE(clip_dir.ok());
  spit(*clip_dir / "a.bin.part", "x");
  spit(*clip_dir / "keep.bin", "x");
  fs::create_directories(d / "staging" / "new");
  spit(d / "staging" / "new" / ".part", "x");
  spit(d / "staging" / "u.part", "x");
  fs::create_directory(d / "elsewhere");
  spit(d / "elsewhere" / "x.part", "x");
  // Cleanup must neither descend through a linked directory nor remove a link named like a partial
  // file; x.part outside staging would otherwise be lost.
  fs::create_directory_symlink(d / "elsewhere", d / "staging" / "link");
  fs::create_symlink(d / "elsewhere" / "x.part", d / "staging" / "l.part");

  // Three entries are stored but "live" was already cancelled, so only "unstamped" and "new" are
  // counted.
  EXPECT_EQ(cancel_all_transfers(d.path).value(), 2u);
  for (const auto& e : read_transfer_state(d.path)) {
    EXPECT_TRUE(e.cancel_requested);
    // The stamp moves to now for "live" and "unstamped" too, which still held 1000000 before the
    // call.
    EXPECT_EQ(e.updated_at_ms, now);
  }
  // The entries are fresh, so it is the cancel flag alone that hides them from the active list.
  EXPECT_TRUE(load_active_transfers(d.path).empty());
  EXPECT_FALSE(fs::exists(*clip_dir / "a.bin.part"));
  EXPECT_TRUE(fs::exists(*clip_dir / "keep.bin"));
  EXPECT_FALSE(fs::exists(d / "staging" / "new" / ".part"));
  EXPECT_FALSE(fs::exists(d / "staging" / "u.part"));
  EXPECT_TRUE(fs::exists(d / "elsewhere" / "x.part"));
  EXPECT_TRUE(fs::is_symlink(d / "staging" / "l.part"));

  std::string before = slurp(d / "transfer-state.json");
  ASSERT_TRUE(remove_transfer_entry(d.path, "nothing").ok());
  EXPECT_EQ(slurp(d / "transfer-state.json"), before);
  ASSERT_TRUE(remove_transfer_entry(d.path, "new").ok());
  EXPECT_EQ(ids(read_transfer_state(d.path)), (std::vector<std::string>{"live", "unstamped"}));
}

TEST(TransferState, CancelWithoutFileWritesEmptyList) {
  TempDir d;
  ::setenv("QUILLFERN_RUNTIME_DIR", (d / "run").c_str(), 1);
  // The cfg directory does not exist yet; cancelling has to create it as well as the file.
  EXPECT_EQ(cancel_all_transfers(d / "cfg").value(), 0u);
  EXPECT_EQ(slurp(d / "cfg" / "transfer-state.json"), "{\n  \"transfers\": []\n}");
}

}  // namespace
}  // namespace qf

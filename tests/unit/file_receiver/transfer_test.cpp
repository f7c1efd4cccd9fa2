#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/file_receiver/out_mirrors.hpp"
#include "cli/file_receiver/transfer_text.hpp"
#include "core/config/transfer_state.hpp"
#include "core/vault/rotation.hpp"
#include "receiver_fixture.hpp"

namespace qf::file_receiver::testing {
namespace {

// The origin reads the mesh from after the last '@' (and the front end builds
// "<id>:manifest@<mesh>" the same way), so what is asked comes before it.
TEST(PullRequestIds, TheMeshComesLast) {
  struct Case {
    const char* mesh;
    const char* asked;
    const char* id;
  } cases[] = {
      {"default", "", "c1"},
      {"Default", ":manifest", "c1:manifest"},
      {"work", "", "c1@work"},
      {"work", ":manifest", "c1:manifest@work"},
      {"w\xC3\xB6rk", ":chunk:0:4194304:4194304", "c1:chunk:0:4194304:4194304@w\xC3\xB6rk"},
  };
  for (const auto& c : cases) EXPECT_EQ(pull_request_id("c1", c.mesh, c.asked), c.id) << c.mesh << c.asked;
}

constexpr uint64_t kMiB = 1048576;

std::string manifest_of(const std::vector<std::pair<std::string, size_t>>& files, uint64_t total) {
  std::string m = "QFMETA1\n" + std::to_string(total) + "\n";
  for (const auto& [name, size] : files) m += std::to_string(size) + "\t" + name + "\t/home/ann/" + name + "\n";
  return m;
}

class TransferTest : public ReceiverTest {
 protected:
  // One 10 MiB file on the origin, its manifest held here.
  void ten_mib_file() {
    origin.files = {pattern_bytes(10 * kMiB, 1)};
    origin.manifest = manifest_of({{"big.bin", 10 * kMiB}}, 10 * kMiB);
    hold_clip(origin.manifest);
  }
  std::vector<ActiveTransferEntry> transfers() { return read_transfer_state(root / "config"); }
};

TEST_F(TransferTest, TenMiBArriveInThreeRangesAndReplaceTheManifest) {
  ten_mib_file();
  Recorder rec;
  auto r = receive(rec);
  ASSERT_EQ(r.end, TransferEnd::kDone);
  const fs::path file = clip_dir() / "big.bin";
  EXPECT_EQ(read_file(file), origin.files[0]);
  EXPECT_FALSE(fs::exists(clip_dir() / "big.bin.part"));
  EXPECT_EQ(origin.chunk_requests(), (std::vector<std::string>{"chunk:0:0:4194304", "chunk:0:4194304:4194304",
                                                               "chunk:0:8388608:2097152"}));
  // The manifest and the ranges over PullPayload alone: one connection, no
  // HTTP request beside it.
  EXPECT_EQ(origin.log, (std::vector<Request>{{"grpc", "manifest"},
                                              {"grpc", "chunk:0:0:4194304"},
                                              {"grpc", "chunk:0:4194304:4194304"},
                                              {"grpc", "chunk:0:8388608:2097152"}}));
  // Every request, on either channel, carried the origin's pin.
  EXPECT_EQ(origin.pins, (std::set<std::string>{"desk-ann-fern " + kOriginFingerprint}));
  const std::string manifest = "QFMETA1\n10485760\n10485760\tbig.bin\t" + file.string() + "\n";
  EXPECT_EQ(r.payload, manifest);
  EXPECT_EQ(stored_payload(), manifest);
  EXPECT_TRUE(rec.status.ends_with("\r[QuillFern] Transfer complete: 10.0 MB (1 file)" + std::string(32, ' ') + "\n"));
  EXPECT_NE(rec.status.find("\r[QuillFern] Downloading big.bin:  40.0% (4.0 MB / 10.0 MB) @ "), std::string::npos);
  EXPECT_EQ(rec.notes, (std::vector<std::pair<std::string, std::string>>{
                           {"QuillFern — Receiving Files", "big.bin (10.0 MB)"},
                           {"QuillFern — Transfer Complete", "Received 10.0 MB (1 file)"}}));
  EXPECT_TRUE(transfers().empty());
  EXPECT_TRUE(rec.waits.empty());
}

TEST_F(TransferTest, AnOriginThatStopsAnsweringPausesAndTheNextRunResumes) {
  ten_mib_file();
  bool down = true;
  origin.fail = [&](const std::string& what, int) { return down && what == "chunk:0:4194304:4194304"; };
  Recorder first;
  auto r = receive(first);
  EXPECT_EQ(r.end, TransferEnd::kPaused);
  EXPECT_EQ(first.waits, (std::vector<long>{350, 700, 1050, 1400, 1750}));
  EXPECT_EQ(first.rediscoveries, 4);
  EXPECT_TRUE(first.status.ends_with(
      "\n[QuillFern] Transfer paused at 40.0% (4.0 MB / 10.0 MB) — re-run paste to resume.\n"));
  EXPECT_EQ(first.notes.back(), (std::pair<std::string, std::string>{"QuillFern — Transfer Paused (Resumable)",
                                                                      "Saved progress at 40%. Paste again to resume."}));
  EXPECT_EQ(fs::file_size(clip_dir() / "big.bin.part"), 4194304u);
  EXPECT_FALSE(fs::exists(clip_dir() / "big.bin"));
  EXPECT_TRUE(transfers().empty());
  EXPECT_EQ(stored_payload(), origin.manifest);

  down = false;
  origin.log.clear();
  Recorder second;
  r = receive(second);
  ASSERT_EQ(r.end, TransferEnd::kDone);
  EXPECT_EQ(origin.chunk_requests(),
            (std::vector<std::string>{"chunk:0:4194304:4194304", "chunk:0:8388608:2097152"}));
  EXPECT_EQ(read_file(clip_dir() / "big.bin"), origin.files[0]);
  EXPECT_NE(second.status.find("\r[QuillFern] [Resumed] Downloading big.bin:  80.0% (8.0 MB / 10.0 MB)"),
            std::string::npos);
  EXPECT_EQ(second.notes.front().first, "QuillFern — Resuming File Transfer");
}

// An origin stopped mid-transfer (SIGSTOP) takes the connection and answers
// nothing: PullPayload's keep-alive finds it silent, and the transfer pauses
// once, at once, without HTTP after it or four more attempts.
TEST_F(TransferTest, AnOriginThatFellSilentPausesAtOnce) {
  ten_mib_file();
  auto real = origin.channels();
  Recorder rec;
  ReceiverSeams seams = rec.seams(origin);
  seams.channels.grpc_pull = [&](std::string h, uint16_t p, tls::PeerPin pin, std::string id, rpc::ChannelSettings st,
                                 size_t cap) -> rt::Task<PullAnswer> {
    if (id.find(":chunk:0:4194304:") != std::string::npos) {
      origin.log.push_back({"grpc", "silent"});
      PullAnswer none;
      none.silent = true;
      co_return none;
    }
    co_return co_await real.grpc_pull(h, p, pin, id, st, cap);
  };
  auto r = runtime->block_on(
      receive_file_transfer(kClip, origin_pin(), Endpoint{"10.77.0.2", 7301}, "default", vault, seams));
  EXPECT_EQ(r.end, TransferEnd::kPaused);
  EXPECT_TRUE(rec.waits.empty());
  EXPECT_EQ(rec.rediscoveries, 0);
  EXPECT_EQ(origin.log.back(), (Request{"grpc", "silent"}));
  EXPECT_EQ(std::count(origin.log.begin(), origin.log.end(), Request{"grpc", "silent"}), 1);
  const std::string line = "\n[QuillFern] Transfer paused at 40.0% (4.0 MB / 10.0 MB) — re-run paste to resume.\n";
  EXPECT_TRUE(rec.status.ends_with(line));
  EXPECT_EQ(rec.status.find("Transfer paused"), rec.status.rfind("Transfer paused"));
  EXPECT_EQ(fs::file_size(clip_dir() / "big.bin.part"), 4194304u);
}

TEST_F(TransferTest, ACancelInTheStateFileStopsBeforeTheNextRange) {
  ten_mib_file();
  // Another process cancels while the second range is on its way.
  origin.on_request = [&](const std::string& what) {
    if (what == "chunk:0:4194304:4194304") {
      ASSERT_TRUE(cancel_all_transfers(root / "config").ok());
    }
  };
  Recorder rec;
  auto r = receive(rec);
  EXPECT_EQ(r.end, TransferEnd::kCancelled);
  EXPECT_TRUE(rec.status.ends_with("\n[QuillFern] Transfer cancelled by user.\n"));
  EXPECT_FALSE(fs::exists(clip_dir() / "big.bin.part"));
  EXPECT_FALSE(fs::exists(clip_dir() / "big.bin"));
  EXPECT_TRUE(transfers().empty());
  EXPECT_EQ(origin.chunk_requests().size(), 2u);
}

// Answers that do not open, or hold more than was asked, are failed
// attempts: the range is asked again and the file stays exact.
TEST_F(TransferTest, RangesLongerThanAskedOrUnopenedAreFailedAttempts) {
  origin.files = {pattern_bytes(100000, 2)};
  origin.manifest = manifest_of({{"a.bin", 100000}}, 100000);
  hold_clip(origin.manifest);
  origin.extra = [](const std::string&, int n) { return n == 0 ? std::string("x") : std::string(); };
  auto real = origin.channels();
  Recorder rec;
  ReceiverSeams seams = rec.seams(origin);
  int garbled = 0;
  seams.channels.grpc_pull = [&](std::string h, uint16_t p, tls::PeerPin pin, std::string id, rpc::ChannelSettings s,
                                 size_t cap) -> rt::Task<PullAnswer> {
    auto got = co_await real.grpc_pull(h, p, pin, id, s, cap);
    if (got && id.find(":chunk:") != std::string::npos && garbled++ == 1) (*got)[30] ^= 1;
    co_return got;
  };
  auto r = runtime->block_on(
      receive_file_transfer(kClip, origin_pin(), Endpoint{"10.77.0.2", 7301}, "default", vault, seams));
  ASSERT_EQ(r.end, TransferEnd::kDone);
  EXPECT_EQ(read_file(clip_dir() / "a.bin"), origin.files[0]);
  EXPECT_EQ(rec.waits, (std::vector<long>{350, 700}));
  EXPECT_TRUE(rec.notes.empty());  // under 8 MiB
}

// HTTP is what a request falls back to once PullPayload gave nothing: an
// envelope answered there is taken; a page that is no envelope is not, and
// the request waits and is asked again. Ranges stay PullPayload first.
TEST_F(TransferTest, HttpAnswersAreTakenWhenTheyAreEnvelopes) {
  origin.files = {pattern_bytes(5000, 7)};
  origin.manifest = manifest_of({{"a.bin", 5000}}, 5000);
  hold_clip(origin.manifest);
  origin.http_answers = true;
  origin.fail = [](const std::string& what, int n) { return what == "manifest" && n == 0; };
  Recorder rec;
  ASSERT_EQ(receive(rec).end, TransferEnd::kDone);
  EXPECT_EQ(origin.log,
            (std::vector<Request>{{"grpc", "manifest"}, {"http", "manifest"}, {"grpc", "chunk:0:0:5000"}}));
  EXPECT_EQ(read_file(clip_dir() / "a.bin"), origin.files[0]);
  EXPECT_TRUE(rec.waits.empty());

  fs::remove(clip_dir() / "a.bin");
  origin.log.clear();
  origin.asked.clear();
  origin.fail = [](const std::string& what, int n) { return what == "chunk:0:0:5000" && n == 0; };
  Recorder page;
  ReceiverSeams seams = page.seams(origin);
  seams.channels.http_get = [](std::string, uint16_t, tls::PeerPin, std::string, size_t) -> rt::Task<HttpAnswer> {
    HttpAnswer page;
    page.body = "<!doctype html><p>QuillFern</p>";
    co_return page;
  };
  auto r = runtime->block_on(
      receive_file_transfer(kClip, origin_pin(), Endpoint{"10.77.0.2", 7301}, "default", vault, seams));
  ASSERT_EQ(r.end, TransferEnd::kDone);
  EXPECT_EQ(origin.log, (std::vector<Request>{{"grpc", "manifest"}, {"grpc", "chunk:0:0:5000"},
                                              {"grpc", "chunk:0:0:5000"}}));
  EXPECT_EQ(page.waits, (std::vector<long>{350}));
  EXPECT_EQ(read_file(clip_dir() / "a.bin"), origin.files[0]);
}

// PullPayload is asked first for the manifest and every range; HTTP only
// after PullPayload gave nothing, before the request's wait. A range HTTP
// gives is taken.
TEST_F(TransferTest, HttpIsAskedOnlyAfterPullPayloadGaveNothing) {
  ten_mib_file();
  origin.fail = [](const std::string& what, int n) { return what == "chunk:0:4194304:4194304" && n == 0; };
  Recorder declined;
  ASSERT_EQ(receive(declined).end, TransferEnd::kDone);
  EXPECT_EQ(origin.log, (std::vector<Request>{{"grpc", "manifest"},
                                              {"grpc", "chunk:0:0:4194304"},
                                              {"grpc", "chunk:0:4194304:4194304"},
                                              {"http-get", "chunk:0:4194304:4194304"},
                                              {"grpc", "chunk:0:4194304:4194304"},
                                              {"grpc", "chunk:0:8388608:2097152"}}));
  EXPECT_EQ(declined.waits, (std::vector<long>{350}));
  EXPECT_EQ(read_file(clip_dir() / "big.bin"), origin.files[0]);

  fs::remove(clip_dir() / "big.bin");
  origin.http_answers = true;
  origin.log.clear();
  origin.asked.clear();
  Recorder over_http;
  ASSERT_EQ(receive(over_http).end, TransferEnd::kDone);
  EXPECT_EQ(std::count(origin.log.begin(), origin.log.end(), Request{"http", "chunk:0:4194304:4194304"}), 1);
  EXPECT_TRUE(over_http.waits.empty());
  EXPECT_EQ(read_file(clip_dir() / "big.bin"), origin.files[0]);
}

// Ranges answered in another order than asked (the fake holds each answer
// until told): several are asked at once, at most kRangesInFlight, and the
// `.part` only ever holds the file's start, whatever arrived first.
class PipelineTest : public TransferTest {
 protected:
  // 22 MiB: five full ranges and one of 2 MiB.
  void twenty_two_mib_file() {
    origin.files = {pattern_bytes(22 * kMiB, 11)};
    origin.manifest = manifest_of({{"big.bin", 22 * kMiB}}, 22 * kMiB);
    hold_clip(origin.manifest);
  }
  // The origin's answers to ranges wait until a test thread lets them go.
  struct Gate {
    std::mutex mu;
    std::vector<std::shared_ptr<std::atomic<bool>>> held;  // oldest first
    size_t outstanding = 0, most = 0;
    // Ranges asked in all, and how many when the first one was let go.
    size_t asked = 0, asked_before_first = 0;
    std::shared_ptr<std::atomic<bool>> first;
  };
  ReceiverSeams held_seams(Recorder& rec, Gate& g) {
    ReceiverSeams seams = rec.seams(origin);
    auto real = origin.channels();
    seams.channels.grpc_pull = [&g, real](std::string h, uint16_t p, tls::PeerPin pin, std::string id, rpc::ChannelSettings st,
                                          size_t cap) -> rt::Task<PullAnswer> {
      if (id.find(":chunk:") == std::string::npos) co_return co_await real.grpc_pull(h, p, pin, id, st, cap);
      auto go = std::make_shared<std::atomic<bool>>(false);
      {
        std::lock_guard lock(g.mu);
        g.held.push_back(go);
        if (!g.first) g.first = go;
        ++g.asked;
        g.most = std::max(g.most, ++g.outstanding);
      }
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (!go->load()) {
        t.expires_after(std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
      auto got = co_await real.grpc_pull(h, p, pin, id, st, cap);
      std::lock_guard lock(g.mu);
      --g.outstanding;
      co_return got;
    };
    return seams;
  }
};

// Ranges answered newest first (each answer let go once every range asked
// is waiting): several are asked at once, at most kRangesInFlight, a range
// that has arrived frees its place before the ranges ahead of it are in,
// and the `.part` only ever holds the file's start, whatever arrived first.
TEST_F(PipelineTest, RangesArriveOutOfOrderAndLandInOrder) {
  // Twice as many ranges as fly at once (the last one half a range), so the
  // window also refills while ranges are held.
  const uint64_t size = (2 * kRangesInFlight - 1) * 4 * kMiB + 2 * kMiB;
  origin.files = {pattern_bytes(size, 11)};
  origin.manifest = manifest_of({{"big.bin", size}}, size);
  hold_clip(origin.manifest);
  Recorder rec;
  Gate g;
  ReceiverSeams seams = held_seams(rec, g);
  std::atomic<bool> finished{false};
  // What the `.part` held each time an answer was let go: only ever the
  // file's start (a range arriving early waits for those before it).
  std::vector<std::string> not_the_start;
  std::thread releaser([&] {
    const fs::path part = clip_dir() / "big.bin.part";
    while (!finished) {
      // Time for the transfer to ask what an answer let go allows.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lock(g.mu);
      if (g.held.empty() || g.held.size() != g.outstanding) continue;
      if (g.held.back() == g.first) g.asked_before_first = g.asked;
      if (fs::exists(part)) {
        std::string held_now = read_file(part);
        if (held_now != std::string_view(origin.files[0]).substr(0, held_now.size()))
          not_the_start.push_back(std::to_string(held_now.size()));
      }
      g.held.back()->store(true);
      g.held.pop_back();
    }
  });
  auto r = runtime->block_on(
      receive_file_transfer(kClip, origin_pin(), Endpoint{"10.77.0.2", 7301}, "default", vault, seams));
  finished = true;
  releaser.join();
  ASSERT_EQ(r.end, TransferEnd::kDone);
  EXPECT_EQ(read_file(clip_dir() / "big.bin"), origin.files[0]);
  EXPECT_EQ(g.most, kRangesInFlight);
  EXPECT_GT(g.asked_before_first, kRangesInFlight);
  EXPECT_LE(g.asked_before_first, kRangesHeld);
  EXPECT_EQ(origin.chunk_requests().size(), 2 * kRangesInFlight);
  EXPECT_TRUE(not_the_start.empty()) << not_the_start.front();
}

// A range that keeps failing while the ones after it arrive: the pause keeps
// the start only, and the next run asks from there, byte-exact at the end.
TEST_F(PipelineTest, AFailingRangeMidwayKeepsOnlyTheStart) {
  twenty_two_mib_file();
  bool down = true;
  origin.fail = [&](const std::string& what, int) { return down && what == "chunk:0:8388608:4194304"; };
  Recorder first;
  EXPECT_EQ(receive(first).end, TransferEnd::kPaused);
  EXPECT_EQ(first.waits, (std::vector<long>{350, 700, 1050, 1400, 1750}));
  EXPECT_EQ(read_file(clip_dir() / "big.bin.part"), origin.files[0].substr(0, 8 * kMiB));
  // The ranges after it were fetched, and dropped.
  EXPECT_GE(origin.asked["chunk:0:12582912:4194304"], 1);

  down = false;
  origin.log.clear();
  Recorder second;
  ASSERT_EQ(receive(second).end, TransferEnd::kDone);
  EXPECT_EQ(origin.chunk_requests().front(), "chunk:0:8388608:4194304");
  EXPECT_EQ(read_file(clip_dir() / "big.bin"), origin.files[0]);
}

// An answer shorter than asked is written; the ranges asked behind it no
// longer follow on and are asked again from where it ended. One sealed
// under another key is a failed attempt.
TEST_F(PipelineTest, AShortRangeRestartsTheWindowAndAForgedOneIsRefused) {
  twenty_two_mib_file();
  auto real = origin.channels();
  Recorder rec;
  ReceiverSeams seams = rec.seams(origin);
  auto other = vault::prepare_vault_paths_at(root / "stranger", "default");
  ASSERT_TRUE(other.ok());
  int forged = 0;
  seams.channels.grpc_pull = [&](std::string h, uint16_t p, tls::PeerPin pin, std::string id, rpc::ChannelSettings st,
                                 size_t cap) -> rt::Task<PullAnswer> {
    if (id.ends_with(":chunk:0:0:4194304")) {
      origin.log.push_back({"grpc", "short"});
      co_return *vault::seal_pull_envelope(vault, origin.files[0].substr(0, 1000000));
    }
    if (id.ends_with(":chunk:0:4194304:4194304") && forged++ == 0)
      co_return *vault::seal_pull_envelope(*other, origin.files[0].substr(4194304, 4194304));
    co_return co_await real.grpc_pull(h, p, pin, id, st, cap);
  };
  auto r = runtime->block_on(
      receive_file_transfer(kClip, origin_pin(), Endpoint{"10.77.0.2", 7301}, "default", vault, seams));
  ASSERT_EQ(r.end, TransferEnd::kDone);
  EXPECT_EQ(read_file(clip_dir() / "big.bin"), origin.files[0]);
  auto asked = origin.chunk_requests();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "chunk:0:1000000:4194304"), asked.end());
  EXPECT_EQ(rec.waits, (std::vector<long>{350}));
}

// An origin that has not rotated yet seals under this device's previous
// key, which its keyring holds: manifest and ranges open.
// What an origin seals under a key this mesh rotated away proves nothing (a
// revoked device knows that key): nothing is taken until it has rotated too.
TEST_F(TransferTest, AnOriginStillOnThePreviousKeyIsRefused) {
  origin.files = {pattern_bytes(6 * kMiB, 8)};
  origin.manifest = manifest_of({{"old.bin", 6 * kMiB}}, 6 * kMiB);
  hold_clip(origin.manifest);
  auto theirs = vault::prepare_vault_paths_at(root / "origin-vault", "default");
  ASSERT_TRUE(theirs.ok());
  fs::copy_file(vault.key_path, theirs->key_path, fs::copy_options::overwrite_existing);
  origin.vault = *theirs;
  vault::Key32 next;
  next.bytes.fill(9);
  ASSERT_TRUE(vault::rotate_vault_key(vault, next).ok());
  vault::evict_cached_vault_key(vault.key_path);
  ASSERT_TRUE(vault::load_or_create_vault_key(vault)->equals(next));

  const std::string before = stored_payload();
  Recorder rec;
  auto r = receive(rec);
  EXPECT_EQ(r.end, TransferEnd::kFailed);
  EXPECT_FALSE(fs::exists(clip_dir() / "old.bin"));
  EXPECT_EQ(stored_payload(), before);
}

TEST_F(TransferTest, FilesAlreadyHereAreKeptAndPartialsContinue) {
  origin.files = {pattern_bytes(3000, 3), pattern_bytes(5000, 4), pattern_bytes(700, 5)};
  origin.manifest = manifest_of({{"docs/one.txt", 3000}, {"two.bin", 5000}, {"three x.bin", 700}}, 0);
  hold_clip(origin.manifest);
  write_file(clip_dir() / "docs/one.txt", origin.files[0]);
  write_file(clip_dir() / "two.bin.part", origin.files[1].substr(0, 1234));
  // A partial of the whole size is not trusted: that file starts again.
  write_file(clip_dir() / "three x.bin.part", origin.files[2]);
  Recorder rec;
  auto r = receive(rec);
  ASSERT_EQ(r.end, TransferEnd::kDone);
  EXPECT_EQ(origin.chunk_requests(), (std::vector<std::string>{"chunk:1:1234:3766", "chunk:2:0:700"}));
  EXPECT_EQ(read_file(clip_dir() / "two.bin"), origin.files[1]);
  EXPECT_NE(rec.status.find("[Resumed] Downloading two.bin (2/3): "), std::string::npos);
  EXPECT_TRUE(rec.status.ends_with("\r[QuillFern] Transfer complete: 8.5 KB (3 files)" + std::string(32, ' ') + "\n"));
  // The total 0 is the sum of the sizes.
  EXPECT_EQ(r.payload, "QFMETA1\n8700\n3000\tdocs/one.txt\t" + (clip_dir() / "docs/one.txt").string() + "\n5000\ttwo.bin\t" +
                           (clip_dir() / "two.bin").string() + "\n700\tthree x.bin\t" +
                           (clip_dir() / "three x.bin").string() + "\n");
}

// The paste's copies are written into its folder as the files arrive (a
// resumed file's start first) and named on unpacking; files in folders are
// left to the copy after.
TEST_F(TransferTest, TheUsersCopiesAreWrittenAsTheFilesArrive) {
  origin.files = {pattern_bytes(3000, 3), pattern_bytes(5 * kMiB, 4), pattern_bytes(700, 5)};
  origin.manifest = manifest_of({{"docs/one.txt", 3000}, {"two.bin", 5 * kMiB}, {"three x.bin", 700}}, 0);
  hold_clip(origin.manifest);
  write_file(clip_dir() / "two.bin.part", origin.files[1].substr(0, 1234));
  const fs::path out = root / "out";
  write_file(out / "three x.bin", "mine");
  Recorder rec;
  auto r = [&] {
    OutMirrors mirrors(out);
    rec.mirrors = &mirrors;
    auto r = receive(rec);
    EXPECT_EQ(mirrors.finished().size(), 2u);
    auto unpacked = vault::unpack_payload_files(r.payload, out, vault::ExistingNames::kKeepAndRename,
                                                &mirrors.finished());
    EXPECT_TRUE(unpacked.ok());
    if (unpacked) {
      EXPECT_EQ(*unpacked, (std::vector<fs::path>{out / "docs", out / "two.bin", out / "three x (1).bin"}));
    }
    return r;
  }();
  ASSERT_EQ(r.end, TransferEnd::kDone);
  EXPECT_EQ(read_file(out / "two.bin"), origin.files[1]);
  EXPECT_EQ(read_file(out / "three x (1).bin"), origin.files[2]);
  EXPECT_EQ(read_file(out / "docs/one.txt"), origin.files[0]);
  EXPECT_EQ(read_file(out / "three x.bin"), "mine");
  // The clip keeps its own files.
  EXPECT_EQ(read_file(clip_dir() / "two.bin"), origin.files[1]);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++entries;
  EXPECT_EQ(entries, 4u);  // no hidden file left
}

// A transfer that stops leaves nothing in the user's folder.
TEST_F(TransferTest, AStoppedTransferLeavesNoCopyBehind) {
  ten_mib_file();
  origin.fail = [](const std::string& what, int) { return what == "chunk:0:4194304:4194304"; };
  const fs::path out = root / "out";
  fs::create_directories(out);
  {
    OutMirrors mirrors(out);
    Recorder rec;
    rec.mirrors = &mirrors;
    EXPECT_EQ(receive(rec).end, TransferEnd::kPaused);
    EXPECT_TRUE(mirrors.finished().empty());
  }
  EXPECT_TRUE(fs::is_empty(out));
}

// A resumed file's start goes into the user's copy also where the kernel
// will not copy between the two file systems (/dev/shm beside /tmp here).
TEST_F(ReceiverTest, APrefixIsCopiedIntoTheCopyAcrossFileSystems) {
  char tmpl[] = "/dev/shm/qf-mirror-XXXXXX";
  if (!::mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
  const fs::path other = tmpl;
  const std::string bytes = pattern_bytes(3 * kMiB + 5, 7);
  write_file(root / "from", bytes);
  for (const fs::path& to : {root / "to", other / "to"}) {
    int in = ::open((root / "from").c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    EXPECT_TRUE(copy_prefix(in, out, bytes.size() - 5)) << to;
    ::close(in);
    ::close(out);
    EXPECT_EQ(read_file(to), bytes.substr(0, bytes.size() - 5)) << to;
  }
  std::error_code ec;
  fs::remove_all(other, ec);
}

TEST_F(TransferTest, ManifestsThatCannotBeFollowedWriteNothing) {
  hold_clip("QFMETA1\n1\n1\ta\t/a\n");
  struct Case {
    std::string manifest;
    bool sealed;
  } cases[] = {
      {manifest_of({{"../escape.txt", 5}}, 5), true},
      {manifest_of({{"ok.txt", 5}, {"a/../../b", 5}}, 10), true},
      {manifest_of({{"/etc/cron.d/x", 5}}, 5), true},
      {manifest_of({{"C:\\Users\\x", 5}}, 5), true},
      {"QFMETA1\n5\n", true},
      {"not a manifest", true},
      {manifest_of({{"ok.txt", 5}}, 5), false},
  };
  for (const auto& c : cases) {
    origin.manifest = c.manifest;
    origin.files = {"hello", "hello"};
    Recorder rec;
    ReceiverSeams seams = rec.seams(origin);
    if (!c.sealed) {
      seams.channels.grpc_pull = [](std::string, uint16_t, tls::PeerPin, std::string, rpc::ChannelSettings,
                                    size_t) -> rt::Task<PullAnswer> {
        co_return std::string("QFPULL01") + std::string(40, 'z');
      };
    }
    auto r = runtime->block_on(
        receive_file_transfer(kClip, origin_pin(), Endpoint{"10.77.0.2", 7301}, "default", vault, seams));
    EXPECT_EQ(r.end, TransferEnd::kFailed) << c.manifest;
    EXPECT_TRUE(origin.chunk_requests().empty()) << c.manifest;
    EXPECT_TRUE(!fs::exists(clip_dir()) || fs::is_empty(clip_dir())) << c.manifest;
    EXPECT_TRUE(rec.status.empty());
  }
}

// A clip without a file list comes as one "__blob__" file: its bytes are the
// payload, stored in place of the placeholder. Progress lines call it by the
// clip's file name (paste's fetch passes its "x-qf-file:" marker), else by
// its id.
TEST_F(TransferTest, TheBlobManifestGivesTheClipsOwnBytes) {
  const std::string png = "\x89PNG\r\n\x1a\n" + pattern_bytes(69992, 6);
  for (const auto& [blob_name, shown] : {std::pair<std::string, std::string>{"shot.png", "shot.png"},
                                         std::pair<std::string, std::string>{"", "clip 6f1c2a4e"}}) {
    hold_clip("QFREMOT1", {"image/png", "x-qf-file:shot.png"});
    origin.files = {png};
    origin.manifest = "QFMETA1\n70000\n70000\t__blob__\t__blob__\n";
    Recorder rec;
    ReceiverSeams seams = rec.seams(origin);
    seams.blob_name = blob_name;
    auto r = runtime->block_on(
        receive_file_transfer(kClip, origin_pin(), Endpoint{"10.77.0.2", 7301}, "default", vault, seams));
    ASSERT_EQ(r.end, TransferEnd::kDone);
    EXPECT_EQ(r.payload, png);
    EXPECT_EQ(stored_payload(), png);
    EXPECT_FALSE(fs::exists(clip_dir() / "__blob__"));
    EXPECT_NE(rec.status.find("Downloading " + shown + ": 100.0%"), std::string::npos) << rec.status;
    EXPECT_EQ(rec.status.find("__blob__"), std::string::npos) << rec.status;
  }
}

// Asked for as a file (paste writing it straight to --out), the "__blob__"
// file is handed over as received, never read back: the vault holds the
// clip by then, and the file goes when the result does, unless the caller
// took it away by a rename. A vault that cannot store it keeps the file, so
// the next paste finds it whole and asks for none of it again.
TEST_F(TransferTest, TheBlobFileIsHandedOverWhenAskedFor) {
  const std::string png = "\x89PNG\r\n\x1a\n" + pattern_bytes(69992, 6);
  struct Case {
    bool taken_by_rename;
    bool vault_fails;
  } cases[] = {{false, false}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    hold_clip("QFREMOT1", {"image/png", "x-qf-file:shot.png"});
    origin.files = {png};
    origin.manifest = "QFMETA1\n70000\n70000\t__blob__\t__blob__\n";
    origin.log.clear();
    const fs::path blob_file = clip_dir() / "__blob__";
    if (c.vault_fails) fs::remove(vault.index_path);  // the clip is no longer there to replace
    Recorder rec;
    ReceiverSeams seams = rec.seams(origin);
    seams.blob_as_file = true;
    auto r = runtime->block_on(
        receive_file_transfer(kClip, origin_pin(), Endpoint{"10.77.0.2", 7301}, "default", vault, seams));
    ASSERT_EQ(r.end, TransferEnd::kDone);
    ASSERT_TRUE(r.file);
    EXPECT_TRUE(r.payload.empty());
    EXPECT_EQ(r.file->size(), png.size());
    EXPECT_EQ(r.file->head(8), png.substr(0, 8));
    EXPECT_EQ(r.file->read_all(), png);
    EXPECT_EQ(r.file->path(), blob_file);
    EXPECT_EQ(r.file->movable(), !c.vault_fails);
    if (!c.vault_fails) {
      EXPECT_EQ(stored_payload(), png);
    }
    const fs::path taken = root / "taken.png";
    if (c.taken_by_rename) {
      ASSERT_EQ(::rename(blob_file.c_str(), taken.c_str()), 0);
      r.file->moved();
    }
    r.file.reset();
    EXPECT_EQ(fs::exists(blob_file), c.vault_fails);
    EXPECT_EQ(fs::exists(taken), c.taken_by_rename);
    if (c.vault_fails) {
      // The next run finds the file whole: no range is asked again.
      origin.log.clear();
      Recorder again;
      ReceiverSeams next = again.seams(origin);
      next.blob_as_file = true;
      auto second = runtime->block_on(
          receive_file_transfer(kClip, origin_pin(), Endpoint{"10.77.0.2", 7301}, "default", vault, next));
      ASSERT_EQ(second.end, TransferEnd::kDone);
      EXPECT_TRUE(origin.chunk_requests().empty());
      EXPECT_EQ(second.file->read_all(), png);
    }
    fs::remove(taken);
  }
}

TEST(TransferText, Lines) {
  EXPECT_EQ(progress_line(false, "a.bin", 1, 1, 4194304, 10485760, 2097152),
            "\r[QuillFern] Downloading a.bin:  40.0% (4.0 MB / 10.0 MB) @ 2.0 MB/s   ");
  EXPECT_EQ(progress_line(true, "b", 2, 2, 100, 100, 5), "\r[QuillFern] [Resumed] Downloading b (2/2): 100.0% (100 B / 100 B) @ 5 B/s   ");
  // A peer's name steers nothing.
  EXPECT_EQ(progress_line(false, "a\x1b]0;x\x07", 1, 1, 1, 1, 1).find('\x1b'), std::string::npos);
  EXPECT_EQ(pause_line(4194304, 10485760),
            "\n[QuillFern] Transfer paused at 40.0% (4.0 MB / 10.0 MB) — re-run paste to resume.\n");
  EXPECT_EQ(complete_line(2048, 2), "\r[QuillFern] Transfer complete: 2.0 KB (2 files)" + std::string(32, ' ') + "\n");
  EXPECT_EQ(result_manifest(3, {{"a\nb", "/x/a\rb", 3}}), "QFMETA1\n3\n3\ta b\t/x/a b\n");
  EXPECT_EQ(transfer_percent(5, 0), 100.0);
  EXPECT_EQ(transfer_percent(50, 10), 100.0);
}

}  // namespace
}  // namespace qf::file_receiver::testing

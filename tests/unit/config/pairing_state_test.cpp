/*
 * Checks the life of a pairing PIN kept in pairing.json: how it is made and loaded, when it counts
 * as live, and how PIN and proof checks use up its failures. The fixture points
 * QUILLFERN_CONFIG_DIR at a temporary directory, so calls that take a path and calls that find the
 * file themselves work on the same state. One test runs the test program again as a plain user and
 * another forks, because read-only directories and racing writers need a second process. The last
 * two tests cover the countdown in seconds and the status a beacon carries.
 */
#include "core/config/pairing_state.hpp"

#include <sodium.h>

#include "core/base/clock.hpp"
#include "core/config/mesh_registry.hpp"
#include "test_util.hpp"

namespace qf {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

struct PairingDir : ::testing::Test {
  TempDir d;
  fs::path path;
  void SetUp() override {
    ::setenv("QUILLFERN_CONFIG_DIR", d.path.c_str(), 1);
    // The file name must match the one the code under test uses inside the configuration
    // directory, since several tests write through one route and check through the other.
    path = d / "pairing.json";
  }
  // Writes the JSON directly instead of through write_pairing_state, so a case can choose its own
  // creation time and failure count.
  void store(const PairingState& s) { spit(path, pairing_state_to_json(s)); }
};

TEST_F(PairingDir, LiveRules) {
  // The state holds the PIN, mesh, creation time and failure count, in that order. In the last row
  // the true age, INT64_MAX minus INT64_MIN, does not fit in int64_t. Held at INT64_MAX it is
  // still one more than the maximum of INT64_MAX - 1, so the state is too old; a wrapped
  // difference would be -1 and look fresh.
  struct Case {
    PairingState state;
    int64_t max_age, now;
    bool live, file_kept;
  } cases[] = {
      {{"123456", "default", 1000, 0}, 500, 1500, true, true},   // age equals the maximum
      {{"123456", "default", 1000, 0}, 500, 1501, false, true},  // too old, file stays
      {{"123456", "default", 1000, 0}, 501, 1501, true, true},
      {{"123456", "default", 9000, 2}, 10, 100, true, true},     // created in the future
      {{"   ", "default", 1000, 0}, 500, 1000, false, true},
      {{"123456", "default", 1000, 3}, 500, 1000, false, false},  // used up: deleted
      {{"123456", "default", INT64_MIN, 0}, INT64_MAX - 1, INT64_MAX, false, true},  // saturates, no wrap
  };
  // The file is stored again for each row because the used-up row deletes it.
  for (const auto& c : cases) {
    store(c.state);
    EXPECT_EQ(load_pairing_state_at(path, c.max_age, c.now).has_value(), c.live) << c.state.created_at_ms;
    EXPECT_EQ(fs::exists(path), c.file_kept);
  }
  // A missing failed_attempts reads as 0, and an age of 6 - 5 = 1 is within 10, so the state is
  // live.
  spit(path, R"({"pin": "111111", "mesh": "w", "created_at_ms": 5})");
  EXPECT_EQ(load_pairing_state_at(path, 10, 6)->failed_attempts, 0u);
  // Without created_at_ms no age can be worked out, so the state is not live, whatever the limits.
  spit(path, R"({"pin": "111111", "mesh": "w"})");
  EXPECT_FALSE(load_pairing_state_at(path, 10, 6));
}

TEST_F(PairingDir, PinsAndMeshes) {
  // The PIN is random, so one draw proves little; 200 draws make a short PIN or a leading zero
  // very likely to show up.
  for (int i = 0; i < 200; ++i) {
    std::string pin = random_pairing_pin();
    ASSERT_EQ(pin.size(), 6u);
    ASSERT_NE(pin[0], '0');
  }
  // A mesh name of spaces alone is stored as "default".
  auto pin = create_pairing_pin("   ");
  ASSERT_TRUE(pin.ok());
  EXPECT_EQ(load_pairing_state(600000)->mesh, "default");
  // The name is trimmed and lower-cased, and the lower-casing reaches beyond ASCII: Ö becomes ö.
  ASSERT_TRUE(create_pairing_pin("  WÖrk ").ok());
  auto s = load_pairing_state(600000);
  EXPECT_EQ(s->mesh, "wörk");
  EXPECT_EQ(testing::mode_of(path), 0600u);

  // A live state of the same mesh (ASCII case aside) is returned unchanged.
  ASSERT_TRUE(write_pairing_state("424242", "work").ok());
  // "Work" matches the stored "work", so the PIN already shown to someone stays valid.
  auto same = ensure_pairing_state("Work", 600000);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->pin, "424242");
  // Another mesh replaces it with a different PIN.
  auto other = ensure_pairing_state("home", 600000);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->pin, "424242");
  EXPECT_EQ(other->mesh, "home");
  // Starting a session while a PIN is live for the mesh hands out that PIN again and does not
  // replace it.
  EXPECT_EQ(*start_pairing_session("home", 600000), other->pin);
}

TEST_F(PairingDir, PinThatCannotBeStoredIsNotHandedOut) {
  // This blocks the write for root too, which permission bits would not do.
  fs::create_directory(path);  // a directory where the file should be
  EXPECT_FALSE(write_pairing_state("123456", "default").ok());
  EXPECT_FALSE(create_pairing_pin("default").ok());
  EXPECT_FALSE(start_pairing_session("default", 600000).ok());
}

TEST_F(PairingDir, ThreeFailuresCloseIt) {
  // True means that no pairing is left to attack or use, so it is also the answer when there was
  // none. The call must not create a file to hold the count.
  EXPECT_TRUE(record_failed_pairing_attempt()) << "no state";
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(write_pairing_state("123456", "default").ok());
  EXPECT_FALSE(record_failed_pairing_attempt());
  EXPECT_FALSE(record_failed_pairing_attempt());
  // The third failure reaches the limit: the answer turns true and the file is deleted.
  EXPECT_TRUE(record_failed_pairing_attempt());
  EXPECT_FALSE(fs::exists(path));
  // A file that cannot be parsed holds no usable PIN, so it is removed and reported like a used-up
  // one.
  spit(path, "garbage");
  EXPECT_TRUE(record_failed_pairing_attempt());
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(write_pairing_state("123456", "default").ok());
  // An accepted PIN neither ends the pairing nor resets the count. Here the failures are "000000"
  // (1), "12345" (2, a wrong length counts as well) and "654321" (3), with an accepted PIN between
  // the second and third. A reset there would make the third answer kRejected.
  EXPECT_EQ(verify_pairing_pin(path, " 123456 ", 600000), PinCheck::kAccepted);
  EXPECT_EQ(verify_pairing_pin(path, "000000", 600000), PinCheck::kRejected);
  EXPECT_EQ(verify_pairing_pin(path, "12345", 600000), PinCheck::kRejected);
  EXPECT_EQ(verify_pairing_pin(path, "123456", 600000), PinCheck::kAccepted);
  EXPECT_EQ(verify_pairing_pin(path, "654321", 600000), PinCheck::kInvalidated);
  // Once the state is gone even the right PIN gets kNoPairing, which is distinct from the
  // kInvalidated given to the attempt that ended it.
  EXPECT_EQ(verify_pairing_pin(path, "123456", 600000), PinCheck::kNoPairing);
}

TEST_F(PairingDir, ProofsCountLikePinsForThePinTheyWereMadeFor) {
  EXPECT_EQ(verify_pairing_proof(path, 600000, 1, true), PinCheck::kNoPairing) << "no state";
  auto s = write_pairing_state("123456", "default");
  ASSERT_TRUE(s.ok());
  // The creation time tells one PIN from the next, so a proof is matched to its PIN by this value.
  const int64_t made = s->created_at_ms;
  // A proof made under another PIN (a renewed one) counts nothing.
  EXPECT_EQ(verify_pairing_proof(path, 600000, made - 1, false), PinCheck::kNoPairing);
  EXPECT_EQ(verify_pairing_proof(path, 600000, made, true), PinCheck::kAccepted);
  // This must be the first counted failure. Had the failed proof for made - 1 been counted, the
  // next call would be the third and answer kInvalidated instead of kRejected.
  EXPECT_EQ(verify_pairing_proof(path, 600000, made, false), PinCheck::kRejected);
  EXPECT_EQ(verify_pairing_proof(path, 600000, made, false), PinCheck::kRejected);
  EXPECT_EQ(verify_pairing_proof(path, 600000, made, true), PinCheck::kAccepted);
  EXPECT_EQ(verify_pairing_proof(path, 600000, made, false), PinCheck::kInvalidated);
  EXPECT_EQ(verify_pairing_proof(path, 600000, made, true), PinCheck::kNoPairing);
  EXPECT_FALSE(fs::exists(path));
}

// A failed attempt that can be neither counted nor ended by deleting the file
// (a read-only configuration directory) ends the PIN all the same: every later
// check answers as for a used-up PIN, the right PIN included, until a new PIN
// is made. Root writes into read-only directories, so the checks run as the
// test user, in a directory it owns, after 0 or 2 failures were counted.
TEST_F(PairingDir, FailureThatCannotBeRecordedStillEndsThePin) {
  // This branch runs in the child process, started as the test user by the loop at the end of the
  // test.
  if (const char* dir = testing::child_arg("QF_RO_PAIRING_DIR")) {
    const int counted = std::atoi(testing::child_arg("QF_RO_PAIRING_COUNTED"));
    ::setenv("QUILLFERN_CONFIG_DIR", dir, 1);
    // The child works in the directory it was handed, not in the one the fixture made for it.
    fs::path file = fs::path(dir) / "pairing.json";
    ASSERT_TRUE(write_pairing_state("123456", "default").ok());
    for (int i = 0; i < counted; ++i) ASSERT_EQ(verify_pairing_pin(file, "000000", 600000), PinCheck::kRejected);
    // Mode 0500 takes away write permission on the directory, so no entry in it can be created,
    // renamed or deleted, while the file can still be read.
    ASSERT_EQ(::chmod(dir, 0500), 0);
    const std::string before = slurp(file);

    // The failure cannot be counted, so it ends the PIN: this attempt is told so.
    EXPECT_EQ(verify_pairing_pin(file, "654321", 600000), PinCheck::kInvalidated);
    EXPECT_EQ(slurp(file), before) << "the directory is read-only: the file stays";
    // The file on disk still holds this very PIN, so the refusal cannot rest on the file's
    // contents.
    EXPECT_EQ(verify_pairing_pin(file, "123456", 600000), PinCheck::kNoPairing);
    EXPECT_FALSE(load_pairing_state(600000));
    EXPECT_TRUE(record_failed_pairing_attempt());
    EXPECT_EQ(verify_pairing_pin(file, "123456", 600000), PinCheck::kNoPairing);

    // A new PIN is live again.
    ASSERT_EQ(::chmod(dir, 0700), 0);
    // The directory must be writable again first, as a PIN that cannot be stored is not handed
    // out.
    auto pin = create_pairing_pin("default");
    ASSERT_TRUE(pin.ok());
    EXPECT_EQ(verify_pairing_pin(file, *pin, 600000), PinCheck::kAccepted);
    return;
  }
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run as the test user";
  uid_t user = testing::test_user();
  // Uid 0 would defeat the test, since root ignores the directory's mode.
  ASSERT_NE(user, 0u);
  // Starting from 0 covers a failure that would otherwise raise the count, and from 2 the one that
  // would otherwise delete the file.
  for (const char* counted : {"0", "2"}) {
    TempDir cfg(0700);
    // The child must own the directory to write the PIN there and to change the directory's mode.
    ASSERT_EQ(::chown(cfg.path.c_str(), user, user), 0);
    EXPECT_EQ(testing::run_self(testing::as_test_user(), testing::this_test(),
                                {{"QF_RO_PAIRING_DIR", cfg.path.native()}, {"QF_RO_PAIRING_COUNTED", counted}}),
              0)
        << counted << " failures counted first";
  }
}

// Recording a failure reads the count, adds one and writes it back. If two processes both read 0,
// one update is lost and the file says 1 instead of 2; many rounds give that race a chance to
// happen.
TEST_F(PairingDir, ConcurrentFailuresFromTwoProcessesAreAllCounted) {
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(write_pairing_state("123456", "default").ok());
    pid_t child = ::fork();
    // _exit ends the child here, so it does not go on through the test and the fixture's teardown.
    // The exit code carries the result: 0 means the PIN still stands.
    if (child == 0) ::_exit(record_failed_pairing_attempt() ? 1 : 0);
    bool gone = record_failed_pairing_attempt();
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Two failures stay below the limit of three, so neither process may report the pairing as
    // ended.
    EXPECT_FALSE(gone);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto s = pairing_state_from_json(slurp(path));
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s->failed_attempts, 2u) << "round " << round;
  }
}

TEST(PairingTime, SecondsLeft) {
  // Fixes the current time at 10000 ms for this test, so the remaining time is exact.
  ScopedTestClock clock([] { return int64_t{10000}; });
  // The arguments are the creation time and the maximum age. 9000 + 1001 - 10000 leaves 1 ms,
  // which is rounded up to a full second; the next line leaves 1001 ms and gives 2.
  EXPECT_EQ(pairing_seconds_left(9000, 1001), 1u);
  EXPECT_EQ(pairing_seconds_left(9000, 2001), 2u);
  EXPECT_EQ(pairing_seconds_left(9000, 1000), 0u);
  EXPECT_EQ(pairing_seconds_left(9000, 0), 0u);
  // The sum would overflow int64_t and the result would not fit in 32 bits, so both are capped.
  EXPECT_EQ(pairing_seconds_left(INT64_MAX, INT64_MAX), UINT32_MAX);
  EXPECT_EQ(pairing_seconds_left(INT64_MIN, 5), 0u);
}

TEST(PairingBeacon, Status) {
  TempDir d;
  MeshRegistry reg = default_mesh_registry();
  // Spaces and a capital show that the name is normalised before it is hashed: the tag has to
  // match the hash of plain "default".
  reg.active_mesh = "  Default ";
  ASSERT_TRUE(save_mesh_registry(reg, d / "meshes.json").ok());
  auto a = pairing_beacon_status(d.path, "Node-A", 5288);
  auto b = pairing_beacon_status(d.path, "node-a", 0);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>("default"), 7);
  // The tag is the start of the SHA-256 digest; the comparison runs over the tag's length, not the
  // digest's.
  EXPECT_TRUE(std::equal(a.mesh_tag.begin(), a.mesh_tag.end(), digest));
  EXPECT_EQ(a.mesh_tag, b.mesh_tag);
  EXPECT_NE(a.node_tag, b.node_tag);
  // No pairing.json exists yet, so pairing is reported closed.
  EXPECT_FALSE(a.pairing_open);
  EXPECT_FALSE(b.ipv4_known) << "port 0";
  EXPECT_EQ(a.fixed_word, 192);
  EXPECT_EQ(a.version, 1);
  EXPECT_TRUE(a.fixed_flag);
  // The creation time must be the present for the state to be live. Its mesh is "other" while the
  // active mesh is "default", so an open pairing is reported whichever mesh it is for.
  spit(d / "pairing.json", pairing_state_to_json(PairingState{"123456", "other", now_ms(), 0}));
  EXPECT_TRUE(pairing_beacon_status(d.path, "n", 1).pairing_open);
}

}  // namespace
}  // namespace qf

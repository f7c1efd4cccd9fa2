// The push and the fan-out against in-process peers over TLS: who gets what,
// which payload, which id, and what is written back; a host that presents
// another key gets nothing, and an entry without a pinned certificate is not
// called. Tests that open ports run again in a network namespace of their
// own (only loopback, so 5287 and 5288 are free to take).
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/environment_restorer.hpp"
#include "common/isolated_node.hpp"
#include "core/base/fs.hpp"
#include "core/config/node_record.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/state_file.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "daemon/sync/announce.hpp"
#include "daemon/sync/fan_out.hpp"
#include "daemon/sync/push.hpp"
#include "daemon/sync/push_plan.hpp"
#include "daemon/sync/seams.hpp"
#include "unit/config/test_util.hpp"
#include "unit/sync/fake_peer.hpp"

namespace qf::sync {
namespace {

using namespace std::chrono_literals;
using testing::FakePeer;

constexpr const char* kNetns = "QF_SYNC_NETNS";
bool in_netns() { return qf::testing::rerun_in_netns(kNetns, "ip link set lo up; exec \"$0\" \"$@\""); }

using testing::peer;

struct PushTest : ::testing::Test {
  std::filesystem::path root;
  std::filesystem::path dir;
  std::unique_ptr<rt::Runtime> runtime;
  // Another key, as whoever takes a peer's address presents.
  testing_support::TestNode stranger;

  void SetUp() override {
    root = testing_support::isolate_node_environment("qf-push");
    dir = resolve_config_dir();
    ASSERT_TRUE(state::create_dirs(dir));
    qf::testing::spit(dir / "config.json", R"({"local_peer_id":"laptop-ann-otter"})");
    NodeConfig node = default_node_config();
    node.node_id = "laptop-ann-otter";
    node.listen_port = 7301;
    ASSERT_TRUE(save_node_config(node, dir / "node.json"));
    runtime = std::move(rt::Runtime::build().value());
    testing::make_peer_node(root);
    stranger = testing_support::make_test_node(root / "stranger", "fake-peer");
  }
  void TearDown() override {
    runtime.reset();
    set_sync_seams({});
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void peers(const std::string& mesh, std::vector<PeerEntry> entries) {
    PeerRegistry reg;
    for (auto& e : entries) reg.peers[e.peer_id] = e;
    ASSERT_TRUE(save_peer_registry_for_mesh(reg, dir, mesh));
  }
  PeerRegistry registry(const std::string& mesh = "default") {
    return load_peer_registry_for_mesh(dir, mesh).value();
  }

  vault::StoredClipEntry text_clip(const std::string& text, const std::string& mesh = "default") {
    auto paths = vault::prepare_vault_paths(mesh).value();
    return vault::store_clip_in_vault(paths, text, "text/plain", false, std::nullopt, {}).value();
  }
  // A clip whose blob is `size` bytes of anything (never opened here).
  vault::StoredClipEntry raw_clip(const std::string& id, size_t size, std::vector<std::string> mimes,
                                  uint64_t payload_size = 1000) {
    auto paths = vault::prepare_vault_paths("default").value();
    std::ofstream(vault::clip_blob_path(paths.blobs_dir, id).value(), std::ios::binary) << std::string(size, 'b');
    vault::StoredClipEntry e;
    e.clip_id = id;
    e.origin_node_id = "laptop-ann-otter";
    e.timestamp_ms = 1700000000000;
    e.mime_types = std::move(mimes);
    e.payload_size_bytes = payload_size;
    e.nonce = std::string(12, 'n');
    return e;
  }
};

// An entry an earlier build paired: no real fingerprint.
PeerEntry unpinned(const std::string& id, const std::string& host, uint16_t port = 5288) {
  PeerEntry e = peer(id, host, port);
  e.cert_fingerprint = "sha256:paired";
  return e;
}

// Who gets an announce task, and with which payload.
TEST_F(PushTest, PlanPicksPeersAndPayloads) {
  peers("default", {peer("plain-bob-heron", "10.0.0.2", 5288), peer("phone-cal-wren", "10.0.0.3", 5288, true, "Android-14"),
                    peer("shy-dan-finch", "10.0.0.4", 5288, false), peer("blank-eve-crane", "  ", 5288),
                    peer("self-fay-lark", "LocalHost", 7301), peer("other-gil-ibis", "localhost", 7400),
                    peer("six-hal-kite", "::1", 7301), peer("gone-ida-loon", "10.0.0.9", 5288),
                    unpinned("old-jan-moth", "10.0.0.8")});
  auto targets = [&](const vault::StoredClipEntry& e, std::optional<std::string> id = {},
                     std::optional<std::string> host = {}) {
    std::map<std::string, size_t> out;  // peer -> bytes of payload
    auto plan = plan_push(dir, e, "default", id, host);
    if (!plan) return out;
    for (const auto& r : plan->requests) out[r.peer_id] = r.ciphertext.size() + r.tag.size();
    return out;
  };
  auto image = raw_clip("img", 70000, {"image/png"});
  auto got = targets(image, "GONE-ida-loon", "10.0.0.2");
  EXPECT_EQ(got, (std::map<std::string, size_t>{{"phone-cal-wren", 70000}, {"other-gil-ibis", 24}, {"six-hal-kite", 24}}));

  struct Case {
    size_t size;
    std::vector<std::string> mimes;
    size_t ordinary;
  } cases[] = {{65552, {"image/png"}, 65552}, {65553, {"image/png"}, 24}, {70000, {"text/plain"}, 70000},
               {70000, {}, 24}, {70000, {"text"}, 24}};
  for (const auto& c : cases) {
    auto e = raw_clip("c" + std::to_string(c.size), c.size, c.mimes);
    EXPECT_EQ(targets(e)["plain-bob-heron"], c.ordinary) << c.size;
  }
  // Without a 12-byte nonce there is no placeholder: the whole blob goes.
  auto odd = raw_clip("odd", 70000, {"image/png"});
  odd.nonce = "short";
  EXPECT_EQ(targets(odd)["plain-bob-heron"], 70000u);
  // A clip held here only as a placeholder goes on as its placeholder made
  // afresh, to phones too, never as the stored bytes (which an earlier build
  // sealed under the mesh key).
  auto held = raw_clip("held", 24, {"image/png"});
  auto relayed = plan_push(dir, held, "default", {}, {});
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->requests.size(), 5u);
  auto key = vault::load_or_create_vault_key(vault::prepare_vault_paths("default").value()).value();
  for (const auto& r : relayed->requests)
    EXPECT_EQ(r.ciphertext + r.tag, *vault::seal_remote_placeholder(key, held.nonce)) << r.peer_id;
  // A payload that would leave no ciphertext is not announced at all.
  EXPECT_TRUE(targets(raw_clip("tiny", 16, {"text/plain"}, 10)).empty());
  EXPECT_EQ(targets(raw_clip("empty-ok", 16, {"text/plain"}, 0)).size(), 5u);
  // Whether there is anyone to push to is the plan's own choice of peers.
  const std::optional<std::string> none;
  for (const auto& [id, host] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {none, none}, {"GONE-ida-loon", "10.0.0.2"}, {"phone-cal-wren", "10.0.0.2"}, {"gone-ida-loon", none}}) {
    auto plan = plan_push(dir, image, "default", id, host);
    EXPECT_EQ(has_push_targets(dir, "default", id, host), plan && !plan->requests.empty());
  }
  peers("pair", {peer("shy-dan-finch", "10.0.0.4", 5288, false), peer("plain-bob-heron", "10.0.0.2", 5288),
                 peer("self-fay-lark", "localhost", 7301), unpinned("old-jan-moth", "10.0.0.8")});
  EXPECT_TRUE(has_push_targets(dir, "pair", none, none));
  // The peer the clips came from was the only one: nobody to relay to.
  EXPECT_FALSE(has_push_targets(dir, "pair", none, "10.0.0.2"));
  EXPECT_FALSE(plan_push(dir, image, "pair", none, "10.0.0.2"));
  // No blob, or no peers file: nothing.
  EXPECT_FALSE(plan_push(dir, raw_clip("x", 0, {}), "default", {}, {}));
  EXPECT_FALSE(plan_push(dir, image, "nowhere", {}, {}));
  EXPECT_TRUE(std::filesystem::exists(dir / "peers-nowhere.json"));
}

TEST_F(PushTest, PlaceholderOpensToItsMagicAndOriginNamesTheMesh) {
  auto paths = vault::prepare_vault_paths("default").value();
  auto key = vault::load_or_create_vault_key(paths).value();
  auto sealed = build_remote_placeholder(key, std::string(12, 'n'));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 24u);
  // Under its own key: the clip's blob is sealed under the mesh key and
  // this nonce.
  EXPECT_FALSE(vault::decrypt_chacha20_poly1305(key, *sealed, std::string(12, 'n')));
  auto opened = vault::decrypt_chacha20_poly1305(vault::derive_placeholder_key(key), *sealed, std::string(12, 'n'));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "QFREMOT1");
  EXPECT_FALSE(build_remote_placeholder(std::nullopt, std::string(12, 'n')));
  EXPECT_EQ(announced_origin("node-a", "DeFault"), "node-a");
  EXPECT_EQ(announced_origin("node-a", "work"), "node-a@work");
  EXPECT_EQ(announced_origin("node-a", "default "), "node-a@default ");
}

TEST_F(PushTest, RevocationIds) {
  struct {
    const char *id, *mesh, *sent;
  } cases[] = {{"a1b2", "work", "a1b2@work"},
               {"a1b2", "DEFAULT", "a1b2"},
               {"a1b2@home", "work", "a1b2@home"},
               {"__control__:update", "work", "__control__:update"},
               {"__control__:", "work", "__control__:"},
               {"__control__", "work", "__control__@work"}};
  for (const auto& c : cases) EXPECT_EQ(revocation_id(c.id, c.mesh), c.sent) << c.id;
}

TEST_F(PushTest, FallbackBodyHasElevenSortedKeys) {
  PeerPushRequest r;
  r.mesh = "work";
  r.entry.clip_id = "c1";
  r.entry.origin_node_id = "node-a";
  r.entry.timestamp_ms = -5;
  r.entry.payload_size_bytes = 18446744073709551615u;
  r.entry.ttl_seconds = 60;
  r.entry.nonce = "\x01\x02\x03";
  r.ciphertext = "hi";
  r.tag = std::string(16, '\xff');
  EXPECT_EQ(announce_fallback_body(r),
            R"({"auth_tag_base64":"/////////////////////w==","ciphertext_base64":"aGk=","clip_id":"c1",)"
            R"("is_pinned":false,"mesh":"work","mime_types":[],"nonce_base64":"AQID","origin_node_id":"node-a",)"
            R"("payload_size_bytes":18446744073709551615,"timestamp_ms":-5,"ttl_seconds":60})");
}

// The peer's daemon is not on its stored port, its web engine takes gRPC on
// 5287: delivered there, and the peers file learns the port.
TEST_F(PushTest, PeerOnlyOnTheOtherPortIsReachedAndItsPortSaved) {
  if (!in_netns()) return;
  FakePeer engine("127.0.0.1", 5287, {});
  peers("default", {peer("desk-bob-heron", "127.0.0.1", 5288)});
  auto clip = text_clip("hello");
  runtime->block_on(push_clip_to_trusted_peers(clip, "default"));
  auto seen = engine.announces();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].message.metadata);
  EXPECT_EQ(seen[0].message.metadata->clip_id, clip.clip_id);
  EXPECT_EQ(seen[0].message.preview_ciphertext.size() + seen[0].message.auth_tag.size(), 5u + 16u);
  const std::string* node = rpc::find_metadata(seen[0].metadata, "x-quillfern-node-id");
  const std::string* endpoint = rpc::find_metadata(seen[0].metadata, "x-quillfern-endpoint");
  ASSERT_TRUE(node && endpoint);
  EXPECT_EQ(*node, "laptop-ann-otter");
  EXPECT_TRUE(endpoint->ends_with(":7301")) << *endpoint;
  EXPECT_EQ(registry().peers.at("desk-bob-heron").port, 5287);
  // Reached on its stored port now: one attempt, nothing to write.
  runtime->block_on(push_clip_to_trusted_peers(clip, "default"));
  EXPECT_EQ(engine.announces().size(), 2u);
}

// AnnounceClip refuses: the same attempt posts the clip to the HTTP
// interface, which takes it; the stored address stays.
TEST_F(PushTest, RejectedAnnouncementFallsBackToThePost) {
  if (!in_netns()) return;
  FakePeer engine("127.0.0.2", 5288, {.accept_announce = false});
  peers("work", {peer("desk-bob-heron", "127.0.0.2", 5288)});
  auto clip = text_clip("by post", "work");
  runtime->block_on(push_clip_to_trusted_peers(clip, "work"));
  EXPECT_EQ(engine.announces().size(), 1u);
  EXPECT_EQ(engine.announces()[0].message.metadata->origin_node_id, clip.origin_node_id + "@work");
  auto http = engine.http();
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0].request_line, "POST /api/mesh/announce HTTP/1.1");
  EXPECT_TRUE(http[0].body.starts_with(R"({"auth_tag_base64":")")) << http[0].body;
  EXPECT_NE(http[0].body.find(R"("clip_id":")" + clip.clip_id + R"(","is_pinned":false,"mesh":"work",)"),
            std::string::npos)
      << http[0].body;
  EXPECT_EQ(registry("work").peers.at("desk-bob-heron").port, 5288);
}

// Nobody answers anywhere: the discovery seam is asked once and its answer
// tried; a delivery there moves the peer.
TEST_F(PushTest, DiscoveryIsTheLastResort) {
  if (!in_netns()) return;
  FakePeer moved("127.0.0.3", 6100, {});
  int asked = 0;
  SyncSeams seams;
  seams.discover_peer = [&](std::string id, uint16_t port) -> rt::Task<std::optional<FoundPeer>> {
    ++asked;
    EXPECT_EQ(id, "desk-bob-heron");
    EXPECT_EQ(port, 5288);
    co_return FoundPeer{"127.0.0.3", 6100};
  };
  set_sync_seams(seams);
  peers("default", {peer("desk-bob-heron", "127.0.0.2", 6000)});
  runtime->block_on(push_clip_to_trusted_peers(text_clip("found again"), "default"));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(moved.announces().size(), 1u);
  EXPECT_EQ(registry().peers.at("desk-bob-heron").host, "127.0.0.3");
  EXPECT_EQ(registry().peers.at("desk-bob-heron").port, 6100);
}

TEST_F(PushTest, FanOutOnWorkNamesTheMeshAndCountsAcknowledgements) {
  if (!in_netns()) return;
  FakePeer bob("127.0.0.2", 5288, {});
  FakePeer cal("127.0.0.3", 5288, {.accept_announce = true, .purge = false, .http_answer = ""});
  peers("work", {peer("desk-bob-heron", "127.0.0.2", 5288), peer("tab-cal-wren", "127.0.0.3", 5288),
                 peer("shy-dan-finch", "127.0.0.2", 5288, false)});
  size_t n = runtime->block_on(fan_out_to_trusted_peers("a1b2", "work"));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(bob.revocations(), std::vector<std::string>{"a1b2@work"});
  // Named as the id its key is pinned under: a peer serves no other call.
  EXPECT_EQ(bob.revocation_callers(), std::vector<std::string>{"laptop-ann-otter"});
  // Not purged over gRPC: DELETE with the id and the mesh, unanswered.
  EXPECT_EQ(cal.revocations(), std::vector<std::string>{"a1b2@work"});
  ASSERT_EQ(cal.http().size(), 1u);
  EXPECT_EQ(cal.http()[0].request_line, "DELETE /api/clips/a1b2@work?mesh=work HTTP/1.1");
  // The sender of a relayed removal is left out, by id or by host.
  EXPECT_EQ(runtime->block_on(fan_out_to_trusted_peers("c3", "work", "DESK-bob-heron", "127.0.0.3")), 0u);
  EXPECT_EQ(bob.revocations().size(), 1u);
}

TEST_F(PushTest, UpdateTriggerTakenOnlyByPostCountsOnceWithoutDelete) {
  if (!in_netns()) return;
  FakePeer old("127.0.0.2", 5288, {.accept_announce = true, .purge = false});
  peers("default", {peer("desk-bob-heron", "127.0.0.2", 5288)});
  EXPECT_EQ(runtime->block_on(fan_out_to_trusted_peers("__control__:update", "default")), 1u);
  EXPECT_EQ(old.revocations(), std::vector<std::string>{"__control__:update"});
  EXPECT_EQ(old.revocation_callers(), std::vector<std::string>{"laptop-ann-otter"});
  auto http = old.http();
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0].request_line, "POST /api/mesh/update HTTP/1.1");
  EXPECT_EQ(http[0].body, "{}");
}

// A spoofed record moved one peer's host (and port) to an attacker: every
// send tries the moved host first, where another key fails the handshake and
// nothing is sent, then the verified address, where the pinned key takes it.
// A pinned peer that was never verified at an address takes controls too:
// its key is the authority.
TEST_F(PushTest, ControlsGoToThePinnedKeyWhereverTheAddressCameFrom) {
  if (!in_netns()) return;
  FakePeer bob("127.0.0.2", 6000, {});
  FakePeer attacker("127.0.0.9", 6001, {}, stranger);
  FakePeer cal("127.0.0.3", 6000, {});
  PeerEntry moved = peer("desk-bob-heron", "127.0.0.9", 6001);
  moved.verified_host = "127.0.0.2";
  moved.verified_port = 6000;
  PeerEntry unverified = peer("tab-cal-wren", "127.0.0.3", 6000);
  unverified.verified_host.clear();
  peers("default", {moved, unverified});
  const std::string rekey = "__control__:rekey:" + std::string(64, 'c') + "@default";
  const std::vector<std::string> controls{rekey, "__control__:unpair:x-y-nova@default", "__control__:update"};
  for (const std::string& id : controls) EXPECT_EQ(runtime->block_on(fan_out_to_trusted_peers(id, "default")), 2u) << id;
  EXPECT_EQ(bob.revocations(), controls);
  EXPECT_EQ(cal.revocations(), controls);
  // Each call names this node: a daemon serves a call only to the id its
  // certificate is pinned for, and refuses one that names none.
  EXPECT_EQ(bob.revocation_callers(), std::vector<std::string>(controls.size(), "laptop-ann-otter"));
  EXPECT_EQ(cal.revocation_callers(), std::vector<std::string>(controls.size(), "laptop-ann-otter"));
  // A removal goes the same way; a reserved id is no removal at all.
  EXPECT_EQ(runtime->block_on(fan_out_clip_removal("a1b2", "default")), 2u);
  EXPECT_EQ(runtime->block_on(fan_out_clip_removal(rekey, "default")), 0u);
  EXPECT_EQ(runtime->block_on(fan_out_clip_removal("a1b2@work", "default")), 0u);
  EXPECT_EQ(bob.revocations().size(), 4u);
  // The attacker's listener took connections and completed no handshake.
  EXPECT_GT(attacker.accepted(), 0);
  EXPECT_EQ(attacker.handshakes(), 0);
  EXPECT_TRUE(attacker.revocations().empty());
  EXPECT_TRUE(attacker.http().empty());
}

// Another key at the only address of a peer: no announcement, no post, no
// removal reaches it, and nothing moves the peer's address.
TEST_F(PushTest, AnotherKeyAtThePeersAddressGetsNothing) {
  if (!in_netns()) return;
  FakePeer forger("127.0.0.2", 5288, {}, stranger);
  FakePeer other_port("127.0.0.2", 5287, {}, stranger);
  peers("default", {peer("desk-bob-heron", "127.0.0.2", 5288)});
  runtime->block_on(push_clip_to_trusted_peers(text_clip("secret"), "default"));
  EXPECT_EQ(runtime->block_on(fan_out_clip_removal("a1b2", "default")), 0u);
  EXPECT_EQ(runtime->block_on(fan_out_to_trusted_peers("__control__:update", "default")), 0u);
  for (FakePeer* f : {&forger, &other_port}) {
    EXPECT_GT(f->accepted(), 0);
    EXPECT_EQ(f->handshakes(), 0);
    EXPECT_TRUE(f->announces().empty());
    EXPECT_TRUE(f->revocations().empty());
    EXPECT_TRUE(f->http().empty());
  }
  EXPECT_EQ(registry().peers.at("desk-bob-heron").port, 5288);
}

// An entry without a pinned certificate is not called at all: not even a
// reachability probe reaches its address.
TEST_F(PushTest, AnEntryWithoutAPinIsNotCalled) {
  if (!in_netns()) return;
  FakePeer old("127.0.0.2", 5288, {});
  peers("default", {unpinned("desk-bob-heron", "127.0.0.2")});
  runtime->block_on(push_clip_to_trusted_peers(text_clip("hello"), "default"));
  EXPECT_EQ(runtime->block_on(fan_out_clip_removal("a1b2", "default")), 0u);
  EXPECT_EQ(runtime->block_on(fan_out_to_trusted_peers("__control__:update", "default")), 0u);
  EXPECT_EQ(old.accepted(), 0);
}

// Pushes and removals to one peer ride one kept TLS connection: one
// handshake for all of them (the reachability probes are bare TCP).
TEST_F(PushTest, CallsToOnePeerShareOneConnection) {
  if (!in_netns()) return;
  FakePeer bob("127.0.0.2", 5288, {});
  peers("default", {peer("desk-bob-heron", "127.0.0.2", 5288)});
  for (const char* text : {"one", "two", "three"}) runtime->block_on(push_clip_to_trusted_peers(text_clip(text), "default"));
  EXPECT_EQ(runtime->block_on(fan_out_clip_removal("a1b2", "default")), 1u);
  EXPECT_EQ(bob.announces().size(), 3u);
  EXPECT_EQ(bob.revocations().size(), 1u);
  EXPECT_EQ(bob.handshakes(), 1);
}

// A pairing write racing the push's correction: both survive, because both
// go through the peers file's lock.
TEST_F(PushTest, PairingWriteRacingACorrectionLosesNeither) {
  if (!in_netns()) return;
  FakePeer engine("127.0.0.1", 5287, {});
  peers("default", {peer("desk-bob-heron", "127.0.0.1", 5288)});
  auto clip = text_clip("raced");
  std::atomic<bool> stop{false};
  int paired = 0;
  std::thread pairing([&] {
    while (!stop) {
      std::string id = "paired-" + std::to_string(paired);
      if (update_peer_registry_for_mesh(dir, "default", [&](PeerRegistry& reg) -> Status {
            // Addresses differ: the load's clean-up keeps one entry per address.
            reg.peers[id] = peer(id, "10.1.0.1", static_cast<uint16_t>(10000 + paired), false);
            return Status();
          }))
        ++paired;
    }
  });
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(update_peer_registry_for_mesh(dir, "default", [](PeerRegistry& reg) -> Status {
      reg.peers.at("desk-bob-heron").port = 5288;
      return Status();
    }));
    runtime->block_on(push_clip_to_trusted_peers(clip, "default"));
    EXPECT_EQ(registry().peers.at("desk-bob-heron").port, 5287) << i;
  }
  stop = true;
  pairing.join();
  auto reg = registry();
  for (int i = 0; i < paired; ++i) EXPECT_TRUE(reg.peers.count("paired-" + std::to_string(i))) << i;
  EXPECT_GT(paired, 0);
}

}  // namespace
}  // namespace qf::sync

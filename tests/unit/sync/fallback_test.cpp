// The HTTP fallback against an in-memory peer: the requests in order, what
// is stored, deleted and offered, and which answers are used at all.
#include <fmt/format.h>

#include "core/config/peer_registry.hpp"
#include "core/peer_http/fallback_records.hpp"
#include "core/vault/references.hpp"
#include "core/vault/placeholder.hpp"
#include "unit/sync/memory_peer.hpp"

namespace qf::sync::testing {
namespace {

// Drives run_round over its HTTP routes: the inherited peer refuses to open, so the round turns to
// GET, POST and DELETE calls. A path without an entry in http_bodies gets no answer, which the
// tests use to choose the route a round takes.
class Fallback : public RoundTest {
 protected:
  void SetUp() override {
    RoundTest::SetUp();
    // This closes just the fixture's own peer; a test that builds another MemoryPeer has to clear
    // the flag there as well.
    peer.opens = false;
  }
  // The record of a clip as the peer lists it, its content sealed here.
  std::string listed(const std::string& id, const std::string& plain, int64_t ts, std::string mime = "text/plain",
                     uint64_t payload_size = 0) {
    vault::StoredClipEntry e;
    e.clip_id = id;
    e.origin_node_id = "peer-there";
    e.timestamp_ms = ts;
    e.mime_types = {std::move(mime)};
    // Zero means the length of `plain`, so "their text" is listed as 10 bytes.
    e.payload_size_bytes = payload_size ? payload_size : plain.size();
    e.nonce = vault::generate_aead_nonce();
    std::string sealed = vault::encrypt_chacha20_poly1305(*key, plain, e.nonce).value();
    return write_announce_item(announce_item_for_clip(e, "default", sealed));
  }
  std::vector<std::string> log_of(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : peer.log)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
};

TEST_F(Fallback, RequestsInOrderStoresWhatIsListedAndOffersWhatThePeerLacks) {
  peer.http_bodies["/api/peers?mesh=default&probe=false"] =
      R"([{"peer_id":"new-peer","host":"10.0.0.6","port":5288,"is_trusted":true}])";
  // A usable sync listing is enough for the round: GET /api/clips does not show up in the log
  // below.
  peer.http_bodies["/api/mesh/sync?mesh=default"] = "[" + listed("from-peer", "their text", 500) + "]";
  local_clip("mine-1", 100, 40);
  local_clip("mine-2", 200, 40, "image/png");
  auto counts = run(run_round(round, peer));
  EXPECT_EQ(counts.received, 1u);
  EXPECT_EQ(counts.peer_changes, 1u);
  EXPECT_EQ(peer.log, (std::vector<std::string>{"GET /api/peers?mesh=default&probe=false",
                                                "GET /api/mesh/sync?mesh=default", "POST /api/mesh/announce",
                                                "POST /api/mesh/announce"}));
  EXPECT_EQ(peer.last_get_timeout, 3000u);
  auto got = vault::load_clip_payload(paths, "from-peer");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(vault::as_view((*got)->payload), "their text");
  EXPECT_TRUE(load_peer_registry_for_mesh(config, "default")->peers.at("new-peer").is_trusted);
  // Newest first, 13 keys, compact, the whole blob never in the second form.
  ASSERT_EQ(peer.posted.size(), 2u);
  EXPECT_TRUE(peer.posted[0].starts_with(R"({"clip_id":"mine-2","origin_node_id":"node-here","mesh":"default",)"))
      << peer.posted[0];
  EXPECT_TRUE(peer.posted[0].ends_with(R"(","encrypted_payload_base64":""})")) << peer.posted[0];
  EXPECT_EQ(peer.posted[0].find(' '), std::string::npos);
  // Delivered without the intake, and relayed.
  ASSERT_TRUE(eventually([&] { return deliveries->size(&DeliveryLog::delivered) == 1 &&
                                      deliveries->size(&DeliveryLog::relayed) == 1; }));
  EXPECT_EQ(deliveries->size(&DeliveryLog::intake), 0u);
  EXPECT_EQ(deliveries->delivered.at(0), "from-peer from ");
}

// No sync listing is scripted, so the round asks for the plain clip list instead. 22 clips are
// stored here and the peer names two of them, which leaves 20 to offer; 15 are posted, so the cap
// and not the supply ends the offers.
TEST_F(Fallback, ABareClipListingCapsTheOffersAndTheirIdsAreHeld) {
  for (int i = 0; i < 20; ++i) local_clip(fmt::format("c{:02d}", i), 1000 + i, 40);
  // Newer than the c clips, so these two would be offered first if the peer's ids were not read.
  local_clip("a", 5000, 40);
  local_clip("b", 5001, 40);
  // Both spellings of the id key count, and the entry without an id does not spoil the others.
  peer.http_bodies["/api/clips?mesh=default"] = R"([{"clip_id":"a"},{"clipId":"b"},{"size":1}])";
  (void)run(run_round(round, peer));
  EXPECT_EQ(peer.count("GET /api/clips?mesh=default"), 1u);
  ASSERT_EQ(peer.posted.size(), 15u);
  for (const auto& body : peer.posted) {
    EXPECT_FALSE(body.starts_with(R"({"clip_id":"a")")) << body;
    EXPECT_FALSE(body.starts_with(R"({"clip_id":"b")")) << body;
  }
}

TEST_F(Fallback, AnswersThatAreNotListsAreNotUsed) {
  local_clip("mine", 100, 40);
  struct Case {
    std::string name, peers, sync;
    bool clip_listing;
  };
  PeerRegistry before = load_peer_registry_for_mesh(config, "default").value();
  for (const Case& c : {Case{"an object", "[]", "{}", false},
                        Case{"not UTF-8", "[]", std::string("[\xff]"), true},
                        Case{"port 70000 spoils the peers", R"([{"peer_id":"p","host":"10.0.0.6","port":70000}])",
                             "[]", false}}) {
    MemoryPeer p;
    p.opens = false;
    p.http_bodies["/api/peers?mesh=default&probe=false"] = c.peers;
    p.http_bodies["/api/mesh/sync?mesh=default"] = c.sync;
    Round r = round;
    (void)run(run_round(r, p));
    EXPECT_EQ(p.count("GET /api/clips"), c.clip_listing ? 1u : 0u) << c.name;
    // An empty list says that the peer lacks "mine"; after an unusable answer nothing is offered.
    EXPECT_EQ(p.count("POST"), c.sync == "[]" ? 1u : 0u) << c.name;
    EXPECT_EQ(load_peer_registry_for_mesh(config, "default").value(), before) << c.name;
  }
}

// The peer lists the clip with a later time than it had here, 60 against 50, and still it is not
// stored again: the local deletion wins. With 3000 ms the round also deletes it at the peer; with
// 800 ms it leaves that out.
TEST_F(Fallback, ListedClipsDeletedHereAreDeletedThereExceptInAShortRound) {
  local_clip("gone", 50, 40);
  ASSERT_TRUE(vault::delete_vault_clip_by_id(paths, "gone").ok());
  for (uint64_t budget : {3000u, 800u}) {
    MemoryPeer p;
    p.opens = false;
    p.http_bodies["/api/mesh/sync?mesh=default"] = "[" + listed("gone", "back", 60) + "]";
    Round r = round;
    r.budget_ms = budget;
    EXPECT_EQ(run(run_round(r, p)).received, 0u);
    EXPECT_EQ(p.count("DELETE /api/clips/gone"), budget == 3000 ? 1u : 0u);
  }
}

// Four listed clips, one per outcome: a placeholder for 40000 bytes is replaced by the fetched
// blob, one for 500000 bytes is stored as it is, absent content is asked for and the clip skipped
// when the peer has none, and a nonce that does not decode drops the clip without a request.
TEST_F(Fallback, WhenTheContentIsFetched) {
  std::string nonce = vault::generate_aead_nonce();
  std::string placeholder = vault::seal_remote_placeholder(*key, nonce).value();
  // Same nonce as the placeholder, since the listing names just one and the fetched blob has to
  // open with it.
  std::string real = vault::encrypt_chacha20_poly1305(*key, std::string(40000, 'r'), nonce).value();
  auto item = [&](const std::string& id, uint64_t size, std::string_view blob, bool bad_nonce = false) {
    MeshRestAnnounceItem m = announce_item_for_clip(
        vault::StoredClipEntry{.clip_id = id, .origin_node_id = "peer-there", .timestamp_ms = 10,
                               .mime_types = {"image/png"}, .payload_size_bytes = size, .nonce = nonce},
        "default", blob);
    if (bad_nonce) m.nonce_base64 = "@@@@";
    return write_announce_item(m);
  };
  peer.http_bodies["/api/mesh/sync?mesh=default"] =
      "[" + item("fetch-me", 40000, placeholder) + "," + item("keep-placeholder", 500000, placeholder) + "," +
      item("no-content", 40000, "") + "," + item("bad-nonce", 5, "0123456789abcdef0123") + "]";
  peer.http_bodies["/api/blob/fetch-me"] = real;
  auto counts = run(run_round(round, peer));
  EXPECT_EQ(counts.received, 2u);
  EXPECT_EQ(vault::clip_blob_size(paths.blobs_dir, "fetch-me"), real.size());
  EXPECT_EQ(vault::clip_blob_size(paths.blobs_dir, "keep-placeholder"), 24u);
  EXPECT_EQ(peer.count("GET /api/blob/"), 2u);  // fetch-me, no-content (404: skipped)
  EXPECT_FALSE(vault::find_vault_clip(paths, "no-content")->has_value());
  EXPECT_FALSE(vault::find_vault_clip(paths, "bad-nonce")->has_value());
}

TEST_F(Fallback, LargeImagesGoAsPlaceholdersToEveryPeer) {
  local_clip("png", 10, 70000, "image/png");
  peer.http_bodies["/api/mesh/sync?mesh=default"] = "[]";
  round.mobile_peer = true;
  (void)run(run_round(round, peer));
  ASSERT_EQ(peer.posted.size(), 1u);
  // A posted body is a single object; the brackets make it the list that the parser takes.
  auto items = parse_announce_items("[" + peer.posted[0] + "]");
  ASSERT_TRUE(items);
  auto content = decode_announced_content(items->at(0));
  EXPECT_EQ(content.ciphertext.size(), 8u);
  EXPECT_EQ(content.tag.size(), 16u);
  // Both sizes fit a 12-byte nonce written two ways: 12 * 2 = 24 hex digits, and 12 / 3 * 4 = 16
  // base64 characters.
  EXPECT_EQ(items->at(0).nonce.size(), 24u);
  EXPECT_EQ(items->at(0).nonce_base64.size(), 16u);
}

}  // namespace
}  // namespace qf::sync::testing

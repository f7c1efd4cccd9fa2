/*
 * Runs fetch_clip_from_peers against an in-memory origin and checks who is asked, in what order
 * and over which channel, and what is returned and stored. A test seals a clip into the vault with
 * hold_clip, saves the peers it needs, then calls fetch with seams built by seams_at. Those seams
 * log a request in `asked` before deciding whether the host answers, so requests that got nothing
 * show up too. `asked` keeps growing across the fetches of one test, so a test that fetches twice
 * clears it in between.
 */
#include <algorithm>

#include "core/config/peer_registry.hpp"
#include "core/config/transfer_state.hpp"
#include "receiver_fixture.hpp"

namespace qf::file_receiver::testing {
namespace {

class FetchTest : public ReceiverTest {
 protected:
  // Entries are keyed by peer id, so of two with the same id the later one stays. A failed ASSERT
  // here leaves only this helper; the test itself runs on.
  void peers(std::vector<PeerEntry> entries) {
    PeerRegistry reg;
    for (auto& e : entries) reg.peers[e.peer_id] = e;
    ASSERT_TRUE(save_peer_registry_for_mesh(reg, root / "config", "default").ok());
  }
  static PeerEntry peer(std::string id, std::string host, uint16_t port, bool trusted = true,
                        std::string fingerprint = kOriginFingerprint) {
    PeerEntry e;
    e.peer_id = std::move(id);
    e.host = std::move(host);
    e.port = port;
    e.cert_fingerprint = std::move(fingerprint);
    e.is_trusted = trusted;
    // Read from e.host because `host` has already been moved from. Starting out equal lets a test
    // tell a changed address from a verified one.
    e.verified_host = e.host;
    return e;
  }
  // The origin's channels, answering only at `live` and recording where
  // each request went.
  ReceiverSeams seams_at(Recorder& rec, std::string live) {
    ReceiverSeams s = rec.seams(origin);
    auto inner = origin.channels();
    s.channels.http_get = [this, inner, live](std::string h, uint16_t p, tls::PeerPin pin, std::string path,
                                              size_t cap) -> rt::Task<HttpAnswer> {
      // Logged before the host check, so a request to a dead address is still seen.
      asked.push_back("http " + h + ":" + std::to_string(p) + " " + path);
      if (h != live) co_return HttpAnswer{};
      co_return co_await inner.http_get(h, p, pin, path, cap);
    };
    s.channels.grpc_pull = [this, inner, live](std::string h, uint16_t p, tls::PeerPin pin, std::string id, rpc::ChannelSettings st,
                                               size_t cap) -> rt::Task<PullAnswer> {
      asked.push_back("grpc " + h + ":" + std::to_string(p) + " " + id);
      // An empty answer that is not marked silent: the caller goes on to HTTP at the same peer.
      if (h != live) co_return std::nullopt;
      co_return co_await inner.grpc_pull(h, p, pin, id, st, cap);
    };
    return s;
  }
  std::optional<std::string> fetch(ReceiverSeams seams) {
    // Needs hold_clip first: both the load result and the clip inside it are dereferenced
    // unchecked.
    auto loaded = vault::load_clip_payload(vault, std::string_view(kClip));
    vault::StoredClipEntry entry = (*loaded)->entry;
    return runtime->block_on(fetch_clip_from_peers("default", vault, entry, std::move(seams)));
  }
  std::vector<std::string> asked;
};

TEST_F(FetchTest, TheOriginIsAskedFirstAndLoopbackAtTheOwnPortNever) {
  hold_clip("QFREMOT1", {"text/plain"});
  // Of these five, three may be asked: localhost at 5288 is this node itself, and the last entry
  // is not trusted. The origin is listed second and its id sorts after "aaa-first-peer", so
  // neither order could put it first by chance.
  peers({peer("aaa-first-peer", "10.0.0.5", 7301), peer("desk-ann-fern", "10.0.0.2", 7301),
         peer("localhost-self", "localhost", 5288), peer("lo-other-port", "127.0.0.1", 6000),
         peer("not-trusted", "10.0.0.7", 7301, false)});
  Recorder rec;
  // No peer has the host "nowhere", so every candidate is tried to the end: three peers over two
  // channels make the six requests below.
  EXPECT_EQ(fetch(seams_at(rec, "nowhere")), std::nullopt);
  const std::string id = kClip;
  const std::string path = "/api/mesh/pull/" + id + "?mesh=default";
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "grpc 10.0.0.2:7301 " + id, "http 10.0.0.2:7301 " + path, "grpc 10.0.0.5:7301 " + id,
                       "http 10.0.0.5:7301 " + path, "grpc 127.0.0.1:6000 " + id, "http 127.0.0.1:6000 " + path}));
  EXPECT_EQ(rec.rediscoveries, 3);

  // This node's own port comes from its seam.
  asked.clear();
  ReceiverSeams own = seams_at(rec, "nowhere");
  own.own_port = [] { return uint16_t{6000}; };
  EXPECT_EQ(fetch(std::move(own)), std::nullopt);
  EXPECT_EQ(asked.size(), 6u);
  EXPECT_EQ(asked.back(), "http localhost:5288 " + path);
}

TEST_F(FetchTest, AWholePayloadReplacesThePlaceholder) {
  hold_clip("QFREMOT1", {"image/png"});
  peers({peer("desk-ann-fern", "10.0.0.2", 7301)});
  // The signature is 8 bytes, so the payload is 70000 bytes in all.
  origin.whole = "\x89PNG\r\n\x1a\n" + pattern_bytes(70000 - 8, 9);
  Recorder rec;
  EXPECT_EQ(fetch(seams_at(rec, "10.0.0.2")), origin.whole);
  EXPECT_EQ(stored_payload(), origin.whole);
}

TEST_F(FetchTest, AFileClipFallsBackToTheWholePullButNotAfterACancel) {
  origin.manifest = "QFMETA1\n5\n5\ta.txt\t/home/ann/a.txt\n";
  origin.files = {"hello"};
  origin.whole = "QFFILES1-bundle-stand-in";
  hold_clip(origin.manifest);
  peers({peer("desk-ann-fern", "10.0.0.2", 7301), peer("other-desk", "10.0.0.3", 7301)});

  // No manifest from this origin: the whole payload is the second try.
  origin.fail = [](const std::string& what, int) { return what == "manifest"; };
  Recorder rec;
  EXPECT_EQ(fetch(seams_at(rec, "10.0.0.2")), origin.whole);

  // A cancelled transfer asks nobody for anything more.
  hold_clip(origin.manifest);
  // The manifest must get through this time, or the fetch would never reach the chunk request that
  // triggers the cancel.
  origin.fail = nullptr;
  origin.on_request = [&](const std::string& what) {
    if (what.starts_with("chunk:")) {
      ASSERT_TRUE(cancel_all_transfers(root / "config").ok());
    }
  };
  asked.clear();
  Recorder second;
  EXPECT_EQ(fetch(seams_at(second, "10.0.0.2")), std::nullopt);
  // The last request is the range itself (file 0, offset 0, 5 bytes): after the cancel there is no
  // HTTP try for it, no whole pull and no request to other-desk.
  EXPECT_EQ(asked.back(), "grpc 10.0.0.2:7301 " + std::string(kClip) + ":chunk:0:0:5");
  EXPECT_EQ(stored_payload(), origin.manifest);
}

// A transfer that paused said "re-run paste to resume": nothing more is
// fetched (a second transfer would pause again and print its line twice).
// An origin that fell silent (a stopped process) is not asked for the whole
// payload either; the next candidate is.
TEST_F(FetchTest, APausedOrSilentTransferEndsTheFetchFromThatOrigin) {
  origin.manifest = "QFMETA1\n5\n5\ta.txt\t/home/ann/a.txt\n";
  origin.files = {"hello"};
  origin.whole = "QFFILES1-bundle-stand-in";
  hold_clip(origin.manifest);
  peers({peer("desk-ann-fern", "10.0.0.2", 7301), peer("other-desk", "10.0.0.3", 7301)});
  // Only ranges fail. The manifest still arrives, so the transfer starts and then pauses, unlike a
  // missing manifest, which leads to the whole pull.
  origin.fail = [](const std::string& what, int) { return what.starts_with("chunk:"); };
  Recorder rec;
  EXPECT_EQ(fetch(seams_at(rec, "10.0.0.2")), std::nullopt);
  EXPECT_NE(rec.status.find("Transfer paused"), std::string::npos);
  // First and last occurrence coincide, so the line was printed exactly once.
  EXPECT_EQ(rec.status.find("Transfer paused"), rec.status.rfind("Transfer paused"));
  const std::string whole = "grpc 10.0.0.2:7301 " + std::string(kClip);
  // The whole pull over gRPC is compared for equality because manifest and range requests begin
  // with the same text and would match a prefix.
  EXPECT_TRUE(std::none_of(asked.begin(), asked.end(), [&](const std::string& a) {
    return a == whole || a.find("/api/mesh/pull/") != std::string::npos || a.find("10.0.0.3") != std::string::npos;
  })) << ::testing::PrintToString(asked);

  origin.fail = nullptr;
  asked.clear();
  Recorder second;
  ReceiverSeams s = seams_at(second, "10.0.0.2");
  auto inner = s.channels.grpc_pull;
  // Wraps the logging channel: a request to the origin is logged as "silent" and never reaches
  // `inner`, while other hosts are logged as "grpc" as before.
  s.channels.grpc_pull = [&, inner](std::string h, uint16_t p, tls::PeerPin pin, std::string id, rpc::ChannelSettings st,
                                    size_t cap) -> rt::Task<PullAnswer> {
    if (h == "10.0.0.2") {
      asked.push_back("silent " + id);
      PullAnswer none;
      none.silent = true;
      co_return none;
    }
    co_return co_await inner(h, p, pin, id, st, cap);
  };
  // Nothing comes back although other-desk is asked, since the seams answer only at 10.0.0.2.
  EXPECT_EQ(fetch(s), std::nullopt);
  // PullPayload found the origin silent at the manifest: no HTTP after it,
  // no whole pull; the other peer is asked next.
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [](const std::string& a) { return a.starts_with("silent "); }), 1);
  EXPECT_TRUE(std::none_of(asked.begin(), asked.end(), [](const std::string& a) {
    return a.starts_with("http 10.0.0.2") && a.find("/api/mesh/pull/") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const std::string& a) { return a.find("10.0.0.3") != std::string::npos; }));
}

TEST_F(FetchTest, ARediscoveredAddressIsUsedAndSaved) {
  hold_clip("QFREMOT1", {"text/plain"});
  peers({peer("desk-ann-fern", "10.0.0.2", 7301)});
  origin.whole = "moved text";
  Recorder rec;
  rec.moved_to = Endpoint{"10.0.0.9", 7302};
  EXPECT_EQ(fetch(seams_at(rec, "10.0.0.9")), "moved text");
  // Loaded from disk again, which shows that the new address was saved and not just used for this
  // fetch.
  auto reg = load_peer_registry_for_mesh(root / "config", "default");
  ASSERT_TRUE(reg.ok());
  const auto& e = reg->peers.at("desk-ann-fern");
  EXPECT_EQ(e.host, "10.0.0.9");
  EXPECT_EQ(e.port, 7302);
  EXPECT_EQ(e.verified_host, "10.0.0.2");  // an address found on the LAN authorizes nothing
}

// Every request carries the pin of the entry it asks; an entry an earlier
// build paired (no real fingerprint) is asked nothing.
TEST_F(FetchTest, OnlyPinnedPeersAreAskedWithTheirPins) {
  hold_clip("QFREMOT1", {"text/plain"});
  const std::string other = "sha256:" + std::string(64, 'b');
  // Only other-desk has a full fingerprint. The clip's origin, normally asked first, is passed
  // over for "sha256:paired", and blank-desk for its empty one.
  peers({peer("desk-ann-fern", "10.0.0.2", 7301, true, "sha256:paired"), peer("other-desk", "10.0.0.3", 7301, true, other),
         peer("blank-desk", "10.0.0.4", 7301, true, "")});
  origin.whole = "from the other desk";
  Recorder rec;
  EXPECT_EQ(fetch(seams_at(rec, "10.0.0.3")), "from the other desk");
  EXPECT_EQ(origin.pins, (std::set<std::string>{"other-desk " + other}));
  EXPECT_TRUE(std::none_of(asked.begin(), asked.end(), [](const std::string& a) {
    return a.find("10.0.0.2") != std::string::npos || a.find("10.0.0.4") != std::string::npos;
  })) << ::testing::PrintToString(asked);
  // Entries without a usable pin are not looked up on the network either.
  EXPECT_EQ(rec.rediscoveries, 0);
}

TEST_F(FetchTest, NoPeersNoRequests) {
  hold_clip("QFREMOT1", {"text/plain"});
  // peers() is not called, so the fetch runs without a saved registry and must end quietly.
  Recorder rec;
  EXPECT_EQ(fetch(seams_at(rec, "10.0.0.2")), std::nullopt);
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace qf::file_receiver::testing

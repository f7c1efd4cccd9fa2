// One round against an in-memory peer: the exchange, the merge of peers,
// mesh id and clips, pulls, pushes back and delivery.
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/environment_restorer.hpp"
#include "core/base/clock.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/node_record.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_registry.hpp"
#include "core/peer_http/fallback_records.hpp"
#include "core/vault/references.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/sealed_markers.hpp"
#include "daemon/server/known_prefixes.hpp"
#include "unit/sync/memory_peer.hpp"

namespace qf::sync::testing {
namespace {

using rpc::StatusCode;

// The table pins both sides of the boundary: 1200 ms still counts as short, 1201 ms does not. A
// short round's request timeout is its budget raised to at least 1000 ms (800 gives 1000, 1200
// stays 1200). A full round's is raised to at least 12000 ms, so 1201 and 3000 both give 12000
// while 20000 stays as it is.
TEST(RoundValues, ShortRoundAndRequestTimeout) {
  struct Case {
    uint64_t budget;
    bool short_round;
    int64_t timeout;
  };
  for (const Case& c : {Case{800, true, 1000}, Case{1200, true, 1200}, Case{1201, false, 12000},
                        Case{3000, false, 12000}, Case{20000, false, 20000}}) {
    EXPECT_EQ(is_short_round(c.budget), c.short_round) << c.budget;
    EXPECT_EQ(round_request_timeout(c.budget).count(), c.timeout) << c.budget;
  }
}

// Colon, underscore, hyphen and "@" stay readable, because clip ids such as "id@work" contain them
// and the plain form is what the tests expect in paths. Other bytes are encoded one at a time in
// upper-case hex, so a two-byte UTF-8 character becomes two escapes.
TEST(RoundValues, PathPartsKeepPlainIdsAndEncodeTheRest) {
  EXPECT_EQ(encode_path_part("3f2a9c1e-0000-4000-8000-000000000001"), "3f2a9c1e-0000-4000-8000-000000000001");
  EXPECT_EQ(encode_path_part("__control__:update"), "__control__:update");
  EXPECT_EQ(encode_path_part("id@work"), "id@work");
  EXPECT_EQ(encode_path_part("a/b?c#d %\x01\xc3\xa9"), "a%2Fb%3Fc%23d%20%25%01%C3%A9");
  // In a query value "+" must be escaped too, since many servers read a bare one as a space.
  EXPECT_EQ(encode_query_value("a&b=c+d"), "a%26b%3Dc%2Bd");
}

// An empty vault sends the word "none" as its prefix list, not an empty value. The refusal set up
// here ends the round right after the exchange, which leaves one set of metadata to compare as a
// whole, so an extra or missing entry fails as well.
TEST_F(RoundTest, RequestMetadataInOrderWithNoneForAnEmptyVault) {
  peer.sync_status = rpc::RpcStatus{StatusCode::PermissionDenied, "Untrusted or revoked peer", {}};
  auto counts = run(run_round(round, peer));
  EXPECT_EQ(counts.received, 0u);
  ASSERT_EQ(peer.sync_md.size(), 1u);
  rpc::Metadata want{{"x-quillfern-have-prefixes", "none"},
                     {"x-quillfern-endpoint", "10.0.0.1:5288"},
                     {"x-quillfern-node-id", "node-here"},
                     {"x-quillfern-platform", "linux-x64"},
                     {"x-quillfern-version", "0.13.0"}};
  EXPECT_EQ(peer.sync_md[0], want);
  // Comparing the whole log, not a count, also shows that PermissionDenied led to no further call,
  // neither over gRPC nor over HTTP.
  EXPECT_EQ(peer.log, std::vector<std::string>{"SyncClips default"});
}

// The endpoint a round names carries the port this node's service listens
// on, as a push's does: the peer's AnnounceClip handler moves this node's
// entry there. Named 5288 by a daemon on another port, the round's own
// announcements left the peer unable to reach it on its next start.
TEST_F(RoundTest, RealRoundsNameTheServicePort) {
  const auto node_json = resolve_config_dir() / "node.json";
  // A hard-coded 5288 would pass the second case; 7301 is the one that shows the port is read from
  // the saved node.json.
  for (uint16_t port : {uint16_t{7301}, uint16_t{5288}}) {
    NodeConfig node = default_node_config();
    node.listen_port = port;
    ASSERT_TRUE(save_node_config(node, node_json));
    EXPECT_EQ(real_round_env("10.0.0.2").advertised_port, port);
  }
}

// The first index holds 801 entries that share 800 prefixes, "00000000" to "00000799", and the
// value must stop at "00000749". This test writes no blob for those entries, yet they count: an
// entry is left out for being a placeholder, not for lacking a file.
TEST_F(RoundTest, HavePrefixesAreTheSmallest750AndLeavePlaceholdersOut) {
  vault::VaultIndex index;
  for (int i = 0; i < 800; ++i) {
    vault::StoredClipEntry e;
    // Ids are made from the highest number down, so taking the first 750 in order of insertion
    // would give the wrong set.
    e.clip_id = fmt::format("{:08d}-tail", 799 - i);
    e.payload_size_bytes = 3;
    index.clips[e.clip_id] = e;
  }
  // Same first 8 bytes as "00000001-tail": one prefix.
  index.clips["00000001-other"] = vault::StoredClipEntry{.clip_id = "00000001-other"};
  std::string value = have_prefixes_value(paths, index);
  std::vector<std::string> want;
  for (int i = 0; i < 750; ++i) want.push_back(fmt::format("{:08d}", i));
  EXPECT_EQ(value, fmt::format("{}", fmt::join(want, ",")));

  // Both blobs are 24 bytes, which is the size of a sealed placeholder (8 bytes and a 16-byte tag)
  // but also of a real clip with 8 bytes of payload. The recorded payload size tells them apart:
  // 100 bytes cannot fit in such a blob, so that entry is a placeholder and must not be claimed as
  // held; 5 bytes can.
  vault::VaultIndex small;
  auto write_blob = [&](const std::string& id, size_t n) {
    std::ofstream(paths.blobs_dir / (id + ".bin"), std::ios::binary) << std::string(n, 'x');
  };
  write_blob("Placeholder-big", 24);
  write_blob("Small-24", 24);
  small.clips["Placeholder-big"] = vault::StoredClipEntry{.clip_id = "Placeholder-big", .payload_size_bytes = 100};
  small.clips["Small-24"] = vault::StoredClipEntry{.clip_id = "Small-24", .payload_size_bytes = 5};
  // The prefix keeps the case of the id here; read_response_metadata lowers the case of the
  // prefixes it takes in.
  EXPECT_EQ(have_prefixes_value(paths, small), "Small-24");
}

// Cancelled, DeadlineExceeded and PermissionDenied end the round. The other three statuses send it
// on to the HTTP fallback, whose request for the peer list serves here as the sign that the
// fallback began.
TEST_F(RoundTest, ExchangeStatusesThatEndTheRoundAndThoseThatFallBack) {
  struct Case {
    StatusCode code;
    bool fallback;
  };
  for (const Case& c : {Case{StatusCode::Cancelled, false}, Case{StatusCode::DeadlineExceeded, false},
                        Case{StatusCode::PermissionDenied, false}, Case{StatusCode::Unimplemented, true},
                        Case{StatusCode::Unavailable, true}, Case{StatusCode::Internal, true}}) {
    // A new peer and a copy of the round for each case keep the call log and the round's state
    // from carrying over into the next one.
    MemoryPeer p;
    p.sync_status = rpc::RpcStatus{c.code, "x", {}};
    Round r = round;
    auto counts = run(run_round(r, p));
    EXPECT_EQ(counts.received + counts.peer_changes, 0u);
    EXPECT_EQ(p.count("GET /api/peers?mesh=default&probe=false"), c.fallback ? 1u : 0u) << static_cast<int>(c.code);
  }
  // When the channel does not open at all, SyncClips is not even tried and the round goes straight
  // to HTTP.
  MemoryPeer closed;
  closed.opens = false;
  Round r = round;
  (void)run(run_round(r, closed));
  EXPECT_EQ(closed.count("SyncClips"), 0u);
  EXPECT_EQ(closed.count("GET /api/peers?mesh=default&probe=false"), 1u);
}

// Values are trimmed, and the platform keeps its case although the phone check accepts both
// "Android-14" and "iOS". A version with a control character is dropped whole, not cleaned up. In
// the prefix list, blanks and "none" fall away, case is lowered, and an entry shorter than eight
// characters, such as "0123", is kept.
TEST_F(RoundTest, ResponseMetadataSetsPlatformVersionPrefixesAndThePhoneFlag) {
  struct Case {
    std::string platform;
    bool mobile;
  };
  for (const Case& c : {Case{"Android-14", true}, Case{"iOS", true}, Case{"linux-x64", false}}) {
    Round r = round;
    // The version literal is split in two because a \x escape takes as many hex digits as follow
    // it, and "bad" consists of hex digits.
    read_response_metadata(r, {{"x-quillfern-platform", " " + c.platform + " "},
                               {"x-quillfern-version", "\x01" "bad"},
                               {"x-quillfern-have-prefixes", " ABCdef12 ,,none, 0123\t"}});
    EXPECT_EQ(r.mobile_peer, c.mobile) << c.platform;
    EXPECT_EQ(r.peer_platform, c.platform);
    EXPECT_FALSE(r.peer_version);
    EXPECT_EQ(r.peer_prefixes, (std::set<std::string>{"abcdef12", "0123"}));
  }
}

// Both helpers go through the registry file of the "default" mesh, so the tests below check what a
// merge saved, not what it held in memory.
class PeersMerge : public RoundTest {
 protected:
  // A failed ASSERT leaves this helper but not the calling test, which would then go on with the
  // old registry on disk.
  void write_peers(const PeerRegistry& reg) { ASSERT_TRUE(save_peer_registry_for_mesh(reg, config, "default").ok()); }
  PeerRegistry read_peers() { return load_peer_registry_for_mesh(config, "default").value(); }
  // Leaves verified_host and cert_fingerprint unset; a test that depends on either sets it on the
  // entry afterwards.
  static PeerEntry peer_at(std::string id, std::string host, std::string platform, std::string version,
                           bool trusted = true) {
    PeerEntry e;
    e.peer_id = std::move(id);
    e.host = std::move(host);
    e.port = 5288;
    e.is_trusted = trusted;
    e.platform = std::move(platform);
    e.version = std::move(version);
    return e;
  }
};

// The merge gets an empty peer list, so what changes comes from the answering peer's own metadata.
// A dashed platform such as "linux-x64" is not replaced by its bare form, the bare form gives way
// to the dashed one, a different system replaces the stored one, and a difference in case alone
// changes nothing. A version moves up but not down, loses its leading "v", and a lone "v" is
// ignored.
TEST_F(PeersMerge, TheAnsweringPeersPlatformAndVersion) {
  struct Case {
    std::string stored_platform, reported_platform, want_platform;
    std::string stored_version, reported_version, want_version;
  };
  for (const Case& c : {Case{"linux-x64", "linux", "linux-x64", "0.13.0", "v0.14.0", "0.14.0"},
                        Case{"linux", "linux-x64", "linux-x64", "0.13.0", "0.12.0", "0.13.0"},
                        Case{"freebsd-x64", "linux", "linux", "0.13.0", "v", "0.13.0"},
                        Case{"Linux", "linux", "Linux", "0.13.0", "0.13.0", "0.13.0"}}) {
    PeerRegistry reg;
    reg.peers["peer-there"] = peer_at("peer-there", "10.0.0.2", c.stored_platform, c.stored_version);
    write_peers(reg);
    Round r = round;
    r.peer_platform = c.reported_platform;
    r.peer_version = c.reported_version;
    merge_sync_peers(r, {});
    auto got = read_peers().peers.at("peer-there");
    EXPECT_EQ(got.platform, c.want_platform) << c.stored_platform << " / " << c.reported_platform;
    EXPECT_EQ(got.version, c.want_version) << c.reported_version;
  }
}

// Of the six listed entries, two may change the registry. This node's id and the revoked id are
// listed in upper case to show that they are matched without regard to case, and "self-address" is
// turned away because its host is this node's own.
TEST_F(PeersMerge, ListedPeersNeverBringBackRevokedIdsOrTouchTrustOrVerifiedHosts) {
  PeerRegistry reg;
  reg.peers["peer-there"] = peer_at("peer-there", "10.0.0.2", "linux", "");
  reg.peers["peer-there"].verified_host = "10.0.0.2";
  reg.peers["known-untrusted"] = peer_at("known-untrusted", "10.0.0.5", "linux-x64", "0.13.0", false);
  reg.revoked.insert("gone-peer");
  write_peers(reg);
  auto listed = [](std::string id, std::string host, bool trusted, std::string platform = "linux-x64",
                   std::string version = "0.13.0") {
    rpc::PeerSyncEntry p;
    p.peer_id = std::move(id);
    p.host = std::move(host);
    p.port = 0x10000 + 5288;  // the low 16 bits count
    p.is_trusted = trusted;
    p.platform = std::move(platform);
    p.version = std::move(version);
    return p;
  };
  // "peer-there" is listed at another host to show that hearsay does not move a known peer, while
  // its missing details are still filled in. "known-untrusted" is listed as trusted with a newer
  // version, and neither claim may be taken over.
  merge_sync_peers(round, {listed("NODE-HERE", "10.0.0.7", true), listed("GONE-PEER", "10.0.0.8", true),
                           listed("self-address", "10.0.0.1", true), listed("peer-there", "10.0.0.9", false),
                           listed("known-untrusted", "10.0.0.5", true, "linux-x64", "0.14.0"),
                           listed("new-trusted", "10.0.0.6", true)});
  auto got = read_peers();
  EXPECT_FALSE(got.peers.count("node-here") || got.peers.count("NODE-HERE"));
  EXPECT_FALSE(got.peers.count("gone-peer") || got.peers.count("GONE-PEER"));
  EXPECT_FALSE(got.peers.count("self-address"));
  const PeerEntry& there = got.peers.at("peer-there");
  EXPECT_EQ(there.host, "10.0.0.2");
  EXPECT_EQ(there.verified_host, "10.0.0.2");
  EXPECT_EQ(there.platform, "linux-x64");  // "linux" gives way to a dashed form
  EXPECT_EQ(there.version, "0.13.0");      // an empty version is filled
  EXPECT_FALSE(got.peers.at("known-untrusted").is_trusted);
  EXPECT_EQ(got.peers.at("known-untrusted").version, "0.13.0");
  const PeerEntry& fresh = got.peers.at("new-trusted");
  EXPECT_TRUE(fresh.is_trusted);
  // The listed port was 65536 + 5288 = 70824, which is 5288 once cut to 16 bits.
  EXPECT_EQ(fresh.port, 5288);
  // A new peer's address comes from another peer's word, so it is stored as host but not as
  // verified_host.
  EXPECT_TRUE(fresh.verified_host.empty());
  // The two changes are "peer-there", with platform and version together counting once, and
  // "new-trusted".
  EXPECT_EQ(round.counts.peer_changes, 2u);
}

// A pin counts as present when it has the full form, "sha256:" and 64 hex digits. So pin_a
// survives a differing pin_b, while "sha256:paired" is treated as missing and replaced. With the
// new peer that makes two changes on either path.
TEST_F(PeersMerge, ListedFingerprintsFillMissingPinsAndNeverChangeOne) {
  const std::string pin_a = "sha256:" + std::string(64, 'a'), pin_b = "sha256:" + std::string(64, 'b');
  // Both lists: SyncClips' peers and the fallback's "/api/peers".
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "/api/peers" : "SyncClips");
    // The registry is written afresh on both passes. Left over from the first, it would already
    // hold the pins and the second would count no changes.
    PeerRegistry reg;
    reg.peers["pinned-peer"] = peer_at("pinned-peer", "10.0.0.2", "linux-x64", "0.13.0");
    reg.peers["pinned-peer"].cert_fingerprint = pin_a;
    reg.peers["earlier-peer"] = peer_at("earlier-peer", "10.0.0.3", "linux-x64", "0.13.0");
    reg.peers["earlier-peer"].cert_fingerprint = "sha256:paired";
    write_peers(reg);
    std::vector<PeerEntry> items;
    for (const auto& [id, host] : {std::pair{"pinned-peer", "10.0.0.2"}, {"earlier-peer", "10.0.0.3"},
                                   {"new-peer", "10.0.0.6"}}) {
      PeerEntry e = peer_at(id, host, "linux-x64", "0.13.0");
      e.cert_fingerprint = pin_b;
      items.push_back(e);
    }
    Round r = round;
    if (fallback) {
      merge_fallback_peers(r, items);
    } else {
      std::vector<rpc::PeerSyncEntry> listed;
      for (const auto& e : items)
        listed.push_back(rpc::PeerSyncEntry{e.peer_id, e.host, e.port, e.cert_fingerprint, true, 1, e.platform,
                                            e.version});
      merge_sync_peers(r, listed);
    }
    auto got = read_peers();
    EXPECT_EQ(got.peers.at("pinned-peer").cert_fingerprint, pin_a);
    EXPECT_EQ(got.peers.at("earlier-peer").cert_fingerprint, pin_b);
    EXPECT_EQ(got.peers.at("new-peer").cert_fingerprint, pin_b);
    EXPECT_EQ(r.counts.peer_changes, 2u);
  }
}

// The empty string and kNilMeshId both mean that no id is recorded, so either one is replaced by a
// real answer. A recorded id stays even when the peer names a different one, and a nil answer is
// not written over an empty id.
TEST_F(PeersMerge, MeshIdIsAdoptedOnlyWhereNoneIsRecorded) {
  struct Case {
    std::string stored, answered, want;
  };
  for (const Case& c : {Case{"", "mesh-b", "mesh-b"}, Case{kNilMeshId, "mesh-b", "mesh-b"},
                        Case{"mesh-a", "mesh-b", "mesh-a"}, Case{"", kNilMeshId, ""}}) {
    MeshRegistry reg = default_mesh_registry();
    reg.meshes = {MeshEntry{"Default", c.stored, 1}};
    ASSERT_TRUE(save_mesh_registry(reg, mesh_registry_path(config)).ok());
    adopt_mesh_id(round, c.answered);
    EXPECT_EQ(load_mesh_registry(mesh_registry_path(config))->meshes.at(0).mesh_id, c.want);
  }
}

// The stored entry starts without a verified_host. After a round in which the peer's clips opened
// under the mesh key, the host the round talked to is recorded there, and later merges of listed
// peers leave it alone.
TEST_F(RoundTest, RoundStoresAnnouncedClipsAndVouchesForThePeersAddress) {
  PeerRegistry reg;
  reg.peers["peer-there"] = PeerEntry{.peer_id = "peer-there", .host = "10.0.0.2", .port = 7301, .is_trusted = true};
  ASSERT_TRUE(save_peer_registry_for_mesh(reg, config, "default").ok());
  peer.response.clips = {sealed_clip("clip-a", "hello", 100), sealed_clip("clip-b", "there", 300)};
  auto counts = run(run_round(round, peer));
  EXPECT_EQ(counts.received, 2u);
  EXPECT_TRUE(vault::find_vault_clip(paths, "clip-a")->has_value());
  EXPECT_EQ(load_peer_registry_for_mesh(config, "default")->peers.at("peer-there").verified_host, "10.0.0.2");
  EXPECT_EQ(peer.count("Announce"), 0u) << "the peer holds what it announced";

  // A clip that does not open under the mesh key is neither stored nor counted.
  MemoryPeer other;
  auto forged = sealed_clip("clip-c", "forged", 400);
  // One flipped bit in the tag is enough for the Poly1305 check to fail, so decryption returns no
  // payload to store.
  forged.auth_tag[0] ^= 1;
  other.response.clips = {forged};
  Round r = round;
  // The copied round may still carry the first round's count of two, so the counts are cleared
  // before the expected zero means anything.
  r.counts = {};
  EXPECT_EQ(run(run_round(r, other)).received, 0u);
  EXPECT_FALSE(vault::find_vault_clip(paths, "clip-c")->has_value());
}

// What a peer may not put into the vault, inline or by a pull: bytes under a
// key the mesh rotated away, reserved ids (not even revoked back when
// tombstoned here) and an id another mesh's clip goes by.
TEST_F(RoundTest, OldKeysReservedIdsAndOtherMeshesIdsAreRefused) {
  // The old key is put into this vault's keyring on purpose. The refusal then cannot come from the
  // key being unknown here; it has to come from the rule that announced clips open under the
  // current mesh key.
  vault::Key32 old_key;
  old_key.bytes.fill(0x42);
  vault::push_key_into_keyring(paths, old_key);
  std::string nonce = vault::generate_aead_nonce();
  std::string sealed = vault::encrypt_chacha20_poly1305(old_key, "under the old key", nonce).value();
  rpc::ClipAnnouncement old = sealed_clip("clip-old", "x", 10);
  old.metadata->nonce = nonce;
  // Sealed bytes are the ciphertext followed by a 16-byte tag. An announcement carries the two
  // apart, so they are split at size minus 16.
  old.preview_ciphertext = sealed.substr(0, sealed.size() - 16);
  old.auth_tag = sealed.substr(sealed.size() - 16);

  const std::string control = "__control__:rekey:" + std::string(64, 'e') + "@default";
  auto index = vault::load_vault_index(paths).value();
  // A tombstoned id would normally be answered with a Revoke, as the test of tombstoned clips
  // shows. The tombstone is planted so that the expected count of zero Revoke calls says something
  // about reserved ids.
  index.tombstones[control] = now_ms();  // an older build stored it, then it was deleted here
  ASSERT_TRUE(vault::save_vault_index(paths, index).ok());
  // Must follow the saved tombstone: the round judges announcements by its snapshot of the vault,
  // and an earlier one would not contain it.
  snapshot();

  // The second vault has a key and a clip of its own. Its raw blob is kept for comparison, so an
  // overwrite shows up even if the index still looks right.
  auto work = vault::prepare_vault_paths("work").value();
  auto work_key = vault::load_or_create_vault_key(work).value();
  std::string wn = vault::generate_aead_nonce();
  vault::ClipMetadata wm{.clip_id = "work-clip", .origin_node_id = "x", .timestamp_ms = 1,
                         .mime_types = {"text/plain"}, .payload_size_bytes = 1, .nonce = wn};
  ASSERT_TRUE(vault::commit_clip_to_vault(work, wm, vault::encrypt_chacha20_poly1305(work_key, "w", wn).value()).ok());
  const std::string work_blob = vault::read_clip_blob_file(work.blobs_dir, "work-clip")->value();
  rpc::ClipAnnouncement taken = sealed_clip("work-clip", std::string(100, 't'), 20);
  // Four bytes of ciphertext and no tag make the clip look announced without its payload. With an
  // empty log of pulls below, this shows that the id is refused before anything is fetched for it.
  taken.preview_ciphertext.resize(4);  // a payload to pull
  taken.auth_tag.clear();
  rpc::ClipAnnouncement pull_target = sealed_clip("clip-a:manifest", "m", 30);
  rpc::ClipAnnouncement other_mesh_ref = sealed_clip("clip-a@work", "w", 40);

  run(merge_announced_clips(round, peer, {old, sealed_clip(control, "not a clip", 50), taken, pull_target,
                                          other_mesh_ref}));
  EXPECT_EQ(round.counts.received, 0u);
  // Checks the saved index and not just the counter, since a clip could be stored without being
  // counted.
  EXPECT_TRUE(vault::load_vault_index(paths)->clips.empty());
  EXPECT_EQ(peer.count("Pull"), 0u);
  EXPECT_EQ(peer.count("Revoke"), 0u);
  EXPECT_EQ(vault::read_clip_blob_file(work.blobs_dir, "work-clip")->value(), work_blob);
}

// Content and name entries travel sealed both ways: what a peer sealed is
// stored in its place and order, a sealed entry that does not open keeps
// the clip out, and what this node offers (gRPC and HTTP) carries them sealed.
TEST_F(RoundTest, SealedEntriesComeBackInPlaceOrKeepTheClipOut) {
  // The two "x-qf-" entries stand between and after the plain types, so a round trip that merely
  // collected them at one end would be noticed.
  const std::vector<std::string> held = {"text/html", "x-qf-source:Mail", "text/plain", "x-qf-plain-b64:aGk="};
  vault::Key32 other;
  other.bytes.fill(9);
  // The payload is sealed correctly in each case; only the entries vary. Passing a seal_id that
  // differs from id imitates entries moved from another clip, which must fail because the sealing
  // is bound to the clip id.
  auto with_entries = [&](const std::string& id, const std::string& seal_id, const vault::Key32& k) {
    auto a = sealed_clip(id, "<b>hi</b>", 100, "text/html");
    a.metadata->mime_types = vault::seal_wire_markers(held, seal_id, k).value();
    return a;
  };
  peer.response.clips = {with_entries("clip-ok", "clip-ok", *key), with_entries("clip-other-key", "clip-other-key", other),
                         with_entries("clip-moved", "clip-ok", *key)};
  EXPECT_EQ(run(run_round(round, peer)).received, 1u);
  EXPECT_EQ(vault::find_vault_clip(paths, "clip-ok")->value().mime_types, held);
  EXPECT_FALSE(vault::find_vault_clip(paths, "clip-other-key")->has_value());
  EXPECT_FALSE(vault::find_vault_clip(paths, "clip-moved")->has_value());

  // Offers: the stored list goes sealed over gRPC and in the HTTP record.
  vault::ClipMetadata m;
  m.clip_id = "local-html";
  m.origin_node_id = "node-here";
  m.timestamp_ms = 50;
  m.mime_types = held;
  m.nonce = vault::generate_aead_nonce();
  // "<b>hi</b>" is nine bytes long, which has to match the payload encrypted below.
  m.payload_size_bytes = 9;
  ASSERT_TRUE(vault::commit_clip_to_vault(paths, m, vault::encrypt_chacha20_poly1305(*key, "<b>hi</b>", m.nonce).value())
                  .ok());
  snapshot();
  // Marks the clip received above as held by the peer, which leaves "local-html" as the one clip
  // to offer on either path.
  round.held_by_peer = {"clip-ok"};
  MemoryPeer p;
  run(announce_missing_clips(round, p, RoundPath::kGrpc, UINT64_MAX));
  run(announce_missing_clips(round, p, RoundPath::kHttpFallback, UINT64_MAX));
  ASSERT_EQ(p.announcements.size(), 1u);
  const auto& wire = p.announcements[0].metadata->mime_types;
  // Four stored entries become three on the wire: both "x-qf-" entries travel in one sealed entry,
  // placed where the first of them stood. Opening it must still put the second back at the end of
  // the list.
  ASSERT_EQ(wire.size(), 3u);
  EXPECT_TRUE(wire[1].starts_with("x-qf-sealed:"));
  EXPECT_EQ(vault::open_wire_markers(wire, "local-html", *key).value(), held);
  ASSERT_EQ(p.posted.size(), 1u);
  // The fallback posts a single JSON object, while the parser expects a list, hence the brackets.
  auto items = parse_announce_items("[" + p.posted[0] + "]");
  ASSERT_TRUE(items);
  EXPECT_EQ(vault::open_wire_markers((*items)[0].mime_types, "local-html", *key).value(), held);
  // Opening the sealed entry shows that the contents are there; these searches show that they do
  // not also stand in the record in plain form.
  EXPECT_EQ(p.posted[0].find("aGk="), std::string::npos);
  EXPECT_EQ(p.posted[0].find("Mail"), std::string::npos);
}

TEST_F(RoundTest, VerifiedHostIsNeverMoved) {
  PeerRegistry reg;
  reg.peers["peer-there"] = PeerEntry{.peer_id = "peer-there", .host = "10.0.0.2", .port = 7301, .is_trusted = true,
                                      .verified_host = "10.0.0.3"};
  ASSERT_TRUE(save_peer_registry_for_mesh(reg, config, "default").ok());
  peer.response.clips = {sealed_clip("clip-a", "hello", 100)};
  EXPECT_EQ(run(run_round(round, peer)).received, 1u);
  EXPECT_EQ(load_peer_registry_for_mesh(config, "default")->peers.at("peer-there").verified_host, "10.0.0.3");
}

// The peer's copy has a later time (60 against 50), but a deletion here outweighs it. A full round
// tells the peer to drop the clip; a short one saves the call and merely skips it.
TEST_F(RoundTest, TombstonedClipsAreRevokedInANormalRoundAndSkippedInAShortOne) {
  local_clip("gone", 50, 40);
  ASSERT_TRUE(vault::delete_vault_clip_by_id(paths, "gone").ok());
  for (bool short_round : {false, true}) {
    MemoryPeer p;
    p.response.clips = {sealed_clip("gone", "back again", 60)};
    Round r = round;
    // Setting the budget is enough here because run_round works out from it whether the round is
    // short. Tests that call merge_announced_clips directly set short_round themselves.
    r.budget_ms = short_round ? 800 : 3000;
    EXPECT_EQ(run(run_round(r, p)).received, 0u);
    EXPECT_EQ(p.count("Revoke gone"), short_round ? 0u : 1u);
    EXPECT_FALSE(vault::find_vault_clip(paths, "gone")->has_value());
    if (!short_round) {
      EXPECT_EQ(p.revocations.at(0).origin_node_id, "node-here");
      // A peer serves only a call naming the id its key is pinned under.
      EXPECT_EQ(p.revoke_md.at(0), (rpc::Metadata{{"x-quillfern-node-id", "node-here"}}));
      // The revocation carries the current wall-clock time in milliseconds, not the clip's own
      // time of 50 or 60.
      EXPECT_GT(p.revocations.at(0).revoked_at_ms, 1600000000000);
      EXPECT_TRUE(p.revocations.at(0).signature.empty());
    }
  }
}

// The cases run in sequence on one stored clip, so their order matters. Time goes from 500 to 600
// in the third, and the fourth, older at 300, changes the pin while the time stays at 600.
// Updating a held clip does not count as receiving one.
TEST_F(RoundTest, HeldClipsChangeOnlyForANewerTimeOrAnotherPinState) {
  local_clip("held", 500, 40);
  struct Case {
    int64_t ts;
    bool pinned;
    int64_t want_ts;
    bool want_pinned;
  };
  for (const Case& c : {Case{500, false, 500, false}, Case{400, false, 500, false}, Case{600, false, 600, false},
                        Case{300, true, 600, true}}) {
    // Taken again in each pass, because the previous case may have changed the stored time that
    // the next announcement is compared with.
    snapshot();
    auto a = sealed_clip("held", "whatever", c.ts);
    a.metadata->is_pinned = c.pinned;
    Round r = round;
    r.snapshot = round.snapshot;
    run(merge_announced_clips(r, peer, {a}));
    auto now = vault::find_vault_clip(paths, "held").value().value();
    EXPECT_EQ(now.timestamp_ms, c.want_ts) << c.ts;
    EXPECT_EQ(now.is_pinned, c.want_pinned) << c.ts;
    EXPECT_EQ(r.counts.received, 0u);
  }
}

// The pulled payload of a clip announced without it, by what the stream does.
TEST_F(RoundTest, PullStreamsAreTakenOnlyWhole) {
  std::string nonce = vault::generate_aead_nonce();
  std::string sealed = vault::encrypt_chacha20_poly1305(*key, std::string(40000, 'q'), nonce).value();
  // The sealed payload is 40000 + 16 = 40016 bytes, cut into 15000, 15000 and 10016.
  std::string a = sealed.substr(0, 15000), b = sealed.substr(15000, 15000), c = sealed.substr(30000);
  struct Case {
    std::string name;
    std::vector<rpc::PayloadStreamItem> items;
    std::optional<std::string> blob_body;
    bool stored;
    size_t reads;
  };
  const rpc::RpcStatus broken{StatusCode::Unavailable, "reset", {}};
  // With a declared count of three the pull stops after index 2, so the junk chunk stays unread. A
  // count of 0 means unknown, and the end of the stream completes the payload. A stream that
  // breaks, ends early or is empty gives nothing to store by itself; the blob request must then
  // bring the whole payload, not the remainder.
  std::vector<Case> cases{
      {"three of three, stops at index 2", {chunk(a, 0, 3), chunk(b, 1, 3), chunk(c, 2, 3), chunk("junk", 3, 3)}, {}, true, 3},
      {"count 0 reads to the end", {chunk(a, 0, 0), chunk(b, 0, 0), chunk(c, 0, 0)}, {}, true, 3},
      {"broken after one chunk, no blob", {chunk(a, 0, 3), broken}, {}, false, 2},
      {"broken after one chunk, then the blob", {chunk(a, 0, 3), broken}, sealed, true, 2},
      {"ends before its last chunk", {chunk(a, 0, 3), chunk(b, 1, 3)}, {}, false, 2},
      {"empty stream, then the blob", {}, sealed, true, 0},
  };
  int n = 0;
  for (const Case& t : cases) {
    const std::string id = fmt::format("pulled-{}", n++);
    MemoryPeer p;
    p.streams[id] = t.items;
    if (t.blob_body) p.http_bodies["/api/blob/" + id] = *t.blob_body;
    rpc::ClipAnnouncement ann;
    ann.metadata = rpc::ClipMetadata{.clip_id = id, .origin_node_id = "peer-there", .timestamp_ms = 10,
                                     .mime_types = {"text/plain"}, .payload_size_bytes = 40000, .nonce = nonce};
    ann.preview_ciphertext = sealed.substr(0, 4);
    Round r = round;
    run(merge_announced_clips(r, p, {ann}));
    EXPECT_EQ(r.counts.received, t.stored ? 1u : 0u) << t.name;
    EXPECT_EQ(p.stream_reads[id], t.reads) << t.name;
    // Comes down to this: the blob is requested once when the stream did not yield its three
    // chunks, and not at all when it did, whether or not the peer has a blob to give.
    EXPECT_EQ(p.count("GET /api/blob/" + id), t.items.empty() || !t.stored || t.blob_body ? (t.reads == 3 ? 0u : 1u) : 0u)
        << t.name;
    auto got = vault::load_clip_payload(paths, id);
    EXPECT_EQ(got.ok() && got->has_value(), t.stored) << t.name;
  }
}

// The streamed bytes are a marker, a nonce and the sealed payload. The metadata names a different
// nonce, so the clip opens only if the one inside the envelope is used, and the stored clip must
// be readable by that one too.
TEST_F(RoundTest, PulledEnvelopeBringsItsOwnNonce) {
  std::string env_nonce = vault::generate_aead_nonce();
  std::string sealed = vault::encrypt_chacha20_poly1305(*key, "enveloped payload", env_nonce).value();
  peer.streams["env"] = {chunk("QFPULL01" + env_nonce + sealed, 0, 1)};
  rpc::ClipAnnouncement ann;
  ann.metadata = rpc::ClipMetadata{.clip_id = "env", .origin_node_id = "peer-there", .timestamp_ms = 10,
                                   .mime_types = {"text/plain"}, .payload_size_bytes = 17,
                                   .nonce = vault::generate_aead_nonce()};
  run(merge_announced_clips(round, peer, {ann}));
  auto got = vault::load_clip_payload(paths, "env");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(vault::as_view((*got)->payload), "enveloped payload");
  // The pull names this node: a daemon refuses a call that names no id.
  ASSERT_EQ(peer.pull_md.size(), 1u);
  EXPECT_EQ(peer.pull_md[0], (rpc::Metadata{{"x-quillfern-node-id", "node-here"}}));
}

// A short round stops pulling once 24 clips are stored; a full round pulls
// every clip that came without its payload (a catch-up takes one round, not
// one per 24 clips), side by side, and commits in batches as it goes.
TEST_F(RoundTest, PlaceholdersAreStoredAsTheyComeAndOnlyShortRoundsStopPulling) {
  struct Case {
    uint64_t budget_ms;
    int inline_clips, pulled_clips;
    size_t pulls, stored;
  };
  // The last case's inline clips fill more than one batch.
  const int more = static_cast<int>(kBatchClips) + 44;
  // Besides the inline and pulled clips there are always two more, "big" and "still-inline". The
  // short round stores 24 + 2 = 26 and leaves out the pull; the full one stores 24 + 1 + 2 = 27;
  // the last stores its inline clips plus 40 + 2.
  const Case cases[] = {{800, 24, 1, 0, 26}, {3000, 24, 1, 1, 27}, {3000, more, 40, 40, static_cast<size_t>(more) + 42}};
  size_t held = 0;
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    // The cases share one vault, so ids carry the case number and "held" keeps the running total
    // expected in it.
    auto id = [&](std::string_view what) { return fmt::format("c{}-{}", n, what); };
    MemoryPeer p;
    std::string nonce = vault::generate_aead_nonce();
    std::string placeholder = vault::seal_remote_placeholder(*key, nonce).value();
    rpc::ClipAnnouncement big;
    big.metadata = rpc::ClipMetadata{.clip_id = id("big"), .origin_node_id = "peer-there", .timestamp_ms = 5,
                                     .mime_types = {"image/png"}, .payload_size_bytes = 100000, .nonce = nonce};
    // The 24-byte placeholder is split like any sealed payload, into 8 bytes of ciphertext and 16
    // of tag.
    big.preview_ciphertext = placeholder.substr(0, 8);
    big.auth_tag = placeholder.substr(8);
    std::vector<rpc::ClipAnnouncement> clips{big};
    for (int i = 0; i < c.inline_clips; ++i) clips.push_back(sealed_clip(id(fmt::format("inline-{}", i)), "text", 100 + i));
    for (int i = 0; i < c.pulled_clips; ++i) {
      const std::string pulled = id(fmt::format("pull-{}", i));
      rpc::ClipAnnouncement needs_pull = sealed_clip(pulled, std::string(100, 'x'), 1000 + i);
      // The stream must be filled before the announcement is cut down below, or the full sealed
      // bytes would be lost.
      p.streams[pulled] = {chunk(needs_pull.preview_ciphertext + needs_pull.auth_tag, 0, 1)};
      needs_pull.preview_ciphertext.resize(4);
      needs_pull.auth_tag.clear();
      clips.push_back(needs_pull);
    }
    // Placed after the clips that need a pull, to show that a short round which stopped pulling
    // still stores what arrives inline.
    clips.push_back(sealed_clip(id("still-inline"), "text", 300));
    Round r = round;
    r.budget_ms = c.budget_ms;
    r.short_round = is_short_round(c.budget_ms);
    run(merge_announced_clips(r, p, clips));
    const std::string name = fmt::format("budget {}, {} inline, {} to pull", c.budget_ms, c.inline_clips, c.pulled_clips);
    EXPECT_EQ(r.counts.received, c.stored) << name;
    EXPECT_EQ(r.received.size(), c.stored) << name;
    EXPECT_EQ(p.count("Pull"), c.pulls) << name;
    // The placeholder is stored as it came, although the metadata speaks of 100000 bytes; it
    // causes no pull, which is why the expected pulls leave it out.
    EXPECT_EQ(vault::clip_blob_size(paths.blobs_dir, id("big")), 24u) << name;
    EXPECT_TRUE(vault::find_vault_clip(paths, id("still-inline"))->has_value()) << name;
    held += c.stored;
    EXPECT_EQ(vault::list_vault_clips_newest_first(paths)->size(), held) << name;
    // A clip announced without its payload is not recorded as held by the peer, even after a
    // successful pull. One that came complete is, and a placeholder counts as complete here.
    EXPECT_FALSE(r.held_by_peer.count(id("pull-0"))) << name;
    EXPECT_TRUE(r.held_by_peer.count(id("big"))) << name;
    for (int i = 0; i < c.pulled_clips; ++i) {
      auto got = vault::load_clip_payload(paths, id(fmt::format("pull-{}", i)));
      ASSERT_TRUE(got.ok()) << name << " " << i;
      EXPECT_EQ(got->has_value(), c.pulls > 0) << name << " " << i;
      if (got->has_value()) {
        EXPECT_EQ(vault::as_view((*got)->payload), std::string(100, 'x')) << name << " " << i;
      }
    }
  }
}

// A pull in the window may bring a few MiB whatever size the peer
// announced: a payload past that is dropped there and pulled again alone, so
// eight pulls at once never hold eight times the whole cap.
TEST_F(RoundTest, APayloadLargerThanAnnouncedIsPulledAgainAlone) {
  MemoryPeer p;
  std::vector<rpc::ClipAnnouncement> clips;
  const std::string large(6u << 20, 'L');
  for (std::string id : {"small-1", "understated", "small-2"}) {
    const std::string plain = id == "understated" ? large : std::string(100, 's');
    rpc::ClipAnnouncement a = sealed_clip(id, plain, 1000);
    // All three claim 100 bytes, so nothing in the announcement sets the large one apart before
    // its chunks arrive.
    a.metadata->payload_size_bytes = 100;
    const std::string sealed = a.preview_ciphertext + a.auth_tag;
    // The large payload is 6291456 + 16 sealed bytes, which makes 97 chunks of up to 65536. Two
    // complete pulls would read 194 items, so a total below that proves that the first was cut
    // short. The small ones fit in a single chunk.
    for (size_t at = 0, n = 0, total = (sealed.size() + 65535) / 65536; at < sealed.size(); at += 65536, ++n)
      p.streams[id].push_back(chunk(sealed.substr(at, 65536), n, total));
    a.preview_ciphertext.resize(4);
    a.auth_tag.clear();
    clips.push_back(a);
  }
  run(merge_announced_clips(round, p, clips));
  EXPECT_EQ(p.count("Pull understated"), 2u);
  // The name is matched as a prefix, so this is one pull for each of the two small clips; with the
  // two for the large one that makes four.
  EXPECT_EQ(p.count("Pull small-"), 2u);
  // Each pull names this node: a peer serves no call that names nobody.
  ASSERT_EQ(p.pull_md.size(), 4u);
  for (const auto& md : p.pull_md) EXPECT_EQ(md, (rpc::Metadata{{"x-quillfern-node-id", "node-here"}}));
  // The first pull stopped once past the window's share, not at the end.
  EXPECT_LT(p.stream_reads["understated"], 2 * p.streams["understated"].size());
  EXPECT_EQ(round.counts.received, 3u);
  auto got = vault::load_clip_payload(paths, "understated");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(vault::as_view((*got)->payload), large);
}

class AnnounceLoop : public RoundTest {
 protected:
  std::vector<std::string> announced_ids(const MemoryPeer& p) {
    std::vector<std::string> ids;
    for (const auto& a : p.announcements) ids.push_back(a.metadata->clip_id);
    return ids;
  }
};

// Times rise with the number, so newest first runs from c19 down, and the fifteenth success is
// c05.
TEST_F(AnnounceLoop, AShortRoundStopsAfter15SuccessesNewestFirst) {
  for (int i = 0; i < 20; ++i) local_clip(fmt::format("c{:02d}", i), 1000 + i, 40);
  snapshot();
  uint64_t n = run(announce_missing_clips(round, peer, RoundPath::kGrpc, kShortAnnounceCap));
  EXPECT_EQ(n, 15u);
  auto ids = announced_ids(peer);
  ASSERT_EQ(ids.size(), 15u);
  EXPECT_EQ(ids.front(), "c19");
  EXPECT_EQ(ids.back(), "c05");

  MemoryPeer refusing;
  // Refused announcements do not use up the cap. With none accepted, the loop goes through all 20
  // clips and returns 0.
  refusing.refuse_announce = true;
  EXPECT_EQ(run(announce_missing_clips(round, refusing, RoundPath::kGrpc, kShortAnnounceCap)), 0u);
  EXPECT_EQ(refusing.announcements.size(), 20u);
}

TEST_F(AnnounceLoop, WhatEachClipIsSentAs) {
  struct Case {
    std::string id, mime;
    size_t blob;
    uint64_t payload_size;
    bool mobile;
    std::optional<size_t> sent;  // ciphertext + tag; nothing: not announced
  };
  // The limit for images is 65552 bytes, or 65536 of payload and a 16-byte tag. One byte more and
  // a desktop gets a 24-byte placeholder, while a phone gets the whole image. Large text goes
  // whole. A stored placeholder, 24 bytes for a recorded 5000, is not offered, but a real 24-byte
  // blob with 8 bytes of payload is.
  std::vector<Case> cases{
      {"png-desktop", "image/png", 70000, 0, false, 24},
      {"png-phone", "image/png", 70000, 0, true, 70000},
      {"at-limit", "image/png", 65552, 0, false, 65552},
      {"over-limit", "image/png", 65553, 0, false, 24},
      {"html", "text/html", 200000, 0, false, 200000},
      {"ten-bytes", "image/png", 10, 0, false, 10},
      {"placeholder-here", "image/png", 24, 5000, false, std::nullopt},
      {"tiny-24", "image/png", 24, 8, false, 24},
  };
  for (const Case& c : cases) {
    if (c.blob >= 16) {
      local_clip(c.id, 10, c.blob, c.mime, c.payload_size);
    } else {
      // A blob below 16 bytes cannot even hold a tag, so the clip is first stored at 16 and its
      // file then cut to the wanted size on disk.
      vault::StoredClipEntry e = local_clip(c.id, 10, 16, c.mime, 3);
      std::ofstream(paths.blobs_dir / (c.id + ".bin"), std::ios::binary | std::ios::trunc) << std::string(c.blob, 'z');
    }
    snapshot();
    // Clips from earlier passes are still in the vault. Marking the other ids as held leaves one
    // clip that can be announced.
    round.held_by_peer.clear();
    for (const auto& other : cases)
      if (other.id != c.id) round.held_by_peer.insert(other.id);
    MemoryPeer p;
    Round r = round;
    r.mobile_peer = c.mobile;
    run(announce_missing_clips(r, p, RoundPath::kGrpc, UINT64_MAX));
    ASSERT_EQ(p.announcements.size(), c.sent ? 1u : 0u) << c.id;
    if (!c.sent) continue;
    const auto& a = p.announcements[0];
    EXPECT_EQ(a.preview_ciphertext.size() + a.auth_tag.size(), *c.sent) << c.id;
    // Bytes too short to contain a tag are sent entirely as ciphertext, with the tag left empty.
    EXPECT_EQ(a.auth_tag.size(), *c.sent < 16 ? 0u : 16u) << c.id;
    EXPECT_EQ(a.metadata->origin_node_id, "node-here");
    EXPECT_EQ(p.announce_md[0], (rpc::Metadata{{"x-quillfern-endpoint", "10.0.0.1:5288"},
                                               {"x-quillfern-node-id", "node-here"}}));
  }
}

// The peer's prefixes are in lower case, so "ABCDEF12-one" must be matched without regard to case
// to be skipped. The mesh name is compared by its exact spelling: "Default" is added to the
// origin, while the rounds above announce a plain "node-here".
TEST_F(AnnounceLoop, PeerPrefixesAndOtherMeshesOrigins) {
  local_clip("ABCDEF12-one", 10, 40);
  local_clip("other-two", 20, 40);
  snapshot();
  round.peer_prefixes = {"abcdef12"};
  round.mesh = "Default";
  run(announce_missing_clips(round, peer, RoundPath::kGrpc, UINT64_MAX));
  ASSERT_EQ(announced_ids(peer), std::vector<std::string>{"other-two"});
  EXPECT_EQ(peer.announcements[0].metadata->origin_node_id, "node-here@Default");
}

// Of three stored clips one goes through the intake: the newest, and of the two at time 300 it is
// "t300b". Relaying covers the three of them and names the host they came from as the one to leave
// out.
TEST_F(RoundTest, DeliveryTakesTheNewestThroughTheIntakeAndRelaysEveryClip) {
  peer.response.clips = {sealed_clip("t100", "a", 100), sealed_clip("t300a", "b", 300),
                         sealed_clip("t300b", "c", 300)};
  EXPECT_EQ(run(run_round(round, peer)).received, 3u);
  // Delivery goes on after run_round has returned, so the test waits for both counts before
  // reading the lists.
  ASSERT_TRUE(eventually([&] { return deliveries->size(&DeliveryLog::delivered) == 1 &&
                                      deliveries->size(&DeliveryLog::relayed) == 3; }));
  // The lists are filled from other threads, so they are read under the lock. Relays may finish in
  // any order and are sorted before the comparison.
  std::lock_guard l(deliveries->mu);
  EXPECT_EQ(deliveries->intake, std::vector<std::string>{"t300b remote"});
  EXPECT_EQ(deliveries->delivered, std::vector<std::string>{"t300b from node-here"});
  std::sort(deliveries->relayed.begin(), deliveries->relayed.end());
  EXPECT_EQ(deliveries->relayed, (std::vector<std::string>{"t100 not to 10.0.0.2", "t300a not to 10.0.0.2",
                                                           "t300b not to 10.0.0.2"}));
}

// The intake sees the clip and takes it for itself, which stops local delivery. Relaying does not
// depend on that answer.
TEST_F(RoundTest, ASwallowedClipIsNotDeliveredButStillRelayed) {
  swallow = true;
  peer.response.clips = {sealed_clip("s1", "a", 100)};
  EXPECT_EQ(run(run_round(round, peer)).received, 1u);
  ASSERT_TRUE(eventually([&] { return deliveries->size(&DeliveryLog::relayed) == 1 &&
                                      deliveries->size(&DeliveryLog::intake) == 1; }));
  // There is no event to wait for when something must not happen, so a short pause gives a wrong
  // delivery time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(deliveries->size(&DeliveryLog::delivered), 0u);
}

TEST_F(RoundTest, NothingStoredStartsNoTask) {
  EXPECT_EQ(run(run_round(round, peer)).received, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(deliveries->size(&DeliveryLog::intake) + deliveries->size(&DeliveryLog::relayed), 0u);
}

// The host is recorded without the part from "@" on, and the prefix is the first eight characters
// of the id in lower case. The record lives outside the round, so this test uses a host that no
// other test here names.
TEST_F(RoundTest, HeldClipsAreRecordedForThePeersHost) {
  round.host = "10.0.0.42@x";
  peer.response.clips = {sealed_clip("Prefix99-clip", "a", 100)};
  (void)run(run_round(round, peer));
  EXPECT_EQ(server::recall_known_prefixes({"10.0.0.42"}), std::set<std::string>{"prefix99"});
}

}  // namespace
}  // namespace qf::sync::testing

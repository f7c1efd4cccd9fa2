/*
 * Checks the rules for which peers may send control requests and how stored entries may change.
 * Registries are built in memory by the two helpers below, handed to the function under test and
 * then inspected, since merging, moving and revoking all edit the registry in place. The source
 * passed to a merge matters: local callers may grant trust, lift a revocation or move the verified
 * address, while remote ones may not. Many tests are tables whose loop builds a fresh registry per
 * row, so that one row's edits cannot leak into the next.
 */
#include "core/config/peer_trust.hpp"

#include "core/base/clock.hpp"
#include "core/config/peer_revocation.hpp"
#include "test_util.hpp"

namespace qf {
namespace {

// The initialiser is positional, so the argument order has to follow the field order of PeerEntry.
// The fingerprint "fp-" plus the id is not in pinned form, and verified_host starts out empty;
// tests that depend on either set it afterwards.
PeerEntry peer(const std::string& id, const std::string& host, uint16_t port = 5288, bool trusted = true,
               int64_t paired = 1, const std::string& platform = "", const std::string& version = "") {
  return PeerEntry{id, host, port, "fp-" + id, trusted, paired, platform, version, ""};
}

// The map key is given apart from the entry's own peer_id, which lets a test file an entry under a
// key that differs from it. A repeated key keeps the last entry.
PeerRegistry registry(std::initializer_list<std::pair<std::string, PeerEntry>> entries) {
  PeerRegistry r;
  for (const auto& [k, e] : entries) r.peers[k] = e;
  return r;
}

TEST(Authorize, Rules) {
  PeerRegistry empty;
  // Loopback is let in with an empty registry and no peer id, and the host is matched after
  // trimming and without regard to case.
  EXPECT_TRUE(authorize_peer_request(empty, std::nullopt, std::string_view("  LocalHost ")));
  EXPECT_TRUE(authorize_peer_request(empty, std::nullopt, std::string_view("::1")));
  EXPECT_FALSE(authorize_peer_request(empty, std::string_view("desk-bob-nova"), std::string_view("10.0.0.2")));

  // The two keys differ just in case, and the second holds an untrusted entry with another
  // peer_id. This separates a lookup by key from a match on peer_id.
  PeerRegistry reg = registry({{"desk-bob-nova", peer("desk-bob-nova", "10.0.0.2")},
                               {"Desk-Bob-Nova", peer("other-id", "10.0.0.3", 5288, false)}});
  // The part from the @ on is ignored, so the id alone decides here, without a host.
  EXPECT_TRUE(authorize_peer_request(reg, std::string_view("desk-bob-nova@work"), std::nullopt));
  EXPECT_TRUE(authorize_peer_request(reg, std::string_view("Desk-Bob-Nova"), std::nullopt))
      << "an untrusted entry under the piece hides the key, but the trusted entry's peer_id matches";
  // The id is unknown, but the host belongs to a trusted entry, and that is enough.
  EXPECT_TRUE(authorize_peer_request(reg, std::string_view("stranger"), std::string_view("10.0.0.2")));
  EXPECT_FALSE(authorize_peer_request(reg, std::string_view("@desk-bob-nova"), std::string_view("10.0.0.3")));
  EXPECT_FALSE(authorize_peer_request(reg, std::nullopt, std::nullopt));
}

TEST(RememberCallingPeer, RekeysProvisionalEntry) {
  // With the clock fixed at 1000, the check on paired_at_ms below shows that re-keying stamps a
  // new pairing time over the stored 5.
  ScopedTestClock clock([] { return int64_t{1000}; });
  // With no port in the call, or with port 80, the entry keeps its 6000. Port 5288 is accepted and
  // replaces it.
  struct Case {
    std::optional<uint16_t> port;
    uint16_t expected;
  } cases[] = {{std::nullopt, 6000}, {80, 6000}, {5288, 5288}};
  for (const auto& c : cases) {
    PeerRegistry reg = registry({{"peer-12ab", peer("peer-12ab", "10.0.0.4", 6000, true, 5)}});
    // The id in the call is normalised before it becomes the key: "@w" is cut off, letters go to
    // lower case, and surplus leading pieces are joined until three remain, so My-Desk-Bob-Nova
    // becomes mydesk-bob-nova.
    ASSERT_TRUE(remember_calling_peer(reg, std::string_view(" 10.0.0.4 "), c.port, std::string_view("My-Desk-Bob-Nova@w")));
    ASSERT_EQ(reg.peers.size(), 1u);
    const PeerEntry& e = reg.peers.at("mydesk-bob-nova");
    EXPECT_EQ(e.host, "10.0.0.4");
    EXPECT_EQ(e.port, c.expected);
    EXPECT_EQ(e.paired_at_ms, 1000);
    // The fingerprint travels with the entry. It still carries the provisional id, which proves
    // that the old entry was moved and not built anew.
    EXPECT_EQ(e.cert_fingerprint, "fp-peer-12ab");
  }
  // An id that already has a named entry is not learned again, even when the call comes from a
  // different host.
  PeerRegistry stored = registry({{"desk-bob-nova", peer("desk-bob-nova", "10.0.0.2")}});
  EXPECT_FALSE(remember_calling_peer(stored, std::string_view("10.0.0.9"), 5000, std::string_view("desk-bob-nova")));
  PeerRegistry revoked = registry({{"peer-12ab", peer("peer-12ab", "10.0.0.4")}});
  // The revoked id is stored in upper case and the caller sends lower case, so the comparison has
  // to ignore case. Otherwise a revoked peer could come back through a provisional entry at its
  // address.
  revoked.revoked.insert("DESK-BOB-NOVA");
  EXPECT_FALSE(remember_calling_peer(revoked, std::string_view("10.0.0.4"), 5288, std::string_view("desk-bob-nova")));
  // A loopback address says nothing about which peer is calling, so no entry is made from it.
  EXPECT_FALSE(remember_calling_peer(revoked, std::string_view("127.0.0.1"), 5288, std::string_view("x-y-nova")));
}

TEST(MergePeerEntry, AddressAndPlatformRules) {
  // Placeholder at loopback: dropped.
  PeerRegistry reg;
  merge_peer_entry(reg, peer("peer-1", "127.0.0.1"));
  EXPECT_TRUE(reg.peers.empty());

  // Generic merged id at a named entry's address: dropped.
  reg = registry({{"desk-bob-nova", peer("desk-bob-nova", "10.0.0.2")}});
  merge_peer_entry(reg, peer("node-1", "10.0.0.2"));
  EXPECT_EQ(reg.peers.size(), 1u);
  // The reverse: the generic entry goes and leaves its platform and version.
  reg = registry({{"node-1", peer("node-1", "10.0.0.2", 5288, true, 1, "win-x64", "1.2")}});
  merge_peer_entry(reg, peer("desk-bob-nova", "10.0.0.2"));
  ASSERT_EQ(reg.peers.size(), 1u);
  EXPECT_EQ(reg.peers.at("desk-bob-nova").platform, "win-x64");
  EXPECT_EQ(reg.peers.at("desk-bob-nova").version, "1.2");

  // Two named entries: the later pairing keeps its place.
  reg = registry({{"old-bob-nova", peer("old-bob-nova", "10.0.0.2", 5288, true, 50)}});
  // Stored pairing time 50 beats the incoming 10, so the newcomer is dropped.
  merge_peer_entry(reg, peer("new-bob-echo", "10.0.0.2", 5288, true, 10));
  EXPECT_FALSE(reg.peers.count("new-bob-echo"));
  // With a pairing time of 0 the incoming entry wins although 0 is less than 50. Zero is therefore
  // not compared as an early time, and the stored entry at that address goes.
  merge_peer_entry(reg, peer("new-bob-echo", "10.0.0.2", 5288, true, 0));
  EXPECT_TRUE(reg.peers.count("new-bob-echo"));
  EXPECT_FALSE(reg.peers.count("old-bob-nova"));

  // Platform: less specific never replaces more specific.
  reg = registry({{"desk-me-nova", peer("desk-me-nova", "10.0.0.2", 5288, true, 1, "linux-x64")}});
  merge_peer_entry(reg, peer("desk-me-nova", "10.0.0.2", 5288, true, 1, "linux"));
  EXPECT_EQ(reg.peers.at("desk-me-nova").platform, "linux-x64");
  // The two platforms are equally specific, so the newer statement wins. Just the step from
  // linux-x64 down to plain linux is held back.
  merge_peer_entry(reg, peer("desk-me-nova", "10.0.0.2", 5288, true, 1, "win-x64"));
  EXPECT_EQ(reg.peers.at("desk-me-nova").platform, "win-x64");
  // Phones: platform and port from the id.
  merge_peer_entry(reg, peer("pixel7-bob-orbit", "10.0.0.8", 5287, true, 1, "linux-x64"));
  EXPECT_EQ(reg.peers.at("pixel7-bob-orbit").platform, "android");
  EXPECT_EQ(reg.peers.at("pixel7-bob-orbit").port, 5288);

  // Merging lifts a revocation (pairing, local commands); a key differing in
  // case is left alone.
  reg = registry({{"Desk-Me-Nova", peer("Desk-Me-Nova", "10.0.0.2")}});
  reg.revoked.insert("desk-me-nova");
  merge_peer_entry(reg, peer("desk-me-nova", "10.0.0.2"));
  EXPECT_TRUE(reg.revoked.empty());
  EXPECT_EQ(reg.peers.size(), 2u);
}

// A remote merge may neither raise trust, nor lift a revocation, nor push a trusted entry off its
// address. The same data from a local source is allowed to do more, as the previous test shows.
TEST(MergePeerEntry, PeerSuppliedEntriesCannotGrantOrRestoreAccess) {
  PeerRegistry reg = registry({{"desk-me-nova", peer("desk-me-nova", "10.0.0.2", 5288, false)}});
  reg.revoked.insert("Evil-Me-Echo");
  merge_peer_entry(reg, peer("evil-me-echo", "10.0.0.9"), PeerSource::kRemote);
  EXPECT_FALSE(reg.peers.count("evil-me-echo"));
  EXPECT_TRUE(reg.revoked.count("Evil-Me-Echo"));

  // The incoming entry says it is trusted, but the flag of the stored entry stands.
  merge_peer_entry(reg, peer("desk-me-nova", "10.0.0.2", 5288, true), PeerSource::kRemote);
  EXPECT_FALSE(reg.peers.at("desk-me-nova").is_trusted);

  PeerRegistry trusted = registry({{"desk-me-nova", peer("desk-me-nova", "10.0.0.2", 5288, true, 5)}});
  // A pairing time of 0 won the address in the local merge of the previous test. From a remote
  // source it must not, or a made-up id could remove a paired peer.
  merge_peer_entry(trusted, peer("fake-me-halo", "10.0.0.2", 5288, false, 0), PeerSource::kRemote);
  EXPECT_TRUE(trusted.peers.count("desk-me-nova"));
  EXPECT_FALSE(trusted.peers.count("fake-me-halo"));
}

TEST(VerifiedHost, OnlyLocalSourcesMoveIt) {
  PeerEntry trusted = peer("desk-bob-nova", "10.0.0.2");
  trusted.verified_host = "10.0.0.2";
  PeerRegistry reg = registry({{"desk-bob-nova", trusted}});
  // A discovery reply or a peer list moves where we connect, never the
  // address that authorizes control requests.
  merge_peer_entry(reg, peer("desk-bob-nova", "10.0.0.66"), PeerSource::kRemote);
  EXPECT_EQ(reg.peers["desk-bob-nova"].host, "10.0.0.66");
  EXPECT_EQ(reg.peers["desk-bob-nova"].verified_host, "10.0.0.2");
  // Here the remote entry itself carries a verified_host. The merge has to ignore that field and
  // not merely leave it alone when it is empty.
  PeerEntry claimed = peer("desk-bob-nova", "10.0.0.66");
  claimed.verified_host = "10.0.0.66";
  merge_peer_entry(reg, claimed, PeerSource::kRemote);
  EXPECT_EQ(reg.peers["desk-bob-nova"].verified_host, "10.0.0.2");
  // A new peer from a remote source is added, but its claimed verified_host is blanked on the way
  // in.
  PeerEntry stranger = peer("desk-cal-wren", "10.0.0.7");
  stranger.verified_host = "10.0.0.7";
  merge_peer_entry(reg, stranger, PeerSource::kRemote);
  EXPECT_EQ(reg.peers["desk-cal-wren"].verified_host, "");
  // A local entry without one keeps the stored address; with one, it moves.
  merge_peer_entry(reg, peer("desk-bob-nova", "10.0.0.3"), PeerSource::kLocal);
  EXPECT_EQ(reg.peers["desk-bob-nova"].verified_host, "10.0.0.2");
  claimed.host = claimed.verified_host = "10.0.0.4";
  merge_peer_entry(reg, claimed, PeerSource::kLocal);
  EXPECT_EQ(reg.peers["desk-bob-nova"].verified_host, "10.0.0.4");

  // Re-keying a provisional entry carries it over; the file keeps it.
  PeerEntry provisional = peer("peer-10-0-0-9", "10.0.0.9");
  provisional.verified_host = "10.0.0.9";
  PeerRegistry moved = registry({{"peer-10-0-0-9", provisional}});
  ASSERT_TRUE(remember_calling_peer(moved, std::string_view("10.0.0.9"), std::nullopt,
                                    std::string_view("laptop-ann-otter")));
  EXPECT_EQ(moved.peers.at("laptop-ann-otter").verified_host, "10.0.0.9");
  auto back = peer_registry_from_json(peer_registry_to_json(moved));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->peers.at("laptop-ann-otter").verified_host, "10.0.0.9");
  // The registry still holds desk-cal-wren, whose verified_host is empty. The field must be left
  // out of the JSON in that case, not written as an empty string.
  EXPECT_EQ(peer_registry_to_json(reg).find("verified_host\": \"\""), std::string::npos);
}

TEST(MovePeerAddress, NeverOntoAnotherEntrysAddressAndPort) {
  // Each row needs its own pair, because a successful move changes the registry.
  auto two = [] {
    return registry({{"heron-dev", peer("heron-dev", "10.79.0.2", 7302)},
                     {"vm-user-onyx", peer("vm-user-onyx", "10.79.0.3", 7302)}});
  };
  struct Case {
    const char* host;
    uint16_t port;
    bool moved;
  } cases[] = {
      {"10.79.0.3", 7302, false},     // the other entry's address and port
      {" 10.79.0.3 ", 7302, false},   // the same, with blanks
      {"10.79.0.3", 7303, true},      // same host, another port
      {"10.79.0.9", 7302, true},      // a free address
      {"10.79.0.2", 7302, false},     // where it already is: nothing to do
  };
  for (const auto& c : cases) {
    PeerRegistry reg = two();
    EXPECT_EQ(move_peer_address(reg, "heron-dev", c.host, c.port), c.moved) << c.host << ":" << c.port;
    EXPECT_TRUE(reg.peers.count("vm-user-onyx"));
    EXPECT_EQ(reg.peers.at("heron-dev").host, c.moved ? c.host : "10.79.0.2");
    // What a load would make of it keeps both entries.
    EXPECT_FALSE(clean_peer_registry(reg)) << c.host;
    // False from the clean-up means it had nothing to change. If two entries shared an address and
    // port, a later load could drop one of them, which is why a move onto a taken address is
    // refused.
    EXPECT_EQ(reg.peers.size(), 2u);
  }
  PeerRegistry reg = two();
  EXPECT_FALSE(move_peer_address(reg, "no-such-peer", "10.79.0.8", 1));
  EXPECT_TRUE(address_held_by_other(reg, "HERON-DEV", "10.79.0.3", 7302));
  // An entry's own address does not count as held by another, so asking about the place where a
  // peer already is gives false.
  EXPECT_FALSE(address_held_by_other(reg, "vm-user-onyx", "10.79.0.3", 7302));

  // A header names a port another entry holds at the caller's host: the
  // re-keyed entry keeps its port.
  PeerRegistry hdr = registry({{"peer-12ab", peer("peer-12ab", "10.0.0.4", 6000, true, 5)},
                               {"desk-cal-wren", peer("desk-cal-wren", "10.0.0.4", 7000)}});
  ASSERT_TRUE(remember_calling_peer(hdr, std::string_view("10.0.0.4"), 7000, std::string_view("desk-bob-nova")));
  EXPECT_EQ(hdr.peers.at("desk-bob-nova").port, 6000);
  EXPECT_TRUE(hdr.peers.count("desk-cal-wren"));

  // A peer list naming a known peer at another entry's address moves nothing
  // and removes nothing; a new one there is not added.
  PeerRegistry listed = two();
  merge_peer_entry(listed, peer("heron-dev", "10.79.0.3", 7302), PeerSource::kRemote);
  merge_peer_entry(listed, peer("new-cal-wren", "10.79.0.3", 7302), PeerSource::kRemote);
  // Comparing the whole registry with a fresh pair also catches a change to a field that no single
  // check names.
  EXPECT_EQ(listed, two());
}

// A control request goes to the verified address or nowhere. An untrusted entry or a blank
// verified_host gives no target, and the entry's movable host is not used as a fallback. Just the
// port may fall back, when verified_port is 0.
TEST(ControlTarget, OnlyTheVerifiedAddress) {
  struct Case {
    const char* verified_host;
    uint16_t verified_port;
    bool trusted;
    std::optional<std::pair<std::string, uint16_t>> target;
  } cases[] = {
      {"10.0.0.2", 7301, true, std::pair<std::string, uint16_t>{"10.0.0.2", 7301}},
      {" 10.0.0.2 ", 0, true, std::pair<std::string, uint16_t>{"10.0.0.2", 6000}},  // older files: the entry's port
      {"", 7301, true, std::nullopt},
      {"  ", 0, true, std::nullopt},
      {"10.0.0.2", 7301, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // `host` and `port` are where a spoofed record moved the entry.
    PeerEntry e = peer("desk-bob-nova", "10.0.0.66", 6000, c.trusted);
    e.verified_host = c.verified_host;
    e.verified_port = c.verified_port;
    auto t = control_target(e);
    // This has to be an ASSERT: the block below dereferences c.target whenever t is set, so a
    // mismatch must end the test first.
    ASSERT_EQ(t.has_value(), c.target.has_value()) << c.verified_host;
    if (t) {
      EXPECT_EQ(std::make_pair(t->host, t->port), *c.target);
    }
  }
}

TEST(Revocation, Selectors) {
  // The first entry is untrusted but still takes a place in the numbering: selector 2 means
  // bravo-b-nova, not the second trusted peer.
  auto five = [] {
    return registry({{"alpha-a-nova", peer("alpha-a-nova", "10.0.0.1", 5288, false)},
                     {"bravo-b-nova", peer("bravo-b-nova", "10.0.0.2")},
                     {"charlie-c-nova", peer("charlie-c-nova", "10.0.0.3")},
                     {"delta-d-nova", peer("delta-d-nova", "10.0.0.4")},
                     {"echo-e-nova", peer("echo-e-nova", "10.0.0.5")}});
  };
  // A selector may be a position from 1, a host, a host with its port, an id in any case, or part
  // of an id. "LTA" finds delta-d-nova, while "lt" is too short although it fits just that one.
  // The port is compared as text, so 05288 fails. The last number is one above the largest signed
  // 64-bit value and must simply find nothing.
  struct Case {
    const char* selector;
    const char* revoked;  // "" for none
  } cases[] = {
      {"2", "bravo-b-nova"}, {"+2", "bravo-b-nova"}, {"002", "bravo-b-nova"},  {"0", ""},
      {"-3", ""},            {"7", ""},              {"700", ""},              {"  ", ""},
      {"10.0.0.3", "charlie-c-nova"}, {"10.0.0.4:5288", "delta-d-nova"},       {"10.0.0.4:05288", ""},
      {"ECHO-E-NOVA", "echo-e-nova"}, {"LTA", "delta-d-nova"},                 {"lt", ""},
      {"9223372036854775808", ""},
  };
  for (const auto& c : cases) {
    PeerRegistry reg = five();
    auto r = revoke_peer_in_registry(reg, c.selector);
    // A selector that finds nothing must leave the registry exactly as it was, not merely return
    // empty.
    if (*c.revoked == '\0') {
      EXPECT_FALSE(r) << c.selector;
      EXPECT_EQ(reg, five()) << c.selector;
      continue;
    }
    ASSERT_TRUE(r) << c.selector;
    EXPECT_EQ(r->peer_id, c.revoked) << c.selector;
    EXPECT_FALSE(reg.peers.count(c.revoked));
    EXPECT_EQ(reg.revoked, (std::set<std::string>{c.revoked}));
  }
  // The revoked id is the entry's peer_id, even under another key; a key
  // match beats a host match.
  PeerRegistry reg = registry({{"10.0.0.7", peer("real-id-nova", "10.0.0.8")}, {"x-y-nova", peer("x-y-nova", "10.0.0.7")}});
  // The id is revoked already, so revoking it again must succeed without adding a second record.
  reg.revoked.insert("real-id-nova");
  auto r = revoke_peer_in_registry(reg, "10.0.0.7");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->peer_id, "real-id-nova");
  EXPECT_EQ(reg.revoked.size(), 1u);
  EXPECT_TRUE(reg.peers.count("x-y-nova"));
}

// A pin is lower-case "sha256:" followed by exactly 64 lower-case hex digits. These two are well
// formed and differ, so one can stand for a changed key.
const std::string kPinA = "sha256:" + std::string(64, 'a'), kPinB = "sha256:" + std::string(64, 'b');

TEST(PinnedFingerprints, ListsFillWhatIsMissingAndNeverChangeAPin) {
  EXPECT_TRUE(is_pinned_fingerprint(kPinA));
  // Each value breaks one part of the form: nothing at all, a placeholder word, the prefix in
  // capitals, 65 digits, and the right length with a letter that is not hex.
  for (const std::string& bad : std::vector<std::string>{"", "sha256:paired", "SHA256:" + std::string(64, 'a'),
                                                         kPinA + "a", "sha256:" + std::string(63, 'a') + "G"})
    EXPECT_FALSE(is_pinned_fingerprint(bad)) << bad;

  struct Case {
    const char* what;
    std::string stored, listed, want;
  };
  const std::vector<Case> cases = {
      {"a pin stays against another", kPinA, kPinB, kPinA},
      {"a pin stays against a placeholder", kPinA, "sha256:paired", kPinA},
      {"a pin stays against nothing", kPinA, "", kPinA},
      {"an earlier pairing's placeholder is filled", "sha256:paired", kPinB, kPinB},
      {"an empty field is filled", "", kPinB, kPinB},
      {"a placeholder is not copied over another", "sha256:paired", "", "sha256:paired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both roads a listed entry takes: the merge of a new or known entry, and
    // the fill of a known one.
    PeerEntry stored = peer("desk-me-nova", "10.0.0.2");
    stored.cert_fingerprint = c.stored;
    PeerRegistry reg = registry({{"desk-me-nova", stored}});
    PeerEntry listed = peer("desk-me-nova", "10.0.0.2");
    listed.cert_fingerprint = c.listed;
    merge_peer_entry(reg, listed, PeerSource::kRemote);
    EXPECT_EQ(reg.peers.at("desk-me-nova").cert_fingerprint, c.want);
    // The fill returns true just when it changed the entry. It works on the local copy, which the
    // merge above did not touch because the registry holds its own.
    EXPECT_EQ(fill_listed_fingerprint(stored, c.listed), c.want != c.stored);
    EXPECT_EQ(stored.cert_fingerprint, c.want);
  }
  // A peer unknown so far comes with what the list says.
  PeerRegistry reg;
  PeerEntry fresh = peer("tower-me-orbit", "10.0.0.7");
  fresh.cert_fingerprint = kPinB;
  merge_peer_entry(reg, fresh, PeerSource::kRemote);
  EXPECT_EQ(reg.peers.at("tower-me-orbit").cert_fingerprint, kPinB);
}

// A non-null result means that the id is already bound to a different key. This takes a trusted
// entry with a well-formed pin whose id is not revoked; if one of these is missing, a new key is
// accepted and the peer can be paired again.
TEST(PinnedFingerprints, ASecondDeviceUnderAPinnedIdIsRefused) {
  PeerEntry pinned = peer("desk-me-nova", "10.0.0.2");
  pinned.cert_fingerprint = kPinA;
  struct Case {
    const char* what;
    PeerRegistry reg;
    std::string id, fingerprint;
    bool refused;
  };
  // Both start as copies of the pinned entry and then differ in one field, so each row tests a
  // single condition.
  PeerEntry placeholder = pinned, untrusted = pinned;
  placeholder.cert_fingerprint = "sha256:paired";
  untrusted.is_trusted = false;
  PeerRegistry revoked = registry({{"desk-me-nova", pinned}});
  revoked.revoked.insert("Desk-Me-Nova");
  const std::vector<Case> cases = {
      {"another key", registry({{"desk-me-nova", pinned}}), "desk-me-nova", kPinB, true},
      {"another spelling of the id", registry({{"desk-me-nova", pinned}}), " Desk-Me-Nova@default", kPinB, true},
      {"the same key again", registry({{"desk-me-nova", pinned}}), "desk-me-nova", kPinA, false},
      {"another id", registry({{"desk-me-nova", pinned}}), "tower-me-orbit", kPinB, false},
      {"an earlier pairing is renewed", registry({{"desk-me-nova", placeholder}}), "desk-me-nova", kPinB, false},
      {"an untrusted entry", registry({{"desk-me-nova", untrusted}}), "desk-me-nova", kPinB, false},
      {"a revoked id", revoked, "desk-me-nova", kPinB, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(entry_pinned_elsewhere(c.reg, c.id, c.fingerprint) != nullptr, c.refused) << c.what;
}

// Of the eight entries, the untrusted, blank and revoked ones drop out, which leaves five. Naming
// the local id removes one more, again after trimming and ignoring case. All share host "h", so
// this list does not merge entries by address.
TEST(ActivePeers, FiltersAndOrders) {
  PeerRegistry reg = registry({{"b", peer("b-x-nova", "h")},
                               {"B", peer("B-x-nova", "h")},
                               {"_", peer("_u-x-nova", "h")},
                               {"bx", peer("b-x-nova-2", "h")},
                               {"me", peer("  Me-X-Nova ", "h")},
                               {"untrusted", peer("u-x-nova", "h", 5288, false)},
                               {"blank", peer("  ", "h")},
                               {"rev", peer("Rev-X-Nova", "h")}});
  reg.revoked.insert("rev-x-nova");
  std::vector<std::string> ids;
  for (const auto& e : active_peer_list(reg, std::string_view(" me-x-nova"))) ids.push_back(e.peer_id);
  // Sorting goes by the lower-cased id: the underscore comes before b, though it would come after
  // a capital B in plain byte order. Ids that are equal without case are then ordered by their
  // bytes, so B-x-nova precedes b-x-nova.
  EXPECT_EQ(ids, (std::vector<std::string>{"_u-x-nova", "B-x-nova", "b-x-nova", "b-x-nova-2"}));
  EXPECT_EQ(active_peer_list(reg, std::nullopt).size(), 5u);
  EXPECT_TRUE(active_peer_list(PeerRegistry{}, std::nullopt).empty());
}

}  // namespace
}  // namespace qf

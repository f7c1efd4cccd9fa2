/*
 * Checks how a mesh's peers are kept on disk: which file belongs to a mesh name, what the JSON
 * reader accepts, and how a registry is cleaned up when loaded. The default mesh has two files,
 * peers-default.json and peers.json, that must stay equal. Loading can write: it creates files,
 * joins other spellings of a name and stores a changed clean-up, while the separate read for
 * decisions leaves the directory alone. Many checks compare whole file texts, so a change to the
 * output format shows up here.
 */
#include "core/config/peer_registry.hpp"

#include <algorithm>

#include "test_util.hpp"

namespace qf {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// The exact text of an empty registry as it is written, with no newline at the end.
const char* kEmptyPeers = "{\n  \"peers\": {},\n  \"revoked\": []\n}";

// The fingerprint is made from the id, so after a merge it shows which of the two entries it came
// from.
PeerEntry peer(const char* id, const char* host, uint16_t port = 5288, bool trusted = true, int64_t paired = 1,
               const char* platform = "", const char* version = "") {
  // The values are matched to the fields of PeerEntry by position. Several neighbours are strings,
  // so a changed field order could still compile and fill the wrong ones.
  return PeerEntry{id, host, port, "fp-" + std::string(id), trusted, paired, platform, version, ""};
}

TEST(PeersFile, NamesPerMesh) {
  TempDir d;
  EXPECT_EQ(*peers_file_for_mesh(d.path, ""), d / "peers-default.json");
  EXPECT_EQ(*peers_file_for_mesh(d.path, " DEFAULT "), d / "peers-default.json");
  EXPECT_EQ(*peers_file_for_mesh(d.path, "  Work "), d / "peers-work.json");
  // Once peers.json exists the default mesh is looked up there instead of in peers-default.json.
  spit(d / "peers.json", kEmptyPeers);
  EXPECT_EQ(*peers_file_for_mesh(d.path, "default"), d / "peers.json");
  // The mesh name becomes part of a file name, so names that could lead to another directory are
  // refused for lookup, load and save alike. The refusal comes before the directory is made, which
  // is why "sub" must not exist afterwards.
  for (const char* bad : {"a/b", "../../etc/x", ".."}) {
    EXPECT_FALSE(peers_file_for_mesh(d.path, bad).ok()) << bad;
    EXPECT_FALSE(load_peer_registry_for_mesh(d / "sub", bad).ok()) << bad;
    EXPECT_FALSE(save_peer_registry_for_mesh(PeerRegistry{}, d / "sub", bad).ok()) << bad;
  }
  EXPECT_FALSE(fs::exists(d / "sub"));
}

// Peers files an earlier build wrote under the mesh name as typed: their
// peers join the mesh's one file, a revocation in either one holds, and the
// old file stays beside it as "<name>.merged-<ms>".
TEST(PeersFile, OtherSpellingsJoinTheMeshsFile) {
  TempDir d;
  PeerRegistry own, typed, shouted;
  own.peers["desk-bob-nova"] = peer("desk-bob-nova", "10.0.0.2");
  own.peers["tower-cy-orbit"] = peer("tower-cy-orbit", "10.0.0.4");
  typed.peers["laptop-ann-swift"] = peer("laptop-ann-swift", "10.0.0.3");
  // This file holds a revocation and no peers. It has to remove tower-cy-orbit, which is listed as
  // a peer in a different file of the same mesh.
  shouted.revoked.insert("tower-cy-orbit");
  spit(d / "peers-work.json", peer_registry_to_json(own));
  spit(d / "peers-Work.json", peer_registry_to_json(typed));
  spit(d / "peers-WORK.json", peer_registry_to_json(shouted));
  spit(d / "peers-DEFAULT.json", peer_registry_to_json(typed));
  spit(d / "peers-Workshop.json", peer_registry_to_json(typed));  // another mesh

  // The load does the joining. Two peers from the mesh's own file and one from "peers-Work.json"
  // make three, and the revocation takes one away, which leaves two.
  auto work = load_peer_registry_for_mesh(d.path, "Work");
  ASSERT_TRUE(work.ok());
  EXPECT_EQ(work->peers.size(), 2u);
  EXPECT_TRUE(work->peers.count("desk-bob-nova") && work->peers.count("laptop-ann-swift"));
  EXPECT_TRUE(work->revoked.count("tower-cy-orbit"));
  // The default mesh is joined by its own load, and the result must reach both of its files.
  auto def = load_peer_registry_for_mesh(d.path, "default");
  ASSERT_TRUE(def.ok());
  EXPECT_TRUE(def->peers.count("laptop-ann-swift"));
  EXPECT_EQ(slurp(d / "peers.json"), slurp(d / "peers-default.json"));

  std::vector<std::string> names;
  // Lock files may be left beside the peers files and are not part of the expected list.
  for (const auto& e : fs::directory_iterator(d.path))
    if (!e.path().native().ends_with(".lock")) names.push_back(e.path().filename());
  // The indexes below rely on byte order: capitals sort before small letters, and "-" before ".",
  // so "peers.json" comes last.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 7u);
  EXPECT_TRUE(names[0].starts_with("peers-DEFAULT.json.merged-")) << names[0];
  EXPECT_TRUE(names[1].starts_with("peers-WORK.json.merged-")) << names[1];
  EXPECT_TRUE(names[2].starts_with("peers-Work.json.merged-")) << names[2];
  EXPECT_EQ(names[3], "peers-Workshop.json");
  EXPECT_EQ((std::vector<std::string>(names.begin() + 4, names.end())),
            (std::vector<std::string>{"peers-default.json", "peers-work.json", "peers.json"}));
  // The one file for every spelling, and a name that only looks like a
  // spelling of the mesh is another mesh.
  EXPECT_EQ(*peers_file_for_mesh(d.path, " wORK"), d / "peers-work.json");
  // Saving goes to the lower-case name even though "peers-Workshop.json" is the file that exists.
  EXPECT_EQ(*peers_save_file_for_mesh(d.path, "Workshop"), d / "peers-workshop.json");
}

TEST(PeersFile, DefaultMeshFilesAreCreatedAndMirrored) {
  TempDir d;
  auto reg = load_peer_registry_for_mesh(d.path, "default");
  ASSERT_TRUE(reg.ok());
  // Loading from an empty directory has already created both files, before anything is saved.
  EXPECT_EQ(slurp(d / "peers-default.json"), kEmptyPeers);
  EXPECT_EQ(slurp(d / "peers.json"), kEmptyPeers);
  EXPECT_EQ(testing::mode_of(d / "peers.json"), 0600u);

  // The platform is left empty and the version is set, so the text below shows that an empty
  // platform is left out of the file.
  reg->peers["desk-bob-nova"] = peer("desk-bob-nova", "10.0.0.2", 5288, true, 5, "", "1.0");
  ASSERT_TRUE(save_peer_registry_for_mesh(*reg, d.path, "default").ok());
  std::string text = slurp(d / "peers.json");
  EXPECT_EQ(slurp(d / "peers-default.json"), text);
  EXPECT_EQ(text,
            "{\n  \"peers\": {\n    \"desk-bob-nova\": {\n      \"peer_id\": \"desk-bob-nova\",\n"
            "      \"host\": \"10.0.0.2\",\n      \"port\": 5288,\n      \"cert_fingerprint\": \"fp-desk-bob-nova\",\n"
            "      \"is_trusted\": true,\n      \"paired_at_ms\": 5,\n      \"version\": \"1.0\"\n    }\n  },\n"
            "  \"revoked\": []\n}");
  // Upper-case name counts for the mirror too.
  ASSERT_TRUE(save_peer_registry(PeerRegistry{}, d / "PEERS.JSON").ok());
  // The empty registry saved above has replaced the peer in the mirror as well.
  EXPECT_EQ(slurp(d / "peers-default.json"), kEmptyPeers);
}

TEST(PeersFile, StrictReaderTable) {
  // The smallest valid set of fields; the optional ones, such as platform and version, are
  // missing.
  const std::string entry_ok = R"("peer_id": "a-b-nova", "host": "h", "port": 1, "cert_fingerprint": "", "is_trusted": true, "paired_at_ms": 0)";
  // An entry may be an object or a list of values in field order: six and nine values pass, ten do
  // not. Numbers are strict: port 70000 is above the 16-bit limit of 65535, 1.0 is not written as
  // an integer, and 9223372036854775808 is one more than int64_t can hold. "revoked" may be
  // missing but "peers" may not, and a key given twice is refused.
  struct Case {
    std::string text;
    bool parses;
  } cases[] = {
      {"{\"peers\": {\"a-b-nova\": {" + entry_ok + "}}}", true},
      {"{\"peers\": {}, \"revoked\": [\"x\", \"x\"], \"unknown\": [1]}", true},
      {R"([{"a-b-nova": ["a-b-nova", "h", 1, "", false, -1]}])", true},
      {R"([{"a-b-nova": ["a-b-nova", "h", 1, "", false, -1, "linux-x64", "0.1", "10.0.0.9"]}])", true},
      {R"([{"a-b-nova": ["a-b-nova", "h", 1, "", false, -1, "linux-x64", "0.1", "10.0.0.9", "extra"]}])", false},
      {"{}", false},
      {"{\"peers\": {}, \"peers\": {}}", false},
      {"{\"peers\": {\"a-b-nova\": {" + entry_ok + ", \"host\": \"again\"}}}", false},
      {R"({"peers": {"x": {"peer_id": "x", "host": "h", "port": 70000, "cert_fingerprint": "", "is_trusted": true, "paired_at_ms": 0}}})", false},
      {R"({"peers": {"x": {"peer_id": "x", "host": "h", "port": 1.0, "cert_fingerprint": "", "is_trusted": true, "paired_at_ms": 0}}})", false},
      {R"({"peers": {"x": {"peer_id": "x", "host": "h", "port": 1, "cert_fingerprint": "", "is_trusted": true, "paired_at_ms": 9223372036854775808}}})", false},
      {R"({"peers": {"x": {"peer_id": null, "host": "h", "port": 1, "cert_fingerprint": "", "is_trusted": true, "paired_at_ms": 0}}})", false},
      {R"({"peers": {"x": {"peer_id": "x", "host": "h", "port": 1, "cert_fingerprint": "", "is_trusted": 1, "paired_at_ms": 0}}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_registry_from_json(c.text).ok(), c.parses) << c.text;
  // Rows 1 and 7 are used again by index below, so a row added above them would shift these checks
  // to other texts. This one lists "x" twice under "revoked", which collapses to one.
  auto r = peer_registry_from_json(cases[1].text);
  EXPECT_EQ(r->revoked, (std::set<std::string>{"x"}));

  // A peer id given twice in the map keeps its later entry.
  auto twice = peer_registry_from_json(R"({"peers": {"a-b-nova": ["a-b-nova", "first", 1, "", false, 0],)"
                                       R"( "a-b-nova": ["a-b-nova", "second", 2, "", true, 0]}})");
  // A repeated id in the map is allowed, whereas a repeated field inside an entry makes the whole
  // text fail, as the table shows.
  ASSERT_TRUE(twice.ok()) << twice.error().message;
  ASSERT_EQ(twice->peers.size(), 1u);
  EXPECT_EQ(twice->peers.at("a-b-nova").host, "second");
  EXPECT_TRUE(twice->peers.at("a-b-nova").is_trusted);

  // An unreadable file loads empty and stays as it is.
  TempDir d;
  spit(d / "peers-w.json", cases[7].text);
  // The load still succeeds, so ok() does not tell a caller that the file was readable. Leaving
  // the text untouched keeps the peers in it from being overwritten by an empty registry.
  auto reg = load_peer_registry(d / "peers-w.json");
  ASSERT_TRUE(reg.ok());
  EXPECT_TRUE(reg->peers.empty());
  EXPECT_EQ(slurp(d / "peers-w.json"), cases[7].text);
}

TEST(PeersFile, LoadCleanUp) {
  PeerRegistry reg;
  // Revoked ids and loopback placeholders go.
  reg.peers["gone-me-nova"] = peer("gone-me-nova", "10.0.0.9");
  reg.revoked.insert("gone-me-nova");
  reg.peers["peer-3fa2"] = peer("peer-3fa2", "127.0.0.1");
  reg.peers["peer-77"] = peer("peer-77", "LOCALHOST");  // not a placeholder
  // Two spellings of one device merge under the canonical id.
  reg.peers["mylaptop-alice-falcon"] = peer("mylaptop-alice-falcon", "10.0.0.5", 5288, true, 10, "", "");
  // This spelling was paired later, at 20 against 10, but is not the canonical one. That decides
  // below which values the merged entry takes from which side.
  reg.peers["My-Laptop-Alice-Falcon"] = peer("My-Laptop-Alice-Falcon", "10.0.0.6", 6000, false, 20, "linux-x64", "2.0");
  // One entry per address: the named one wins, its blanks filled from a generic one.
  reg.peers["desk-bob-nova"] = peer("desk-bob-nova", " 10.0.0.7", 5288, true, 1, "", "");
  // The two hosts differ in spaces alone and count as one address. "node-abc" is a generic name,
  // so it loses even though it was paired much later, at 99 against 1.
  reg.peers["node-abc"] = peer("node-abc", "10.0.0.7 ", 5288, true, 99, "win-x64", "3.0");
  reg.peers["other-bob-nova"] = peer("other-bob-nova", "10.0.0.7", 5299);  // other port: kept
  // Phones take their platform from the id.
  reg.peers["pixel7-bob-orbit"] = peer("pixel7-bob-orbit", "10.0.0.8", 5287, true, 1, "linux-x64");

  // True reports that something was changed; a load uses this to decide whether to write the file.
  ASSERT_TRUE(clean_peer_registry(reg));
  EXPECT_FALSE(reg.peers.count("gone-me-nova"));
  EXPECT_FALSE(reg.peers.count("peer-3fa2"));
  // Dropping a placeholder also revokes its id, so the id does not simply disappear from the
  // registry.
  EXPECT_TRUE(reg.revoked.count("peer-3fa2"));
  EXPECT_TRUE(reg.peers.count("peer-77"));

  const PeerEntry& merged = reg.peers.at("mylaptop-alice-falcon");
  EXPECT_EQ(merged.host, "10.0.0.5");
  EXPECT_EQ(merged.port, 5288);
  EXPECT_TRUE(merged.is_trusted);
  EXPECT_EQ(merged.paired_at_ms, 20);
  EXPECT_EQ(merged.cert_fingerprint, "fp-My-Laptop-Alice-Falcon");
  EXPECT_EQ(merged.platform, "linux-x64");
  EXPECT_EQ(merged.version, "2.0");
  EXPECT_FALSE(reg.peers.count("My-Laptop-Alice-Falcon"));

  EXPECT_FALSE(reg.peers.count("node-abc"));
  EXPECT_EQ(reg.peers.at("desk-bob-nova").platform, "win-x64");
  EXPECT_EQ(reg.peers.at("desk-bob-nova").version, "3.0");
  EXPECT_TRUE(reg.peers.count("other-bob-nova"));

  EXPECT_EQ(reg.peers.at("pixel7-bob-orbit").platform, "android");
  // The phone was stored with port 5287 and is moved to 5288.
  EXPECT_EQ(reg.peers.at("pixel7-bob-orbit").port, 5288);

  // Merging moves entries to other keys, so the id inside each entry has to move along with its
  // key.
  for (const auto& [key, e] : reg.peers) EXPECT_EQ(key, e.peer_id);
  // If a second pass still reported a change, every load would write the file again.
  EXPECT_FALSE(clean_peer_registry(reg)) << "a cleaned registry is stable";
}

TEST(PeersFile, CleanUpIsWrittenBackOnlyWhenItChangedSomething) {
  TempDir d;
  fs::path path = d / "peers-w.json";
  // Revoked-but-listed alone is no change: the file keeps the entry.
  std::string revoked_only =
      R"({"peers": {"a-b-nova": {"peer_id": "a-b-nova", "host": "h", "port": 1, "cert_fingerprint": "", "is_trusted": true, "paired_at_ms": 0}}, "revoked": ["a-b-nova"]})";
  spit(path, revoked_only);
  // The registry in memory leaves the revoked peer out, although the file goes on listing it.
  auto reg = load_peer_registry(path);
  ASSERT_TRUE(reg.ok());
  EXPECT_TRUE(reg->peers.empty());
  EXPECT_EQ(slurp(path), revoked_only);

  std::string placeholder =
      R"({"peers": {"peer-ab": {"peer_id": "peer-ab", "host": "127.0.0.1", "port": 1, "cert_fingerprint": "", "is_trusted": true, "paired_at_ms": 0}}})";
  spit(path, placeholder);
  ASSERT_TRUE(load_peer_registry(path).ok());
  // Here the file is rewritten: dropping the placeholder added a revocation, which would be lost
  // if it stayed in memory.
  EXPECT_EQ(slurp(path), "{\n  \"peers\": {},\n  \"revoked\": [\n    \"peer-ab\"\n  ]\n}");
}

TEST(PeersFile, ReadForADecisionWritesNothing) {
  TempDir d;
  // The same clean-up as a load, on the copy only: no file made, none rewritten.
  std::string placeholder =
      R"({"peers": {"peer-ab": {"peer_id": "peer-ab", "host": "127.0.0.1", "port": 1, "cert_fingerprint": "", "is_trusted": true, "paired_at_ms": 0}}})";
  spit(d / "peers-w.json", placeholder);
  // Meant for callers that just need an answer: they see the same cleaned registry that a load
  // would give, while the disk stays as it was.
  auto reg = read_peer_registry_for_mesh(d.path, "w");
  ASSERT_TRUE(reg.ok());
  EXPECT_TRUE(reg->peers.empty());
  EXPECT_TRUE(reg->revoked.count("peer-ab"));
  EXPECT_EQ(slurp(d / "peers-w.json"), placeholder);
  auto missing = read_peer_registry_for_mesh(d.path, "other");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->peers.empty());
  // The one entry is the file written above, so the read of the missing mesh "other" left neither
  // a peers file nor a lock file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
}

TEST(PeersFile, VerifiedPortIsWrittenOnlyWhenSet) {
  PeerRegistry reg;
  reg.peers["desk-bob-nova"] = peer("desk-bob-nova", "10.0.0.2");
  // A verified host alone does not cause a port to be written; the field stays out of the text
  // while the port is unset.
  reg.peers["desk-bob-nova"].verified_host = "10.0.0.2";
  EXPECT_EQ(peer_registry_to_json(reg).find("verified_port"), std::string::npos);
  reg.peers["desk-bob-nova"].verified_port = 7301;
  // Goes through the text and back, so the writer and the reader must agree on the name and type
  // of the field.
  auto back = peer_registry_from_json(peer_registry_to_json(reg));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->peers.at("desk-bob-nova").verified_port, 7301);
}

}  // namespace
}  // namespace qf

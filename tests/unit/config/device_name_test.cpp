/*
 * Checks how a device's peer id, made of host, user and a word, is built, kept and recovered. The
 * tests write peers files and a config.json into a temporary directory, call the id functions with
 * that path, then compare the returned id with what is left on disk. Tests that generate an id set
 * USER first, because the user part comes from it and the environment is shared by the whole
 * process.
 */
#include "core/config/device_name.hpp"

#include "core/config/peer_ids.hpp"
#include "core/config/peer_registry.hpp"
#include "test_util.hpp"

namespace qf {
namespace {

using testing::spit;
using testing::TempDir;

void add_peers(const fs::path& file, std::initializer_list<std::string> ids) {
  PeerRegistry reg;
  for (const auto& id : ids) reg.peers[id] = PeerEntry{id, "10.1.1." + std::to_string(reg.peers.size()), 5288, "", true, 1, "", "", ""};
  ASSERT_TRUE(save_peer_registry(reg, file).ok());
}

TEST(DeviceName, SanitisingAndPrefix) {
  struct Case {
    const char* raw;
    const char* fallback;
    const char* out;
  } cases[] = {
      {"Jane Doe", "user", "jane_doe"}, {"  ", "user", "user"},         {"!!ÄÖ", "device", "device"},
      {"a - b", "x", "a_b"},            {"-ab_", "x", "ab"},             {"abcdefghijklmnopqrstuvwxyzabcd", "x", "abcdefghijklmnopqrstuvwx"},
      {"abcdefghijklmnopqrstuvw yz", "x", "abcdefghijklmnopqrstuvw"},
  };
  // Dashes and underscores in the input are dropped, while a run of spaces becomes one underscore,
  // which is why "a - b" gives "a_b". The result is cut to 24 characters and trimmed again: in the
  // last row the 24th character is the underscore made from the space, so 23 letters remain. The
  // fallback is used when nothing survives.
  for (const auto& c : cases) EXPECT_EQ(sanitize_device_part(c.raw, c.fallback), c.out) << c.raw;

  // The host part ends at the first dot, so the domain does not reach the id.
  EXPECT_EQ(device_id_prefix("My-Laptop.example.org", "Jane Doe"), "mylaptop-jane_doe");
  EXPECT_EQ(device_id_prefix("My-Laptop", "x__y"), "mylaptop-xy");
  EXPECT_EQ(device_id_prefix("é.example", ""), "device-user");
  // Hosts that would make the id a placeholder use "device", so the id stays stable.
  for (const char* generic : {"localhost", "LOCALHOST.localdomain", "node", "peer", "Node-1"})
    EXPECT_EQ(device_id_prefix(generic, "bob"), generic == std::string("Node-1") ? "node1-bob" : "device-bob") << generic;
}

TEST(DeviceName, WordsInUseAcrossAllPeersFiles) {
  TempDir d;
  add_peers(d / "peers-default.json", {"laptop-bob-nova", "mylaptop-jane_doe-falcon", "odd-id-"});
  add_peers(d / "peers-work.json", {"desk-amy-Orbit", "x-y-zzz"});
  std::filesystem::rename(d / "peers-work.json", d / "peers-w.json");
  add_peers(d / "peers-work.json", {"a-b-echo"});
  std::filesystem::rename(d / "peers-work.json", d / "Peers.json");
  std::filesystem::rename(d / "peers-w.json", d / "peers-work.json");
  spit(d / "peers-broken.json", "{");
  std::filesystem::copy_file(d / "peers-work.json", d / "peers.json.bak");
  // falcon is missing because its id starts with the prefix passed in, echo because Peers.json
  // with a capital is not read, and "odd-id-" because its last part is empty. Orbit is returned in
  // lower case, and the unparsable file does not stop the others from being read.
  auto used = used_device_words(d / "config.json", "mylaptop-jane_doe", std::nullopt);
  EXPECT_EQ(used, (std::set<std::string>{"nova", "orbit", "zzz"}));
  // The directory itself works as the path too. The excluded id is matched without regard to case,
  // and with an empty prefix falcon counts as used.
  auto excl = used_device_words(d.path, "", std::string_view("LAPTOP-bob-nova"));
  EXPECT_FALSE(excl.count("nova"));
  EXPECT_TRUE(excl.count("falcon"));
}

TEST(DeviceName, GeneratedWordAvoidsUsedOnesOrDrawsFromAll) {
  TempDir d;
  ::setenv("USER", "Jane Doe", 1);
  std::vector<std::string> all;
  for (size_t i = 0; i < DEVICE_WORDS.size(); ++i)
    all.push_back("other" + std::to_string(i) + "-bob-" + std::string(DEVICE_WORDS[i]));
  // Leaves out the id holding the first entry of DEVICE_WORDS, making that the one free word. The
  // expected ending below therefore relies on falcon being first in the list.
  std::vector<std::string> all_but_one(all.begin() + 1, all.end());
  PeerRegistry reg;
  for (const auto& id : all_but_one) reg.peers[id] = PeerEntry{id, "", 1, "", true, 1, "", "", ""};
  ASSERT_TRUE(save_peer_registry(reg, d / "peers-work.json").ok());
  // A single match could be luck if the word were drawn without looking at those in use; five in a
  // row hardly could.
  for (int i = 0; i < 5; ++i) {
    std::string id = generate_local_peer_id(d / "config.json");
    EXPECT_TRUE(id.ends_with("-jane_doe-falcon")) << id;
    EXPECT_EQ(canonicalize_peer_id(id), id);
  }
  // With the last free word taken as well, an id must still be produced, so the word may repeat
  // one in use and just its membership of the list is checked.
  reg.peers[all[0]] = PeerEntry{all[0], "", 1, "", true, 1, "", "", ""};
  ASSERT_TRUE(save_peer_registry(reg, d / "peers-work.json").ok());
  std::string id = generate_local_peer_id(d / "config.json");
  EXPECT_TRUE(is_device_word(id.substr(id.rfind('-') + 1))) << id;
}

TEST(DeviceName, EnsureKeepsReplacesOrCanonicalises) {
  TempDir d;
  ::setenv("USER", "me", 1);
  fs::path cfg = d / "config.json";
  add_peers(d / "peers-default.json", {"laptop-bob-nova"});

  // Absent: generated and saved.
  AppPreferences p;
  std::string id = ensure_local_peer_id(p, cfg);
  EXPECT_EQ(p.local_peer_id, id);
  EXPECT_EQ(load_preferences_file(cfg)->local_peer_id, id);
  EXPECT_FALSE(id.ends_with("-nova"));
  EXPECT_EQ(ensure_local_peer_id(p, cfg), id) << "stable from call to call";

  // The saved flag tells whether the file must hold the returned id or still the stored text. In
  // the first row the caller gets the trimmed id while the spaces stay on disk; in the second the
  // extra dash in the host is removed and the result written back. desk-me-nova is replaced
  // because laptop-bob-nova already holds nova.
  struct Case {
    const char* stored;
    const char* expected;  // nullptr: a new id
    bool saved;
  } cases[] = {
      {"  MyHost-Me-Falcon ", "MyHost-Me-Falcon", false},
      {"my-box-me-echo", "mybox-me-echo", true},
      {"desk-me-nova", nullptr, true},
      {"laptop-bob-nova", "laptop-bob-nova", false},  // its own entry does not count
      {"localhost", nullptr, true},
  };
  for (const auto& c : cases) {
    AppPreferences prefs;
    prefs.local_peer_id = c.stored;
    ASSERT_TRUE(save_preferences_file(prefs, cfg).ok());
    std::string got = ensure_local_peer_id(prefs, cfg);
    if (c.expected) {
      EXPECT_EQ(got, c.expected) << c.stored;
    } else {
      EXPECT_NE(got, c.stored);
      EXPECT_FALSE(got.ends_with("-nova")) << got;
      EXPECT_FALSE(is_generic_host_name(got)) << got;
    }
    EXPECT_EQ(*load_preferences_file(cfg)->local_peer_id, c.saved ? got : std::string(c.stored)) << c.stored;
  }
  // A peer that shares the prefix does not make the word used.
  add_peers(d / "peers-default.json", {"desk-meg-nova"});
  // The new peers file replaced the old one, so laptop-bob-nova no longer holds nova, and
  // desk-meg-nova begins with desk-me.
  AppPreferences prefs;
  prefs.local_peer_id = "desk-me-nova";
  EXPECT_EQ(ensure_local_peer_id(prefs, cfg), "desk-me-nova");
}

TEST(DeviceName, SalvageReadsOnlyTheTopLevelId) {
  struct Case {
    const char* text;
    const char* id;  // nullptr: none
  } cases[] = {
      {R"({"local_peer_id":"desk-me-nova","theme":"dark","window_geometry":{"history":{"x":1},"hi)", "desk-me-nova"},
      {R"({"local_peer_id": "desk-me-nova", "theme": 5})", "desk-me-nova"},
      {R"({"theme": "dark", "local_peer_id" : "a\u0062c-me-orbit", "theme": "light")", "abc-me-orbit"},
      {R"({"local_peer_id": "old-me-nova", "local_peer_id": "new-me-echo"})", "new-me-echo"},
      {R"({"x": {"local_peer_id": "nested-me-nova"}, "y": ["local_peer_id"])", nullptr},
      {R"({"theme": "local_peer_id", "mru_limit": 1.5})", nullptr},
      {R"({"local_peer_id": null, "theme": 5})", nullptr},
      {R"({"local_peer_id": "cut-me-n)", nullptr},
      {R"({"hint": "a \" \"local_peer_id\": \"fake-me-nova\"", "x": 1.5})", nullptr},
      {R"(["a", "local_peer_id": "arr-me-nova"])", nullptr},
      {"", nullptr},
  };
  // The text may break off or hold wrong types after the id, yet the id must be complete: a string
  // cut before its closing quote gives none. Escapes are decoded, and the last of two top-level
  // keys wins. The same words as a value, inside another string, in a nested object or in an array
  // do not count.
  for (const auto& c : cases) {
    auto got = salvage_local_peer_id(c.text);
    if (c.id)
      EXPECT_EQ(got, std::optional<std::string>(c.id)) << c.text;
    else
      EXPECT_EQ(got, std::nullopt) << c.text;
  }
}

// A damaged config.json keeps the device's name: the id is salvaged and the
// file left for the user to mend. Only a file without one gets a new id,
// saved after the damaged file is kept aside.
TEST(DeviceName, UnreadablePreferencesDoNotCostTheId) {
  ::setenv("USER", "me", 1);
  for (const char* broken : {R"({"local_peer_id":"desk-me-nova","theme":"dark","window_geometry":{"history":{"x":1},"hi)",
                             R"({"local_peer_id": "desk-me-nova", "theme": 5})"}) {
    TempDir d;
    fs::path cfg = d / "config.json";
    spit(cfg, broken);
    auto p = load_preferences_file(cfg);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(ensure_local_peer_id(*p, cfg), "desk-me-nova") << broken;
    EXPECT_EQ(p->local_peer_id, "desk-me-nova");
    // Byte-for-byte equality and the single directory entry show that nothing was rewritten and no
    // copy was set aside.
    EXPECT_EQ(testing::slurp(cfg), broken);
    EXPECT_EQ(testing::names_in(d.path), (std::vector<std::string>{"config.json"}));
  }

  TempDir d;
  fs::path cfg = d / "config.json";
  spit(cfg, R"({"theme": 5})");
  auto p = load_preferences_file(cfg);
  ASSERT_TRUE(p.ok());
  std::string id = ensure_local_peer_id(*p, cfg);
  EXPECT_EQ(load_preferences_file(cfg)->local_peer_id, id);
  bool kept = false;
  // The end of the kept file's name is not fixed here, so it is found by its start and recognised
  // by its content.
  for (const auto& n : testing::names_in(d.path))
    if (n.starts_with("config.json.corrupt-")) kept = testing::slurp(d / n) == R"({"theme": 5})";
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace qf

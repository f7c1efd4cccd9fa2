/*
 * Pins down how the hooks file is parsed, written, loaded from disk and cached. The reader and
 * writer tests work on strings alone; the file and cache tests each use a temporary directory of
 * their own. The cache tests stamp the file with a fixed time after each write and before the next
 * get(), so that the outcome does not depend on the clock. The read counter then tells a cached
 * answer from a fresh one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/hooks/rules.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test. The destructor also runs when a failed ASSERT returns
// early, so nothing is left in /tmp.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qf-hooks-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Binary mode keeps the bytes as given, even ones that are not valid text. The stream closes on
// return, so a time stamp set afterwards is not overwritten by a late flush.
void write(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The pass_via and timeout of the action keep their defaults, as do the other fields of the rule.
HookRule minimal_exec(std::string id, std::string command) {
  HookRule r;
  r.id = std::move(id);
  r.action = HookExecAction{std::move(command)};
  return r;
}

// Joins the messages of the whole chain, because the outer one names only the file and the
// position of a parse error sits deeper.
std::string error_chain(const Error& e) {
  std::string out;
  for (const auto& m : e.chain()) out += m + " | ";
  return out;
}

TEST(HooksReader, BlankFilesAndDefaults) {
  for (std::string_view text : {"", "  \n\t ", "{}"}) {
    auto c = parse_hooks_config(text);
    ASSERT_TRUE(c.ok()) << text;
    // Blank text is not valid JSON, yet it counts as a file without rules and not as an error.
    EXPECT_EQ(*c, HooksConfig{}) << text;
    EXPECT_EQ(c->version, 1u);
  }
  // Every default of a rule that gives only its id and command.
  auto c = parse_hooks_config(R"({"hooks":[{"id":"a","action":{"type":"exec","command":"c"}},
                                           {"id":"w","action":{"type":"webhook","url":"u"}}]})");
  ASSERT_TRUE(c.ok()) << c.error().message;
  ASSERT_EQ(c->hooks.size(), 2u);
  const HookRule& r = c->hooks[0];
  EXPECT_EQ(r.name, "");
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.meshes, std::vector<std::string>{"*"});
  // The extra parentheses stop the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(r.origins, (std::vector<std::string>{"remote", "local"}));
  EXPECT_EQ(r.mime_prefix, "text/plain");
  EXPECT_FALSE(r.match_prefix);
  EXPECT_FALSE(r.match_regex);
  EXPECT_FALSE(r.case_sensitive);
  EXPECT_TRUE(r.strip_prefix);
  EXPECT_EQ(r.disposition, HookDisposition::kKeep);
  EXPECT_EQ(r.action, HookAction(HookExecAction{"c", HookPassVia::kStdin, 30000}));
  // The default timeout depends on the kind of action: 30000 for exec, 10000 for webhook.
  EXPECT_EQ(c->hooks[1].action, HookAction(HookWebhookAction{"u", 10000}));
}

TEST(HooksReader, AcceptedForms) {
  // Unknown keys at every level, nulls where allowed, the array forms of a
  // rule (12 values) and of an action (the tag first).
  auto c = parse_hooks_config(R"({"version":7,"extra":1,"hooks":[
      {"id":"a","match_prefix":null,"match_regex":null,"x":[1],"action":{"type":"webhook","url":"u","y":2}},
      ["b","B",false,[],["local"],"*","p",null,true,false,"swallow",["exec","cmd","env_only",5]]]})");
  ASSERT_TRUE(c.ok()) << c.error().message;
  // A version other than 1 is neither refused nor changed.
  EXPECT_EQ(c->version, 7u);
  ASSERT_EQ(c->hooks.size(), 2u);
  const HookRule& b = c->hooks[1];
  EXPECT_EQ(b.name, "B");
  EXPECT_FALSE(b.enabled);
  // An empty list that was given stays empty; the default "*" is only for a missing field.
  EXPECT_TRUE(b.meshes.empty());
  EXPECT_EQ(b.match_prefix, "p");
  EXPECT_EQ(b.disposition, HookDisposition::kSwallow);
  // The array form is read by position: the tag, then the command, pass_via and timeout.
  EXPECT_EQ(b.action, HookAction(HookExecAction{"cmd", HookPassVia::kEnvOnly, 5}));
}

TEST(HooksReader, Refusals) {
  // Wraps the fields in a config with one hook that already has the id "a", so a row shows only
  // what is wrong with it. This is also why a second "id" in a row is a duplicate.
  const auto rule = [](std::string_view fields) {
    return std::string(R"({"hooks":[{"id":"a",)") + std::string(fields) + "}]}";
  };
  // A valid action, so that a row that uses it can fail only for its other field.
  const std::string exec = R"("action":{"type":"exec","command":"c"})";
  // The file is stricter than parse_clip_disposition: "noclipboard" and "Keep" are refused here
  // although that function accepts the first and ignores case. Numbers are checked against their
  // type: 4294967296 is 2^32, one more than a u32 holds.
  struct Case {
    std::string text;
    std::string want;  // part of the message
  } cases[] = {
      {rule(R"("disposition":"noclipboard",)" + exec), "unknown variant `noclipboard`, expected one of `keep`, `skip`, `swallow`"},
      {rule(R"("disposition":"Keep",)" + exec), "unknown variant `Keep`"},
      {rule(R"("action":{"type":"exec","command":"c","pass_via":"env"})"),
       "unknown variant `env`, expected one of `stdin`, `arg`, `stdin_or_arg`, `env_only`"},
      {rule(R"("action":{"type":"shell","command":"c"})"), "unknown variant `shell`, expected one of `exec`, `webhook`"},
      {R"({"hooks":[{"action":{"type":"exec","command":"c"}}]})", "missing field `id`"},
      {rule(R"("name":"n")"), "missing field `action`"},
      {rule(R"("action":{"command":"c"})"), "missing field `type`"},
      {rule(R"("action":{"type":"exec"})"), "missing field `command`"},
      {rule(R"("action":{"type":"webhook"})"), "missing field `url`"},
      {rule(R"("id":"b",)" + exec), "duplicate field `id`"},
      {rule(R"("action":{"type":"exec","type":"exec","command":"c"})"), "duplicate field `type`"},
      {R"({} {})", "parse error"},
      {rule(R"("name":null,)" + exec), "invalid type: null"},
      {rule(R"("action":{"type":"exec","command":"c","timeout_ms":-1})"), "expected u64"},
      {rule(R"("action":{"type":"exec","command":"c","timeout_ms":1.5})"), "expected u64"},
      {R"({"version":4294967296})", "expected u32"},
      {R"({"hooks":[["a"]]})", "expected struct HookRule with 12 elements"},
      {rule(R"("action":"exec")"), "expected internally tagged enum HookAction"},
      {R"([1])", "expected struct HooksConfig with 2 elements"},
  };
  for (const auto& c : cases) {
    auto r = parse_hooks_config(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << c.text << "\n  got: " << r.error().message;
  }
}

TEST(HooksWriter, ExactTextAndRoundTrip) {
  HooksConfig c;
  c.hooks.push_back(minimal_exec("r1", "cat > \"out\"\x01"));
  HookRule w;
  w.id = "w";
  w.name = "w";
  // Written as [] and not left out, since a missing list would come back as the default "*".
  w.meshes = {};
  w.match_prefix = "[é]";
  w.disposition = HookDisposition::kSkip;
  w.action = HookWebhookAction{"http://h/p", 10000};
  c.hooks.push_back(w);
  const std::string text = serialize_hooks_config(c);
  // The comparison is exact: field order, two-space indent, null for an unset prefix or pattern,
  // and no newline at the end.
  EXPECT_EQ(text, R"({
  "version": 1,
  "hooks": [
    {
      "id": "r1",
      "name": "",
      "enabled": true,
      "meshes": [
        "*"
      ],
      "origins": [
        "remote",
        "local"
      ],
      "mime_prefix": "text/plain",
      "match_prefix": null,
      "match_regex": null,
      "case_sensitive": false,
      "strip_prefix": true,
      "disposition": "keep",
      "action": {
        "type": "exec",
        "command": "cat > \"out\"\u0001",
        "pass_via": "stdin",
        "timeout_ms": 30000
      }
    },
    {
      "id": "w",
      "name": "w",
      "enabled": true,
      "meshes": [],
      "origins": [
        "remote",
        "local"
      ],
      "mime_prefix": "text/plain",
      "match_prefix": "[é]",
      "match_regex": null,
      "case_sensitive": false,
      "strip_prefix": true,
      "disposition": "skip",
      "action": {
        "type": "webhook",
        "url": "http://h/p",
        "timeout_ms": 10000
      }
    }
  ]
})");
  auto back = parse_hooks_config(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
}

TEST(HooksFile, LoadAndSave) {
  TempDir dir;
  const fs::path path = dir.path / "a" / "b" / "hooks.json";
  // Missing, and a link that leads nowhere: no rules.
  EXPECT_EQ(*load_hooks_config_from_path(path), HooksConfig{});
  fs::create_symlink(dir.path / "nowhere", dir.path / "dangling.json");
  EXPECT_EQ(*load_hooks_config_from_path(dir.path / "dangling.json"), HooksConfig{});

  HooksConfig c;
  c.hooks.push_back(minimal_exec("r", "true"));
  // The directories "a" and "b" do not exist yet, so saving has to create them.
  ASSERT_TRUE(save_hooks_config(c, path).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the rules.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry in the directory means that saving left no temporary file beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1);
  EXPECT_TRUE(read(path).ends_with("}"));
  EXPECT_EQ(*load_hooks_config_from_path(path), c);

  // The byte FF occurs in no valid UTF-8 text, so this fails as a read error, before any parsing.
  write(path, "{\"hooks\":[\xff]}");
  auto bad_text = load_hooks_config_from_path(path);
  ASSERT_FALSE(bad_text.ok());
  EXPECT_EQ(bad_text.error().message, "Failed to read hooks config at " + path.string());
  write(path, "{\"hooks\":[}");
  auto bad_json = load_hooks_config_from_path(path);
  ASSERT_FALSE(bad_json.ok());
  EXPECT_EQ(bad_json.error().message, "Failed to parse hooks config at " + path.string());
  // The closing brace is the 11th character of {"hooks":[} and the first that cannot stand where
  // it does.
  EXPECT_NE(error_chain(bad_json.error()).find("line 1, column 11"), std::string::npos)
      << error_chain(bad_json.error());
}

// Sets the access and the modification time alike. It returns void because ASSERT_EQ needs that,
// and a failure here ends only this helper, not the calling test.
void set_mtime(const fs::path& p, int64_t sec, int64_t nsec) {
  struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

TEST(HooksCache, ReloadsOnlyWhenTheFileChanged) {
  TempDir dir;
  const fs::path path = dir.path / "hooks.json";
  HooksConfigCache cache(path);
  EXPECT_TRUE(cache.get().hooks.empty());  // never existed
  // Finding no file does not count as a read.
  EXPECT_EQ(cache.reads(), 0u);

  HooksConfig one;
  one.hooks.push_back(minimal_exec("one", "true"));
  ASSERT_TRUE(save_hooks_config(one, path).ok());
  set_mtime(path, 1000, 1);
  EXPECT_EQ(cache.get(), one);
  EXPECT_EQ(cache.get(), one);
  EXPECT_EQ(cache.reads(), 1u);  // unchanged: not read again

  // Broken after a good load: the good rules stay, and every call tries again.
  write(path, "{");
  set_mtime(path, 1000, 2);  // only the nanoseconds differ
  EXPECT_EQ(cache.get(), one);
  EXPECT_EQ(cache.get(), one);
  // One good read and two failed tries: a failure counts too, and is not remembered as the state
  // of the file.
  EXPECT_EQ(cache.reads(), 3u);

  HooksConfig two;
  two.hooks.push_back(minimal_exec("two", "true"));
  ASSERT_TRUE(save_hooks_config(two, path).ok());
  set_mtime(path, 1000, 3);
  EXPECT_EQ(cache.get(), two);

  fs::remove(path);
  // A removed file drops the rules, unlike a broken one, which keeps the last good set.
  EXPECT_TRUE(cache.get().hooks.empty());
}

// `hook add` replaces the file through a rename. A replacement that carries
// the same modification time (two writes within one tick of the clock that
// stamps files, or a copy that keeps its time) and the same size is still a
// change, and counts from the next clip.
TEST(HooksCache, AReplacedFileWithTheSameTimeAndSizeIsReadAgain) {
  TempDir dir;
  const fs::path path = dir.path / "hooks.json";
  HooksConfigCache cache(path);
  HooksConfig one, two;
  one.hooks.push_back(minimal_exec("one", "true"));
  // "one" and "two" have the same length, so both files have the same size.
  two.hooks.push_back(minimal_exec("two", "true"));
  ASSERT_TRUE(save_hooks_config(one, path).ok());
  set_mtime(path, 1000, 7);
  EXPECT_EQ(cache.get(), one);
  ASSERT_TRUE(save_hooks_config(two, path).ok());
  // The same stamp as before, so neither time nor size can give the change away.
  set_mtime(path, 1000, 7);
  EXPECT_EQ(cache.get(), two);
  EXPECT_EQ(cache.get(), two);
  // One read for each file; the repeated get() is answered from the cache.
  EXPECT_EQ(cache.reads(), 2u);
}

}  // namespace
}  // namespace qf

/*
 * Checks which clips a hook rule takes, what text it hands on and which disposition the matching
 * rules add up to. Most cases start from a rule that takes a plain text clip, change a field or
 * two and send it with a clip through match_hook_rules. The prefix helpers and the disposition
 * words are called directly. No action is run and no state is shared, so the tests can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "core/hooks/matching.hpp"

namespace qf {
namespace {

// Sets only the id and an action. The default meshes, origins and mime prefix take the default
// Clip, so a miss in a test comes from the field it changed.
HookRule rule(std::string id) {
  HookRule r;
  r.id = std::move(id);
  r.action = HookExecAction{"true"};
  return r;
}

// The field order matters: the filter table fills it by position, so {"work"} sets the mesh and
// leaves a local text/plain "hello".
struct Clip {
  std::string mesh = "default", origin = "local", mime = "text/plain", text = "hello";
};

std::optional<HookMatch> one(const HookRule& r, const Clip& c) {
  auto eval = match_hook_rules({r}, c.mesh, c.origin, c.mime, c.text);
  if (eval.matches.empty()) return std::nullopt;
  return eval.matches.front();
}

// Which (mesh, origin, mime) a rule's lists accept.
TEST(HookMatching, MeshOriginAndMimeFilters) {
  struct Case {
    std::vector<std::string> meshes, origins;
    std::string mime_prefix;
    Clip clip;
    bool match;
  } cases[] = {
      {{}, {}, "", {}, true},
      {{"*"}, {"*"}, "*", {"Work", "remote", "image/png"}, true},
      {{"WORK"}, {"local"}, "text/plain", {"work"}, true},
      {{"work*"}, {"local"}, "text/plain", {"workshop"}, false},
      {{"work*"}, {"local"}, "text/plain", {"work*"}, true},
      {{"*"}, {"remote"}, "text/plain", {}, false},
      {{"*"}, {"LOCAL"}, "text/", {"x", "local", "TEXT/HTML"}, true},
      {{"*"}, {"local"}, "text/*", {"x", "local", "text/html"}, false},
      {{"*"}, {"local"}, "text/plain", {"x", "local", "text/pl"}, false},
  };
  for (const auto& c : cases) {
    HookRule r = rule("r");
    // Assigned even when the row is empty, so that an empty list is tested and not the default.
    r.meshes = c.meshes;
    r.origins = c.origins;
    r.mime_prefix = c.mime_prefix;
    EXPECT_EQ(one(r, c.clip).has_value(), c.match) << c.clip.mesh << " " << c.clip.origin << " " << c.clip.mime;
  }
}

TEST(HookMatching, PrefixAndPattern) {
  const Clip agy{.text = "  [agy] word"};
  HookRule p = rule("p");
  p.match_prefix = "[AGY]";
  auto m = one(p, agy);
  ASSERT_TRUE(m);
  // The prefix is reported as the clip spells it, not as the rule does.
  EXPECT_EQ(m->matched_prefix, "[agy]");
  // Stripping removes the two leading blanks, the prefix and the blank after it.
  EXPECT_EQ(m->stripped_text, "word");
  p.strip_prefix = false;
  EXPECT_EQ(one(p, agy)->stripped_text, "  [agy] word");
  p.case_sensitive = true;
  EXPECT_FALSE(one(p, agy));

  // Joined prefixes are one literal prefix.
  HookRule joined = rule("j");
  joined.match_prefix = "[A]|[B]";
  EXPECT_FALSE(one(joined, {.text = "[A] x"}));
  EXPECT_TRUE(one(joined, {.text = "[a]|[b] x"}));

  // A prefix rule ignores its pattern, match or not.
  HookRule both = rule("b");
  both.match_prefix = "zzz";
  both.match_regex = "hello";
  // The default text "hello" fits the pattern, so only the prefix can cause this miss.
  EXPECT_FALSE(one(both, {}));

  // Patterns are searched as plain text: "a.c" does not find "abc", and "end$" needs a real dollar
  // sign. A leading ^ ties the rest to the start of the text after its blanks, so a bare ^ takes
  // anything.
  struct Case {
    std::string pattern, text;
    bool cs, match;
  } patterns[] = {
      {"^word", "  WORD up", false, true},  {"^word", "  WORD up", true, false}, {"^word", "a word", false, false},
      {"word", "a WORD", false, true},      {"end$", "the end", false, false},   {"end$", "the end$ here", false, true},
      {"^", "anything", false, true},       {"a.c", "abc", false, false},
  };
  for (const auto& c : patterns) {
    HookRule r = rule("re");
    r.match_regex = c.pattern;
    r.case_sensitive = c.cs;
    auto got = one(r, {.text = c.text});
    EXPECT_EQ(got.has_value(), c.match) << c.pattern << " / " << c.text;
    if (got) {
      EXPECT_EQ(got->matched_prefix, "");
      EXPECT_EQ(got->stripped_text, c.text);
    }
  }
}

TEST(HookMatching, EveryEnabledRuleCountsAndDispositionsCombine) {
  std::vector<HookRule> rules{rule("a"), rule("a"), rule("c"), rule("off"), rule("miss")};
  rules[1].disposition = HookDisposition::kSkip;
  rules[3].enabled = false;
  // The disabled rule and the one that misses both swallow, so counting either would turn the
  // expected skip into a swallow.
  rules[3].disposition = HookDisposition::kSwallow;
  rules[4].match_prefix = "nope";
  rules[4].disposition = HookDisposition::kSwallow;
  auto eval = match_hook_rules(rules, "m", "local", "text/plain", "hi");
  ASSERT_EQ(eval.matches.size(), 3u);
  EXPECT_EQ(eval.matches[0].rule.id, "a");
  EXPECT_EQ(eval.matches[1].rule.id, "a");
  EXPECT_EQ(eval.disposition, HookDisposition::kSkip);
  rules[2].disposition = HookDisposition::kSwallow;
  EXPECT_EQ(match_hook_rules(rules, "m", "local", "text/plain", "hi").disposition, HookDisposition::kSwallow);
  EXPECT_EQ(match_hook_rules({}, "m", "local", "text/plain", "hi").disposition, HookDisposition::kKeep);
}

TEST(HookMatching, PrefixTestsAtByteLevel) {
  // Only ASCII letters fold: é and É differ.
  EXPECT_FALSE(match_hook_prefix("Étage", "é", false));
  // A case-insensitive prefix must end at a character boundary of the text.
  EXPECT_FALSE(match_hook_prefix("\xc3\xa9", "\xc3", false));
  // The text is the two bytes C3 A9; an exact comparison accepts the first alone.
  EXPECT_TRUE(match_hook_prefix("\xc3\xa9", "\xc3", true));
  auto hit = match_hook_prefix("ToDo: x", "todo:", false);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->matched, "ToDo:");
  EXPECT_EQ(hit->rest, " x");
}

TEST(HookMatching, TextPrefixLists) {
  using V = std::vector<std::string>;
  // An empty list takes any text unchanged, while an empty string in a list takes nothing. The
  // first listed prefix that fits wins, not the longest: "a" before "ab" leaves "bc" of "abc".
  struct Case {
    V prefixes;
    std::string text;
    bool strip;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {{}, "  any text ", true, std::pair{"", "  any text "}},
      {{""}, "x", true, std::nullopt},
      {{"", "b:"}, "  B: rest  ", true, std::pair{"B:", "rest  "}},
      {{"b:"}, "  B: rest", false, std::pair{"B:", "  B: rest"}},
      {{"a", "ab"}, "abc", true, std::pair{"a", "bc"}},
      {{"[x]"}, "[x]", true, std::pair{"[x]", ""}},
      {{"q"}, "abc", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = match_text_prefixes(c.text, c.prefixes, false, c.strip);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->matched_prefix, c.want->first) << c.text;
      EXPECT_EQ(got->text, c.want->second) << c.text;
    }
  }
}

TEST(HookMatching, DispositionWords) {
  // Blanks and case are ignored and several words share a meaning; an unknown word falls back to
  // keep.
  struct Case {
    std::string word;
    HookDisposition want;
  } cases[] = {{"  Swallow ", HookDisposition::kSwallow}, {"NO-CLIPBOARD", HookDisposition::kSkip},
               {"noclipboard", HookDisposition::kSkip},   {"consume", HookDisposition::kSwallow},
               {"ephemeral", HookDisposition::kSwallow},  {"delete", HookDisposition::kSwallow},
               {"", HookDisposition::kKeep},              {"whatever", HookDisposition::kKeep}};
  for (const auto& c : cases) EXPECT_EQ(parse_clip_disposition(c.word), c.want) << c.word;
}

}  // namespace
}  // namespace qf

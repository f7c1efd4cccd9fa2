#pragma once
// Which hook rules apply to a clip and what its disposition becomes; the
// prefix tests shared by the rules and the watch stream.
//
// Letter case is ignored for the ASCII letters A-Z only; every other byte
// must be identical. White space is Unicode white space.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hooks/disposition.hpp"
#include "core/hooks/rules.hpp"

namespace qf {

struct HookMatch {
  HookRule rule;               // a copy: the match owns it
  std::string matched_prefix;  // as the text spells it; empty without a prefix condition
  std::string stripped_text;   // what the action is handed
};

struct HookEvaluation {
  std::vector<HookMatch> matches;  // in rule order
  HookDisposition disposition = HookDisposition::kKeep;
};

// Every enabled rule is tried (no stop at the first match); the disposition
// is the combination of the matched rules'. No side effects.
HookEvaluation match_hook_rules(const std::vector<HookRule>& rules, std::string_view mesh, std::string_view origin,
                                std::string_view mime, std::string_view text);
// Whether some enabled rule takes clips of this mesh, origin and type, before
// any look at the text: when none does, no text can match.
bool hook_rules_may_match(const std::vector<HookRule>& rules, std::string_view mesh, std::string_view origin,
                          std::string_view mime);

struct PrefixHit {
  std::string matched;    // a copy of the text's first bytes (the prefix's own when case-sensitive)
  std::string_view rest;  // the text after them
};
// Case-insensitive matching also needs the text to go on at a character
// boundary after the prefix. `prefix` is never empty.
std::optional<PrefixHit> match_hook_prefix(std::string_view text, std::string_view prefix, bool case_sensitive);

struct PrefixMatch {
  std::string matched_prefix;
  std::string text;  // the rest without its leading white space when stripping, else the whole text
};
// An empty list matches every text (empty prefix, whole text). Otherwise the
// text's leading white space is ignored and the first non-empty prefix that
// matches decides; none, or only empty prefixes, is no match.
std::optional<PrefixMatch> match_text_prefixes(std::string_view text, const std::vector<std::string>& prefixes,
                                               bool case_sensitive, bool strip_prefix);

}  // namespace qf

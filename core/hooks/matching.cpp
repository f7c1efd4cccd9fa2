/*
 * Decides which hook rules and which prefix lists accept a clip's text. match_hook_rules runs a
 * rule's filters first, then its prefix or else its pattern, and gathers the hits in list order
 * while merging their dispositions. hook_rules_may_match applies the same filters without the
 * text, so a caller can avoid opening it. match_text_prefixes takes a plain list of prefixes and
 * stops at the first hit.
 */
#include "core/hooks/matching.hpp"

#include "core/base/text.hpp"

namespace qf {

namespace {

// One entry exactly "*" or the value itself, ASCII case ignored; an empty
// list passes everything.
bool list_accepts(const std::vector<std::string>& list, std::string_view value) {
  if (list.empty()) return true;
  for (const auto& e : list)
    if (e == "*" || eq_ignore_ascii_case(e, value)) return true;
  return false;
}

bool mime_accepts(std::string_view prefix, std::string_view mime) {
  if (prefix.empty() || prefix == "*") return true;
  return starts_with_ignore_ascii_case(mime, prefix);
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A literal pattern: "^" anchors it at the start; no other character is
// special. `text` is already folded when the pattern ignores case.
bool pattern_accepts(std::string_view pattern, std::string_view text, bool case_sensitive) {
  // Declared outside the branch because pattern views it until the function returns.
  std::string folded_pattern;
  if (!case_sensitive) {
    folded_pattern = ascii_lower(pattern);
    pattern = folded_pattern;
  }
  if (pattern.starts_with('^')) return text.starts_with(pattern.substr(1));
  return text.find(pattern) != std::string_view::npos;
}

}  // namespace

std::optional<PrefixHit> match_hook_prefix(std::string_view text, std::string_view prefix, bool case_sensitive) {
  const size_t n = prefix.size();
  if (case_sensitive) {
    if (!text.starts_with(prefix)) return std::nullopt;
    return PrefixHit{std::string(prefix), text.substr(n)};
  }
  if (text.size() < n) return std::nullopt;
  // A cut inside a multi-byte UTF-8 character is no match, or the remaining text would begin with
  // a stray continuation byte.
  if (text.size() > n && is_continuation_byte(text[n])) return std::nullopt;
  if (!eq_ignore_ascii_case(text.substr(0, n), prefix)) return std::nullopt;
  return PrefixHit{std::string(text.substr(0, n)), text.substr(n)};
}

std::optional<PrefixMatch> match_text_prefixes(std::string_view text, const std::vector<std::string>& prefixes,
                                               bool case_sensitive, bool strip_prefix) {
  // No prefixes at all means every text matches, passed on whole even with strip_prefix set.
  if (prefixes.empty()) return PrefixMatch{"", std::string(text)};
  const std::string_view t = trim_start(text);
  for (const auto& p : prefixes) {
    // An empty entry would match everything; a list of nothing but empty entries matches nothing.
    if (p.empty()) continue;
    auto hit = match_hook_prefix(t, p, case_sensitive);
    if (!hit) continue;
    std::string passed = strip_prefix ? std::string(trim_start(hit->rest)) : std::string(text);
    return PrefixMatch{std::move(hit->matched), std::move(passed)};
  }
  return std::nullopt;
}

// These filters must stay no stricter than those in match_hook_rules, or a caller that skips the
// text on false loses a match.
bool hook_rules_may_match(const std::vector<HookRule>& rules, std::string_view mesh, std::string_view origin,
                          std::string_view mime) {
  for (const auto& rule : rules)
    if (rule.enabled && list_accepts(rule.meshes, mesh) && list_accepts(rule.origins, origin) &&
        mime_accepts(rule.mime_prefix, mime))
      return true;
  return false;
}

HookEvaluation match_hook_rules(const std::vector<HookRule>& rules, std::string_view mesh, std::string_view origin,
                                std::string_view mime, std::string_view text) {
  HookEvaluation out;
  const std::string_view t = trim_start(text);
  // Folded once, for the first pattern rule that ignores case.
  std::optional<std::string> folded;
  for (const auto& rule : rules) {
    if (!rule.enabled) continue;
    if (!list_accepts(rule.meshes, mesh)) continue;
    if (!list_accepts(rule.origins, origin)) continue;
    if (!mime_accepts(rule.mime_prefix, mime)) continue;
    std::string matched;
    std::string passed;
    if (rule.match_prefix && !rule.match_prefix->empty()) {
      // The pattern is not consulted once a prefix is set, match or not.
      auto hit = match_hook_prefix(t, *rule.match_prefix, rule.case_sensitive);
      if (!hit) continue;
      matched = std::move(hit->matched);
      passed = rule.strip_prefix ? std::string(trim_start(hit->rest)) : std::string(text);
    } else if (rule.match_regex && !rule.match_regex->empty()) {
      // Folded from the trimmed text, so "^" anchors at the first character after leading
      // whitespace.
      if (!rule.case_sensitive && !folded) folded = ascii_lower(t);
      if (!pattern_accepts(*rule.match_regex, rule.case_sensitive ? t : std::string_view(*folded),
                           rule.case_sensitive))
        continue;
      passed = std::string(text);
    } else {
      // With neither prefix nor pattern, the rule takes every text its filters let through, and
      // the matched prefix stays empty.
      passed = std::string(text);
    }
    out.disposition = combine_dispositions(out.disposition, rule.disposition);
    out.matches.push_back(HookMatch{rule, std::move(matched), std::move(passed)});
  }
  return out;
}

}  // namespace qf

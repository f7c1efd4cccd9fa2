/*
 * Finds our links and their parameters by scanning the raw text, with no URL parsing or
 * percent-decoding; returned values are views into the caller's text.
 */
#include "core/base/link.hpp"

#include "core/base/text.hpp"

namespace qf {

namespace {

constexpr std::string_view kScheme = "quillfern://";

}  // namespace

bool is_quillfern_link(std::string_view text) { return starts_with_ignore_ascii_case(text, kScheme); }

std::optional<std::string_view> link_parameter(std::string_view text, std::string_view name) {
  // The bound keeps the index of "=" inside the text: "pin=" passes with 0 + 3 < 4 and yields an
  // empty value.
  for (size_t at = 0; at + name.size() < text.size(); ++at) {
    if (at > 0 && text[at - 1] != '?' && text[at - 1] != '&') continue;
    if (text[at + name.size()] != '=' || !eq_ignore_ascii_case(text.substr(at, name.size()), name)) continue;
    std::string_view value = text.substr(at + name.size() + 1);
    return value.substr(0, value.find('&'));
  }
  return std::nullopt;
}

bool is_pairing_link(std::string_view text) {
  // The scheme test comes first, so substr never starts past the end.
  if (is_quillfern_link(text) && starts_with_ignore_ascii_case(text.substr(kScheme.size()), "pair")) return true;
  return link_parameter(text, "pin").has_value();
}

}  // namespace qf

#include "cli/dispatch/rewrite.hpp"

#include <string_view>

#include "core/base/text.hpp"

namespace qf {

namespace {

constexpr std::string_view kUriPrefix = "quillfern://";

// `!3`, `#3`, `:3`, `[3]` all name clip 3.
bool names_clip_number(std::string_view t) {
  while (!t.empty() && (t.front() == '!' || t.front() == '#' || t.front() == ':' || t.front() == '['))
    t.remove_prefix(1);
  while (!t.empty() && t.back() == ']') t.remove_suffix(1);
  return is_ascii_digits(t);
}

bool is_pairing_uri(const std::string& uri) {
  return uri.starts_with("quillfern://pair") || uri.find("pin=") != std::string::npos;
}

std::vector<std::string> uri_command(const std::string& program, const std::string& uri) {
  if (is_pairing_uri(uri)) return {program, "pair", uri};
  return {program, "mesh", "join", uri};
}

bool excluded_from_copy(std::string_view a) {
  return a == "--version" || a == "--help" || a == "--mesh" || a == "-h" || a == "-V" || a == "-m";
}

}  // namespace

std::vector<std::string> rewrite_arguments(const std::vector<std::string>& args, bool stdin_is_terminal) {
  if (args.empty()) return args;
  const std::string& program = args[0];
  if (args.size() == 1) {
    if (!stdin_is_terminal) return {program, "copy"};
    return args;
  }
  const std::string& a1 = args[1];
  if (!stdin_is_terminal && !a1.empty() && a1[0] == '-' && !excluded_from_copy(a1)) {
    std::vector<std::string> out{program, "copy"};
    out.insert(out.end(), args.begin() + 1, args.end());
    return out;
  }
  const std::string t(trim(a1));
  if (names_clip_number(t)) {
    std::vector<std::string> out{program, "paste", t};
    out.insert(out.end(), args.begin() + 2, args.end());
    return out;
  }
  if (t.starts_with(kUriPrefix)) return uri_command(program, t);
  // `tray <link>` is what the desktop runs for a link clicked in any page.
  // A pairing link stays with the tray, which only fills the join dialog
  // with it: pairing trusts the other side with every future clip, so it
  // needs the user's own confirmation.
  if (t == "tray" && args.size() >= 3) {
    const std::string t2(trim(args[2]));
    if (t2.starts_with(kUriPrefix) && !is_pairing_uri(t2)) return uri_command(program, t2);
  }
  return args;
}

}  // namespace qf

#include "cli/dispatch/rewrite.hpp"

#include <string_view>

#include "core/base/link.hpp"
#include "core/base/text.hpp"

namespace qf {

namespace {

// `!3`, `#3`, `:3`, `[3]` all name clip 3.
bool names_clip_number(std::string_view t) {
  while (!t.empty() && (t.front() == '!' || t.front() == '#' || t.front() == ':' || t.front() == '['))
    t.remove_prefix(1);
  while (!t.empty() && t.back() == ']') t.remove_suffix(1);
  return is_ascii_digits(t);
}

std::vector<std::string> uri_command(const std::string& program, const std::string& uri) {
  if (is_pairing_link(uri)) return {program, "pair", uri};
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
  if (is_quillfern_link(t)) return uri_command(program, t);
  // `tray <link>` is what the desktop runs for a link clicked in any page:
  // it stays with the tray, which only fills the join dialog with it. A
  // page must not pair us (that trusts the other side with every future
  // clip) nor move our clips to another mesh without the user's own word.
  return args;
}

}  // namespace qf

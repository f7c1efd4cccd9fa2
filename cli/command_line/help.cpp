// Help pages, usage lines and the error layout. Hidden subcommands and hidden
// aliases never appear here; visible option aliases and defaults do.

#include "cli/command_line/help.hpp"

#include <algorithm>
#include <utility>

namespace qf::cli {
namespace {

// No CommandDef node exists for this entry. render_help adds the row itself whenever a command has
// subcommands, even if all of them are hidden.
constexpr const char* kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";

// The brackets tell required from optional, and the dots of a repeatable one stand outside them: a
// required repeatable id "targets" gives "<TARGETS>...".
std::string positional_usage(const ArgDef& a) {
  std::string s(a.required ? "<" : "[");
  s.append(a.value_name()).append(a.required ? ">" : "]");
  if (a.kind == ArgKind::kRepeatablePositional) s += "...";
  return s;
}

// "-f, --file <FILE>..." or "    --mime <MIME>": the left column of Options.
std::string option_column(const ArgDef& a) {
  // Four blanks take the place of "-f, " so that the long names line up whether or not a short one
  // exists.
  std::string s = a.short_name ? std::string("-") + a.short_name + ", " : "    ";
  s += "--" + a.long_name;
  if (a.takes_value()) s += " <" + a.value_name() + ">";
  if (a.kind == ArgKind::kRepeatable) s += "...";
  return s;
}

std::string option_help(const ArgDef& a) {
  std::string s = a.help;
  // The blank goes in only when text is already there, so an argument without help text starts
  // directly with its first bracketed note.
  auto add = [&s](const std::string& part) {
    if (!s.empty()) s += ' ';
    s += part;
  };
  if (a.default_text) add("[default: " + *a.default_text + "]");
  if (a.type == ValueType::kBool) add("[possible values: true, false]");
  if (!a.visible_aliases.empty()) {
    std::string list;
    for (const std::string& alias : a.visible_aliases) list += (list.empty() ? "--" : ", --") + alias;
    add("[aliases: " + list + "]");
  }
  return s;
}

// Two passes: the first finds the widest left cell, the second pads to it. With left cells of 4
// and 10 characters the gaps are 8 and 2 blanks. Since width is the maximum, the unsigned
// subtraction cannot wrap. A row without a right cell gets no trailing blanks, and a section
// without rows leaves no title behind.
void append_section(std::string& out, const char* title, const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  out += "\n";
  out += title;
  out += ":\n";
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
    out += line + "\n";
  }
}

}  // namespace

std::string arg_display(const ArgDef& a) {
  if (a.is_positional()) return positional_usage(a);
  std::string s = "--" + a.long_name;
  if (a.takes_value()) s += " <" + a.value_name() + ">";
  if (a.kind == ArgKind::kRepeatable) s += "...";
  return s;
}

// The path must not be empty, because its last entry is read unconditionally. Entry 0 is skipped
// in the loop since bin already stands for the root.
std::string render_usage(const CommandPath& path, const std::string& bin) {
  std::string s = bin;
  for (size_t i = 1; i < path.size(); ++i) s += " " + path[i]->name;
  const CommandDef& cmd = *path.back();
  s += " [OPTIONS]";  // -h/--help at least, on every command
  for (const ArgDef& a : cmd.args)
    if (a.is_positional()) s.append(" ").append(positional_usage(a));
  if (!cmd.subcommands.empty()) s += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return s;
}

std::string render_help(const CommandPath& path, const std::string& bin) {
  const CommandDef& cmd = *path.back();
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += "Usage: " + render_usage(path, bin) + "\n";

  std::vector<std::pair<std::string, std::string>> commands;
  for (const CommandDef& sub : cmd.subcommands)
    if (!sub.hidden) commands.emplace_back(sub.name, sub.about);
  // Tests the full list rather than the visible rows, so the section still appears when each
  // subcommand is hidden.
  if (!cmd.subcommands.empty()) commands.emplace_back("help", kHelpSubcommandAbout);
  append_section(out, "Commands", commands);

  std::vector<std::pair<std::string, std::string>> positionals;
  for (const ArgDef& a : cmd.args)
    if (a.is_positional()) positionals.emplace_back(positional_usage(a), option_help(a));
  append_section(out, "Arguments", positionals);

  std::vector<std::pair<std::string, std::string>> options;
  for (const ArgDef& a : cmd.args)
    if (!a.is_positional()) options.emplace_back(option_column(a), option_help(a));
  // Globals of the levels above are accepted here too, so they are listed.
  for (size_t i = 0; i + 1 < path.size(); ++i)
    for (const ArgDef& a : path[i]->args)
      if (a.global) options.emplace_back(option_column(a), option_help(a));
  // These two rows have no ArgDef; the parser handles both words itself once the table lookup
  // fails. The version row follows the described command alone, not its parents.
  options.emplace_back("-h, --help", "Print help");
  if (!cmd.version.empty()) options.emplace_back("-V, --version", "Print version");
  append_section(out, "Options", options);
  return out;
}

std::string render_error(const std::string& message, const CommandPath& path, const std::string& bin) {
  return "error: " + message + "\n\nUsage: " + render_usage(path, bin) + "\n\nFor more information, try '--help'.\n";
}

}  // namespace qf::cli

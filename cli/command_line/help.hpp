#pragma once
// Help, usage and error text for a command of a CommandDef tree. `path` runs
// from the root to the command being described; `bin` is the program name.

#include <string>
#include <vector>

#include "cli/command_line/parser.hpp"

namespace qf::cli {

using CommandPath = std::vector<const CommandDef*>;

// "quillfern mesh create [OPTIONS] <NAME>" (without the "Usage: " label).
std::string render_usage(const CommandPath& path, const std::string& bin);

// The whole help page of the last command of the path, ending in a line feed.
std::string render_help(const CommandPath& path, const std::string& bin);

// "error: <message>", the usage of the path and a hint at --help.
std::string render_error(const std::string& message, const CommandPath& path, const std::string& bin);

// "--file <FILE>..." / "--pin" / "<ID>" / "[TEXT]": how messages name an argument.
std::string arg_display(const ArgDef& arg);

}  // namespace qf::cli

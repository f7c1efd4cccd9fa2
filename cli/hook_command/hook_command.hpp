#pragma once
// `hook`: lists, adds, removes, enables, disables and tests the event hook
// rules of hooks.json; `test --execute` runs the matching rules' actions on
// the sample. Confirmations go to standard error, listings and test results
// to standard output.

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/command_line/records.hpp"
#include "core/base/error.hpp"
#include "core/hooks/rules.hpp"
#include "core/runtime/runtime.hpp"

namespace qf {

// `mesh` is the command's mesh (--mesh, else the active one): the mesh of
// `test`'s sample.
rt::Task<Status> run_hook_command(cli::HookCommand cmd, std::filesystem::path config_dir, std::string mesh);

// The string between double quotes with \" \\ \n \r \t, and \u{hex} for
// other control and format characters.
std::string hook_quoted(std::string_view s);
// One line of `hook list` (with its line feed).
std::string format_hook_list_line(const HookRule& rule);
// The --pass-via word of `hook add`: case and surrounding blanks ignored,
// "env" and the dashed forms accepted, any other word stdin.
HookPassVia parse_pass_via_word(std::string_view word);

}  // namespace qf

#include "cli/command_line/command_line.hpp"

#include <type_traits>

#include "cli/command_line/command_tree.hpp"
#include "cli/command_line/extract.hpp"
#include "cli/command_line/help.hpp"

namespace qf::cli {
namespace {

template <class T>
constexpr const char* name_of() {
  if constexpr (std::is_same_v<T, Copy>) return "copy";
  else if constexpr (std::is_same_v<T, Cut>) return "cut";
  else if constexpr (std::is_same_v<T, Popup>) return "popup";
  else if constexpr (std::is_same_v<T, Paste>) return "paste";
  else if constexpr (std::is_same_v<T, History>) return "history";
  else if constexpr (std::is_same_v<T, Pin>) return "pin";
  else if constexpr (std::is_same_v<T, Unpin>) return "unpin";
  else if constexpr (std::is_same_v<T, Delete>) return "delete";
  else if constexpr (std::is_same_v<T, Clear>) return "clear";
  else if constexpr (std::is_same_v<T, Status>) return "status";
  else if constexpr (std::is_same_v<T, Mesh>) return "mesh";
  else if constexpr (std::is_same_v<T, Version>) return "version";
  else if constexpr (std::is_same_v<T, Config>) return "config";
  else if constexpr (std::is_same_v<T, Tray>) return "tray";
  else if constexpr (std::is_same_v<T, Daemon>) return "daemon";
  else if constexpr (std::is_same_v<T, Pair>) return "pair";
  else if constexpr (std::is_same_v<T, Revoke>) return "revoke";
  else if constexpr (std::is_same_v<T, Update>) return "update";
  else if constexpr (std::is_same_v<T, Sync>) return "sync";
  else if constexpr (std::is_same_v<T, Peers>) return "peers";
  else if constexpr (std::is_same_v<T, Watch>) return "watch";
  else if constexpr (std::is_same_v<T, Hook>) return "hook";
  else if constexpr (std::is_same_v<T, mesh::List> || std::is_same_v<T, hook::List>) return "list";
  else if constexpr (std::is_same_v<T, mesh::Create>) return "create";
  else if constexpr (std::is_same_v<T, mesh::Switch>) return "switch";
  else if constexpr (std::is_same_v<T, mesh::Rename>) return "rename";
  else if constexpr (std::is_same_v<T, mesh::Status>) return "status";
  else if constexpr (std::is_same_v<T, mesh::Delete>) return "delete";
  else if constexpr (std::is_same_v<T, mesh::Join>) return "join";
  else if constexpr (std::is_same_v<T, mesh::Revoke>) return "revoke";
  else if constexpr (std::is_same_v<T, mesh::Sync>) return "sync";
  else if constexpr (std::is_same_v<T, mesh::Peers>) return "peers";
  else if constexpr (std::is_same_v<T, hook::Add>) return "add";
  else if constexpr (std::is_same_v<T, hook::Remove>) return "remove";
  else if constexpr (std::is_same_v<T, hook::Enable>) return "enable";
  else if constexpr (std::is_same_v<T, hook::Disable>) return "disable";
  else if constexpr (std::is_same_v<T, hook::Test>) return "test";
  else static_assert(sizeof(T) == 0, "a record without a command name");
}

template <class V>
std::string variant_name(const V& v) {
  return std::visit([](const auto& r) { return std::string(name_of<std::decay_t<decltype(r)>>()); }, v);
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& argv) {
  std::variant<Matches, Printout> parsed;
  {
    const CommandDef root = cli_command();
    parsed = parse_args(root, argv);
  }
  if (auto* p = std::get_if<Printout>(&parsed)) return ParseOutcome{std::nullopt, std::move(p->text), p->to_stderr, p->status};

  Result<Cli> cli = extract_cli(std::get<Matches>(parsed));
  if (!cli) {
    // Cannot happen after an accepted parse; still reported like a parse error.
    const CommandDef root = cli_command();
    std::string bin = program_name(argv.empty() ? root.name : argv[0]);
    return ParseOutcome{std::nullopt, render_error(cli.error().message, {&root}, bin), true, 2};
  }
  return ParseOutcome{std::move(cli).value(), {}, false, 0};
}

std::string command_path(const Cli& cli) {
  std::string path = variant_name(cli.command);
  auto add = [&path](const std::string& name) { path.append(" ").append(name); };
  if (const auto* h = std::get_if<History>(&cli.command); h && h->command) add(variant_name(*h->command));
  if (const auto* m = std::get_if<Mesh>(&cli.command)) add(variant_name(m->command));
  if (const auto* k = std::get_if<Hook>(&cli.command)) add(variant_name(k->command));
  return path;
}

}  // namespace qf::cli

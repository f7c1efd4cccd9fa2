#pragma once
// A small table-driven command-line parser: one tree of CommandDef nodes
// drives parsing, help and usage text, and the error messages. It knows
// nothing about QuillFern's commands; command_tree.cpp holds those.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qf::cli {

enum class ArgKind {
  kSwitch,                // no value; present means true
  kValue,                 // --name VALUE, at most once
  kRepeatable,            // --name V1 V2 ..., may occur again; greedy up to the next option or "--"
  kPositional,            // one word, by position
  kRepeatablePositional,  // every remaining positional word
};

enum class ValueType { kText, kPath, kUnsignedSize, kU64, kU32, kU16, kI32, kBool };

struct ArgDef {
  std::string id;
  ArgKind kind = ArgKind::kSwitch;
  ValueType type = ValueType::kText;
  std::string long_name;  // without "--"; empty for positionals
  char short_name = 0;
  std::vector<std::string> visible_aliases;  // further long names, listed in help
  std::optional<std::string> default_text;   // converted like a typed value when absent
  bool required = false;
  bool global = false;  // accepted at every level below the defining command
  std::string help;

  bool is_positional() const {
    return kind == ArgKind::kPositional || kind == ArgKind::kRepeatablePositional;
  }
  bool takes_value() const { return kind != ArgKind::kSwitch; }
  bool is_list() const {
    return kind == ArgKind::kRepeatable || kind == ArgKind::kRepeatablePositional;
  }
  // The id in upper case, underscores kept.
  std::string value_name() const;
};

struct CommandDef {
  std::string name;
  std::string about;
  std::vector<std::string> hidden_aliases;
  bool hidden = false;
  bool subcommand_required = false;
  bool help_when_empty = false;  // nothing after the name: help on stderr, status 2
  std::string version;           // non-empty: -V/--version on this command only
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;  // a "help" subcommand is added implicitly when non-empty

  const CommandDef* find_subcommand(const std::string& word) const;
};

// One converted value: bool for switches and true/false values, string for
// text and paths, the matching integer type otherwise.
using Value = std::variant<bool, std::string, std::uint64_t, std::uint32_t, std::uint16_t, std::int32_t>;

struct ArgMatch {
  ArgKind kind = ArgKind::kSwitch;
  ValueType type = ValueType::kText;
  std::vector<Value> values;  // command-line order; a default when absent and declared
};

// The parse result of one command level. Holds an entry for every argument
// the level defines (globals live on the level that defines them), so that
// an access by an unknown id can be told from an absent value.
struct Matches {
  std::map<std::string, ArgMatch> args;
  std::string subcommand;  // canonical name of the chosen subcommand, empty when none
  std::unique_ptr<Matches> sub;
};

// What the process prints instead of running a command: help, version or an
// error with usage.
struct Printout {
  std::string text;
  bool to_stderr = false;
  int status = 0;
};

// argv[0] is the program path; its file name is the name shown in usage.
std::variant<Matches, Printout> parse_args(const CommandDef& root, const std::vector<std::string>& argv);

// The file name of a program path ("quillfern" for "/usr/bin/quillfern").
std::string program_name(const std::string& argv0);

// The strict text-to-value conversion of one value type. On failure returns
// nothing and sets `why` to the reason shown after the value in the message.
std::optional<Value> convert_value(ValueType type, const std::string& text, std::string& why);

}  // namespace qf::cli

// The built binary, run as a user types it: status, stream and text of help,
// version and errors, and the refusal of commands this build cannot run yet.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/command_line/command_tree.hpp"
#include "run_binary.hpp"

namespace qf::cli {
namespace {

using testing::run_quillfern;
using testing::Stdin;
using Args = std::vector<std::string>;

enum class Stream { kOut, kErr };

std::string label(const Args& args) {
  std::string s = "quillfern";
  for (const auto& a : args) s += " " + a;
  return s;
}

// Every command and nested command, hidden ones included, as the words that name it.
std::vector<std::pair<Args, const CommandDef*>> all_command_paths(const CommandDef& root) {
  std::vector<std::pair<Args, const CommandDef*>> out;
  std::function<void(const CommandDef&, Args)> walk = [&](const CommandDef& c, Args words) {
    out.emplace_back(words, &c);
    for (const CommandDef& sub : c.subcommands) {
      Args next = words;
      next.push_back(sub.name);
      walk(sub, next);
    }
  };
  walk(root, {});
  return out;
}

TEST(CliBinary, HelpOfEveryCommandAndNestedCommand) {
  const CommandDef root = cli_command();
  const auto paths = all_command_paths(root);
  ASSERT_EQ(paths.size(), 1u + 22u + 4u + 10u + 6u);
  for (const auto& [words, def] : paths) {
    std::string usage = "Usage: quillfern";
    for (const auto& w : words) usage += " " + w;
    usage += " [OPTIONS]";

    Args dash_help = words;
    dash_help.push_back("--help");
    testing::Run r = run_quillfern(dash_help);
    EXPECT_EQ(r.status, 0) << label(dash_help);
    EXPECT_EQ(r.err, "") << label(dash_help);
    EXPECT_EQ(r.out.rfind(def->about + "\n\n" + usage, 0), 0u) << label(dash_help) << "\n" << r.out;

    Args short_help = words;
    short_help.push_back("-h");
    EXPECT_EQ(run_quillfern(short_help).out, r.out) << label(short_help);

    Args help_cmd = {"help"};
    help_cmd.insert(help_cmd.end(), words.begin(), words.end());
    testing::Run h = run_quillfern(help_cmd);
    EXPECT_EQ(h.status, 0) << label(help_cmd);
    EXPECT_EQ(h.out, r.out) << label(help_cmd);
  }
}

struct BinaryCase {
  Args args;
  int status;
  Stream stream;
  std::string text;  // found in that stream; the other stream stays empty
};

void expect_cases(const std::vector<BinaryCase>& cases) {
  for (const BinaryCase& c : cases) {
    testing::Run r = run_quillfern(c.args);
    const std::string& seen = c.stream == Stream::kOut ? r.out : r.err;
    const std::string& other = c.stream == Stream::kOut ? r.err : r.out;
    EXPECT_EQ(r.status, c.status) << label(c.args) << "\n" << r.out << r.err;
    EXPECT_NE(seen.find(c.text), std::string::npos) << label(c.args) << "\n" << r.out << r.err;
    EXPECT_EQ(other, "") << label(c.args);
  }
}

// Command lines the parser refuses, and help and version. None of them runs
// a command. (A first word that is an option other than -h, -V and -m is
// left out: the process entry puts `copy` in front of it.)
TEST(CliBinary, StatusStreamAndTextOfEachCase) {
  expect_cases({
      {{"--version"}, 0, Stream::kOut, "quillfern 0.13.0\n"},
      {{"-V"}, 0, Stream::kOut, "0.13.0\n"},
      {{"--mesh", "w", "--version"}, 0, Stream::kOut, "quillfern 0.13.0\n"},
      {{"copy", "--version"}, 2, Stream::kErr, "error: unexpected argument '--version' found"},
      {{"copy", "-V"}, 2, Stream::kErr, "error: unexpected argument '-V' found"},
      {{"copy", "--help"}, 0, Stream::kOut, "Usage: quillfern copy [OPTIONS] [TEXT]"},
      {{"mesh"}, 2, Stream::kErr, "Usage: quillfern mesh [OPTIONS] <COMMAND>"},
      {{"hook"}, 2, Stream::kErr, "Usage: quillfern hook [OPTIONS] <COMMAND>"},
      {{"hooks"}, 2, Stream::kErr, "Manage zero-load internal event hooks"},
      {{"help"}, 0, Stream::kOut, "Usage: quillfern [OPTIONS] <COMMAND>"},
      {{"help", "mesh"}, 0, Stream::kOut, "Usage: quillfern mesh [OPTIONS] <COMMAND>"},
      {{"help", "hook", "add"}, 0, Stream::kOut, "Usage: quillfern hook add [OPTIONS] <ID>"},
      {{"history", "help", "pin"}, 0, Stream::kOut, "Usage: quillfern history pin [OPTIONS] [TARGET]"},
      {{"--mesh", "w"}, 2, Stream::kErr, "error: a subcommand is required but one was not provided"},
      {{"mesh", "-v"}, 2, Stream::kErr, "error: a subcommand is required but one was not provided"},
      {{"nonsense"}, 2, Stream::kErr, "error: unrecognized subcommand 'nonsense'"},
      {{"history", "pin", "--json"}, 2, Stream::kErr, "error: unexpected argument '--json' found"},
      {{"version", "--json"}, 2, Stream::kErr, "error: unexpected argument '--json' found"},
      {{"mesh", "create"}, 2, Stream::kErr, "the following required arguments were not provided:\n  <NAME>"},
      // Repeatable options: each occurrence needs a value; a later plain word is one more value.
      {{"copy", "-f"}, 2, Stream::kErr, "error: a value is required for '--file <FILE>...'"},
      {{"copy", "-f", "--pin"}, 2, Stream::kErr, "error: a value is required for '--file <FILE>...'"},
      {{"copy", "a", "b"}, 2, Stream::kErr, "error: unexpected argument 'b' found"},
      {{"hook", "add", "--prefix", "A", "B", "id"}, 2, Stream::kErr,
       "the following required arguments were not provided:\n  <ID>"},
      // A word starting with "-" is an option.
      {{"tray", "--x", "-5"}, 2, Stream::kErr, "error: a value is required for '--x <X>'"},
      {{"copy", "-x"}, 2, Stream::kErr, "error: unexpected argument '-x' found"},
      // Numbers and true/false words.
      {{"daemon", "-p", "65536"}, 2, Stream::kErr, "error: invalid value '65536' for '--port <PORT>'"},
      {{"pair", "--port", "70000"}, 2, Stream::kErr, "error: invalid value '70000' for '--port <PORT>'"},
      {{"config", "--max-inline-clip-mb", "4294967296"}, 2, Stream::kErr, "error: invalid value '4294967296'"},
      {{"history", "--limit", "0x7"}, 2, Stream::kErr, "error: invalid value '0x7'"},
      {{"history", "--limit=-7"}, 2, Stream::kErr, "error: invalid value '-7'"},
      {{"config", "--multiselect", "yes"}, 2, Stream::kErr,
       "error: invalid value 'yes' for '--multiselect <MULTISELECT>'\n  [possible values: true, false]"},
      {{"copy", "--file="}, 2, Stream::kErr, "error: invalid value '' for '--file <FILE>...'"},
      // Decided here: a single-value option or switch given twice at one level.
      {{"copy", "-p", "--pin"}, 2, Stream::kErr, "error: the argument '--pin' cannot be used multiple times"},
      {{"copy", "-m", "a", "-m", "b"}, 2, Stream::kErr, "error: the argument '--mesh <MESH>' cannot be used multiple times"},
  });
}

// Lines the parser accepts, shown without running anything: a --help at the
// end is reached only when every word before it parsed, and the help shown
// is that of the command the words chose (aliases resolve to their names).
TEST(CliBinary, AcceptedLinesReachTheirCommand) {
  auto usage = [](const std::string& path) { return "Usage: quillfern " + path + " [OPTIONS]"; };
  expect_cases({
      {{"-m", "work", "mesh", "list", "--help"}, 0, Stream::kOut, usage("mesh list")},
      {{"mesh", "-m", "work", "list", "-v", "--help"}, 0, Stream::kOut, usage("mesh list")},
      {{"history", "--verbose", "pin", "--mesh", "w", "--help"}, 0, Stream::kOut, usage("history pin")},
      {{"-m", "a", "copy", "-m", "b", "--help"}, 0, Stream::kOut, usage("copy")},
      {{"clear", "--help"}, 0, Stream::kOut, usage("clear")},
      {{"c", "text", "--help"}, 0, Stream::kOut, usage("copy")},
      {{"x", "--help"}, 0, Stream::kOut, usage("cut")},
      {{"gui", "--help"}, 0, Stream::kOut, usage("popup")},
      {{"p", "--help"}, 0, Stream::kOut, usage("paste")},
      {{"list", "--help"}, 0, Stream::kOut, usage("history")},
      {{"rm", "1", "2", "--help"}, 0, Stream::kOut, usage("delete")},
      {{"history", "rm", "--help"}, 0, Stream::kOut, usage("history delete")},
      {{"unpair", "peer", "--help"}, 0, Stream::kOut, usage("revoke")},
      {{"mesh", "unpair", "--help"}, 0, Stream::kOut, usage("mesh revoke")},
      {{"mesh", "mv", "a", "b", "--help"}, 0, Stream::kOut, usage("mesh rename")},
      {{"reconcile", "--help"}, 0, Stream::kOut, usage("sync")},
      {{"hooks", "ls", "--help"}, 0, Stream::kOut, usage("hook list")},
      {{"hook", "rm", "id", "--help"}, 0, Stream::kOut, usage("hook remove")},
      {{"hook", "delete", "id", "--help"}, 0, Stream::kOut, usage("hook remove")},
      {{"copy", "-f", "a", "b", "--help"}, 0, Stream::kOut, usage("copy")},
      {{"copy", "--", "-x", "--help"}, 2, Stream::kErr, "error: unexpected argument '--help' found"},
      {{"hook", "add", "id", "--prefix", "A", "B", "--help"}, 0, Stream::kOut, usage("hook add")},
      {{"tray", "--x=-5", "--help"}, 0, Stream::kOut, usage("tray")},
      {{"daemon", "-p", "65535", "--help"}, 0, Stream::kOut, usage("daemon")},
      {{"history", "--limit", "+7", "--help"}, 0, Stream::kOut, usage("history")},
      {{"config", "--notifications", "false", "--help"}, 0, Stream::kOut, usage("config")},
  });
}

TEST(CliBinary, NoArgumentsAtATerminalShowsRootHelpOnStderr) {
  testing::Run r = run_quillfern({}, Stdin::kTerminal);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Sovereign Encrypted Clipboard Mesh", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Usage: quillfern [OPTIONS] <COMMAND>"), std::string::npos);
  EXPECT_NE(r.err.find("\n  copy "), std::string::npos);
}

TEST(CliBinary, UsageNamesTheFileNameOfArgv0) {
  testing::Run err = run_quillfern({"copy", "a", "b"}, Stdin::kNull, "/some/where/qf-renamed");
  EXPECT_EQ(err.status, 2);
  EXPECT_NE(err.err.find("Usage: qf-renamed copy [OPTIONS] [TEXT]"), std::string::npos) << err.err;
  testing::Run help = run_quillfern({"--help"}, Stdin::kNull, "qfx");
  EXPECT_NE(help.out.find("Usage: qfx [OPTIONS] <COMMAND>"), std::string::npos) << help.out;
  // The version line names the product, whatever the file is called.
  EXPECT_EQ(run_quillfern({"-V"}, Stdin::kNull, "qfx").out, "quillfern 0.13.0\n");
}

}  // namespace
}  // namespace qf::cli

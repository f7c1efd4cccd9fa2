// Command lines the parser must refuse (status 2, stderr, a message and the
// usage of the command where it stopped), and the strict value conversion.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cli/command_line/command_line.hpp"
#include "cli/command_line/extract.hpp"
#include "cli/command_line/parser.hpp"

namespace qf::cli {
namespace {

using Args = std::vector<std::string>;

// Puts a full program path in front of the words under test, because parse_command_line expects
// the program itself as the first element. Usage lines show only the last part of that path, so
// "/opt/bin/qf-test" appears as "qf-test" in the expected texts below. The vector is taken by
// value, so the insertion never touches the case table.
ParseOutcome run(Args args) {
  args.insert(args.begin(), "/opt/bin/qf-test");
  return parse_command_line(args);
}

// One refused command line. Both strings are compared as beginnings and may stop early: "a
// subcommand is required" also matches the longer "a subcommand is required but one was not
// provided", and "qf-test copy" matches "qf-test copy [OPTIONS] [TEXT]".
struct ErrorCase {
  Args args;
  std::string message;  // must appear after "error: "
  std::string usage;    // the usage line shown
};

// The usage expected in a row tells at which level the parser stopped: "bogus" fails at the root,
// while "mesh -v" fails inside mesh. Options of a parent command are not taken over by its nested
// commands, so --json is refused after "history pin" although history itself has it. Only --mesh
// and --verbose may stand at any level.
TEST(CliParse, RefusedCommandLines) {
  // Rows that look alike can fail for different reasons. "--limit -1" lacks a value, because "-1"
  // counts as an option, while "--limit=-1" hands "-1" to the conversion, which refuses it. In
  // "hook add --prefix A B id" the repeatable option takes all three words, so <ID> is missing. An
  // option given by its alias is reported by its main name, as --notifications shows. The large
  // numbers are one above the limit: 65536, 4294967296, 2147483648 and 18446744073709551616.
  const std::vector<ErrorCase> cases = {
      // Options and subcommands.
      {{"-v"}, "a subcommand is required but one was not provided", "qf-test [OPTIONS] <COMMAND>"},
      {{"--mesh", "x"}, "a subcommand is required", "qf-test [OPTIONS] <COMMAND>"},
      {{"mesh", "-v"}, "a subcommand is required", "qf-test mesh [OPTIONS] <COMMAND>"},
      {{"bogus"}, "unrecognized subcommand 'bogus'", "qf-test [OPTIONS] <COMMAND>"},
      {{"help", "bogus"}, "unrecognized subcommand 'bogus'", "qf-test [OPTIONS] <COMMAND>"},
      {{"copy", "--version"}, "unexpected argument '--version' found", "qf-test copy [OPTIONS] [TEXT]"},
      {{"copy", "-V"}, "unexpected argument '-V' found", "qf-test copy [OPTIONS] [TEXT]"},
      {{"history", "pin", "--json"}, "unexpected argument '--json' found", "qf-test history pin [OPTIONS] [TARGET]"},
      {{"history", "word"}, "unrecognized subcommand 'word'", "qf-test history [OPTIONS] [COMMAND]"},
      {{"version", "--json"}, "unexpected argument '--json'", "qf-test version [OPTIONS]"},
      {{"cut", "--selection"}, "unexpected argument '--selection'", "qf-test cut [OPTIONS] [TEXT]"},
      {{"update", "-l"}, "unexpected argument '-l' found", "qf-test update [OPTIONS]"},
      {{"pair", "-j"}, "unexpected argument '-j' found", "qf-test pair [OPTIONS] [PIN]"},
      {{"sync", "-a"}, "unexpected argument '-a' found", "qf-test sync [OPTIONS] [PEER]"},
      {{"--", "copy"}, "unexpected argument 'copy' found", "qf-test [OPTIONS] <COMMAND>"},
      // Positionals.
      {{"copy", "a", "b"}, "unexpected argument 'b' found", "qf-test copy [OPTIONS] [TEXT]"},
      {{"pin", "1", "2"}, "unexpected argument '2' found", "qf-test pin [OPTIONS] [TARGET]"},
      {{"status", "x"}, "unexpected argument 'x' found", "qf-test status [OPTIONS]"},
      {{"mesh", "rename", "a", "b", "c"}, "unexpected argument 'c'", "qf-test mesh rename [OPTIONS] [NAME] [NEW_NAME]"},
      {{"mesh", "create"}, "the following required arguments were not provided:\n  <NAME>",
       "qf-test mesh create [OPTIONS] <NAME>"},
      {{"hook", "add", "--prefix", "A", "B", "id"}, "the following required arguments were not provided:\n  <ID>",
       "qf-test hook add [OPTIONS] <ID>"},
      {{"hook", "test"}, "the following required arguments were not provided:\n  <TEXT>", "qf-test hook test [OPTIONS] <TEXT>"},
      {{"hook", "remove", "a", "b"}, "unexpected argument 'b'", "qf-test hook remove [OPTIONS] <ID>"},
      {{"watch", "x"}, "unexpected argument 'x'", "qf-test watch [OPTIONS]"},
      // Missing values; a word starting with "-" is an option, never a value.
      {{"copy", "-f"}, "a value is required for '--file <FILE>...' but none was supplied", "qf-test copy"},
      {{"copy", "-f", "--pin"}, "a value is required for '--file <FILE>...'", "qf-test copy"},
      {{"copy", "--mime"}, "a value is required for '--mime <MIME>'", "qf-test copy"},
      {{"watch", "-p", "--", "x"}, "a value is required for '--prefix <PREFIX>...'", "qf-test watch"},
      {{"tray", "--x", "-5"}, "a value is required for '--x <X>' but none was supplied\n\n  tip: to pass '-5' as a value, use '--x=-5'",
       "qf-test tray [OPTIONS]"},
      {{"config", "--multiselect"}, "a value is required for '--multiselect <MULTISELECT>'", "qf-test config"},
      {{"update", "--host"}, "a value is required for '--host <HOST>'", "qf-test update"},
      // Values of the wrong form or out of range.
      {{"daemon", "-p", "65536"}, "invalid value '65536' for '--port <PORT>'", "qf-test daemon"},
      {{"pair", "--port", "70000"}, "invalid value '70000' for '--port <PORT>'", "qf-test pair"},
      {{"config", "--max-inline-clip-mb", "4294967296"}, "invalid value '4294967296'", "qf-test config"},
      {{"config", "--multiselect", "yes"},
       "invalid value 'yes' for '--multiselect <MULTISELECT>'\n  [possible values: true, false]", "qf-test config"},
      {{"config", "--notifications", "True"},
       "invalid value 'True' for '--desktop-notifications <DESKTOP_NOTIFICATIONS>'\n  [possible values: true, false]",
       "qf-test config"},
      {{"history", "--limit", "-1"}, "a value is required for '--limit <LIMIT>'", "qf-test history"},
      {{"history", "--limit=-1"}, "invalid value '-1' for '--limit <LIMIT>'", "qf-test history"},
      {{"history", "--limit", "+"}, "invalid value '+'", "qf-test history"},
      {{"history", "--limit", "0x10"}, "invalid value '0x10'", "qf-test history"},
      {{"history", "--limit", " 5"}, "invalid value ' 5'", "qf-test history"},
      {{"history", "--offset", "18446744073709551616"}, "invalid value '18446744073709551616'", "qf-test history"},
      {{"popup", "--status-timeout", "1.5"}, "invalid value '1.5'", "qf-test popup"},
      {{"tray", "--y", "abc"}, "invalid value 'abc' for '--y <Y>'", "qf-test tray"},
      {{"tray", "--x=2147483648"}, "invalid value '2147483648'", "qf-test tray"},
      {{"copy", "--file="}, "invalid value '' for '--file <FILE>...': a path must not be empty", "qf-test copy"},
      {{"paste", "-o", ""}, "invalid value '' for '--out <OUT>'", "qf-test paste"},
      {{"copy", "--pin=yes"}, "unexpected value 'yes' for '--pin' found", "qf-test copy"},
      // Decided here: a single-value option or switch given twice at one level.
      {{"copy", "--pin", "-p"}, "the argument '--pin' cannot be used multiple times", "qf-test copy"},
      {{"copy", "--mime", "a", "--mime", "b"}, "the argument '--mime <MIME>' cannot be used multiple times",
       "qf-test copy"},
      {{"config", "--notifications", "true", "--desktop-notifications", "false"},
       "the argument '--desktop-notifications <DESKTOP_NOTIFICATIONS>' cannot be used multiple times",
       "qf-test config"},
      {{"-v", "-v", "copy"}, "the argument '--verbose' cannot be used multiple times", "qf-test [OPTIONS]"},
      {{"copy", "-m", "a", "--mesh", "b"}, "the argument '--mesh <MESH>' cannot be used multiple times",
       "qf-test copy"},
  };
  for (const ErrorCase& c : cases) {
    ParseOutcome out = run(c.args);
    // The label joins the words for failure messages. Calling front() on an empty vector is
    // undefined, hence the check, and the loop then starts at the second word.
    std::string label = c.args.empty() ? "" : c.args.front();
    for (size_t i = 1; i < c.args.size(); ++i) label += " " + c.args[i];
    // A refused line must leave no command record behind, whatever was parsed before the error.
    EXPECT_FALSE(out.cli) << label;
    EXPECT_EQ(out.status, 2) << label;
    EXPECT_TRUE(out.to_stderr) << label;
    // Calling rfind with position 0 can match only at the start of the text, so this is a prefix
    // test. A message found later in the text gives npos and fails.
    EXPECT_EQ(out.text.rfind("error: " + c.message, 0), 0u) << label << "\n" << out.text;
    // The two line breaks require a blank line before the usage, which keeps a match from starting
    // inside the message itself. What follows the given usage text is left open.
    EXPECT_NE(out.text.find("\n\nUsage: " + c.usage), std::string::npos) << label << "\n" << out.text;
  }
}

// Words are handled from left to right and the first one that ends the parse decides. "copy --help
// --bogus" shows help with status 0, as --bogus is never reached, while "copy --bogus --help" is
// an error with status 2. In "copy -ph" the cluster is read letter by letter, so the pin switch
// comes first and then the help.
TEST(CliParse, HelpAndVersionEndTheParseWhereTheyStand) {
  // Two outcomes share the same help text. Help that was asked for goes to stdout with status 0.
  // Help shown because the line names no command to run goes to stderr with status 2.
  struct Case {
    Args args;
    bool to_stderr;
    int status;
    std::string starts_with;
  };
  // The first row has no words, so the parser sees just the program path that run() adds. "-v
  // hook" still gets the help of hook, because the switch belongs to the root level. "mesh -v" in
  // the table of refused lines gets an error instead, since there the switch follows the command
  // that lacks its subcommand.
  const std::vector<Case> cases = {
      {{}, true, 2, "Sovereign Encrypted Clipboard Mesh"},
      {{"--version"}, false, 0, "quillfern 0.13.0\n"},
      {{"-V"}, false, 0, "quillfern 0.13.0\n"},
      {{"-v", "-m", "x", "--version"}, false, 0, "quillfern 0.13.0\n"},
      {{"--help"}, false, 0, "Sovereign Encrypted Clipboard Mesh"},
      {{"help"}, false, 0, "Sovereign Encrypted Clipboard Mesh"},
      {{"copy", "--help", "--bogus"}, false, 0, "Copy text, selection"},
      {{"copy", "--bogus", "--help"}, true, 2, "error: unexpected argument '--bogus'"},
      {{"copy", "-ph"}, false, 0, "Copy text, selection"},
      {{"mesh"}, true, 2, "Manage multi-mesh isolated networks"},
      {{"-v", "hook"}, true, 2, "Manage zero-load internal event hooks"},
      {{"hook", "add", "-h"}, false, 0, "Add or update an event hook rule"},
      {{"mesh", "create", "--help"}, false, 0, "Create a new isolated mesh network"},
      {{"help", "mesh"}, false, 0, "Manage multi-mesh isolated networks"},
      {{"help", "mesh", "mv"}, false, 0, "Rename a custom mesh network"},
      {{"mesh", "help", "create"}, false, 0, "Create a new isolated mesh network"},
      {{"history", "help"}, false, 0, "List or manage stored clipboard history"},
      {{"hook", "help", "ls"}, false, 0, "List configured event hooks"},
      {{"clear", "--help"}, false, 0, "Clear clipboard history from the vault"},
  };
  for (const Case& c : cases) {
    ParseOutcome out = run(c.args);
    // Only the first word is used as label, so several rows share "copy" or "mesh". The text
    // printed by the last check is what tells them apart.
    std::string label = c.args.empty() ? "(none)" : c.args.front();
    // Help and version leave the record empty even though their status may be 0. A status of 0
    // alone therefore does not mean that there is a command to run.
    EXPECT_FALSE(out.cli) << label;
    EXPECT_EQ(out.to_stderr, c.to_stderr) << label;
    EXPECT_EQ(out.status, c.status) << label;
    EXPECT_EQ(out.text.rfind(c.starts_with, 0), 0u) << label << "\n" << out.text;
  }
}

// Hidden command names still parse, but must not show up in help. Option aliases are different and
// are expected to be listed beside their option, as "[aliases: --files]" is for copy.
TEST(CliParse, HelpShowsOrderAliasesAndDefaultsButNothingHidden) {
  std::string root = run({"--help"}).text;
  // The array holds the names in the order in which the root help must list them. A new visible
  // command needs its place here, otherwise the test passes without checking it.
  const char* order[] = {"copy", "cut", "popup", "paste", "history", "pin", "unpin", "delete", "status", "mesh",
                         "version", "config", "tray", "daemon", "pair", "revoke", "update", "sync", "peers",
                         "watch", "hook", "help"};
  // The search begins at the heading, so that a name in the description or usage above it cannot
  // count as a list entry.
  size_t at = root.find("Commands:");
  ASSERT_NE(at, std::string::npos);
  for (const char* name : order) {
    // The line break and two spaces tie the match to the start of a list row, and the trailing
    // space ends the name, so "pin" does not match the row of "unpin". Each search starts at the
    // previous hit, which makes the order count: if cut were listed before copy, the search for
    // cut would miss it.
    size_t next = root.find("\n  " + std::string(name) + " ", at);
    ASSERT_NE(next, std::string::npos) << name;
    at = next;
  }
  // The same row pattern is used to prove absence. With the trailing space, "c" and "p" do not
  // match the rows of copy and paste. The name clear is hidden at the root but visible below
  // history, which is checked next.
  for (const char* hidden : {"clear", "c", "x", "gui", "p", "list", "rm", "unpair", "reconcile", "hooks"})
    EXPECT_EQ(root.find("\n  " + std::string(hidden) + " "), std::string::npos) << hidden;
  EXPECT_NE(root.find("Usage: qf-test [OPTIONS] <COMMAND>"), std::string::npos);

  // For the nested commands of history only their presence is checked, not their order, because
  // each search covers the whole text.
  std::string history = run({"history", "--help"}).text;
  for (const char* name : {"pin", "unpin", "delete", "clear", "help"})
    EXPECT_NE(history.find("\n  " + std::string(name) + " "), std::string::npos) << name;
  EXPECT_EQ(history.find(" rm"), std::string::npos);

  std::string mesh = run({"mesh", "--help"}).text;
  // These two names are searched without any surrounding spaces, so a mention anywhere in the help
  // of mesh fails the test, descriptions included.
  EXPECT_EQ(mesh.find("mv"), std::string::npos);
  EXPECT_EQ(mesh.find("unpair"), std::string::npos);
  std::string hook = run({"hook", "--help"}).text;
  // The spaces on both sides keep the letters "ls" inside a longer word from counting as the
  // alias.
  EXPECT_EQ(hook.find(" ls "), std::string::npos);
  EXPECT_EQ(hook.find(" rm "), std::string::npos);

  std::string copy = run({"copy", "--help"}).text;
  EXPECT_NE(copy.find("-f, --file <FILE>..."), std::string::npos);
  EXPECT_NE(copy.find("[aliases: --files]"), std::string::npos);
  EXPECT_NE(copy.find("--allow-sensitive"), std::string::npos);
  EXPECT_NE(copy.find("[aliases: --force]"), std::string::npos);
  EXPECT_NE(copy.find("[default: text/plain]"), std::string::npos);
  EXPECT_NE(copy.find("-m, --mesh <MESH>"), std::string::npos);
  // --version belongs to the root only. This matches the table of refused lines, where "copy
  // --version" is an unexpected argument.
  EXPECT_EQ(copy.find("--version"), std::string::npos);
  std::string paste = run({"paste", "--help"}).text;
  // The space after --type is needed, since without it the alias --type-direct would satisfy the
  // check by itself.
  EXPECT_NE(paste.find("--type "), std::string::npos);
  EXPECT_NE(paste.find("[aliases: --type-direct]"), std::string::npos);
  // The doubled backslash means that the help shows a backslash and the letter n, not a real line
  // break.
  EXPECT_NE(paste.find("Force LF (\\n) line endings"), std::string::npos);
  EXPECT_NE(run({"update", "--help"}).text.find("[aliases: --peers]"), std::string::npos);
  std::string tray = run({"tray", "--help"}).text;
  // This match fixes the whole row, including the indent of an option without a short form and the
  // padding before the default. A change of the column width breaks it even if the default stays
  // 0.
  EXPECT_NE(tray.find("\n      --x <X>        [default: 0]\n"), std::string::npos) << tray;
  EXPECT_NE(run({"daemon", "--help"}).text.find("-p, --port <PORT>  [default: 5288]"), std::string::npos);
  EXPECT_NE(run({"delete", "--help"}).text.find("Usage: qf-test delete [OPTIONS] [TARGETS]..."), std::string::npos);
}

// Calls the conversion directly, without the parser in front. Texts such as "-1" thus reach it as
// values, where on a command line a separate word of that form would be taken for an option.
TEST(CliValues, StrictDecimalRanges) {
  // An expected value of nullopt means that the text must be refused. The other values are written
  // with their exact integer width, so the type of the result is stated along with the number.
  struct Case {
    ValueType type;
    std::string text;
    std::optional<Value> expected;
  };
  // Each integer range is tried at its limit and one beyond, such as 65535 and 65536. A single
  // plus sign is allowed, leading zeros are harmless, and spaces, hex and exponents are refused.
  // For kI32 the negative side reaches one further, so -2147483648 passes while 2147483648 does
  // not. Empty text is valid for kText but not for kPath.
  const std::vector<Case> cases = {
      {ValueType::kU16, "0", Value{std::uint16_t{0}}},
      {ValueType::kU16, "65535", Value{std::uint16_t{65535}}},
      {ValueType::kU16, "+080", Value{std::uint16_t{80}}},  // decimal, never octal
      {ValueType::kU16, "65536", std::nullopt},
      {ValueType::kU16, "-1", std::nullopt},
      {ValueType::kU16, "", std::nullopt},
      {ValueType::kU16, "0x1", std::nullopt},
      {ValueType::kU16, "1e3", std::nullopt},
      {ValueType::kU16, "5 ", std::nullopt},
      {ValueType::kU32, "4294967295", Value{std::uint32_t{4294967295u}}},
      {ValueType::kU32, "4294967296", std::nullopt},
      {ValueType::kU64, "18446744073709551615", Value{std::uint64_t{18446744073709551615u}}},
      {ValueType::kU64, "18446744073709551616", std::nullopt},
      {ValueType::kU64, "99999999999999999999", std::nullopt},
      {ValueType::kUnsignedSize, "+7", Value{std::uint64_t{7}}},
      {ValueType::kUnsignedSize, "+", std::nullopt},
      {ValueType::kUnsignedSize, "++7", std::nullopt},
      {ValueType::kI32, "-2147483648", Value{std::numeric_limits<std::int32_t>::min()}},
      {ValueType::kI32, "2147483647", Value{std::numeric_limits<std::int32_t>::max()}},
      {ValueType::kI32, "+5", Value{std::int32_t{5}}},
      {ValueType::kI32, "-0", Value{std::int32_t{0}}},
      {ValueType::kI32, "-2147483649", std::nullopt},
      {ValueType::kI32, "2147483648", std::nullopt},
      {ValueType::kI32, "-", std::nullopt},
      {ValueType::kI32, "-+5", std::nullopt},
      {ValueType::kI32, "--5", std::nullopt},
      {ValueType::kBool, "true", Value{true}},
      {ValueType::kBool, "false", Value{false}},
      {ValueType::kBool, "TRUE", std::nullopt},
      {ValueType::kBool, "1", std::nullopt},
      {ValueType::kPath, "", std::nullopt},
      {ValueType::kPath, " ", Value{std::string(" ")}},
      {ValueType::kText, "", Value{std::string()}},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that a reason left by an earlier case cannot satisfy the check
    // for a later one.
    std::string why;
    EXPECT_EQ(convert_value(c.type, c.text, why), c.expected) << "'" << c.text << "'";
    // A reason is demanded only for refused texts. The test leaves open what the string holds
    // after a success.
    if (!c.expected) {
      EXPECT_FALSE(why.empty()) << "'" << c.text << "'";
    }
  }
}

// Extraction errors, reachable only with a parse result that the parser did
// not produce.
TEST(CliExtraction, ErrorsNameWhatIsMissing) {
  Matches empty;
  Result<CliCommand> none = parse_cli_subcommand(empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "a subcommand is required but one was not provided");

  // The name is unknown, but nested matches are attached all the same, so the unrecognized name is
  // what this case reports and not an absent part.
  Matches odd;
  odd.subcommand = "frobnicate";
  odd.sub = std::make_unique<Matches>();
  Result<CliCommand> unknown = parse_cli_subcommand(odd);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "the subcommand 'frobnicate' wasn't recognized");

  Matches daemon;
  daemon.subcommand = "daemon";
  daemon.sub = std::make_unique<Matches>();
  // The entry exists with the right type but has an empty value list. That is reported as an
  // ordinary error, a missing required argument, in contrast to the death test below, where the
  // entry is absent or has the wrong type.
  daemon.sub->args["port"] = ArgMatch{ArgKind::kValue, ValueType::kU16, {}};
  Result<CliCommand> no_port = parse_cli_subcommand(daemon);
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message, "the following required argument was not provided: port");

  Matches root;
  root.args["mesh"] = ArgMatch{ArgKind::kValue, ValueType::kText, {}};
  // Neither entry has a value, yet only verbose is reported. The mesh name is optional, while a
  // switch without a value counts as missing and is not read as false.
  root.args["verbose"] = ArgMatch{ArgKind::kSwitch, ValueType::kText, {}};
  Result<Cli> no_verbose = extract_cli(root);
  ASSERT_FALSE(no_verbose);
  EXPECT_EQ(no_verbose.error().message, "the following required argument was not provided: verbose");
}

// A disagreement between the stored matches and what the extraction asks for ends the process and
// is not returned as an error. EXPECT_DEATH runs the call in a child process and matches its
// stderr against a regular expression, which is why the final dot is escaped.
TEST(CliExtractionDeathTest, DefinitionMismatchStopsTheProcess) {
  Matches daemon;
  daemon.subcommand = "daemon";
  daemon.sub = std::make_unique<Matches>();
  // The value 1 would fit into 16 bits, so it is the declared type, kU32 where kU16 is asked for,
  // that stops the process and not the range.
  daemon.sub->args["port"] = ArgMatch{ArgKind::kValue, ValueType::kU32, {Value{std::uint32_t{1}}}};
  EXPECT_DEATH((void)parse_cli_subcommand(daemon), "Mismatch between definition and access of `port`\\.");

  Matches peers;
  peers.subcommand = "peers";
  // Here the nested matches have no json entry at all. Compare the port case above, where an entry
  // with no values gives a normal error.
  peers.sub = std::make_unique<Matches>();
  EXPECT_DEATH((void)parse_cli_subcommand(peers), "Mismatch between definition and access of `json`\\.");
}

}  // namespace
}  // namespace qf::cli

// Command lines in, typed records out: the whole road through the parser,
// the defaults and the extraction.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_line/command_line.hpp"

namespace qf::cli {
namespace {

using Args = std::vector<std::string>;

// Adds the program path that parse_command_line expects as its first element, working on its own
// copy of the words. The records compared below do not contain this path.
ParseOutcome run(Args args) {
  args.insert(args.begin(), "/usr/bin/quillfern");
  return parse_command_line(args);
}

// Builds the label for failure messages with each word in quotes, so that one argument holding a
// space can be told from two arguments: {"copy", "two words"} becomes 'copy' 'two words'. An empty
// argument still shows as a pair of quotes.
std::string joined(const Args& args) {
  std::string s;
  for (const auto& a : args) s.append(s.empty() ? "" : " ").append("'").append(a).append("'");
  return s;
}

// The expected record is complete, not a list of fields to look at. A field left out of the
// initializer stands for its default, so a switch that the parser sets by mistake also makes the
// comparison fail.
struct RecordCase {
  Args args;
  Cli expected;
};

void expect_records(const std::vector<RecordCase>& cases) {
  for (const RecordCase& c : cases) {
    ParseOutcome out = run(c.args);
    // This must stop the helper, because the next line reads the record and that is undefined when
    // the optional is empty. ASSERT_TRUE returns from expect_records only, so the remaining rows
    // of that table are skipped after such a failure.
    ASSERT_TRUE(out.cli.has_value()) << joined(c.args) << "\n" << out.text;
    EXPECT_EQ(*out.cli, c.expected) << joined(c.args) << " parsed as " << command_path(*out.cli);
  }
}

// Base records for copy and cut with no options given. The MIME type is filled in by the option's
// default, which the help shows as "[default: text/plain]". The cases below copy these records and
// change only the fields their words set.
const Copy kCopy{.mime = "text/plain"};
const Cut kCut{.mime = "text/plain"};

TEST(CliRecords, CopyCutPopupPaste) {
  // Four spellings must give this same record: "-f a b", "-f a -f b", "--files a --file b" and
  // "-fa b". A plain word after the option is one more file and not the TEXT argument, and the
  // order of the files is kept.
  Copy files = kCopy;
  files.file = {"a", "b"};
  // The text has to stand before -f here. After it, "word" would be taken as another file.
  Copy word_then_file = kCopy;
  word_then_file.text = "word";
  word_then_file.file = {"a"};
  // A text that starts with a dash is reached only behind "--", which ends the options. Without
  // it, "-x" is refused as an unexpected argument.
  Copy dash_text = kCopy;
  dash_text.text = "-x";
  Copy blank_text = kCopy;
  blank_text.text = "two words";
  Copy forced = kCopy;
  forced.allow_sensitive = true;
  // In the matching row the cluster "-pqs" sets pin, quiet and selection at once. Designated
  // initializers must follow the order in which the members are declared, so a member that moves
  // in the record has to move here too.
  Copy all_flags{.text = "t", .file = {"f"}, .mime = "text/html", .pin = true, .quiet = true, .selection = true,
                 .from_clipboard = true, .allow_sensitive = true, .no_clipboard = true, .disposition = "skip"};
  Cut cut_flags = kCut;
  cut_flags.pin = cut_flags.quiet = true;
  // The parser records what was written and does not judge combinations: --lf and --crlf are both
  // accepted in one line and both set. The value of --target-window is kept as text, so "0x1a"
  // passes, although the number options refuse hex.
  expect_records({
      {{"copy"}, {.command = kCopy}},
      {{"c"}, {.command = kCopy}},
      {{"copy", "-f", "a", "b"}, {.command = files}},
      {{"copy", "-f", "a", "-f", "b"}, {.command = files}},
      {{"copy", "--files", "a", "--file", "b"}, {.command = files}},
      {{"copy", "-fa", "b"}, {.command = files}},
      {{"copy", "word", "-f", "a"}, {.command = word_then_file}},
      {{"copy", "--", "-x"}, {.command = dash_text}},
      {{"copy", "two words"}, {.command = blank_text}},
      {{"copy", "--force"}, {.command = forced}},
      {{"copy", "--allow-sensitive"}, {.command = forced}},
      {{"copy", "t", "-f", "f", "--mime", "text/html", "-pqs", "--from-clipboard", "--allow-sensitive",
        "--no-clipboard", "--disposition", "skip"},
       {.command = all_flags}},
      {{"cut"}, {.command = kCut}},
      {{"x", "-p", "-q"}, {.command = cut_flags}},
      {{"popup"}, {.command = Popup{}}},
      {{"gui", "--menu", "--status-timeout", "0"}, {.command = Popup{.menu = true, .status_timeout = 0}}},
      {{"paste"}, {.command = Paste{}}},
      {{"p", "2", "-o", "out dir", "-n"}, {.command = Paste{.target = "2", .out = "out dir", .no_newline = true}}},
      {{"paste", "--type"}, {.command = Paste{.type_direct = true}}},
      {{"paste", "--type-direct"}, {.command = Paste{.type_direct = true}}},
      {{"paste", "--lf", "--crlf", "--raw"}, {.command = Paste{.lf = true, .crlf = true, .raw = true}}},
      {{"paste", "--target-window", "0x1a", "--plain", "--rich", "--touch", "--normalize"},
       {.command = Paste{.normalize = true, .plain = true, .rich = true, .touch = true, .target_window = "0x1a"}}},
  });
}

// Options written before a nested command stay in the History record, and the nested command sits
// in its command field. So "history -j -l 5 pin 3" gives limit 5 and json at the outer level, with
// Pin{"3"} inside.
TEST(CliRecords, HistoryAndClipManagement) {
  // Delete keeps its targets in the order typed, here 3, 1, 2, without sorting them. Opposite
  // switches such as --sync and --no-sync are both recorded. The same Delete and Clear records
  // serve the root commands and those below history.
  expect_records({
      {{"history"}, {.command = History{}}},
      {{"list"}, {.command = History{}}},
      {{"history", "-j", "-l", "5", "pin", "3"}, {.command = History{.command = Pin{"3"}, .limit = 5, .json = true}}},
      {{"history", "--limit", "+7", "--offset", "18446744073709551615"},
       {.command = History{.limit = 7, .offset = 18446744073709551615u}}},
      {{"history", "-p", "-s", "needle", "-i", "--gui", "--menu", "--status-timeout", "9", "--no-sync", "--sync"},
       {.command = History{.pinned = true, .search = "needle", .interactive = true, .gui = true, .menu = true,
                           .status_timeout = 9, .no_sync = true, .sync = true}}},
      {{"history", "unpin"}, {.command = History{.command = Unpin{}}}},
      {{"history", "rm", "3", "1", "2"}, {.command = History{.command = Delete{{"3", "1", "2"}}}}},
      {{"history", "clear", "-a", "-y"}, {.command = History{.command = Clear{.all = true, .yes = true}}}},
      {{"pin"}, {.command = Pin{}}},
      {{"pin", "abc"}, {.command = Pin{"abc"}}},
      {{"unpin", "1"}, {.command = Unpin{"1"}}},
      {{"delete"}, {.command = Delete{}}},
      {{"rm", "3", "1", "2"}, {.command = Delete{{"3", "1", "2"}}}},
      {{"delete", "1", "--", "-weird"}, {.command = Delete{{"1", "-weird"}}}},
      {{"clear"}, {.command = Clear{}}},
      {{"clear", "--pinned", "--unpinned", "-a", "-y", "--gui"},
       {.command = Clear{.unpinned = true, .pinned = true, .all = true, .yes = true, .gui = true}}},
  });
}

// The commands below mesh have their own record types, so mesh::Status is not the Status of the
// root command.
TEST(CliRecords, StatusMeshVersion) {
  // Positional words fill the fields from left to right. With a single word, "mesh rename new"
  // therefore sets name and leaves new_name unset, even though the word may read like the new
  // name. A join link is kept as one text and is not taken apart.
  expect_records({
      {{"status"}, {.command = Status{}}},
      {{"status", "-j", "--new-pin", "--cancel"}, {.command = Status{.json = true, .new_pin = true, .cancel = true}}},
      {{"version"}, {.command = Version{}}},
      {{"mesh", "list", "-j"}, {.command = Mesh{mesh::List{true}}}},
      {{"mesh", "create", "work"}, {.command = Mesh{mesh::Create{"work"}}}},
      {{"mesh", "switch", "work"}, {.command = Mesh{mesh::Switch{"work"}}}},
      {{"mesh", "rename"}, {.command = Mesh{mesh::Rename{}}}},
      {{"mesh", "rename", "-g"}, {.command = Mesh{mesh::Rename{.gui = true}}}},
      {{"mesh", "rename", "new"}, {.command = Mesh{mesh::Rename{.name = "new"}}}},
      {{"mesh", "mv", "a", "b"}, {.command = Mesh{mesh::Rename{.name = "a", .new_name = "b"}}}},
      {{"mesh", "status"}, {.command = Mesh{mesh::Status{}}}},
      {{"mesh", "delete", "work"}, {.command = Mesh{mesh::Delete{"work"}}}},
      {{"mesh", "join", "quillfern://join?x=1"}, {.command = Mesh{mesh::Join{"quillfern://join?x=1"}}}},
      {{"mesh", "revoke"}, {.command = Mesh{mesh::Revoke{}}}},
      {{"mesh", "unpair", "2", "--all"}, {.command = Mesh{mesh::Revoke{.peer = "2", .all = true}}}},
      {{"mesh", "sync"}, {.command = Mesh{mesh::Sync{}}}},
      {{"mesh", "sync", "host", "-j"}, {.command = Mesh{mesh::Sync{.peer = "host", .json = true}}}},
      {{"mesh", "peers", "--json"}, {.command = Mesh{mesh::Peers{true}}}},
  });
}

// Most of the config settings here take a value, so true/false settings can be given as false.
// Plain switches such as --json carry no value and can only be turned on.
TEST(CliRecords, ConfigTrayDaemon) {
  // The number 007 is read as decimal 7. Negative tray positions need the form --x=-5, because a
  // separate "-5" would count as an option, while "+12" may stand alone. The rows with the limits
  // of a 32-bit integer and with ports 0 and 65535 show that both ends of each range are accepted.
  expect_records({
      {{"config"}, {.command = Config{}}},
      {{"config", "--multiselect", "false"}, {.command = Config{.multiselect = false}}},
      {{"config", "--notifications", "false"}, {.command = Config{.desktop_notifications = false}}},
      {{"config", "--desktop-notifications", "true"}, {.command = Config{.desktop_notifications = true}}},
      {{"config", "--strip-rich-text-in-terminals", "true", "--show-history-details-pane", "false"},
       {.command = Config{.strip_rich_in_terminals = true, .show_details_pane = false}}},
      {{"config", "--max-inline-clip-mb", "4294967295", "--pairing-timeout-mins", "150"},
       {.command = Config{.pairing_timeout_mins = 150, .max_inline_clip_mb = 4294967295u}}},
      {{"config", "--max-inline-clip-mb", "0"}, {.command = Config{.max_inline_clip_mb = 0}}},
      {{"config", "--mru-limit", "007", "--status-timeout", "5", "--duration", "30", "--theme", "mauve",
        "--pin-icon", "star", "--exclude-password-managers", "true"},
       {.command = Config{.mru_limit = 7, .status_timeout = 5, .theme = "mauve", .pin_icon = "star",
                          .exclude_password_managers = true, .duration = 30}}},
      {{"config", "--json", "--gui", "--register-hotkeys", "--register-desktop", "--force", "-y"},
       {.command = Config{.yes = true, .json = true, .register_hotkeys = true, .register_desktop = true,
                          .force = true, .gui = true}}},
      {{"tray"}, {.command = Tray{}}},
      {{"tray", "--x=-5", "--y", "+12", "--left-menu", "-f", "--stop"},
       {.command = Tray{.foreground = true, .stop = true, .left_menu = true, .x = -5, .y = 12, .uri = {}}}},
      {{"tray", "--x=-2147483648", "--y=2147483647"}, {.command = Tray{.x = INT32_MIN, .y = INT32_MAX, .uri = {}}}},
      {{"tray", "quillfern://pair?pin=1"}, {.command = Tray{.uri = "quillfern://pair?pin=1"}}},
      {{"daemon"}, {.command = Daemon{5288}}},
      {{"daemon", "-p", "0"}, {.command = Daemon{0}}},
      {{"daemon", "--port=65535"}, {.command = Daemon{65535}}},
  });
}

// The parser does not look inside the PIN argument. A link or a host:port word is stored whole in
// pin, and the port field comes only from --port or its default 5288. That is why the row with a
// port in the word and "--port 0" ends with port 0.
TEST(CliRecords, PairRevokeUpdateSyncPeers) {
  expect_records({
      {{"pair"}, {.command = Pair{.port = 5288}}},
      {{"pair", "123456"}, {.command = Pair{.pin = "123456", .port = 5288}}},
      {{"pair", "quillfern://pair?host=10.0.0.2&pin=123456"},
       {.command = Pair{.pin = "quillfern://pair?host=10.0.0.2&pin=123456", .port = 5288}}},
      {{"pair", "10.0.0.2:5288", "--port", "0", "--host", "h", "--json", "--svg", "--qr", "--new-pin"},
       {.command = Pair{.pin = "10.0.0.2:5288", .host = "h", .port = 0, .json = true, .svg = true, .qr = true,
                        .new_pin = true}}},
      {{"revoke"}, {.command = Revoke{}}},
      {{"unpair", "peer-1", "-a"}, {.command = Revoke{.peer = "peer-1", .all = true}}},
      {{"update"}, {.command = Update{}}},
      {{"update", "--peers"}, {.command = Update{.remote = true}}},
      {{"update", "-r", "--host", "h", "--repo", "/src/qf", "-f", "--local-only"},
       {.command = Update{.remote = true, .local_only = true, .host = "h", .repo = "/src/qf", .force = true}}},
      {{"sync"}, {.command = Sync{}}},
      {{"reconcile", "peer", "-j"}, {.command = Sync{.peer = "peer", .json = true}}},
      {{"peers", "-j"}, {.command = Peers{true}}},
  });
}

TEST(CliRecords, WatchAndHook) {
  // With no options, watch already carries the disposition "keep" from the option default, so the
  // base record has to name it. The variants below are copies with further fields set.
  const Watch watch{.disposition = "keep"};
  Watch prefixes = watch;
  prefixes.prefix = {"[AGY]", "[OC]"};
  Watch prefixes_json = prefixes;
  prefixes_json.json = true;
  // A comma does not split a value: "a,b" stays one prefix. The second prefix starts with a dash
  // and is accepted only because it is attached with an equals sign.
  Watch comma = watch;
  comma.prefix = {"a,b", "-x"};
  // Holds the three defaults of hook add: origin "any", disposition "keep" and pass_via "stdin".
  // Changing a default in the command definition means changing it here and in the globals test
  // below.
  const hook::Add add{.id = "id", .origin = "any", .disposition = "keep", .pass_via = "stdin"};
  hook::Add add_prefixes = add;
  add_prefixes.prefix = {"A", "B"};
  // Gives origin, disposition and pass_via values other than their defaults, so the test would
  // notice if a given value were dropped in favour of the default.
  hook::Add add_all{.id = "id", .prefix = {"A"}, .hook_mesh = "*", .mime = "text/", .origin = "remote",
                    .case_sensitive = true, .strip_prefix = true, .disposition = "swallow", .exec = "cat",
                    .webhook = "http://127.0.0.1/", .pass_via = "arg"};
  // The id must come before --prefix or after "--", since the option takes all plain words that
  // follow it. Origin has different defaults for two commands: "any" for hook add, but "local" for
  // hook test.
  expect_records({
      {{"watch"}, {.command = watch}},
      {{"watch", "-p", "[AGY]", "[OC]"}, {.command = prefixes}},
      {{"watch", "-p", "[AGY]", "-p", "[OC]"}, {.command = prefixes}},
      {{"watch", "-p", "[AGY]", "[OC]", "-j"}, {.command = prefixes_json}},
      {{"watch", "--prefix", "a,b", "--prefix=-x"}, {.command = comma}},
      {{"watch", "--case-sensitive", "--strip-prefix", "--disposition", "skip", "-x", "cat", "--once"},
       {.command = Watch{.case_sensitive = true, .strip_prefix = true, .disposition = "skip", .exec = "cat",
                         .once = true}}},
      {{"hook", "list"}, {.command = Hook{hook::List{}}}},
      {{"hooks", "ls", "-j"}, {.command = Hook{hook::List{true}}}},
      {{"hook", "add", "id"}, {.command = Hook{add}}},
      {{"hook", "add", "id", "--prefix", "A", "B"}, {.command = Hook{add_prefixes}}},
      {{"hook", "add", "--prefix", "A", "B", "--", "id"}, {.command = Hook{add_prefixes}}},
      {{"hook", "add", "id", "-p", "A", "--hook-mesh", "*", "--mime", "text/", "--origin", "remote",
        "--case-sensitive", "--strip-prefix", "--disposition", "swallow", "-x", "cat", "--webhook",
        "http://127.0.0.1/", "--pass-via", "arg"},
       {.command = Hook{add_all}}},
      {{"hook", "remove", "id"}, {.command = Hook{hook::Remove{"id"}}}},
      {{"hook", "rm", "id"}, {.command = Hook{hook::Remove{"id"}}}},
      {{"hook", "delete", "id"}, {.command = Hook{hook::Remove{"id"}}}},
      {{"hook", "enable", "id"}, {.command = Hook{hook::Enable{"id"}}}},
      {{"hook", "disable", "id"}, {.command = Hook{hook::Disable{"id"}}}},
      {{"hook", "test", "hello"}, {.command = Hook{hook::Test{.text = "hello", .mime = "text/plain", .origin = "local"}}}},
      {{"hook", "test", "hello", "--mime", "text/html", "--origin", "remote", "--execute"},
       {.command = Hook{hook::Test{.text = "hello", .mime = "text/html", .origin = "remote", .execute = true}}}},
  });
}

// The options --mesh and --verbose may stand before, between or after the command words, and all
// places lead to the same fields of the Cli record.
TEST(CliRecords, GlobalsAtAnyLevel) {
  // The one record that four different lines must produce, including the attached form "-mwork"
  // and the split over two levels in "mesh -m work list -v".
  const Cli work_verbose{.mesh = "work", .verbose = true, .command = Mesh{mesh::List{}}};
  // A global repeated at different levels is accepted, and for --mesh the innermost one wins, so
  // "-m outer copy -m inner" gives "inner". Repeating it at one level is refused instead. After
  // "--" the word "-m" is a plain name, and --hook-mesh fills a field of the hook, separate from
  // the global mesh.
  expect_records({
      {{"--mesh", "work", "-v", "mesh", "list"}, work_verbose},
      {{"mesh", "-m", "work", "list", "-v"}, work_verbose},
      {{"mesh", "list", "--mesh=work", "--verbose"}, work_verbose},
      {{"-mwork", "-v", "mesh", "list"}, work_verbose},
      {{"history", "-v", "pin", "-m", "work"}, {.mesh = "work", .verbose = true, .command = History{.command = Pin{}}}},
      // A global given at two levels keeps the innermost value.
      {{"-m", "outer", "copy", "-m", "inner"}, {.mesh = "inner", .command = kCopy}},
      {{"-v", "hook", "-v", "list", "-v"}, {.verbose = true, .command = Hook{hook::List{}}}},
      {{"mesh", "create", "-m", "x", "--", "-m"}, {.mesh = "x", .command = Mesh{mesh::Create{"-m"}}}},
      {{"hook", "add", "id", "--hook-mesh", "a", "--mesh", "b"},
       {.mesh = "b", .command = Hook{hook::Add{.id = "id", .hook_mesh = "a", .origin = "any", .disposition = "keep",
                                               .pass_via = "stdin"}}}},
  });
}

// The path is built from the parsed record, so it shows the main names and not the aliases typed:
// "hooks ls" becomes "hook list". A clear typed at the root stays "clear" and does not turn into
// "history clear", although both use the same Clear record.
TEST(CliRecords, CommandPathNamesNestedCommands) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"c"}, "copy"},
      {{"history"}, "history"},
      {{"history", "rm"}, "history delete"},
      {{"clear"}, "clear"},
      {{"mesh", "mv"}, "mesh rename"},
      {{"hooks", "ls"}, "hook list"},
      {{"reconcile"}, "sync"},
  };
  for (const auto& [args, path] : cases) {
    ParseOutcome out = run(args);
    // The record is read on the next line, so a line that fails to parse has to end the test here.
    ASSERT_TRUE(out.cli) << joined(args) << "\n" << out.text;
    EXPECT_EQ(command_path(*out.cli), path);
  }
}

}  // namespace
}  // namespace qf::cli

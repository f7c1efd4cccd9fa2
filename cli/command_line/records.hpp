/*
 * Holds the outcome of a command line as values that can be compared and copied. A Cli carries one
 * CliCommand, whose active alternative says which subcommand was chosen; Mesh and Hook always hold
 * a second variant inside, while History may do so. An std::optional field keeps "not given" apart
 * from a given value, whereas plain fields start at false, zero or empty and cannot show that
 * difference. The namespaces mesh and hook keep records with equal names apart as distinct types.
 * Equality is memberwise throughout, so two whole command lines can be compared at once.
 */
#pragma once
// The typed records a parsed command line turns into: `Cli` with the global
// options and one `CliCommand`. Field names are the argument ids; fields are
// in declaration order. Plain values, no behaviour. Every field has an
// initializer so that designated initializers may leave any of them out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qf::cli {

// ---- the subcommands of `history` and their top-level twins ----

struct Pin {
  // Unset and an empty string are different states here and compare unequal.
  std::optional<std::string> target{};
  bool operator==(const Pin&) const = default;
};

struct Unpin {
  std::optional<std::string> target{};
  bool operator==(const Unpin&) const = default;
};

// The same type is an alternative of both HistoryCommand and CliCommand, so the enclosing variant
// alone tells the two forms apart. It takes a list, unlike mesh::Delete with its single name.
struct Delete {
  std::vector<std::string> targets{};
  bool operator==(const Delete&) const = default;
};

// The flags are independent: the record can hold pinned, unpinned and all together, and does not
// itself rule out a combination.
struct Clear {
  bool unpinned = false;
  bool pinned = false;
  bool all = false;
  bool yes = false;
  bool gui = false;
  bool operator==(const Clear&) const = default;
};

using HistoryCommand = std::variant<Pin, Unpin, Delete, Clear>;

// ---- the subcommands of `mesh` ----

namespace mesh {
// As the first alternative, this is what a default-constructed MeshCommand holds; moving another
// record to the front of the variant would change what Mesh{} means.
struct List {
  bool json = false;
  bool operator==(const List&) const = default;
};
// A plain string starts empty, so a name that was never set looks the same as an empty one.
struct Create {
  std::string name{};
  bool operator==(const Create&) const = default;
};
struct Switch {
  std::string name{};
  bool operator==(const Switch&) const = default;
};
// Both names are optional on their own, so the record can hold either without the other.
struct Rename {
  std::optional<std::string> name{};
  std::optional<std::string> new_name{};
  bool gui = false;
  bool operator==(const Rename&) const = default;
};
struct Status {
  bool json = false;
  bool operator==(const Status&) const = default;
};
// Inside this namespace an unqualified Delete means this type; outside it, the one with the target
// list. Code that visits both variants has to qualify the name.
struct Delete {
  std::string name{};
  bool operator==(const Delete&) const = default;
};
struct Join {
  std::string uri{};
  bool operator==(const Join&) const = default;
};
// Has the same fields as the top-level Revoke but is unrelated to it as a type: one cannot be
// assigned to or compared with the other.
struct Revoke {
  std::optional<std::string> peer{};
  bool all = false;
  bool operator==(const Revoke&) const = default;
};
struct Sync {
  std::optional<std::string> peer{};
  bool json = false;
  bool operator==(const Sync&) const = default;
};
struct Peers {
  bool json = false;
  bool operator==(const Peers&) const = default;
};
}  // namespace mesh

using MeshCommand = std::variant<mesh::List, mesh::Create, mesh::Switch, mesh::Rename, mesh::Status,
                                 mesh::Delete, mesh::Join, mesh::Revoke, mesh::Sync, mesh::Peers>;

// ---- the subcommands of `hook` ----

namespace hook {
struct List {
  bool json = false;
  bool operator==(const List&) const = default;
};
// The plain strings start empty, so this record supplies no default words of its own. exec and
// webhook are separate optionals, and the type allows both, one or neither.
struct Add {
  std::string id{};
  std::vector<std::string> prefix{};
  std::optional<std::string> hook_mesh{};
  std::optional<std::string> mime{};
  std::string origin{};
  bool case_sensitive = false;
  bool strip_prefix = false;
  std::string disposition{};
  std::optional<std::string> exec{};
  std::optional<std::string> webhook{};
  std::string pass_via{};
  bool operator==(const Add&) const = default;
};
// Remove, Enable and Disable have the same shape; the active alternative of HookCommand is what
// carries the action.
struct Remove {
  std::string id{};
  bool operator==(const Remove&) const = default;
};
struct Enable {
  std::string id{};
  bool operator==(const Enable&) const = default;
};
struct Disable {
  std::string id{};
  bool operator==(const Disable&) const = default;
};
// execute starts as false, so a record built without naming it does not ask for execution.
struct Test {
  std::string text{};
  std::string mime{};
  std::string origin{};
  bool execute = false;
  bool operator==(const Test&) const = default;
};
}  // namespace hook

using HookCommand = std::variant<hook::List, hook::Add, hook::Remove, hook::Enable, hook::Disable, hook::Test>;

// ---- the 22 top-level subcommands, in the order of the help listing ----

struct Copy {
  // text and file are separate fields, and Copy{} has neither: text is unset and the list is
  // empty. Copy is also the first alternative of CliCommand, so Cli{} holds a Copy.
  std::optional<std::string> text{};
  std::vector<std::filesystem::path> file{};
  std::string mime{};
  bool pin = false;
  bool quiet = false;
  bool selection = false;
  bool from_clipboard = false;
  bool allow_sensitive = false;
  bool no_clipboard = false;
  // Optional here, while hook::Add and Watch hold a plain string; only this form can show that no
  // disposition was given.
  std::optional<std::string> disposition{};
  bool operator==(const Copy&) const = default;
};

// Its fields are a subset of Copy's with the same types, but there is no conversion between the
// two.
struct Cut {
  std::optional<std::string> text{};
  std::vector<std::filesystem::path> file{};
  std::string mime{};
  bool pin = false;
  bool quiet = false;
  bool operator==(const Cut&) const = default;
};

struct Popup {
  bool menu = false;
  // Unset and 0 are different states, so a reader should test for presence before using the
  // number.
  std::optional<std::uint64_t> status_timeout{};
  bool operator==(const Popup&) const = default;
};

// The line-ending and format flags are separate booleans; the type does not make them exclude one
// another.
struct Paste {
  std::optional<std::string> target{};
  std::optional<std::filesystem::path> out{};
  bool no_newline = false;
  bool normalize = false;
  bool lf = false;
  bool crlf = false;
  bool raw = false;
  bool plain = false;
  bool rich = false;
  bool touch = false;
  std::optional<std::string> target_window{};
  bool type_direct = false;
  bool operator==(const Paste&) const = default;
};

struct History {
  // Unset means that no nested subcommand was chosen. This differs from Mesh and Hook, whose
  // command always holds some alternative.
  std::optional<HistoryCommand> command{};
  std::optional<std::size_t> limit{};
  std::optional<std::size_t> offset{};
  bool pinned = false;
  std::optional<std::string> search{};
  bool json = false;
  bool interactive = false;
  bool gui = false;
  bool menu = false;
  std::optional<std::uint64_t> status_timeout{};
  // Two flags instead of one leave room for a third state: both false means that neither was asked
  // for.
  bool no_sync = false;
  bool sync = false;
  bool operator==(const History&) const = default;
};

// Pin, Unpin, Delete and Clear: see above.

struct Status {
  bool json = false;
  bool new_pin = false;
  bool cancel = false;
  bool operator==(const Status&) const = default;
};

// Mesh{} holds mesh::List with json false, so a default record cannot be told from an explicit
// plain list.
struct Mesh {
  MeshCommand command{};
  bool operator==(const Mesh&) const = default;
};

// Without fields, any two Version values are equal; being the active alternative is all the
// information it carries.
struct Version {
  bool operator==(const Version&) const = default;
};

// Optional fields, the booleans among them, keep "leave it alone" apart from a value. multiselect
// has three states: unset, true and false, and unset does not equal false. A plain bool would lose
// that.
struct Config {
  std::optional<std::size_t> mru_limit{};
  std::optional<std::uint64_t> status_timeout{};
  std::optional<std::uint32_t> pairing_timeout_mins{};
  std::optional<std::string> theme{};
  std::optional<std::string> pin_icon{};
  std::optional<bool> multiselect{};
  std::optional<bool> strip_rich_in_terminals{};
  std::optional<std::uint32_t> max_inline_clip_mb{};
  std::optional<bool> show_details_pane{};
  std::optional<bool> desktop_notifications{};
  std::optional<bool> exclude_password_managers{};
  std::optional<std::uint64_t> duration{};
  bool yes = false;
  bool json = false;
  bool register_hotkeys = false;
  bool register_desktop = false;
  bool force = false;
  bool gui = false;
  bool operator==(const Config&) const = default;
};

struct Tray {
  bool foreground = false;
  bool stop = false;
  bool left_menu = false;
  // Signed, so both coordinates can be negative. 0 is also the initial value and does not show
  // whether a position was given.
  std::int32_t x = 0;
  std::int32_t y = 0;
  // A pairing or mesh link the desktop handed over (the URI handler's `tray %U`).
  std::optional<std::string> uri;
  bool operator==(const Tray&) const = default;
};

// The type limits port to 0 through 65535, and 0 is also what an unset record holds.
struct Daemon {
  std::uint16_t port = 0;
  bool operator==(const Daemon&) const = default;
};

struct Pair {
  std::optional<std::string> pin{};
  std::optional<std::string> host{};
  // Not optional, unlike host: a port of 0 that was typed looks the same as none.
  std::uint16_t port = 0;
  bool json = false;
  bool svg = false;
  bool qr = false;
  bool new_pin = false;
  bool operator==(const Pair&) const = default;
};

struct Revoke {
  std::optional<std::string> peer{};
  bool all = false;
  bool operator==(const Revoke&) const = default;
};

struct Update {
  bool remote = false;
  bool local_only = false;
  std::optional<std::string> host{};
  std::optional<std::filesystem::path> repo{};
  bool force = false;
  bool operator==(const Update&) const = default;
};

// Matches mesh::Sync field for field, yet the two remain separate types for std::get and
// std::visit.
struct Sync {
  std::optional<std::string> peer{};
  bool json = false;
  bool operator==(const Sync&) const = default;
};

struct Peers {
  bool json = false;
  bool operator==(const Peers&) const = default;
};

// An empty prefix list means that none was given. disposition is a plain string that starts empty,
// while exec can be truly absent.
struct Watch {
  std::vector<std::string> prefix{};
  bool case_sensitive = false;
  bool strip_prefix = false;
  std::string disposition{};
  bool json = false;
  std::optional<std::string> exec{};
  bool once = false;
  bool operator==(const Watch&) const = default;
};

// As with Mesh, a default record holds the first alternative, here hook::List.
struct Hook {
  HookCommand command{};
  bool operator==(const Hook&) const = default;
};

using CliCommand = std::variant<Copy, Cut, Popup, Paste, History, Pin, Unpin, Delete, Clear, Status, Mesh, Version,
                                Config, Tray, Daemon, Pair, Revoke, Update, Sync, Peers, Watch, Hook>;

// Here mesh is an optional text value beside the command, not the Mesh subcommand. Designated
// initializers can name just what matters: Cli{.command = Pin{}} leaves mesh unset and verbose
// false.
struct Cli {
  std::optional<std::string> mesh{};
  bool verbose = false;
  CliCommand command{};
  bool operator==(const Cli&) const = default;
};

}  // namespace qf::cli

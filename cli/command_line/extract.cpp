// Field-by-field extraction of the records in declaration order. The first
// failure is kept and ends the extraction; later reads are skipped.

#include "cli/command_line/extract.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qf::cli {
namespace {

// Turns the loosely typed Matches tree a parser has filled into the Cli record and its nested
// variants. extract_cli reads the global options from the root, parse_cli_subcommand detaches the
// chosen child node and compares its name with the known commands, and a FieldReader on that node
// fills the record; mesh, history and hook go one level deeper in the same way. Reading consumes
// the matches, so a tree can be extracted once. An absent value where one is needed comes back as
// an Error, while an id, kind or type that disagrees with the command tree aborts the process.
constexpr const char* kSubcommandMissing = "a subcommand is required but one was not provided";

// For disagreements between the command tree and the reads below, which are programming mistakes
// and not user errors, hence abort and no Error. take relies on it not returning: it uses the
// iterator right after the check.
[[noreturn]] void definition_mismatch(const std::string& id, const std::string& reason) {
  std::fprintf(stderr, "Mismatch between definition and access of `%s`. %s\n", id.c_str(), reason.c_str());
  std::abort();
}

// Reads typed fields out of one Matches node. It holds references to the node and to the caller's
// failure slot, so both must outlive it. After a failure the reads still run and give back empty
// or zero values; the caller must check the slot before using the record.
class FieldReader {
 public:
  FieldReader(Matches& m, std::optional<Error>& failure) : m_(m), failure_(failure) {}

  // A switch that was not typed must still have a stored false, because an empty value list counts
  // as missing. The declared type checked here is kText although the value itself is a bool,
  // matching how the command tree declares switches.
  bool flag(const std::string& id) {
    std::vector<Value> v = take(id, {ArgKind::kSwitch}, {ValueType::kText});
    if (v.empty()) {
      missing(id);
      return false;
    }
    return std::get<bool>(v.front());
  }
  // For fields that must have a value, typed or from a default. The empty string returned after
  // missing() merely lets the record be completed; read_record then discards it.
  std::string text(const std::string& id) {
    std::optional<std::string> v = opt_text(id);
    if (!v) {
      missing(id);
      return {};
    }
    return std::move(*v);
  }
  std::optional<std::string> opt_text(const std::string& id) {
    return single<std::string>(id, ValueType::kText);
  }
  // Paths are stored as strings and told apart by the declared type alone, so opt_text on a path
  // option would abort even though the stored value has the right form.
  std::optional<std::filesystem::path> opt_path(const std::string& id) {
    std::optional<std::string> v = single<std::string>(id, ValueType::kPath);
    if (!v) return std::nullopt;
    return std::filesystem::path(std::move(*v));
  }
  // An option that was not given yields an empty vector and no failure, unlike text(). Repeatable
  // options and repeatable positionals are both accepted.
  std::vector<std::string> texts(const std::string& id) {
    std::vector<std::string> out;
    for (Value& v : take(id, {ArgKind::kRepeatable, ArgKind::kRepeatablePositional}, {ValueType::kText}))
      out.push_back(std::move(std::get<std::string>(v)));
    return out;
  }
  std::vector<std::filesystem::path> paths(const std::string& id) {
    std::vector<std::filesystem::path> out;
    for (Value& v : take(id, {ArgKind::kRepeatable, ArgKind::kRepeatablePositional}, {ValueType::kPath}))
      out.emplace_back(std::move(std::get<std::string>(v)));
    return out;
  }
  // Stored in the same 64-bit form as a kU64 value but checked against kUnsignedSize, so the
  // declaration in the tree has to say which of the two reads applies.
  std::optional<std::size_t> opt_size(const std::string& id) {
    std::optional<std::uint64_t> v = single<std::uint64_t>(id, ValueType::kUnsignedSize);
    if (!v) return std::nullopt;
    return static_cast<std::size_t>(*v);
  }
  std::optional<std::uint64_t> opt_u64(const std::string& id) { return single<std::uint64_t>(id, ValueType::kU64); }
  std::optional<std::uint32_t> opt_u32(const std::string& id) { return single<std::uint32_t>(id, ValueType::kU32); }
  // Three outcomes, unlike flag(): true, false, or not given. The config preferences depend on the
  // third to leave a setting unmentioned.
  std::optional<bool> opt_bool(const std::string& id) { return single<bool>(id, ValueType::kBool); }
  std::uint16_t u16(const std::string& id) {
    std::optional<std::uint16_t> v = single<std::uint16_t>(id, ValueType::kU16);
    if (!v) {
      missing(id);
      return 0;
    }
    return *v;
  }
  std::int32_t i32(const std::string& id) {
    std::optional<std::int32_t> v = single<std::int32_t>(id, ValueType::kI32);
    if (!v) {
      missing(id);
      return 0;
    }
    return *v;
  }

 private:
  // The first failure stays, so the message names the earliest missing field in read order. It
  // shows the id, with underscores, and not the option's dashed spelling.
  void missing(const std::string& id) {
    if (!failure_) failure_ = Error("the following required argument was not provided: " + id);
  }

  // The stored values of `id`, consumed: a second read finds none.
  std::vector<Value> take(const std::string& id, std::initializer_list<ArgKind> kinds,
                          std::initializer_list<ValueType> types) {
    auto it = m_.args.find(id);
    // An argument the user left out still needs an entry in args, with an empty value list. No
    // entry at all means the command does not define the id, as when `no_clipboard` is read for
    // cut.
    if (it == m_.args.end()) definition_mismatch(id, "Argument is not defined by this command.");
    ArgMatch& match = it->second;
    bool kind_ok = false, type_ok = false;
    for (ArgKind k : kinds) kind_ok |= k == match.kind;
    for (ValueType t : types) type_ok |= t == match.type;
    if (!kind_ok || !type_ok) definition_mismatch(id, "Could not read the value as the type the record expects.");
    // The entry stays in the map and just its values are taken, so a second read does not abort
    // but looks like an argument that was not given; for flag() that is a missing-argument
    // failure.
    return std::exchange(match.values, {});
  }

  // Reads one value from an option or a positional and reports absence as nullopt, leaving it to
  // the caller to decide whether that is an error. Just the first stored value is used.
  template <class T>
  std::optional<T> single(const std::string& id, ValueType type) {
    std::vector<Value> v = take(id, {ArgKind::kValue, ArgKind::kPositional}, {type});
    if (v.empty()) return std::nullopt;
    // take has checked the declared type; this checks the type actually held, so a disagreement is
    // reported with the argument's id.
    T* p = std::get_if<T>(&v.front());
    if (!p) definition_mismatch(id, "Could not read the value as the type the record expects.");
    return std::move(*p);
  }

  Matches& m_;
  std::optional<Error>& failure_;
};

// Runs `read` on the chosen subcommand's matches; the first failure wins.
template <class T, class Read>
Result<T> read_record(Matches& m, Read read) {
  std::optional<Error> failure;
  FieldReader r(m, failure);
  // The record is built to the end even if a field is missing, and the check below then drops it.
  // The reader refers to failure, which is why that is declared first.
  T record = read(r);
  if (failure) return std::move(*failure);
  return record;
}

// Takes the chosen subcommand out of `m`.
Result<std::pair<std::string, std::unique_ptr<Matches>>> take_subcommand(Matches& m) {
  // Both the name and the child node are needed. Taking them clears both in m, so a second call on
  // the same node reports a missing subcommand.
  if (m.subcommand.empty() || !m.sub) return Error(kSubcommandMissing);
  return std::make_pair(std::exchange(m.subcommand, {}), std::move(m.sub));
}

// Reached when a name has no branch in the calling function. The branches compare canonical names,
// so an alias such as "mv" would end here if the matches carried it in place of "rename".
Error unrecognized(const std::string& name) { return Error("the subcommand '" + name + "' wasn't recognized"); }

// Shared by the top-level and the nested form of the command, so both yield the same record. The
// three readers below serve the same purpose.
Pin read_pin(FieldReader& r) { return Pin{.target = r.opt_text("target")}; }
Unpin read_unpin(FieldReader& r) { return Unpin{.target = r.opt_text("target")}; }
Delete read_delete(FieldReader& r) { return Delete{.targets = r.texts("targets")}; }
Clear read_clear(FieldReader& r) {
  return Clear{.unpinned = r.flag("unpinned"),
               .pinned = r.flag("pinned"),
               .all = r.flag("all"),
               .yes = r.flag("yes"),
               .gui = r.flag("gui")};
}

// Converts a Result<Record> into a Result of the variant type holding it.
template <class V, class T>
Result<V> as(Result<T> r) {
  // Passes an error through unchanged; otherwise wraps the record as an alternative of the variant
  // V, so T has to be convertible to V.
  if (!r) return std::move(r).error();
  return V(std::move(r).value());
}

Result<MeshCommand> parse_mesh_command_args(Matches& m) {
  QF_TRY(chosen, take_subcommand(m));
  // The bindings refer into chosen, which owns the detached node. s stays valid until the function
  // returns, and the readers below run before that.
  auto& [name, sm] = chosen;
  Matches& s = *sm;
  using R = MeshCommand;
  if (name == "list") return as<R>(read_record<mesh::List>(s, [](FieldReader& r) { return mesh::List{.json = r.flag("json")}; }));
  if (name == "create") return as<R>(read_record<mesh::Create>(s, [](FieldReader& r) { return mesh::Create{.name = r.text("name")}; }));
  if (name == "switch") return as<R>(read_record<mesh::Switch>(s, [](FieldReader& r) { return mesh::Switch{.name = r.text("name")}; }));
  if (name == "rename")
    return as<R>(read_record<mesh::Rename>(s, [](FieldReader& r) {
      // Neither name is required at this level, so a rename without names still gives a record.
      return mesh::Rename{.name = r.opt_text("name"), .new_name = r.opt_text("new_name"), .gui = r.flag("gui")};
    }));
  if (name == "status") return as<R>(read_record<mesh::Status>(s, [](FieldReader& r) { return mesh::Status{.json = r.flag("json")}; }));
  if (name == "delete") return as<R>(read_record<mesh::Delete>(s, [](FieldReader& r) { return mesh::Delete{.name = r.text("name")}; }));
  if (name == "join") return as<R>(read_record<mesh::Join>(s, [](FieldReader& r) { return mesh::Join{.uri = r.text("uri")}; }));
  if (name == "revoke")
    return as<R>(read_record<mesh::Revoke>(s, [](FieldReader& r) { return mesh::Revoke{.peer = r.opt_text("peer"), .all = r.flag("all")}; }));
  if (name == "sync")
    return as<R>(read_record<mesh::Sync>(s, [](FieldReader& r) { return mesh::Sync{.peer = r.opt_text("peer"), .json = r.flag("json")}; }));
  if (name == "peers") return as<R>(read_record<mesh::Peers>(s, [](FieldReader& r) { return mesh::Peers{.json = r.flag("json")}; }));
  return unrecognized(name);
}

}  // namespace

// Expects the matches of `history` itself, not of the nested command, since it detaches the child
// on its own. On return the history node no longer has a subcommand.
Result<HistoryCommand> parse_clip_target_args(Matches& m) {
  QF_TRY(chosen, take_subcommand(m));
  auto& [name, sm] = chosen;
  using R = HistoryCommand;
  if (name == "pin") return as<R>(read_record<Pin>(*sm, read_pin));
  if (name == "unpin") return as<R>(read_record<Unpin>(*sm, read_unpin));
  if (name == "delete") return as<R>(read_record<Delete>(*sm, read_delete));
  if (name == "clear") return as<R>(read_record<Clear>(*sm, read_clear));
  return unrecognized(name);
}

Result<HookCommand> parse_hook_command_args(Matches& m) {
  QF_TRY(chosen, take_subcommand(m));
  auto& [name, sm] = chosen;
  Matches& s = *sm;
  using R = HookCommand;
  if (name == "list") return as<R>(read_record<hook::List>(s, [](FieldReader& r) { return hook::List{.json = r.flag("json")}; }));
  if (name == "add")
    return as<R>(read_record<hook::Add>(s, [](FieldReader& r) {
      // Designated initializers follow the declaration order of the record and are evaluated from
      // left to right, so the order here decides which missing field is reported: with both id and
      // origin absent, the error names id. origin, disposition and pass_via use text() because the
      // tree gives them defaults; mime has none and stays optional.
      return hook::Add{.id = r.text("id"),
                       .prefix = r.texts("prefix"),
                       .hook_mesh = r.opt_text("hook_mesh"),
                       .mime = r.opt_text("mime"),
                       .origin = r.text("origin"),
                       .case_sensitive = r.flag("case_sensitive"),
                       .strip_prefix = r.flag("strip_prefix"),
                       .disposition = r.text("disposition"),
                       .exec = r.opt_text("exec"),
                       .webhook = r.opt_text("webhook"),
                       .pass_via = r.text("pass_via")};
    }));
  if (name == "remove") return as<R>(read_record<hook::Remove>(s, [](FieldReader& r) { return hook::Remove{.id = r.text("id")}; }));
  if (name == "enable") return as<R>(read_record<hook::Enable>(s, [](FieldReader& r) { return hook::Enable{.id = r.text("id")}; }));
  if (name == "disable") return as<R>(read_record<hook::Disable>(s, [](FieldReader& r) { return hook::Disable{.id = r.text("id")}; }));
  if (name == "test")
    return as<R>(read_record<hook::Test>(s, [](FieldReader& r) {
      // Here mime and origin both have defaults in the tree, so they are read as must-have values,
      // unlike mime in hook::Add.
      return hook::Test{.text = r.text("text"), .mime = r.text("mime"), .origin = r.text("origin"), .execute = r.flag("execute")};
    }));
  return unrecognized(name);
}

Result<CliCommand> parse_cli_subcommand(Matches& root) {
  QF_TRY(chosen, take_subcommand(root));
  auto& [name, sm] = chosen;
  Matches& s = *sm;
  using R = CliCommand;
  if (name == "copy")
    return as<R>(read_record<Copy>(s, [](FieldReader& r) {
      return Copy{.text = r.opt_text("text"),
                  .file = r.paths("file"),
                  .mime = r.text("mime"),
                  .pin = r.flag("pin"),
                  .quiet = r.flag("quiet"),
                  .selection = r.flag("selection"),
                  .from_clipboard = r.flag("from_clipboard"),
                  .allow_sensitive = r.flag("allow_sensitive"),
                  .no_clipboard = r.flag("no_clipboard"),
                  .disposition = r.opt_text("disposition")};
    }));
  if (name == "cut")
    return as<R>(read_record<Cut>(s, [](FieldReader& r) {
      return Cut{.text = r.opt_text("text"),
                 .file = r.paths("file"),
                 .mime = r.text("mime"),
                 .pin = r.flag("pin"),
                 .quiet = r.flag("quiet")};
    }));
  if (name == "popup")
    return as<R>(read_record<Popup>(s, [](FieldReader& r) {
      return Popup{.menu = r.flag("menu"), .status_timeout = r.opt_u64("status_timeout")};
    }));
  if (name == "paste")
    return as<R>(read_record<Paste>(s, [](FieldReader& r) {
      return Paste{.target = r.opt_text("target"),
                   .out = r.opt_path("out"),
                   .no_newline = r.flag("no_newline"),
                   .normalize = r.flag("normalize"),
                   .lf = r.flag("lf"),
                   .crlf = r.flag("crlf"),
                   .raw = r.flag("raw"),
                   .plain = r.flag("plain"),
                   .rich = r.flag("rich"),
                   .touch = r.flag("touch"),
                   .target_window = r.opt_text("target_window"),
                   .type_direct = r.flag("type_direct")};
    }));
  if (name == "history") {
    // The nested command comes first in declaration order and is read first.
    std::optional<HistoryCommand> nested;
    static const char* const kNested[] = {"pin", "unpin", "delete", "clear"};
    for (const char* n : kNested) {
      // For a plain `history` the name is empty, no pass matches and nested stays empty; calling
      // the parser without this test would give the missing-subcommand error. After a match the
      // name has been taken, so the remaining passes skip.
      if (s.subcommand != n) continue;
      QF_TRY(cmd, parse_clip_target_args(s));
      nested = std::move(cmd);
    }
    // Detaching the nested command left this node's args untouched, so the listing options can
    // still be read. nested is captured by reference and moved from, which works because
    // read_record runs the lambda once, before returning.
    return as<R>(read_record<History>(s, [&nested](FieldReader& r) {
      return History{.command = std::move(nested),
                     .limit = r.opt_size("limit"),
                     .offset = r.opt_size("offset"),
                     .pinned = r.flag("pinned"),
                     .search = r.opt_text("search"),
                     .json = r.flag("json"),
                     .interactive = r.flag("interactive"),
                     .gui = r.flag("gui"),
                     .menu = r.flag("menu"),
                     .status_timeout = r.opt_u64("status_timeout"),
                     .no_sync = r.flag("no_sync"),
                     .sync = r.flag("sync")};
    }));
  }
  if (name == "pin") return as<R>(read_record<Pin>(s, read_pin));
  if (name == "unpin") return as<R>(read_record<Unpin>(s, read_unpin));
  if (name == "delete") return as<R>(read_record<Delete>(s, read_delete));
  if (name == "clear") return as<R>(read_record<Clear>(s, read_clear));
  if (name == "status")
    return as<R>(read_record<Status>(s, [](FieldReader& r) {
      return Status{.json = r.flag("json"), .new_pin = r.flag("new_pin"), .cancel = r.flag("cancel")};
    }));
  if (name == "mesh") {
    // mesh has no options of its own, so no FieldReader is made for its node; the nested result is
    // wrapped in the Mesh record.
    QF_TRY(cmd, parse_mesh_command_args(s));
    return R(Mesh{std::move(cmd)});
  }
  if (name == "version") return R(Version{});
  if (name == "config")
    return as<R>(read_record<Config>(s, [](FieldReader& r) {
      return Config{.mru_limit = r.opt_size("mru_limit"),
                    .status_timeout = r.opt_u64("status_timeout"),
                    .pairing_timeout_mins = r.opt_u32("pairing_timeout_mins"),
                    .theme = r.opt_text("theme"),
                    .pin_icon = r.opt_text("pin_icon"),
                    .multiselect = r.opt_bool("multiselect"),
                    .strip_rich_in_terminals = r.opt_bool("strip_rich_in_terminals"),
                    .max_inline_clip_mb = r.opt_u32("max_inline_clip_mb"),
                    .show_details_pane = r.opt_bool("show_details_pane"),
                    .desktop_notifications = r.opt_bool("desktop_notifications"),
                    .exclude_password_managers = r.opt_bool("exclude_password_managers"),
                    .duration = r.opt_u64("duration"),
                    .yes = r.flag("yes"),
                    .json = r.flag("json"),
                    .register_hotkeys = r.flag("register_hotkeys"),
                    .register_desktop = r.flag("register_desktop"),
                    .force = r.flag("force"),
                    .gui = r.flag("gui")};
    }));
  if (name == "tray")
    return as<R>(read_record<Tray>(s, [](FieldReader& r) {
      return Tray{.foreground = r.flag("foreground"),
                  .stop = r.flag("stop"),
                  .left_menu = r.flag("left_menu"),
                  .x = r.i32("x"),
                  .y = r.i32("y"),
                  .uri = r.opt_text("uri")};
    }));
  if (name == "daemon") return as<R>(read_record<Daemon>(s, [](FieldReader& r) { return Daemon{.port = r.u16("port")}; }));
  if (name == "pair")
    return as<R>(read_record<Pair>(s, [](FieldReader& r) {
      return Pair{.pin = r.opt_text("pin"),
                  .host = r.opt_text("host"),
                  .port = r.u16("port"),
                  .json = r.flag("json"),
                  .svg = r.flag("svg"),
                  .qr = r.flag("qr"),
                  .new_pin = r.flag("new_pin")};
    }));
  if (name == "revoke")
    return as<R>(read_record<Revoke>(s, [](FieldReader& r) { return Revoke{.peer = r.opt_text("peer"), .all = r.flag("all")}; }));
  if (name == "update")
    return as<R>(read_record<Update>(s, [](FieldReader& r) {
      return Update{.remote = r.flag("remote"),
                    .local_only = r.flag("local_only"),
                    .host = r.opt_text("host"),
                    .repo = r.opt_path("repo"),
                    .force = r.flag("force")};
    }));
  if (name == "sync")
    return as<R>(read_record<Sync>(s, [](FieldReader& r) { return Sync{.peer = r.opt_text("peer"), .json = r.flag("json")}; }));
  if (name == "peers") return as<R>(read_record<Peers>(s, [](FieldReader& r) { return Peers{.json = r.flag("json")}; }));
  if (name == "watch")
    return as<R>(read_record<Watch>(s, [](FieldReader& r) {
      return Watch{.prefix = r.texts("prefix"),
                   .case_sensitive = r.flag("case_sensitive"),
                   .strip_prefix = r.flag("strip_prefix"),
                   .disposition = r.text("disposition"),
                   .json = r.flag("json"),
                   .exec = r.opt_text("exec"),
                   .once = r.flag("once")};
    }));
  if (name == "hook") {
    QF_TRY(cmd, parse_hook_command_args(s));
    return R(Hook{std::move(cmd)});
  }
  return unrecognized(name);
}

// The global options live on the root and are read before the subcommand is detached, so a failure
// among them is reported ahead of one inside the subcommand. mesh may be absent, while verbose
// must have a stored value.
Result<Cli> extract_cli(Matches& root) {
  std::optional<Error> failure;
  FieldReader r(root, failure);
  std::optional<std::string> mesh = r.opt_text("mesh");
  bool verbose = r.flag("verbose");
  // Has to come before the subcommand is parsed: failure belongs to this reader alone, and the
  // readers for subcommands have slots of their own.
  if (failure) return std::move(*failure);
  QF_TRY(command, parse_cli_subcommand(root));
  return Cli{.mesh = std::move(mesh), .verbose = verbose, .command = std::move(command)};
}

}  // namespace qf::cli

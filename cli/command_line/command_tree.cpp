// Every subcommand, option, alias, default and help text of `quillfern`.
// Tables below follow the order in which help lists them.

#include "cli/command_line/command_tree.hpp"

#include <string>
#include <utility>

#include "core/base/version.hpp"

namespace qf::cli {
namespace {

// Builds the tree of plain CommandDef values that describes the command line to a parser: names,
// aliases, argument kinds, value types, default texts and help. Small row builders around make
// produce the arguments, command and group bundle them into commands, and one function per
// top-level command holds its table. build_subcommands gathers the results in a fixed order and
// cli_command hangs them under the root beside the two global options. Nothing is parsed here, but
// extraction looks values up by the ids, kinds and types in these tables, so a changed row needs
// the matching change there.
constexpr const char* kAbout = "Sovereign Encrypted Clipboard Mesh (https://quillfern.app)";

using VT = ValueType;

// An ArgDef with chainable modifiers, so each table row stays one line.
struct Arg : ArgDef {
  // The modifiers are rvalue-qualified: they work on the temporary a builder just returned and
  // hand that same temporary on, so a chain has to be used up within its own expression. In the
  // tables each row is copied into a std::vector<ArgDef> at once. That copy keeps the ArgDef base
  // alone, which loses nothing because Arg adds functions and no data.
  Arg&& def(std::string text) && {
    default_text = std::move(text);
    return std::move(*this);
  }
  Arg&& alias(std::string long_alias) && {
    visible_aliases.push_back(std::move(long_alias));
    return std::move(*this);
  }
  // Changes the spelling after the dashes and leaves id alone: type_direct appears as --type, yet
  // extraction still looks it up as "type_direct".
  Arg&& long_as(std::string name) && {
    long_name = std::move(name);
    return std::move(*this);
  }
};

// Derives the long option name from an id, so "no_clipboard" becomes "no-clipboard". It works on
// its own copy, because the id must keep its underscores to serve as the lookup key.
std::string hyphenated(std::string id) {
  for (char& c : id)
    if (c == '_') c = '-';
  return id;
}

// Common base of the row builders. A short_name of 0 stands for no short letter. Positionals get
// an empty long_name, as they are matched by place and not by dashes. Fields not set here, such as
// required and global, keep ArgDef's initial values.
Arg make(std::string id, ArgKind kind, VT type, char short_name, std::string help) {
  Arg a;
  // Has to run before the next line moves id away, or the long name would be built from a
  // moved-from string.
  a.long_name = kind == ArgKind::kPositional || kind == ArgKind::kRepeatablePositional ? "" : hyphenated(id);
  a.id = std::move(id);
  a.kind = kind;
  a.type = type;
  a.short_name = short_name;
  a.help = std::move(help);
  return a;
}

// A switch: present means true.
Arg flag(std::string id, char short_name, std::string help) {
  // A switch is declared as kText although its stored value is a bool. The extraction's flag()
  // checks for exactly this pair of kSwitch and kText and aborts on another, so the type is part
  // of a contract.
  return make(std::move(id), ArgKind::kSwitch, VT::kText, short_name, std::move(help));
}
// One value.
Arg option(std::string id, VT type, char short_name, std::string help) {
  // Without def() an option that was not typed has no value, which suits the optional reads in the
  // extraction. Where the record field is a plain string or number the row needs def(), or leaving
  // the option out ends in a missing-argument error.
  return make(std::move(id), ArgKind::kValue, type, short_name, std::move(help));
}
// Repeatable, one or more values per occurrence.
Arg list(std::string id, VT type, char short_name, std::string help) {
  return make(std::move(id), ArgKind::kRepeatable, type, short_name, std::move(help));
}
Arg positional(std::string id, std::string help) {
  return make(std::move(id), ArgKind::kPositional, VT::kText, 0, std::move(help));
}
// Differs from positional by the required mark alone. Extraction reads these ids with text(),
// which treats an absent value as an error, and those from positional with opt_text().
Arg required(std::string id, std::string help) {
  Arg a = make(std::move(id), ArgKind::kPositional, VT::kText, 0, std::move(help));
  a.required = true;
  return a;
}
// Collects words into a list, so `delete 1 3` gives targets {"1", "3"}. It carries no required
// mark, and extraction accepts an empty list, so the command has to cope with one.
Arg positional_list(std::string id, std::string help) {
  return make(std::move(id), ArgKind::kRepeatablePositional, VT::kText, 0, std::move(help));
}

CommandDef command(std::string name, std::string about, std::vector<ArgDef> args,
                   std::vector<std::string> hidden_aliases = {}) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  c.hidden_aliases = std::move(hidden_aliases);
  return c;
}

// A command that is only a group of nested subcommands (`mesh`, `hook`).
CommandDef group(std::string name, std::string about, std::vector<CommandDef> subs,
                 std::vector<std::string> hidden_aliases = {}) {
  // The empty braces are the argument list: a group has no options of its own, which is why
  // extraction of mesh and hook goes straight to the nested command.
  CommandDef c = command(std::move(name), std::move(about), {}, std::move(hidden_aliases));
  c.subcommands = std::move(subs);
  // These two settings make the bare group name a request for help and not a runnable command.
  // history also has nested commands but leaves both unset, because it can run by itself.
  c.subcommand_required = true;
  c.help_when_empty = true;
  return c;
}

// ---- copy, cut, popup, paste ------------------------------------------------

CommandDef copy_command() {
  // mime has a default because the Copy record holds a plain string. disposition has none, so the
  // record can tell "not given" from a given word; the three permitted words stand in the help
  // text, and the row itself accepts text.
  return command("copy", "Copy text, selection, image, or file(s) into the QuillFern encrypted mesh", {
      positional("text", "Text content to copy (reads from stdin or active desktop selection if omitted)"),
      list("file", VT::kPath, 'f', "File or directory path(s) to copy into the mesh (supports globs like -f *.png)").alias("files"),
      option("mime", VT::kText, 0, "MIME type").def("text/plain"),
      flag("pin", 'p', "Pin entry permanently in vault"),
      // What speaks without -q: the skip warning, and the success line with
      // --file or --verbose only (a text or piped copy is quiet by itself).
      flag("quiet", 'q', "Suppress status output (the success line shows only with --file or --verbose)"),
      flag("selection", 's', "Capture content from active desktop selection/clipboard"),
      flag("from_clipboard", 0, "Capture richest available format directly from the OS clipboard (ignoring piped stdin)"),
      flag("allow_sensitive", 0, "Force capture even if clipboard carries password manager / sensitive markers").alias("force"),
      flag("no_clipboard", 0, "Do not write or overwrite the local OS system clipboard"),
      option("disposition", VT::kText, 0, "Event disposition for this clip ('keep', 'skip', or 'swallow')"),
  }, {"c"});
}

// The five rows share ids, letters and types with copy_command. The capture switches and
// disposition are not defined here and must not be read for this command, since asking for an
// undefined id aborts the process.
CommandDef cut_command() {
  return command("cut", "Cut active desktop selection or file(s) into the QuillFern encrypted mesh", {
      positional("text", "Optional text content to cut"),
      list("file", VT::kPath, 'f', "File or directory path(s) to encrypt into the mesh and remove locally").alias("files"),
      option("mime", VT::kText, 0, "MIME type").def("text/plain"),
      flag("pin", 'p', "Pin entry permanently in vault"),
      flag("quiet", 'q', "Suppress status output"),
  }, {"x"});
}

CommandDef popup_command() {
  return command("popup", "Display the interactive clipboard history popup window", {
      flag("menu", 0, "Display as floating quick menu instead of full history window"),
      option("status_timeout", VT::kU64, 0, "Status message timeout in seconds for GUI (default: 5)"),
  }, {"gui"});
}

// The line-ending and format switches are independent rows, so `--lf --crlf` reaches the record
// with both fields true. Renaming type_direct to --type would drop the spelling derived from its
// id, so the alias adds --type-direct back.
CommandDef paste_command() {
  return command("paste", "Paste latest clipboard content from the mesh", {
      positional("target", "Optional clip index (1, 2...) or Clip ID. Defaults to newest."),
      option("out", VT::kPath, 'o', "Output directory or file path for pasted files/clips (defaults to '.' when pasting file clips interactively)"),
      flag("no_newline", 'n', "Do not print trailing newline"),
      flag("normalize", 0, "Normalize line endings to host OS format (LF on Unix, CRLF on Windows)"),
      flag("lf", 0, "Force LF (\\n) line endings (Unix/macOS standard)"),
      flag("crlf", 0, "Force CRLF (\\r\\n) line endings (Windows standard)"),
      flag("raw", 0, "Emit raw bit-exact bytes without any newline alterations"),
      flag("plain", 0, "Force plain-text output (strip HTML/RTF markup or use companion plain text)"),
      flag("rich", 0, "Force rich-formatted output (HTML/RTF markup), overriding terminal strip preference"),
      flag("touch", 0, "Touch clip to promote it to the top MRU position"),
      option("target_window", VT::kText, 0, "Target window ID to refocus and paste directly into"),
      flag("type_direct", 0, "Type text directly into the focused window using layout-aware XKB keystroke synthesis (Portal -> uinput -> XTest -> wtype/xdotool stdin)").long_as("type").alias("type-direct"),
  }, {"p"});
}

// ---- history, pin, unpin, delete, clear -------------------------------------
// The four management commands exist twice, nested under `history` and at the
// top level, with the same arguments and texts.

CommandDef pin_command() {
  // Attached in two places, so a changed id or kind affects `pin` and `history pin` together, and
  // read_pin has to follow. An omitted target stays absent; the default to the newest clip is not
  // applied here.
  return command("pin", "Pin a clipboard clip so it is preserved in the vault", {
      positional("target", "Clip index (1, 2...) or Clip ID to pin (defaults to newest #1)"),
  });
}

CommandDef unpin_command() {
  return command("unpin", "Unpin a clipboard clip", {
      positional("target", "Clip index (1, 2...) or Clip ID to unpin (defaults to newest #1)"),
  });
}

CommandDef delete_command() {
  return command("delete", "Delete clip(s) from the vault", {
      positional_list("targets", "Clip index (1, 2...) or Clip ID to delete"),
  }, {"rm"});
}

CommandDef clear_command() {
  return command("clear", "Clear clipboard history from the vault", {
      flag("unpinned", 0, "Clear only unpinned clips (default behavior)"),
      flag("pinned", 0, "Clear only pinned clips"),
      flag("all", 'a', "Clear all clips (both unpinned and pinned)"),
      flag("yes", 'y', "Skip confirmation prompt"),
      flag("gui", 0, "Open interactive confirmation dialog"),
  });
}

// limit and offset are kUnsignedSize while status_timeout is kU64. Both are held as 64-bit values,
// but extraction compares the declared type as well, so swapping one for the other makes the
// matching read abort.
CommandDef history_command() {
  CommandDef c = command("history", "List or manage stored clipboard history in the encrypted vault", {
      option("limit", VT::kUnsignedSize, 'l', "Optional limit on maximum items to display (default: all)"),
      option("offset", VT::kUnsignedSize, 0, "Number of recent clips to skip (offset)"),
      flag("pinned", 'p', "Show only pinned items"),
      option("search", VT::kText, 's', "Filter history entries by decrypted content or preview substring"),
      flag("json", 'j', "Output history as JSON"),
      flag("interactive", 'i', "Open interactive terminal navigation with arrow keys and quick digits"),
      flag("gui", 0, "Open interactive native GTK history dialog"),
      flag("menu", 0, "Open quick clipboard popup menu"),
      option("status_timeout", VT::kU64, 0, "Status message timeout in seconds for GUI (default: 5)"),
      flag("no_sync", 0, "Skip mesh network synchronization and read local vault only"),
      flag("sync", 0, "Force active LAN and Bluetooth peer synchronization before listing history"),
  }, {"list"});
  // Optional: `history` alone is the listing.
  c.subcommands = {pin_command(), unpin_command(), delete_command(), clear_command()};
  return c;
}

// ---- status, mesh, version ----------------------------------------------------

CommandDef status_command() {
  return command("status", "Display node status and connected peers", {
      flag("json", 'j', "Output status as JSON"),
      flag("new_pin", 0, "Force generate a new 6-digit pairing PIN"),
      flag("cancel", 0, "Cancel any active chunked file transfers and clean up partial staging files"),
  });
}

// Names such as status, delete and sync repeat top-level ones but have their own tables and
// records. In rename both positionals are optional because their meaning depends on how many are
// given: in `mesh rename work` the single word lands in name, new_name stays absent, and the help
// lets that word be the new name.
CommandDef mesh_command() {
  return group("mesh", "Manage multi-mesh isolated networks", {
      command("list", "List all configured mesh networks", {
          flag("json", 'j', "Output list as JSON"),
      }),
      command("create", "Create a new isolated mesh network", {
          required("name", "Name of the new mesh (e.g. work, mobile)"),
      }),
      command("switch", "Switch the active mesh network", {
          required("name", "Name of the mesh to activate"),
      }),
      command("rename", "Rename a custom mesh network", {
          positional("name", "Mesh to rename (or new name if renaming the active/--mesh target)"),
          positional("new_name", "New name for the mesh network"),
          flag("gui", 'g', "Open interactive GUI rename mesh dialog"),
      }, {"mv"}),
      command("status", "Display active mesh network details and peers", {
          flag("json", 'j', "Output status as JSON"),
      }),
      command("delete", "Delete a mesh network", {
          required("name", "Name of the mesh to delete"),
      }),
      command("join", "Join a mesh network via invitation URI", {
          required("uri", "Mesh invitation URI (quillfern://...)"),
      }),
      command("revoke", "Revoke peer access on a mesh network and rotate its encryption key", {
          positional("peer", "Peer ID, IP address, Host:Port, or 1-based index to revoke"),
          flag("all", 'a', "Revoke access for all paired peers in the target mesh"),
      }, {"unpair"}),
      command("sync", "Synchronize clipboard vault history with peers in this mesh", {
          positional("peer", "Optional peer ID or host to synchronize with"),
          flag("json", 'j', "Output status as JSON"),
      }),
      command("peers", "List trusted peers configured for the active or target mesh", {
          flag("json", 'j', "Output peers list as JSON"),
      }),
  });
}

CommandDef version_command() { return command("version", "Display QuillFern version and active engine", {}); }

// ---- config, tray, daemon -----------------------------------------------------

CommandDef config_command() {
  // None of the value options has def(), even where the help names a default: an absent value
  // means the preference was not mentioned. After `config --theme dark`, theme is the one value
  // option that is set. For the same reason the boolean preferences are kBool options and not
  // switches, since a switch cannot tell "turn off" from "not mentioned". Ranges such as 1..99 are
  // help text; kU32 alone does not enforce them.
  return command("config", "Manage default preferences", {
      option("mru_limit", VT::kUnsignedSize, 0, "Set MRU history limit"),
      option("status_timeout", VT::kU64, 0, "Set status notification timeout in seconds (default: 5)"),
      option("pairing_timeout_mins", VT::kU32, 0, "Set pairing PIN / QR code timeout in minutes (1..99, default: 10)"),
      option("theme", VT::kText, 0, "Set UI and tray theme ('auto' OS detection, or 'light', 'sepia', 'solarized', 'dark')"),
      option("pin_icon", VT::kText, 0, "Set pin icon style for pinned items ('pin', 'heart'/'favorite', or 'star')"),
      option("multiselect", VT::kBool, 0, "Enable or disable multi-selection in history dialog"),
      option("strip_rich_in_terminals", VT::kBool, 0, "Strip HTML/RTF tags to plain text when pasting into terminals (default: false)").alias("strip-rich-text-in-terminals"),
      option("max_inline_clip_mb", VT::kU32, 0, "Discrete inline clip size limit in MB (1, 4, 8, 16, 32, 64, or 128; default: 16). Larger payloads use on-demand QFMETA1 pull"),
      option("show_details_pane", VT::kBool, 0, "Show collapsible right-hand detail side-panel in history window (default: false)").alias("show-history-details-pane"),
      option("desktop_notifications", VT::kBool, 0, "Enable or disable desktop notifications (default: true)").alias("notifications"),
      option("exclude_password_managers", VT::kBool, 0, "Enable or disable password manager / sensitive clipboard exclusion (default: true)"),
      option("duration", VT::kU64, 0, "Optional duration in minutes to temporarily disable password manager exclusion before auto-reenabling"),
      flag("yes", 'y', "Skip interactive confirmation prompt when toggling password manager exclusion"),
      flag("json", 'j', "Output preferences as JSON"),
      flag("register_hotkeys", 0, "Register global keyboard shortcuts in the desktop environment"),
      flag("register_desktop", 0, "Register .desktop launcher, quillfern:// URI handler, and file explorer context menus"),
      flag("force", 0, "Force overwrite conflicting third-party shortcuts when registering hotkeys"),
      flag("gui", 0, "Open interactive preferences dialog"),
  });
}

// x and y are signed, so coordinates below zero can be expressed. Their default "0" supplies a
// value when they are not typed, which the plain integers in the Tray record need.
CommandDef tray_command() {
  return command("tray", "Launch native OS StatusNotifierItem system tray applet", {
      flag("foreground", 'f', "Run in foreground (blocking)"),
      flag("stop", 0, "Stop background tray process"),
      flag("left_menu", 0, "Launch quick clipboard menu at coordinates"),
      option("x", VT::kI32, 0, "").def("0"),
      option("y", VT::kI32, 0, "").def("0"),
      positional("uri", "Pairing or mesh link (quillfern://...) to open in the Join Mesh dialog"),
  });
}

// kU16 covers port numbers 0 to 65535. pair_command repeats the same default text, so the two have
// to change together if a daemon and a pairing peer are to meet without a port option.
CommandDef daemon_command() {
  return command("daemon", "Launch headless background daemon server", {
      option("port", VT::kU16, 'p', "").def("5288"),
  });
}

// ---- pair, revoke, update, sync, peers ------------------------------------------

CommandDef pair_command() {
  return command("pair", "Pair with a mesh peer using short verification PIN", {
      positional("pin", "6-digit pairing PIN, host IP/URL, or pairing URI. Omit to generate a new PIN."),
      option("host", VT::kText, 0, "Optional remote peer IP or hostname (auto-discovers LAN subnet if omitted)"),
      option("port", VT::kU16, 0, "Remote peer port (default: 5288)").def("5288"),
      flag("json", 0, "Output pairing information as JSON (including SVG QR code)"),
      flag("svg", 0, "Output raw SVG QR code to stdout"),
      flag("qr", 0, "Render UTF-8 QR code in terminal"),
      flag("new_pin", 0, "Force generate a new 6-digit pairing PIN"),
  });
}

// peer is optional because --all can take its place. Neither is required by the table, so a bare
// `revoke` can arrive with no peer and all false.
CommandDef revoke_command() {
  return command("revoke", "Revoke peer access, remove trust, and rotate the mesh encryption key", {
      positional("peer", "Peer ID, IP address, Host:Port, or 1-based index to revoke"),
      flag("all", 'a', "Revoke access for all paired peers in the target mesh"),
  }, {"unpair"});
}

// The alias makes --peers a spelling of --remote; it does not collide with the peers command,
// which is typed without dashes.
CommandDef update_command() {
  return command("update", "Update local QuillFern installation or trigger remote peer self-updates", {
      flag("remote", 'r', "Broadcast remote self-update command to paired LAN mesh peers").alias("peers"),
      flag("local_only", 0, "Only update local installation without notifying remote peers"),
      option("host", VT::kText, 0, "Target a specific remote peer IP/hostname for --remote update"),
      option("repo", VT::kPath, 0, "Explicit path to the QuillFern git repository"),
      flag("force", 'f', "Force reinstall even if version matches local"),
  });
}

CommandDef sync_command() {
  return command("sync", "Synchronize clipboard vault history with known peers across meshes", {
      positional("peer", "Optional peer ID or host to synchronize with"),
      flag("json", 'j', "Output status as JSON"),
  }, {"reconcile"});
}

CommandDef peers_command() {
  return command("peers", "List trusted peers configured for the active or target mesh", {
      flag("json", 'j', "Output peers list as JSON"),
  });
}

// ---- watch, hook ----------------------------------------------------------------

CommandDef watch_command() {
  // Unlike in copy_command, disposition has a default and is read as a plain string. prefix can
  // take several words at a time: `-p "[AGY]" "[OC]"` gives a list of two.
  return command("watch", "Stream incoming clipboard events in real time for scripts, hooks, and agents", {
      list("prefix", VT::kText, 'p', "Only emit clips matching one of these prefixes (e.g. \"[AGY]\" \"[OC]\")"),
      flag("case_sensitive", 0, "Match prefixes case-sensitively (default: case-insensitive)"),
      flag("strip_prefix", 0, "Strip matched prefix and leading whitespace/delimiters from output"),
      option("disposition", VT::kText, 0, "Disposition for matched clips ('keep', 'skip', or 'swallow')").def("keep"),
      flag("json", 'j', "Output each matched clip event as a single JSON line (JSONL)"),
      option("exec", VT::kText, 'x', "Execute shell command for each matched clip (receives text on stdin and QUILLFERN_* env vars)"),
      flag("once", 0, "Exit after receiving the first matching clip event"),
  });
}

// hook_mesh has an id of its own because mesh is already the root's global option, and one name
// would otherwise have two meanings inside `hook add`. In add, mime has no default and can arrive
// absent, while in test it falls back to "text/plain". origin, disposition and pass_via carry
// defaults because the Add record is filled from them with must-have reads.
CommandDef hook_command() {
  return group("hook", "Manage zero-load internal event hooks (~/.config/quillfern/hooks.json)", {
      command("list", "List configured event hooks in ~/.config/quillfern/hooks.json", {
          flag("json", 'j', "Output hooks as JSON"),
      }, {"ls"}),
      command("add", "Add or update an event hook rule", {
          required("id", "Unique identifier for this hook rule (e.g. 'agy-dispatch', 'oc-router')"),
          list("prefix", VT::kText, 'p', "Prefix filter(s) to match (e.g. --prefix \"[AGY]\" \"@agy:\")"),
          option("hook_mesh", VT::kText, 0, "Restrict hook to a specific mesh ('*' for all meshes)"),
          option("mime", VT::kText, 0, "Restrict hook to MIME prefix (default: text/plain)"),
          option("origin", VT::kText, 0, "Origin filter ('any', 'local', or 'remote')").def("any"),
          flag("case_sensitive", 0, "Match prefixes case-sensitively"),
          flag("strip_prefix", 0, "Strip matched prefix and leading delimiters before passing to action"),
          option("disposition", VT::kText, 0, "Disposition ('keep', 'skip', or 'swallow')").def("keep"),
          option("exec", VT::kText, 'x', "Command to execute when matched (e.g. \"openclaw send\" or \"tmux send-keys -t agy\")"),
          option("webhook", VT::kText, 0, "HTTP/HTTPS webhook URL to POST JSON event payload when matched"),
          option("pass_via", VT::kText, 0, "How to pass text to --exec ('stdin', 'arg', 'stdin_or_arg', 'env_only')").def("stdin"),
      }),
      command("remove", "Remove an event hook rule by ID", {
          required("id", "Hook ID to remove"),
      }, {"rm", "delete"}),
      command("enable", "Enable an event hook rule by ID", {
          required("id", "Hook ID to enable"),
      }),
      command("disable", "Disable an event hook rule by ID", {
          required("id", "Hook ID to disable"),
      }),
      command("test", "Test hook matching against a sample text payload", {
          required("text", "Sample text payload to evaluate against configured hooks"),
          option("mime", VT::kText, 0, "MIME type for test evaluation").def("text/plain"),
          option("origin", VT::kText, 0, "Origin for test evaluation ('local' or 'remote')").def("local"),
          flag("execute", 0, "Actually execute matching hook actions (default is dry-run)"),
      }),
  }, {"hooks"});
}

}  // namespace

// The push order is the order of the help listing and of CliCommand, so a new command goes at the
// matching place in both. Extraction chooses by name and would not notice a wrong place.
std::vector<CommandDef> build_subcommands() {
  // A separate value: history_command calls clear_command for itself, so the hidden mark set here
  // does not reach the nested command.
  CommandDef clear = clear_command();
  clear.hidden = true;  // only the nested `history clear` is listed
  std::vector<CommandDef> subs;
  // Equals the number of push_back calls below, so the vector does not reallocate and move tables
  // while it fills.
  subs.reserve(22);
  subs.push_back(copy_command());
  subs.push_back(cut_command());
  subs.push_back(popup_command());
  subs.push_back(paste_command());
  subs.push_back(history_command());
  subs.push_back(pin_command());
  subs.push_back(unpin_command());
  subs.push_back(delete_command());
  subs.push_back(std::move(clear));
  subs.push_back(status_command());
  subs.push_back(mesh_command());
  subs.push_back(version_command());
  subs.push_back(config_command());
  subs.push_back(tray_command());
  subs.push_back(daemon_command());
  subs.push_back(pair_command());
  subs.push_back(revoke_command());
  subs.push_back(update_command());
  subs.push_back(sync_command());
  subs.push_back(peers_command());
  subs.push_back(watch_command());
  subs.push_back(hook_command());
  return subs;
}

CommandDef cli_command() {
  Arg mesh = option("mesh", VT::kText, 'm', "Target mesh network (defaults to active mesh)");
  // Extraction reads both global options once, from the root's matches and not from the chosen
  // subcommand's. Their letters m and v are not used by the tables above and should stay free.
  mesh.global = true;
  Arg verbose = flag("verbose", 'v', "Enable verbose confirmation and diagnostic output");
  verbose.global = true;
  CommandDef root = command("quillfern", kAbout, {std::move(mesh), std::move(verbose)});
  root.version = kVersion;
  root.subcommands = build_subcommands();
  // Set by hand because group, which sets the same two fields, has no parameter for the root's own
  // options.
  root.subcommand_required = true;
  root.help_when_empty = true;
  return root;
}

}  // namespace qf::cli

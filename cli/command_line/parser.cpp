// The parse itself: one left-to-right pass over the words, descending into a
// subcommand when its name (or an alias) appears, with help and version
// ending the pass where they stand.

#include "cli/command_line/parser.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "cli/command_line/help.hpp"
#include "core/base/text.hpp"

namespace qf::cli {

std::string ArgDef::value_name() const { return ascii_upper(id); }

// Names and aliases are tried node by node, so the first node that matches wins. The result points
// into the definition tree and lives only as long as that tree.
const CommandDef* CommandDef::find_subcommand(const std::string& word) const {
  for (const CommandDef& sub : subcommands) {
    if (sub.name == word) return &sub;
    for (const std::string& alias : sub.hidden_aliases)
      if (alias == word) return &sub;
  }
  return nullptr;
}

std::string program_name(const std::string& argv0) {
  size_t slash = argv0.find_last_of('/');
  std::string name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  // A path ending in a slash, such as "/opt/bin/", leaves nothing after the cut, so the whole text
  // is returned instead.
  return name.empty() ? argv0 : name;
}

namespace {

// A word that starts with "-" and is more than "-" is an option (so "-5" is
// one too: negative numbers go in the "--x=-5" form).
bool looks_like_option(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// One entry per command entered so far, root first. It borrows both pointers: the definition
// belongs to the caller's tree, the matches to the result tree under root_.
struct Level {
  const CommandDef* def = nullptr;
  Matches* matches = nullptr;
  std::vector<const ArgDef*> positionals;
  size_t next_positional = 0;
  std::set<std::string> given;  // ids given at this level, for the repeat check
};

// What ends the pass early: help, version or an error. Empty means go on.
using Stop = std::optional<Printout>;

// State of a single pass. step() sorts each word, the handlers below store values or return a
// Stop, and finish() checks and fills what was not typed. parse() moves the result out, so one
// object serves one parse.
class Parser {
 public:
  Parser(const CommandDef& root, const std::vector<std::string>& argv)
      : argv_(argv), bin_(argv.empty() ? "" : program_name(argv[0])), root_(std::make_unique<Matches>()) {
    // Reached when argv is empty or its first word is, so usage lines still have a name.
    if (bin_.empty()) bin_ = root.name;
    enter(root, root_.get());
  }

  std::variant<Matches, Printout> parse() {
    // This check comes before the pass, so the root shows its help on a bare call without
    // reporting missing arguments first.
    if (argv_.size() <= 1 && levels_.front().def->help_when_empty) return help(true, 2);
    // pos_ is a member because apply() moves it forward when it takes the next word as a value,
    // and help_subcommand() reads on from it.
    for (pos_ = 1; pos_ < argv_.size(); ++pos_)
      if (Stop stop = step(argv_[pos_])) return std::move(*stop);
    if (Stop stop = finish()) return std::move(*stop);
    return std::move(*root_);
  }

 private:
  CommandPath path() const {
    CommandPath p;
    for (const Level& l : levels_) p.push_back(l.def);
    return p;
  }
  Level& current() { return levels_.back(); }

  // The usage shown is that of the deepest level in levels_ at the moment of the call, which is
  // why finish() shortens levels_ before failing.
  Printout fail(const std::string& message) const { return {render_error(message, path(), bin_), true, 2}; }
  Printout help(bool to_stderr = false, int status = 0) const { return {render_help(path(), bin_), to_stderr, status}; }
  Printout version() { return {current().def->name + " " + current().def->version + "\n", false, 0}; }

  void enter(const CommandDef& def, Matches* m) {
    Level level;
    level.def = &def;
    level.matches = m;
    for (const ArgDef& a : def.args) {
      // An entry is made even for arguments that are never typed; an empty value list then means
      // "not given".
      m->args[a.id] = ArgMatch{a.kind, a.type, {}};
      if (a.is_positional()) level.positionals.push_back(&a);
    }
    levels_.push_back(std::move(level));
  }

  // The order of the tests matters. "--" must be caught before the "--" prefix test, which it
  // would also pass, and each option closes an open value list before it is handled.
  Stop step(const std::string& word) {
    if (trailing_) return positional(word);
    if (word == "--") {
      open_list_ = nullptr;
      trailing_ = true;
      return {};
    }
    if (word.rfind("--", 0) == 0) {
      open_list_ = nullptr;
      return long_option(word);
    }
    if (looks_like_option(word)) {
      open_list_ = nullptr;
      return short_options(word);
    }
    // An open list comes before subcommands and positionals: after a repeatable option, a plain
    // word is one more value even if it spells a subcommand name. Another option or "--" ends
    // that.
    if (open_list_) return store(*open_def_, *open_list_, word);
    if (!current().def->subcommands.empty() && current().next_positional == 0) return subcommand(word);
    return positional(word);
  }

  // An argument of the current level or a global of any level above it,
  // with the level index that owns its values.
  struct Found {
    const ArgDef* def = nullptr;
    size_t owner = 0;
  };
  // Searches the current level in full, then walks outwards and accepts globals only. The nearest
  // definition wins, so a level may reuse a name that a global above it has.
  template <class Pred>
  Found find_arg(Pred pred) {
    const size_t cur = levels_.size() - 1;
    for (const ArgDef& a : levels_[cur].def->args)
      if (!a.is_positional() && pred(a)) return {&a, cur};
    for (size_t i = cur; i-- > 0;)
      for (const ArgDef& a : levels_[i].def->args)
        if (a.global && pred(a)) return {&a, i};
    return {};
  }

  Stop long_option(const std::string& word) {
    std::string name = word.substr(2);
    std::optional<std::string> inline_value;
    // Only the first "=" splits: "--x=a=b" gives the name "x" and the value "a=b". "--x=" gives an
    // empty value, which is different from no inline value at all.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    Found f = find_arg([&](const ArgDef& a) {
      if (a.long_name == name) return true;
      for (const std::string& alias : a.visible_aliases)
        if (alias == name) return true;
      return false;
    });
    // Built-in help and version come after the table, so a defined option of the same name takes
    // precedence. With an inline value, as in "--help=x", they are reported as unexpected.
    if (!f.def) {
      if (name == "help" && !inline_value) return help();
      if (name == "version" && !inline_value && !current().def->version.empty()) return version();
      return fail("unexpected argument '--" + name + "' found");
    }
    return apply(f, inline_value, "--" + name);
  }

  // Walks a cluster letter by letter. Switches are applied in turn, and the first letter that
  // takes a value claims the rest of the word and ends the loop.
  Stop short_options(const std::string& word) {
    for (size_t j = 1; j < word.size(); ++j) {
      const char c = word[j];
      const std::string typed = std::string("-") + c;
      Found f = find_arg([&](const ArgDef& a) { return a.short_name == c; });
      if (!f.def) {
        if (c == 'h') return help();
        if (c == 'V' && !current().def->version.empty()) return version();
        return fail("unexpected argument '" + typed + "' found");
      }
      if (!f.def->takes_value()) {
        if (Stop stop = apply(f, std::nullopt, typed)) return stop;
        continue;
      }
      // The rest of the word is the value: "-l5" or "-l=5".
      std::string rest = word.substr(j + 1);
      std::optional<std::string> inline_value;
      // Strips one "=" only, so "-l==5" yields "=5". With nothing after the letter the value stays
      // unset and apply() looks at the next word.
      if (!rest.empty()) inline_value = rest[0] == '=' ? rest.substr(1) : rest;
      return apply(f, inline_value, typed);
    }
    return {};
  }

  Stop apply(const Found& f, const std::optional<std::string>& inline_value, const std::string& typed) {
    const ArgDef& def = *f.def;
    Level& owner_level = levels_[f.owner];
    // Values go to the level that defines the argument, so a global typed after a subcommand still
    // ends up in the matches of its defining level.
    ArgMatch& match = owner_level.matches->args[def.id];
    const size_t here = levels_.size() - 1;

    if (def.kind != ArgKind::kRepeatable) {
      if (def.global) {
        // A global given at two levels keeps the innermost value; twice at one
        // level is the same mistake as for any other single-value option.
        auto it = global_level_.find(def.id);
        if (it != global_level_.end() && it->second == here)
          return fail("the argument '" + arg_display(def) + "' cannot be used multiple times");
        global_level_[def.id] = here;
        match.values.clear();
      } else if (!owner_level.given.insert(def.id).second) {
        return fail("the argument '" + arg_display(def) + "' cannot be used multiple times");
      }
    }

    if (def.kind == ArgKind::kSwitch) {
      if (inline_value)
        return fail("unexpected value '" + *inline_value + "' for '" + typed + "' found; no more were expected");
      match.values.push_back(true);
      return {};
    }

    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (pos_ + 1 < argv_.size() && !looks_like_option(argv_[pos_ + 1]) && argv_[pos_ + 1] != "--") {
      // Stepping pos_ here consumes the word, so the loop in parse() does not treat it as a
      // positional or subcommand. A lone "-" counts as a value.
      value = argv_[++pos_];
    } else {
      std::string message = "a value is required for '" + arg_display(def) + "' but none was supplied";
      // The tip is for single-dash words such as "-5", which may have been meant as a value; for
      // "--name" words it is left out.
      if (pos_ + 1 < argv_.size() && looks_like_option(argv_[pos_ + 1]) && argv_[pos_ + 1].rfind("--", 0) != 0)
        message += "\n\n  tip: to pass '" + argv_[pos_ + 1] + "' as a value, use '" + typed + "=" +
                   argv_[pos_ + 1] + "'";
      return fail(message);
    }
    if (Stop stop = store(def, match, value)) return stop;
    // The list opens only after its first value has converted. From then on step() sends plain
    // words straight to store().
    if (def.kind == ArgKind::kRepeatable) {
      open_def_ = &def;
      open_list_ = &match;
    }
    return {};
  }

  Stop store(const ArgDef& def, ArgMatch& match, const std::string& text) {
    std::string why;
    std::optional<Value> v = convert_value(def.type, text, why);
    if (!v) {
      if (def.type == ValueType::kBool)
        return fail("invalid value '" + text + "' for '" + arg_display(def) + "'\n  [" + why + "]");
      return fail("invalid value '" + text + "' for '" + arg_display(def) + "': " + why);
    }
    // Appends and never replaces; the limit of one value for single-value options is enforced in
    // apply() before this point.
    match.values.push_back(std::move(*v));
    return {};
  }

  Stop positional(const std::string& word) {
    Level& level = current();
    if (level.next_positional >= level.positionals.size()) return fail("unexpected argument '" + word + "' found");
    const ArgDef& def = *level.positionals[level.next_positional];
    // A repeatable positional does not advance the index, so it keeps taking words, and a
    // positional defined after it would not be reached.
    if (def.kind != ArgKind::kRepeatablePositional) ++level.next_positional;
    return store(def, level.matches->args[def.id], word);
  }

  Stop subcommand(const std::string& word) {
    const CommandDef& parent = *current().def;
    const CommandDef* sub = parent.find_subcommand(word);
    // The table is asked first, so "help" is built in only where no subcommand or alias has that
    // name.
    if (!sub && word == "help") return help_subcommand();
    if (!sub) return fail("unrecognized subcommand '" + word + "'");
    Matches* pm = current().matches;
    // Stores the defined name even when an alias was typed, so later code compares against one
    // spelling.
    pm->subcommand = sub->name;
    pm->sub = std::make_unique<Matches>();
    // enter() may reallocate levels_, so references to a Level must not be used after it. pm stays
    // valid because it points to a Matches object outside the vector.
    enter(*sub, pm->sub.get());
    if (sub->help_when_empty && pos_ + 1 == argv_.size()) return help(true, 2);
    return {};
  }

  // "help [NAME...]": the help of the named (nested) subcommand, on stdout.
  Printout help_subcommand() const {
    // Descends on a copy of the path, so a bad name is reported with the usage of the level where
    // "help" was typed. Aliases work here too, and no names at all gives the help of the current
    // level.
    CommandPath p = path();
    for (size_t i = pos_ + 1; i < argv_.size(); ++i) {
      const std::string& word = argv_[i];
      if (looks_like_option(word)) return fail("unexpected argument '" + word + "' found");
      const CommandDef* sub = p.back()->find_subcommand(word);
      if (!sub) return fail("unrecognized subcommand '" + word + "'");
      p.push_back(sub);
    }
    return {render_help(p, bin_), false, 0};
  }

  // Runs in two passes. Required arguments are checked before defaults are filled in, so a
  // required argument must be typed even if it declares a default.
  Stop finish() {
    // Required values and subcommands, innermost level first; the message
    // shows the usage of the level that misses something.
    for (size_t i = levels_.size(); i-- > 0;) {
      Level& level = levels_[i];
      // Collects all missing arguments of one level, so a single message names them together.
      std::string missing;
      for (const ArgDef& a : level.def->args)
        if (a.required && level.matches->args[a.id].values.empty()) missing += "\n  " + arg_display(a);
      if (!missing.empty()) {
        // Cutting the deeper levels makes fail() print the usage of this one. Shrinking a vector
        // does not reallocate, so the reference to level i remains valid.
        levels_.resize(i + 1);
        return fail("the following required arguments were not provided:" + missing);
      }
      if (level.def->subcommand_required && level.matches->subcommand.empty()) {
        levels_.resize(i + 1);
        std::string names;
        for (const CommandDef& sub : level.def->subcommands)
          if (!sub.hidden) names += sub.name + ", ";
        return fail("a subcommand is required but one was not provided\n  [subcommands: " + names + "help]");
      }
    }
    for (Level& level : levels_) {
      for (const ArgDef& a : level.def->args) {
        ArgMatch& m = level.matches->args[a.id];
        // Typed values are kept as they are. An argument that is neither a switch nor has a
        // default keeps an empty list.
        if (!m.values.empty()) continue;
        if (a.kind == ArgKind::kSwitch) {
          // Index 0 selects the bool alternative of Value explicitly.
          m.values.emplace_back(std::in_place_index<0>, false);
        } else if (a.default_text) {
          std::string why;
          std::optional<Value> v = convert_value(a.type, *a.default_text, why);
          if (!v) {
            // The table itself is wrong: no command line can fix that.
            std::fprintf(stderr, "Default of `%s` does not convert: %s\n", a.id.c_str(), why.c_str());
            std::abort();
          }
          m.values.push_back(std::move(*v));
        }
      }
    }
    return {};
  }

  // Held by reference, so the word list must outlive the parser; parse_args does both within one
  // expression.
  const std::vector<std::string>& argv_;
  std::string bin_;
  std::unique_ptr<Matches> root_;
  std::vector<Level> levels_;
  size_t pos_ = 1;
  // Once set it stays set: after "--" no word is read as an option or subcommand again.
  bool trailing_ = false;
  const ArgDef* open_def_ = nullptr;
  // Null when no list is open; open_def_ is meaningful only while this is set. It points to a map
  // element, which stays in place when other entries are added.
  ArgMatch* open_list_ = nullptr;
  // Keyed by argument id; holds the index of the level where the global was last typed.
  std::map<std::string, size_t> global_level_;
};

}  // namespace

std::variant<Matches, Printout> parse_args(const CommandDef& root, const std::vector<std::string>& argv) {
  return Parser(root, argv).parse();
}

}  // namespace qf::cli

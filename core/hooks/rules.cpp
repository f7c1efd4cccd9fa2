/*
 * Turns the text of hooks.json into HookRule records and back, and keeps the last good set in
 * memory for incoming clips. Reading descends from parse_hooks_config through read_config,
 * read_rule and read_action to read_variant; the first error met on the way comes back instead of
 * a configuration. Writing starts at serialize_hooks_config and shares the pass_via_word spellings
 * with the reader. HooksConfigCache compares file stamps under its mutex and reloads through
 * load_hooks_config_from_path when they differ; load_hook_rules_for_clips chooses between that
 * cache and a fresh read.
 */
#include "core/hooks/rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/unreadable_file.hpp"
#include "core/config/paths.hpp"

namespace qf {

namespace {

using json::Json;

Error unknown_word(std::string_view word, std::string_view accepted) {
  return Error(fmt::format("unknown variant `{}`, expected one of {}", word, accepted));
}

// An absent key means keep, while a word outside the three is an error, so a misspelt disposition
// fails the file instead of quietly keeping clips.
Result<HookDisposition> disposition_from_word(const json::Record& r) {
  const Json* v = r.find("disposition");
  if (!v) return HookDisposition::kKeep;
  auto word = json::to_string(*v);
  if (!word) return Error(word.error().message + " for field `disposition`");
  // Exactly the file's words: the command line's aliases are not accepted here.
  if (*word == "keep") return HookDisposition::kKeep;
  if (*word == "skip") return HookDisposition::kSkip;
  if (*word == "swallow") return HookDisposition::kSwallow;
  return unknown_word(*word, "`keep`, `skip`, `swallow`");
}

Result<HookPassVia> pass_via_from(const json::Record& r) {
  const Json* v = r.find("pass_via");
  if (!v) return HookPassVia::kStdin;
  auto word = json::to_string(*v);
  if (!word) return Error(word.error().message + " for field `pass_via`");
  // Compares with the writer's own words, so a spelling changed in pass_via_word changes for
  // reading and writing at once. A new enumerator must be added to this list too, or the file can
  // name it only in vain.
  for (auto p : {HookPassVia::kStdin, HookPassVia::kArg, HookPassVia::kStdinOrArg, HookPassVia::kEnvOnly})
    if (*word == pass_via_word(p)) return p;
  return unknown_word(*word, "`stdin`, `arg`, `stdin_or_arg`, `env_only`");
}

// The default stands in for an absent key only: a list written as [] stays empty and does not turn
// into the default.
Result<std::vector<std::string>> list_or(const json::Record& r, std::string_view field,
                                         std::vector<std::string> dflt) {
  const Json* v = r.find(field);
  if (!v) return dflt;
  auto list = json::to_string_list(*v);
  if (!list) return Error(list.error().message + " for field `" + std::string(field) + "`");
  return list;
}

// One variant's fields, from the object that also holds `type`, or from the
// elements after the tag in the array form.
Result<HookAction> read_variant(std::string_view type, const Json& fields) {
  if (type == "exec") {
    QF_TRY(r, json::Record::open(fields, "variant HookAction::Exec", {"command", "pass_via", "timeout_ms"}));
    HookExecAction a;
    QF_TRY(command, r.required<std::string>("command"));
    a.command = std::move(command);
    QF_TRY(via, pass_via_from(r));
    a.pass_via = via;
    // Applies when the key is absent. The same number is the member initializer in HookExecAction,
    // so change both together; the webhook's 10000 is paired with HookWebhookAction in the same
    // way.
    QF_TRY(timeout, r.or_default<uint64_t>("timeout_ms", 30000));
    a.timeout_ms = timeout;
    return HookAction(std::move(a));
  }
  if (type == "webhook") {
    QF_TRY(r, json::Record::open(fields, "variant HookAction::Webhook", {"url", "timeout_ms"}));
    HookWebhookAction a;
    QF_TRY(url, r.required<std::string>("url"));
    a.url = std::move(url);
    QF_TRY(timeout, r.or_default<uint64_t>("timeout_ms", 10000));
    a.timeout_ms = timeout;
    return HookAction(std::move(a));
  }
  return unknown_word(type, "`exec`, `webhook`");
}

// Accepts an object with a `type` key or an array whose first element is the tag. For example
// ["exec", "echo hi"] gives the type `exec` and passes ["echo hi"] on as the fields. Every other
// kind of JSON value is an error.
Result<HookAction> read_action(const Json& v) {
  if (v.is_object()) {
    auto it = v.find("type");
    if (it == v.end()) return Error("missing field `type`");
    QF_TRY(type, json::to_string(*it));
    return read_variant(type, v);
  }
  if (v.is_array()) {
    if (v.empty()) return Error("invalid length 0, expected internally tagged enum HookAction");
    QF_TRY(type, json::to_string(v[0]));
    Json rest = Json::array();
    for (size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
    return read_variant(type, rest);
  }
  return Error(fmt::format("invalid type: {}, expected internally tagged enum HookAction", json::describe(v)));
}

// Only `id` and `action` must be present. A rule with just these two is enabled, takes text/plain
// clips of every mesh and both origins, has no prefix or regex condition, and keeps the clip.
// These defaults repeat the member initializers of HookRule, so a change to one side belongs in
// the other.
Result<HookRule> read_rule(const Json& v) {
  QF_TRY(r, json::Record::open(v, "HookRule",
                               {"id", "name", "enabled", "meshes", "origins", "mime_prefix", "match_prefix",
                                "match_regex", "case_sensitive", "strip_prefix", "disposition", "action"}));
  HookRule rule;
  QF_TRY(id, r.required<std::string>("id"));
  rule.id = std::move(id);
  QF_TRY(name, r.or_default<std::string>("name", ""));
  rule.name = std::move(name);
  QF_TRY(enabled, r.or_default<bool>("enabled", true));
  rule.enabled = enabled;
  QF_TRY(meshes, list_or(r, "meshes", {"*"}));
  rule.meshes = std::move(meshes);
  QF_TRY(origins, list_or(r, "origins", {"remote", "local"}));
  rule.origins = std::move(origins);
  QF_TRY(mime, r.or_default<std::string>("mime_prefix", "text/plain"));
  rule.mime_prefix = std::move(mime);
  QF_TRY(prefix, r.optional<std::string>("match_prefix"));
  rule.match_prefix = std::move(prefix);
  QF_TRY(regex, r.optional<std::string>("match_regex"));
  rule.match_regex = std::move(regex);
  QF_TRY(cs, r.or_default<bool>("case_sensitive", false));
  rule.case_sensitive = cs;
  QF_TRY(strip, r.or_default<bool>("strip_prefix", true));
  rule.strip_prefix = strip;
  QF_TRY(disposition, disposition_from_word(r));
  rule.disposition = disposition;
  const Json* action = r.find("action");
  if (!action) return Error(r.missing("action"));
  QF_TRY(a, read_action(*action));
  rule.action = std::move(a);
  return rule;
}

Result<HooksConfig> read_config(const Json& v) {
  QF_TRY(r, json::Record::open(v, "HooksConfig", {"version", "hooks"}));
  HooksConfig config;
  QF_TRY(version, r.or_default<uint32_t>("version", 1));
  config.version = version;
  if (const Json* hooks = r.find("hooks")) {
    if (!hooks->is_array())
      return Error(fmt::format("invalid type: {}, expected a sequence for field `hooks`", json::describe(*hooks)));
    config.hooks.reserve(hooks->size());
    // One bad rule fails the whole file: the rules already read are dropped with `config`, and the
    // caller gets the error alone.
    for (const auto& h : *hooks) {
      QF_TRY(rule, read_rule(h));
      config.hooks.push_back(std::move(rule));
    }
  }
  return config;
}

// An unset condition is written as null, so the key is present in the file even when the rule has
// no such condition.
Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json action_json(const HookAction& action) {
  Json a = Json::object();
  if (const auto* e = std::get_if<HookExecAction>(&action)) {
    a["type"] = "exec";
    a["command"] = e->command;
    a["pass_via"] = std::string(pass_via_word(e->pass_via));
    a["timeout_ms"] = e->timeout_ms;
  } else {
    // std::get throws if the variant holds something else, so a third kind of action needs its own
    // branch here as well as in read_variant.
    const auto& w = std::get<HookWebhookAction>(action);
    a["type"] = "webhook";
    a["url"] = w.url;
    a["timeout_ms"] = w.timeout_ms;
  }
  return a;
}

}  // namespace

// The default branch answers for kStdin. A new enumerator without a case of its own would be
// written as "stdin" and come back from the file as kStdin.
std::string_view pass_via_word(HookPassVia p) {
  switch (p) {
    case HookPassVia::kArg: return "arg";
    case HookPassVia::kStdinOrArg: return "stdin_or_arg";
    case HookPassVia::kEnvOnly: return "env_only";
    default: return "stdin";
  }
}

std::string_view pass_via_member_name(HookPassVia p) {
  switch (p) {
    case HookPassVia::kArg: return "Arg";
    case HookPassVia::kStdinOrArg: return "StdinOrArg";
    case HookPassVia::kEnvOnly: return "EnvOnly";
    default: return "Stdin";
  }
}

Result<HooksConfig> parse_hooks_config(std::string_view text) {
  // Blank text is not a JSON value and would fail in the parser, so an empty file has to be caught
  // before it.
  if (is_blank(text)) return HooksConfig{};
  QF_TRY(doc, json::parse_strict(text));
  return read_config(doc);
}

std::string serialize_hooks_config(const HooksConfig& config) {
  Json root = Json::object();
  root["version"] = config.version;
  Json hooks = Json::array();
  for (const auto& rule : config.hooks) {
    Json r = Json::object();
    r["id"] = rule.id;
    r["name"] = rule.name;
    r["enabled"] = rule.enabled;
    r["meshes"] = rule.meshes;
    r["origins"] = rule.origins;
    r["mime_prefix"] = rule.mime_prefix;
    r["match_prefix"] = optional_text(rule.match_prefix);
    r["match_regex"] = optional_text(rule.match_regex);
    r["case_sensitive"] = rule.case_sensitive;
    r["strip_prefix"] = rule.strip_prefix;
    r["disposition"] = std::string(disposition_word(rule.disposition));
    r["action"] = action_json(rule.action);
    hooks.push_back(std::move(r));
  }
  root["hooks"] = std::move(hooks);
  return json::pretty(root);
}

Result<HooksConfig> load_hooks_config_from_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return HooksConfig{};
  auto read_error = [&](Error cause) {
    return Error(fmt::format("Failed to read hooks config at {}", path.string()), std::move(cause));
  };
  auto text = read_own_file_capped(path, kHooksFileReadCap);
  if (!text) return read_error(std::move(text).error());
  // Checked ahead of the parser so that bad bytes are reported as a failure to read and not as a
  // syntax error.
  if (!is_valid_utf8(*text)) return read_error(Error("stream did not contain valid UTF-8"));
  auto config = parse_hooks_config(*text);
  if (!config)
    return Error(fmt::format("Failed to parse hooks config at {}", path.string()), std::move(config).error());
  return config;
}

Result<HooksConfig> load_hooks_config() { return load_hooks_config_from_path(join(resolve_config_dir(), "hooks.json")); }

Status save_hooks_config(const HooksConfig& config, const std::filesystem::path& path) {
  // A bare file name such as "hooks.json" has no parent path, and then there is no directory to
  // create.
  if (path.has_parent_path()) {
    if (auto made = create_dir_all(path.parent_path()); !made) return made;
  }
  return write_file_atomic(path, serialize_hooks_config(config), 0600);
}

namespace {

// The stamp of the file as it is now, through an open descriptor where one
// can be had: opening asks a network file system afresh, where a stat by
// name may answer from its attribute cache. Nothing when there is no file.
std::optional<HooksFileStamp> stamp_now(const std::filesystem::path& path) {
  struct stat st {};
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_CLOEXEC
  // keeps the descriptor out of any program executed meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // A file that exists but may not be opened still gets a stamp by name. Without that, get() would
  // take it for a file that is gone and drop the rules instead of reporting the failed load.
  const bool got = fd >= 0 ? ::fstat(fd, &st) == 0 : ::stat(path.c_str(), &st) == 0;
  if (fd >= 0) ::close(fd);
  if (!got) return std::nullopt;
  return HooksFileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                        st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

}  // namespace

HooksConfig HooksConfigCache::get(std::optional<Error>* failure) {
  // The stamp is taken before the file is read. If the file changes between the two, the new rules
  // are stored under the old stamp, and the next call sees a difference and reads once more. In
  // the opposite order old rules could be kept under the new stamp, and the change would go
  // unnoticed.
  const std::optional<HooksFileStamp> now = stamp_now(path_);
  std::lock_guard lock(mu_);
  if (!now) {
    // stamp_ is set only by a successful load, so without one config_ is still the default and
    // needs no reset.
    if (stamp_) {
      config_ = HooksConfig{};
      stamp_.reset();
    }
    // Cleared even if nothing was ever loaded: a broken file that has since been deleted is no
    // longer a failure to report.
    failure_.reset();
  } else if (!stamp_ || *stamp_ != *now) {
    // Counts attempts, so a broken file adds one at each call until it loads or disappears.
    ++reads_;
    // A broken file keeps the last good rules in force; the next call tries again.
    if (auto loaded = load_hooks_config_from_path(path_)) {
      config_ = std::move(loaded).value();
      stamp_ = now;
      failure_.reset();
    } else {
      failure_ = std::move(loaded).error();
    }
  }
  if (failure) *failure = failure_;
  return config_;
}

uint64_t HooksConfigCache::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

HooksConfig load_hook_rules_for_clips() {
  if (env_is_set("QUILLFERN_CONFIG_DIR")) {
    auto loaded = load_hooks_config();
    if (loaded) return std::move(loaded).value();
    warn_unreadable_file(loaded.error(), "event hooks are off");
    return {};
  }
  // Deliberately not deleted: a thread that still asks for rules while the process exits does not
  // meet a destroyed cache.
  static auto* cache = new HooksConfigCache(join(resolve_config_dir(), "hooks.json"));
  std::optional<Error> failure;
  HooksConfig rules = cache->get(&failure);
  // The failure comes with whatever rules remain in force. An empty list is announced as hooks
  // being off, whether no good file was ever read or the last good one held no rules.
  if (failure)
    warn_unreadable_file(*failure, rules.hooks.empty() ? "event hooks are off"
                                                       : "the hook rules read before it stay in force");
  return rules;
}

}  // namespace qf

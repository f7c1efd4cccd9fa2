#pragma once
// The event hook rules of hooks.json: the records as stored, the strict
// reader with the file's defaults and exact words, the writer, and the
// process-wide cache that reloads whenever the file changes.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/hooks/disposition.hpp"

namespace qf {

// How an exec action's command receives the hook text. The member names
// (Stdin, Arg, StdinOrArg, EnvOnly) are what `hook list` shows.
enum class HookPassVia { kStdin, kArg, kStdinOrArg, kEnvOnly };
std::string_view pass_via_word(HookPassVia p);       // "stdin", "arg", ...
std::string_view pass_via_member_name(HookPassVia p);  // "Stdin", "Arg", ...

struct HookExecAction {
  std::string command;
  HookPassVia pass_via = HookPassVia::kStdin;
  uint64_t timeout_ms = 30000;
  bool operator==(const HookExecAction&) const = default;
};

struct HookWebhookAction {
  std::string url;
  uint64_t timeout_ms = 10000;
  bool operator==(const HookWebhookAction&) const = default;
};

using HookAction = std::variant<HookExecAction, HookWebhookAction>;

struct HookRule {
  std::string id;
  std::string name;
  bool enabled = true;
  std::vector<std::string> meshes{"*"};
  std::vector<std::string> origins{"remote", "local"};
  std::string mime_prefix = "text/plain";
  std::optional<std::string> match_prefix;
  std::optional<std::string> match_regex;
  bool case_sensitive = false;
  bool strip_prefix = true;
  HookDisposition disposition = HookDisposition::kKeep;
  HookAction action;
  bool operator==(const HookRule&) const = default;
};

struct HooksConfig {
  uint32_t version = 1;
  std::vector<HookRule> hooks;
  bool operator==(const HooksConfig&) const = default;
};

// No rules file of ours comes near this; a larger one is not read.
inline constexpr uint64_t kHooksFileReadCap = 16u << 20;

// The reader over the text of one file: blank text is the default
// configuration; anything else must be exactly one JSON value of the file's
// shape. The error is the reader's message (line and column for syntax).
Result<HooksConfig> parse_hooks_config(std::string_view text);
// The file's exact text: two-space pretty JSON, every key always written,
// no line break after the closing brace.
std::string serialize_hooks_config(const HooksConfig& config);

// A missing file (a dangling link included) is the default configuration.
// Fails with "Failed to read hooks config at {}" (unreadable, not a regular
// file of ours, over the cap, not UTF-8) or "Failed to parse hooks config at
// {}", each with its cause.
Result<HooksConfig> load_hooks_config_from_path(const std::filesystem::path& path);
// hooks.json of the configuration directory, resolved at every call.
Result<HooksConfig> load_hooks_config();
// Writes the whole file (parent directories created first) through a unique
// temporary and a rename, mode 0600. Callers that load, change and save hold
// lock_state_file on the path throughout.
Status save_hooks_config(const HooksConfig& config, const std::filesystem::path& path);

// What tells one state of the rules file from another: its identity (a
// rewrite through a rename is a new inode), size, and modification and change
// times. The times alone miss a file replaced within one tick of the clock
// that stamps them.
struct HooksFileStamp {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const HooksFileStamp&) const = default;
};

// The cache of one file: a reload whenever the file's stamp differs from the
// one loaded, so that a change counts from the next clip; a failed reload
// keeps the rules of the last good file; a file that is gone gives no rules.
class HooksConfigCache {
 public:
  explicit HooksConfigCache(std::filesystem::path path) : path_(std::move(path)) {}
  // A copy; never fails. `failure`, when given, receives why the file as it
  // is now could not be loaded (nothing when it loaded or is gone).
  HooksConfig get(std::optional<Error>* failure = nullptr);
  // How many times the file was read (for tests).
  uint64_t reads() const;

 private:
  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::optional<HooksFileStamp> stamp_;
  HooksConfig config_;
  std::optional<Error> failure_;
  uint64_t reads_ = 0;
};

// The rules a new clip meets: hooks.json of the configuration directory
// through the process's cache (resolved once, at first use), or read afresh
// for every clip when QUILLFERN_CONFIG_DIR names a private configuration. A
// file that exists but cannot be loaded is said on standard error (once per
// process and failure) with what that means: no rules, or the cache's last
// good ones.
HooksConfig load_hook_rules_for_clips();

}  // namespace qf

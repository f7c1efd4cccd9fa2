/*
 * Carries out the hook sub-commands on the hooks.json of the configuration directory. The entry
 * coroutine picks the handler by the type held in the command variant. Add, remove and the enable
 * switch share one order: take the file's lock, load, edit in memory, save, and only then confirm.
 * List and test just read the file and take no lock. Test is itself a coroutine, because it may
 * wait for the actions it runs.
 */
#include "cli/hook_command/hook_command.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/hooks/matching.hpp"
#include "core/hooks/runner.hpp"

namespace qf {

namespace {

namespace fs = std::filesystem;

// Listings are the command's result, so a failed write fails the command, unlike a lost
// confirmation.
Status write_out(std::string_view text) {
  auto written = write_all_fd(STDOUT_FILENO, text);
  if (!written) return Error("Failed to write to standard output", std::move(written).error());
  return Status();
}

// Confirmations are best effort: a closed standard error loses them.
void write_err(std::string_view text) { (void)write_all_fd(STDERR_FILENO, text); }

Error not_found(const std::string& id, const fs::path& path) {
  return Error(fmt::format("Hook '{}' not found in {}.", id, path.string()));
}

// A file that exists but does not load is the command's error, never "no
// rules": that is what every clip would meet, and what an edit would replace.
Status list(const cli::hook::List& c, const fs::path& path) {
  QF_TRY(config, load_hooks_config_from_path(path));
  // Printed from the loaded rules, not copied from the file, so the layout is the serializer's.
  if (c.json) return write_out(serialize_hooks_config(config) + "\n");
  std::string out = fmt::format("QuillFern Event Hooks ({}):\n", path.string());
  if (config.hooks.empty())
    out += "  No event hooks configured. Use 'quillfern hook add <id> --prefix \"[AGY]\" --exec \"...\"' to add one.\n";
  for (const auto& rule : config.hooks) out += format_hook_list_line(rule);
  return write_out(out);
}

std::vector<std::string> origins_for(std::string_view word) {
  const std::string w = ascii_lower(trim(word));
  if (w == "remote") return {"remote"};
  if (w == "local") return {"local"};
  // Any other word, the empty one included, means both origins.
  return {"remote", "local"};
}

// A rule has a single prefix field, so several --prefix values share it: "[A]" and "[B]" are
// stored as "[A]|[B]".
std::string joined_prefixes(const std::vector<std::string>& prefixes) {
  std::string out;
  for (size_t i = 0; i < prefixes.size(); ++i) {
    if (i) out += "|";
    out += prefixes[i];
  }
  return out;
}

// Every change loads, edits and saves under the file's lock: two writers
// cannot lose each other's rules.
Status add(const cli::hook::Add& c, const fs::path& path) {
  HookRule rule;
  // When both are given, --exec wins and the webhook is not looked at. With neither, the command
  // ends before the file is locked or read.
  if (c.exec) {
    rule.action = HookExecAction{*c.exec, parse_pass_via_word(c.pass_via), 15000};
  } else if (c.webhook) {
    rule.action = HookWebhookAction{*c.webhook, 10000};
  } else {
    return Error("Specify either --exec <command> or --webhook <url> when adding a hook.");
  }
  rule.id = c.id;
  rule.name = c.id;
  rule.enabled = true;
  rule.meshes = {c.hook_mesh ? *c.hook_mesh : std::string("*")};
  rule.origins = origins_for(c.origin);
  rule.mime_prefix = c.mime ? *c.mime : std::string("text/plain");
  // Without --prefix the field stays unset, which the listing shows as "*".
  if (!c.prefix.empty()) rule.match_prefix = joined_prefixes(c.prefix);
  rule.case_sensitive = c.case_sensitive;
  rule.strip_prefix = c.strip_prefix;
  rule.disposition = parse_clip_disposition(c.disposition);

  // Held until the function returns, so the save is covered too. Loading before taking it would
  // let another writer's change slip in between and be overwritten.
  QF_TRY(lock, lock_state_file(path));
  // A file that exists but does not load is never replaced: its rules stay.
  QF_TRY(config, load_hooks_config_from_path(path));
  // An existing id is replaced in place and keeps its position in the list. The whole rule is
  // replaced, not merged: adding a disabled rule again enables it, and options not repeated go
  // back to what this command gives by default.
  auto same = std::find_if(config.hooks.begin(), config.hooks.end(), [&](const HookRule& r) { return r.id == c.id; });
  if (same != config.hooks.end())
    *same = std::move(rule);
  else
    config.hooks.push_back(std::move(rule));
  QF_CHECK(save_hooks_config(config, path));
  write_err(fmt::format("✓ Saved event hook '{}' to {}.\n", c.id, path.string()));
  return Status();
}

Status remove(const cli::hook::Remove& c, const fs::path& path) {
  QF_TRY(lock, lock_state_file(path));
  QF_TRY(config, load_hooks_config_from_path(path));
  // Erases all rules with this id, should the file hold several. If there were none, the return
  // below comes before the save and the file is not rewritten.
  const size_t removed = std::erase_if(config.hooks, [&](const HookRule& r) { return r.id == c.id; });
  if (removed == 0) return not_found(c.id, path);
  QF_CHECK(save_hooks_config(config, path));
  write_err(fmt::format("✓ Removed event hook '{}'.\n", c.id));
  return Status();
}

Status set_enabled(const std::string& id, bool enabled, const fs::path& path) {
  QF_TRY(lock, lock_state_file(path));
  QF_TRY(config, load_hooks_config_from_path(path));
  // Changes the first rule with this id, whereas remove takes out all of them.
  auto it = std::find_if(config.hooks.begin(), config.hooks.end(), [&](const HookRule& r) { return r.id == id; });
  if (it == config.hooks.end()) return not_found(id, path);
  it->enabled = enabled;
  QF_CHECK(save_hooks_config(config, path));
  write_err(fmt::format("✓ {} event hook '{}'.\n", enabled ? "Enabled" : "Disabled", id));
  return Status();
}

// The parameters are taken by value so that they live in the coroutine's frame across its
// suspensions.
rt::Task<Status> test(cli::hook::Test c, fs::path path, std::string mesh) {
  auto loaded = load_hooks_config_from_path(path);
  // Passed on with co_return, because a coroutine may not contain a plain return.
  if (!loaded) co_return std::move(loaded).error();
  const HooksConfig config = std::move(loaded).value();
  HookEvaluation eval = match_hook_rules(config.hooks, mesh, c.origin, c.mime, c.text);
  std::string head = fmt::format("Hook Evaluation (mesh='{}', mime='{}', origin='{}'):\n", mesh, c.mime, c.origin);
  head += fmt::format("  Effective Disposition: {}\n", disposition_word(eval.disposition));
  head += fmt::format("  Matched Rules ({}):\n", eval.matches.size());
  if (auto s = write_out(head); !s) co_return s;
  for (auto& m : eval.matches) {
    // Written before the action starts, so a rule whose action fails has already been reported.
    std::string line = fmt::format("    • {} (prefix={}, disp={}, stripped={})\n", m.rule.id,
                                   hook_quoted(m.matched_prefix), disposition_word(m.rule.disposition),
                                   hook_quoted(m.stripped_text));
    if (auto s = write_out(line); !s) co_return s;
    if (!c.execute) continue;
    HookRunContext ctx;
    ctx.clip_id = "test-clip-id";
    ctx.mesh = mesh;
    ctx.mime = c.mime;
    ctx.origin = c.origin;
    // The full sample goes in here; the text with the prefix stripped travels inside the match.
    ctx.text = c.text;
    // Copied now, because the match is moved into the runner on the next line and the id is needed
    // for the message afterwards.
    const std::string id = m.rule.id;
    auto run = run_event_hooks(std::move(m), std::move(ctx));
    Result<HookRunResult> ran = co_await std::move(run);
    // The first action that fails ends the test; later matches are neither printed nor run.
    if (!ran) co_return std::move(ran).error();
    if (auto s = write_out(fmt::format("      ✓ Executed action for '{}'.\n", id)); !s) co_return s;
  }
  co_return Status();
}

}  // namespace

rt::Task<Status> run_hook_command(cli::HookCommand cmd, std::filesystem::path config_dir, std::string mesh) {
  const fs::path path = join(config_dir, "hooks.json");
  if (const auto* c = std::get_if<cli::hook::List>(&cmd)) co_return list(*c, path);
  if (const auto* c = std::get_if<cli::hook::Add>(&cmd)) co_return add(*c, path);
  if (const auto* c = std::get_if<cli::hook::Remove>(&cmd)) co_return remove(*c, path);
  if (const auto* c = std::get_if<cli::hook::Enable>(&cmd)) co_return set_enabled(c->id, true, path);
  if (const auto* c = std::get_if<cli::hook::Disable>(&cmd)) co_return set_enabled(c->id, false, path);
  // Test is the one type left at this point. A new sub-command needs its own branch above, or
  // std::get throws here.
  auto run = test(std::get<cli::hook::Test>(cmd), path, mesh);
  co_return co_await std::move(run);
}

}  // namespace qf

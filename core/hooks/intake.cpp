#include "core/hooks/intake.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "core/base/text.hpp"
#include "core/clipboard_rules/own_copies.hpp"
#include "core/hooks/matching.hpp"
#include "core/hooks/runner.hpp"
#include "core/hooks/rules.hpp"
#include "core/hooks/watch_stream.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/references.hpp"
#include "core/vault/text_extract.hpp"

namespace qf {

namespace {

// Everything the blocking half of the intake works out; the hooks then run
// from it on the runtime.
struct Intake {
  vault::StoredClipEntry entry;
  std::string mesh;
  std::string origin;
  HookDisposition working = HookDisposition::kKeep;
  std::optional<vault::VaultPaths> paths;
  std::string mime;
  std::string text;
  std::vector<HookMatch> matches;
  bool has_text = false;
};

// A clip whose payload still lies on its origin peer: only an 8-byte
// placeholder sealed here (24 bytes with its tag).
bool is_remote_stub(const vault::VaultPaths& paths, const vault::StoredClipEntry& e) {
  return e.payload_size_bytes >= 9 && vault::clip_blob_size(paths.blobs_dir, e.clip_id) == 24;
}

bool subscription_mesh_passes(const WatchSubscription& s, std::string_view mesh) {
  if (!s.mesh || is_blank(*s.mesh) || *s.mesh == "*") return true;
  return eq_ignore_ascii_case(*s.mesh, mesh);
}

// Whether anything will look at the clip's text: a rule that may take the
// clip, a subscription for its mesh, a receiver of the event, or the own-copy
// digests of a clip not kept. With none, the text is not opened: the intake
// of a large text from a peer read, opened and copied it whole (several
// times its size, for a while after the announcement was answered) for no
// one.
bool text_wanted(const Intake& in, const HooksConfig& rules) {
  if (in.working != HookDisposition::kKeep || clip_event_channel().receiver_count() > 0) return true;
  if (hook_rules_may_match(rules.hooks, in.mesh, in.origin, in.mime)) return true;
  auto& subs = watch_subscriptions();
  std::lock_guard lock(subs.mu);
  for (const auto& s : subs.list)
    if (subscription_mesh_passes(s, in.mesh)) return true;
  return false;
}

// Steps up to the hooks: paths, text form, rules, subscriptions, the event,
// the own-copy digests.
void prepare(Intake& in) {
  in.mime = in.entry.mime_types.empty() ? std::string("text/plain") : in.entry.mime_types.front();
  auto paths = vault::prepare_vault_paths(in.mesh);
  if (!paths) return;
  in.paths = std::move(paths).value();

  if (!in.mime.starts_with("text/") || is_remote_stub(*in.paths, in.entry)) return;
  const HooksConfig rules = load_hook_rules_for_clips();
  if (!text_wanted(in, rules)) return;
  auto text = vault::extract_clip_text(*in.paths, in.entry);
  if (text && *text && !(*text)->empty()) {
    in.text = std::move(**text);
    in.has_text = true;
  }
  if (!in.has_text) return;

  HookEvaluation eval = match_hook_rules(rules.hooks, in.mesh, in.origin, in.mime, in.text);
  in.working = combine_dispositions(in.working, eval.disposition);
  in.matches = std::move(eval.matches);

  std::string matched_prefix;
  // Set once something strips the text; a copy of a large text otherwise.
  std::optional<std::string> stripped;
  {
    auto& subs = watch_subscriptions();
    std::lock_guard lock(subs.mu);
    for (const auto& s : subs.list) {
      if (!subscription_mesh_passes(s, in.mesh)) continue;
      auto hit = match_text_prefixes(in.text, s.prefixes, s.case_sensitive, s.strip_prefix);
      if (!hit) continue;
      in.working = combine_dispositions(in.working, s.disposition);
      if (matched_prefix.empty() && !hit->matched_prefix.empty()) {
        matched_prefix = std::move(hit->matched_prefix);
        stripped = std::move(hit->text);
      } else if (s.strip_prefix && (!stripped || *stripped == in.text)) {
        stripped = std::move(hit->text);
      }
    }
  }
  if (matched_prefix.empty() && !in.matches.empty()) {
    matched_prefix = in.matches.front().matched_prefix;
    stripped = in.matches.front().stripped_text;
  }
  const std::string& stripped_text = stripped ? *stripped : in.text;

  ClipEventChannel& channel = clip_event_channel();
  if (channel.receiver_count() > 0) {
    WatchClipEvent e;
    e.clip_id = in.entry.clip_id;
    e.mesh = in.mesh;
    e.mime = in.mime;
    e.origin = in.origin;
    e.disposition = std::string(disposition_word(in.working));
    e.matched_prefix = matched_prefix;
    e.text = in.text;
    e.stripped_text = stripped_text;
    e.timestamp_ms = in.entry.timestamp_ms;
    channel.publish(std::move(e));
  }

  if (in.working != HookDisposition::kKeep) {
    // The clip must not come back from the clipboard as a new copy.
    record_self_copied_hash({in.text, std::string(trim(in.text)), stripped_text, std::string(trim(stripped_text))});
  }
}

// Exactly this clip, never by position or prefix; a failure is dropped.
void delete_clip(const Intake& in) {
  if (in.paths) (void)vault::delete_vault_clip_by_id(*in.paths, in.entry.clip_id);
}

}  // namespace

rt::Task<HookDisposition> apply_clip_hooks(vault::StoredClipEntry entry, std::string mesh, std::string origin,
                                           std::optional<HookDisposition> disposition) {
  auto in = std::make_shared<Intake>();
  in->entry = std::move(entry);
  in->mesh = std::move(mesh);
  in->origin = std::move(origin);
  in->working = disposition.value_or(HookDisposition::kKeep);
  // Closures that own something are named before they meet a co_await (GCC 12).
  auto prepare_job = [in] { prepare(*in); };
  co_await rt::run_blocking(std::move(prepare_job));
  if (!in->paths) co_return in->working;
  auto delete_job = [in] { delete_clip(*in); };
  if (!in->has_text) {
    if (in->working == HookDisposition::kSwallow) co_await rt::run_blocking(std::move(delete_job));
    co_return in->working;
  }

  for (auto& m : in->matches) {
    HookRunContext ctx;
    ctx.clip_id = in->entry.clip_id;
    ctx.mesh = in->mesh;
    ctx.mime = in->mime;
    ctx.origin = in->origin;
    ctx.text = in->text;
    // Each run's outcome, failure included, is dropped; the next one runs regardless.
    auto run = run_event_hooks(m, std::move(ctx));
    Result<HookRunResult> ignored = co_await std::move(run);
    (void)ignored;
  }
  if (in->working == HookDisposition::kSwallow) co_await rt::run_blocking(std::move(delete_job));
  co_return in->working;
}

}  // namespace qf

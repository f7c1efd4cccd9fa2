#include "cli/clip_commands/submit.hpp"

#include "core/hooks/intake.hpp"
#include "core/hooks/rules.hpp"
#include "core/ipc/client.hpp"

namespace qf {

rt::Task<HookDisposition> submit_local_clip(vault::StoredClipEntry entry, std::string mesh,
                                            std::optional<HookDisposition> disposition,
                                            std::function<rt::Task<void>()> push) {
  ipc::req::NotifyClip notify;
  notify.clip_id = entry.clip_id;
  notify.mesh = mesh;
  if (disposition) notify.disposition = std::string(disposition_word(*disposition));
  notify.push = static_cast<bool>(push);
  auto answer = co_await ipc::send_ipc_request(ipc::IpcRequest{std::move(notify)});
  if (answer && std::holds_alternative<ipc::resp::CopySuccess>(*answer)) {
    if (push && !std::get<ipc::resp::CopySuccess>(*answer).pushed) co_await push();
    // The daemon met the rules; a rules file that cannot be read is still
    // this command's to say, as it would be without a daemon.
    (void)load_hook_rules_for_clips();
    co_return disposition.value_or(HookDisposition::kKeep);
  }
  if (push) co_await push();
  auto intake = apply_clip_hooks(std::move(entry), std::move(mesh), "local", disposition);
  co_return co_await std::move(intake);
}

}  // namespace qf

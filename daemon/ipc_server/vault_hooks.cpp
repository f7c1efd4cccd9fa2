/*
 * Builds the hooks through which the request handlers use the clip vault. The vault hooks each
 * prepare the mesh's paths anew and pass a failure on as their error, so they share no state and
 * can be called in any order.
 */
#include "daemon/ipc_server/vault_hooks.hpp"

#include "core/hooks/intake.hpp"
#include "core/vault/index_snapshot.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/references.hpp"
#include "core/vault/store.hpp"

namespace qf {

IpcClipHooks vault_clip_hooks() {
  IpcClipHooks h;
  h.store_text = [](const std::string& mesh, const std::string& text,
                    const std::string& mime) -> Result<IpcStoredClip> {
    QF_TRY(paths, vault::prepare_vault_paths(mesh));
    return vault::store_clip_in_vault(paths, text, mime, false, std::nullopt, {});
  };
  h.resolve = [](const std::string& mesh,
                 const std::optional<std::string>& ref) -> Result<std::optional<IpcStoredClip>> {
    QF_TRY(paths, vault::prepare_vault_paths(mesh));
    std::optional<std::string_view> r;
    // The view points into the caller's string, which outlives this synchronous call; no reference
    // stays an empty optional.
    if (ref) r = *ref;
    return vault::resolve_clip_ref(paths, r);
  };
  h.load_payload = [](const std::string& mesh, const IpcStoredClip& clip) -> Result<std::optional<IpcClipPayload>> {
    QF_TRY(paths, vault::prepare_vault_paths(mesh));
    QF_TRY(loaded, vault::load_clip_payload(paths, std::string_view(clip.clip_id)));
    // A missing payload is a success holding nothing, which on_paste reports differently from an
    // error.
    if (!loaded) return std::optional<IpcClipPayload>{};
    IpcClipPayload out;
    out.mime_types = loaded->entry.mime_types;
    out.plaintext.assign(vault::as_view(loaded->payload));
    return std::optional<IpcClipPayload>(std::move(out));
  };
  h.count_clips = [](const std::string& mesh) -> Result<uint64_t> {
    QF_TRY(paths, vault::prepare_vault_paths(mesh));
    QF_TRY(snapshot, vault::load_vault_index_snapshot(paths));
    return static_cast<uint64_t>(snapshot->clip_count());
  };
  h.apply_clip_hooks = [](const IpcStoredClip& clip, const std::string& mesh,
                          const std::optional<HookDisposition>& disposition) -> rt::Task<void> {
    // The lambda captures nothing, so its coroutine does not depend on the std::function staying
    // alive. The intake's result is dropped.
    auto intake = apply_clip_hooks(clip, mesh, "local", disposition);
    (void)co_await std::move(intake);
  };
  return h;
}

}  // namespace qf

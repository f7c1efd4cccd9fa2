#include "cli/clip_seams/clip_seams.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include "cli/file_receiver/file_receiver.hpp"
#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/discovery/discovery.hpp"
#include "core/net/dashboard_port.hpp"
#include "core/peer_tls/context.hpp"
#include "core/vault/references.hpp"
#include "desktop/notify/app_icon.hpp"

namespace qf {

rt::Task<std::optional<std::string>> paste_file_clip(std::string mesh, vault::VaultPaths paths,
                                                    vault::StoredClipEntry entry, file_receiver::OutMirrors* mirrors) {
  auto got = co_await paste_file_clip_payload(std::move(mesh), std::move(paths), std::move(entry), mirrors, false);
  if (!got) co_return std::nullopt;
  co_return std::move(got->bytes);
}

rt::Task<std::optional<file_receiver::FetchedPayload>> paste_file_clip_payload(std::string mesh,
                                                                              vault::VaultPaths paths,
                                                                              vault::StoredClipEntry entry,
                                                                              file_receiver::OutMirrors* mirrors,
                                                                              bool as_file) {
  file_receiver::ReceiverSeams seams;
  seams.mirrors = mirrors;
  seams.blob_as_file = as_file;
  seams.rediscover = [](std::string peer_id, uint16_t port) -> rt::Task<std::optional<file_receiver::Endpoint>> {
    auto found = co_await discovery::discover_lan_nodes(std::move(peer_id), port);
    if (!found) co_return std::nullopt;
    file_receiver::Endpoint at{found->first, found->second};
    co_return at;
  };
  seams.own_port = [] { return resolve_dashboard_port(5288, resolve_config_dir()); };
  // Beside the probe: paste made this node's id at its start, so the
  // contexts only read it (two first makers at once would differ).
  seams.prepare = [] { (void)tls::local_tls_contexts(); };
  seams.notify = [](std::string_view title, std::string_view body) { notify::notify_desktop_with_icon(title, body); };
  seams.write_status = [](std::string_view text) { (void)write_all_fd(STDERR_FILENO, text); };
  co_return co_await file_receiver::fetch_clip_payload_from_peers(std::move(mesh), std::move(paths),
                                                                  std::move(entry), std::move(seams));
}

}  // namespace qf

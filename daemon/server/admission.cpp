// The first look at every ClipboardMesh call, before any of its body is
// read: the data methods are refused to a caller that no peers file of this
// node trusts, so a stranger's body is never buffered; every method but
// AnnounceClip carries a small request, and its room is capped to match.
#include <dirent.h>

#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/request_context.hpp"

namespace qf::server {

namespace {

// The requests of every method but AnnounceClip are a few hundred bytes.
constexpr size_t kSmallRequestLimit = 64 * 1024;

bool is_peers_file_name(std::string_view name) {
  return name == "peers.json" || (name.starts_with("peers-") && name.ends_with(".json") && name.size() > 11);
}

}  // namespace

bool is_trusted_on_any_mesh(const std::filesystem::path& config_dir, const std::optional<std::string>& node_id,
                            const rpc::ConnectionInfo& conn) {
  if (is_own_loopback_caller(conn)) return true;
  DIR* d = ::opendir(config_dir.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (is_peers_file_name(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& name : names) {
    auto reg = read_peer_registry_file(config_dir / name);
    if (reg && is_trusted_caller(*reg, node_id, conn)) return true;
  }
  return false;
}

rpc::CallAdmission admit_mesh_call(const rpc::CallHead& head) {
  rpc::CallAdmission out;
  const std::string_view path = head.path;
  if (path == rpc::kAnnounceClipPath || path == rpc::kSyncClipsPath || path == rpc::kPullPayloadPath) {
    // The same id the handlers judge by (the part before "@"); which mesh
    // the call is for is in its body, so any mesh's trust lets it on to the
    // handler, which decides for that mesh.
    auto node_id = header_node_id(read_peer_header(head.metadata, "x-quillfern-node-id"));
    if (!is_trusted_on_any_mesh(resolve_config_dir(), node_id, head.connection)) {
      out.refusal = rpc::RpcStatus{rpc::StatusCode::PermissionDenied, std::string(kUntrustedPeer), {}};
      return out;
    }
    if (path != rpc::kAnnounceClipPath) out.max_message_size = kSmallRequestLimit;
    return out;
  }
  // RevokeClip names its caller in its body; pairing is for callers not
  // trusted yet: both are judged by their handlers, on small requests.
  out.max_message_size = kSmallRequestLimit;
  return out;
}

}  // namespace qf::server

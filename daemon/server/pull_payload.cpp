// PullPayload: clip payloads sealed in a pull envelope, manifests and byte
// ranges of a file clip's files, and this node's binaries, cut into 64 KiB
// chunks that are produced only when the caller has room for them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <sodium.h>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/config/device_name.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "core/vault/bundle.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/references.hpp"
#include "core/vault/reseal.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/payload_streams.hpp"
#include "daemon/server/request_context.hpp"
#include "daemon/update/artifacts.hpp"
#include "daemon/update/file_range.hpp"
#include "daemon/update/manifest.hpp"

namespace qf::server {

namespace {

constexpr uint64_t kMaxChunkRequest = 16 * 1024 * 1024;
constexpr std::string_view kNotFound = "Clip not found in vault";

rpc::RpcStatus not_found() { return {rpc::StatusCode::NotFound, std::string(kNotFound), {}}; }
rpc::RpcStatus stream_error(const Error& e) {
  return {rpc::StatusCode::Internal, "Vault pull stream error: " + e.message, {}};
}

using PullAnswer = std::variant<std::string, rpc::PayloadStream, rpc::RpcStatus>;

PullAnswer binary_answer(std::string_view rest, uint64_t chunk_offset, const std::string& target) {
  auto manifest_of = [](const std::optional<std::string>& platform) -> PullAnswer {
    auto json = update::serialize_binary_manifest(update::select_advertised_build(platform));
    if (!json) return stream_error(Error("Failed to serialize binary manifest: " + json.error().message));
    return std::move(json).value();
  };
  if (rest == "manifest") return manifest_of(std::nullopt);
  if (rest.starts_with("manifest:")) return manifest_of(std::string(rest.substr(9)));
  std::string_view name_part = rest;
  std::optional<std::pair<uint64_t, uint64_t>> range;
  if (auto at = rest.find(":chunk:"); at != std::string_view::npos) {
    name_part = rest.substr(0, at);
    std::string_view nums = rest.substr(at + 7);
    if (auto colon = nums.find(':'); colon != std::string_view::npos) {
      auto off = parse_plus_u64(nums.substr(0, colon)), len = parse_plus_u64(nums.substr(colon + 1));
      if (off && len) range = std::pair{*off, *len};
    }
  }
  std::string name(name_part.substr(0, name_part.find(':')));
  std::optional<std::string> platform;
  if (auto colon = name_part.find(':'); colon != std::string_view::npos && colon + 1 < name_part.size())
    platform = std::string(name_part.substr(colon + 1));
  auto path = update::locate_local_artifact(name, platform);
  if (!path) return not_found();
  if (range) {
    auto bytes = update::read_file_range(*path, range->first, range->second);
    if (!bytes) return stream_error(bytes.error());
    return std::move(bytes).value();
  }
  auto file = std::make_shared<OpenFile>();
  file->fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0)
    return rpc::RpcStatus{rpc::StatusCode::Internal,
                          "Failed to open binary " + path->string() + ": " + Error::last_os_error().message, {}};
  struct stat sb {};
  uint64_t size = ::fstat(file->fd, &sb) == 0 ? static_cast<uint64_t>(sb.st_size) : 0;
  uint64_t skip = std::min(chunk_offset, size);
  return stream_file(std::move(file), {}, skip, size - skip, target);
}

bool is_own_clip(const vault::StoredClipEntry& e, const std::string& node_id) {
  std::string_view origin = trim(std::string_view(e.origin_node_id).substr(0, e.origin_node_id.find('@')));
  if (!node_id.empty() && eq_ignore_ascii_case(origin, node_id)) return true;
  auto prefs_path = resolve_config_dir() / "config.json";
  AppPreferences prefs = load_preferences_or_default(prefs_path);
  std::string local = ensure_local_peer_id(prefs, prefs_path);
  return !local.empty() && eq_ignore_ascii_case(origin, local);
}

// Blob files whose tag has been checked, by what tells one version of a
// file from another (device, inode, size, change and modification times,
// to the nanosecond) and the key and nonce it was checked under. A paste
// asks for a clip's ranges one by one (nine for 16 MiB), and each range was
// answered only after the tag was checked over the whole blob again: 16 MiB
// read and authenticated per 1.9 MiB sent. Blobs are only ever replaced by
// a rename (a new inode), never rewritten in place; an edit in place by
// anyone else changes the times, and the blob is checked again.
class CheckedBlobs {
 public:
  bool opens(int fd, uint64_t size, const vault::Key32& key, std::string_view nonce) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return vault::sealed_file_opens(fd, size, key, nonce);
    std::string id = fmt::format("{}:{}:{}:{}.{}:{}.{}:", st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec,
                                 st.st_ctim.tv_nsec, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    id += nonce;
    unsigned char key_hash[16];  // not the key itself
    crypto_generichash(key_hash, sizeof key_hash, key.data(), 32, nullptr, 0);
    id.append(reinterpret_cast<const char*>(key_hash), sizeof key_hash);
    {
      std::lock_guard lk(mu_);
      if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return true;
    }
    if (static_cast<uint64_t>(st.st_size) != size || !vault::sealed_file_opens(fd, size, key, nonce)) return false;
    std::lock_guard lk(mu_);
    if (ids_.size() >= kKept) ids_.pop_front();
    ids_.push_back(std::move(id));
    return true;
  }

 private:
  static constexpr size_t kKept = 32;
  std::mutex mu_;
  std::deque<std::string> ids_;
};

CheckedBlobs& checked_blobs() {
  static CheckedBlobs blobs;
  return blobs;
}

// A stored clip's blob, open: every answer about it is read from this file
// a piece at a time, so that no pull holds a large clip whole, however many
// run at once.
struct StoredBlob {
  vault::StoredClipEntry entry;
  std::shared_ptr<OpenFile> file;
  uint64_t size = 0;
  vault::Key32 key;
  // The first 8 bytes of the payload, tag unchecked (empty when it is
  // shorter): which container marker, if any, it starts with.
  std::string head;
  // A placeholder as this build seals it (its own key, not the mesh key,
  // so `head` cannot tell), tag checked.
  bool placeholder = false;
  uint64_t payload_size() const { return size - vault::kTagBytes; }
  bool opens() const { return checked_blobs().opens(file->fd, size, key, entry.nonce); }
  // The whole payload; only for a manifest, which is small.
  vault::SecureBytes payload() const {
    return vault::open_sealed_range(file->fd, size, key, entry.nonce, 0, static_cast<size_t>(payload_size()));
  }
};

std::variant<StoredBlob, rpc::RpcStatus> open_stored_blob(const vault::VaultPaths& paths, std::string_view clip_id) {
  auto entry = vault::find_vault_clip(paths, clip_id);
  if (!entry) return stream_error(entry.error());
  if (!*entry || (*entry)->nonce.size() != vault::kNonceBytes) return not_found();
  auto path = vault::clip_blob_path(paths.blobs_dir, clip_id);
  if (!path) return stream_error(path.error());
  auto fd = open_own_file(*path);
  if (!fd) {
    if (fd.error().os_code == ENOENT) return not_found();
    return stream_error(Error("Failed to read blob " + quote_str(path->native()), std::move(fd).error()));
  }
  StoredBlob b;
  b.entry = std::move(**entry);
  b.file = std::make_shared<OpenFile>();
  b.file->fd = *fd;
  struct stat sb {};
  if (::fstat(b.file->fd, &sb) != 0) return stream_error(Error::last_os_error());
  b.size = static_cast<uint64_t>(sb.st_size);
  auto key = vault::load_or_create_vault_key(paths);
  if (!key) return stream_error(key.error());
  b.key = *key;
  if (vault::is_placeholder_size(b.size, b.entry.payload_size_bytes))
    b.placeholder = vault::opens_as_remote_placeholder(b.key, pread_up_to(b.file->fd, 0, b.size), b.entry.nonce);
  if (b.size >= vault::kTagBytes + 8)
    b.head = b.placeholder ? std::string(vault::kRemotePlaceholderMagic)
                           : vault::peek_sealed_prefix(b.key, b.entry.nonce, pread_up_to(b.file->fd, 0, 8));
  return b;
}

PullAnswer clip_answer(const vault::VaultPaths& paths, std::string_view target, const std::string& node_id) {
  enum class Form { kManifest, kChunk, kPlain } form = Form::kPlain;
  std::string_view clip_id = target;
  uint64_t file_index = 0, offset = 0, length = 0;
  if (target.size() >= 9 && target.ends_with(":manifest")) {
    form = Form::kManifest;
    clip_id = target.substr(0, target.size() - 9);
  } else if (auto at = target.find(":chunk:"); at != std::string_view::npos) {
    form = Form::kChunk;
    clip_id = target.substr(0, at);
    std::vector<std::string_view> parts;
    std::string_view rest = target.substr(at + 7);
    for (size_t start = 0;;) {
      auto colon = rest.find(':', start);
      parts.push_back(rest.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (parts.size() < 3) return not_found();
    auto fi = parse_plus_u64(parts[0]), off = parse_plus_u64(parts[1]), len = parse_plus_u64(parts[2]);
    if (!fi || !off || !len) return not_found();
    file_index = *fi;
    offset = *off;
    length = std::clamp<uint64_t>(*len, 1, kMaxChunkRequest);
  }
  auto opened_blob = open_stored_blob(paths, clip_id);
  if (auto* st = std::get_if<rpc::RpcStatus>(&opened_blob)) return std::move(*st);
  StoredBlob& blob = std::get<StoredBlob>(opened_blob);
  const bool manifest = blob.head == "QFMETA1\n";
  const bool remote = blob.head == vault::kRemotePlaceholderMagic;
  auto seal = [&](std::string_view plain) -> PullAnswer {
    auto env = vault::seal_pull_envelope(paths, plain);
    if (!env) return stream_error(env.error());
    return std::move(env).value();
  };
  // The stored nonce and blob as they are: no pull of an ordinary clip
  // needs more (a payload that does not open goes out the same way).
  auto stored_envelope = [&]() -> PullAnswer {
    std::string prefix(vault::kPullEnvelopeMagic);
    prefix += blob.entry.nonce;
    return stream_file(blob.file, std::move(prefix), 0, blob.size, std::string(target));
  };
  // The manifest of an own file clip, opened whole (it names files; it is
  // small), or a status.
  auto own_manifest = [&]() -> std::variant<vault::SecureBytes, rpc::RpcStatus> {
    if (!is_own_clip(blob.entry, node_id)) return not_found();
    vault::SecureBytes plain = blob.payload();
    if (plain.size() != blob.payload_size()) return stream_error(Error("the blob ended early"));
    return plain;
  };

  if (form == Form::kPlain) {
    if (!manifest && !remote) return stored_envelope();
    // A marker is only believed once the tag checks, as a full open would.
    if (!blob.placeholder && !blob.opens()) return stored_envelope();
    if (remote) return not_found();
    auto m = own_manifest();
    if (auto* st = std::get_if<rpc::RpcStatus>(&m)) return std::move(*st);
    auto plan = vault::plan_manifest_bundle(vault::as_view(std::get<vault::SecureBytes>(m)));
    if (!plan) return stream_error(plan.error());
    return sealed_bundle_stream(std::move(*plan), blob.key, std::string(target));
  }
  // Manifests and ranges answer only for a payload that opens: the tag is
  // checked over the whole blob, a piece at a time, before anything of it
  // goes out sealed afresh.
  if (!blob.opens() || remote) return not_found();
  const uint64_t payload = blob.payload_size();
  if (form == Form::kManifest) {
    if (manifest)
      return sealed_stream(sealed_blob_reader(blob.file, blob.size, blob.key, blob.entry.nonce, 0), payload,
                           blob.key, std::string(target));
    std::string synthetic =
        "QFMETA1\n" + std::to_string(payload) + "\n" + std::to_string(payload) + "\t__blob__\t__blob__\n";
    return seal(synthetic);
  }
  if (!manifest) {
    if (file_index != 0) return not_found();
    if (offset >= payload) return seal("");
    return sealed_stream(sealed_blob_reader(blob.file, blob.size, blob.key, blob.entry.nonce, offset),
                         std::min(length, payload - offset), blob.key, std::string(target));
  }
  auto m = own_manifest();
  if (auto* st = std::get_if<rpc::RpcStatus>(&m)) return std::move(*st);
  auto listing = vault::list_meta_manifest_entries(vault::as_view(std::get<vault::SecureBytes>(m)));
  if (!listing || file_index >= listing->entries.size()) return not_found();
  const auto& fe = listing->entries[file_index];
  std::string source = fe.source.string();
  if (source.starts_with("\\\\?\\")) source.erase(0, 4);
  struct stat sb {};
  if (::stat(source.c_str(), &sb) != 0) return not_found();
  if (offset >= fe.size) return seal("");
  auto file = std::make_shared<OpenFile>();
  file->fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) return stream_error(Error("Failed to open file " + quote_str(source), Error::last_os_error()));
  if (::fstat(file->fd, &sb) != 0) return stream_error(Error::last_os_error());
  // The range as listed, cut where the file ends now.
  const uint64_t on_disk = static_cast<uint64_t>(sb.st_size);
  const uint64_t n = offset >= on_disk ? 0 : std::min({length, fe.size - offset, on_disk - offset});
  if (n == 0) return seal("");
  return sealed_stream(file_range_reader(std::move(file), offset), n, blob.key, std::string(target));
}

}  // namespace

rpc::CallResult<rpc::PayloadStream> handle_pull_payload(const MeshServiceState& state,
                                                        const rpc::RpcRequest<rpc::PayloadRequest>& req) {
  std::string_view id = req.message.clip_id;
  std::string target(id), mesh = "default";
  if (auto at = id.rfind('@'); at != std::string_view::npos) {
    target = std::string(id.substr(0, at));
    std::string_view m = trim_space_tab(id.substr(at + 1));
    if (!m.empty()) mesh = std::string(m);
  }
  auto trust = check_caller_trust(resolve_config_dir(), mesh, req.caller);
  if (!trust.trusted) return rpc::RpcStatus{rpc::StatusCode::PermissionDenied, std::string(kUntrustedPeer), {}};
  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths) return rpc::RpcStatus{rpc::StatusCode::Internal, "Vault init error: " + paths.error().message, {}};

  PullAnswer answer = std::string_view(target).starts_with("__binary__:")
                          ? binary_answer(std::string_view(target).substr(11), req.message.chunk_offset, target)
                          : clip_answer(*paths, target, state.node_id);
  if (auto* s = std::get_if<rpc::RpcStatus>(&answer)) return std::move(*s);
  if (auto* s = std::get_if<rpc::PayloadStream>(&answer)) return rpc::RpcResponse<rpc::PayloadStream>{std::move(*s), {}};
  return rpc::RpcResponse<rpc::PayloadStream>{stream_bytes(std::move(std::get<std::string>(answer)), target), {}};
}

}  // namespace qf::server

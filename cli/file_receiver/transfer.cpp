// The file transfer of one clip from one peer: manifest, survey of what a
// previous run left, then each file range by range into "<name>.part", which
// takes the file's name only once it holds the manifest's size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "cli/file_receiver/file_receiver.hpp"
#include "cli/file_receiver/transfer_text.hpp"
#include "core/base/clock.hpp"
#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/clip_format/format.hpp"
#include "core/config/paths.hpp"
#include "core/config/transfer_state.hpp"
#include "core/vault/bundle.hpp"
#include "core/vault/placeholder.hpp"

namespace qf::file_receiver {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t sat_add_u64(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string last_component(std::string_view name) {
  auto slash = name.find_last_of('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Size of a regular file reached without a link; nothing otherwise.
std::optional<uint64_t> regular_file_size(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

fs::path part_path(const fs::path& final_path) {
  fs::path p = final_path;
  p += ".part";
  return p;
}

class PartFile {
 public:
  ~PartFile() { close(); }
  bool open(const fs::path& p, uint64_t offset) {
    fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    if (offset > 0) return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
    return ::ftruncate(fd_, 0) == 0;
  }
  bool write(std::string_view bytes) { return fd_ >= 0 && write_all_fd(fd_, bytes).ok(); }
  std::optional<uint64_t> size() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Job {
  std::string clip_id, peer_id, mesh, base_id;
  vault::VaultPaths vault;
  const ReceiverSeams& seams;
  Endpoint current;
  PullRoute route;  // per peer: its address may change, its daemon does not
  fs::path config_dir;
  uint64_t total = 0, already = 0, initial = 0;
  bool resumed = false, large = false;
  Clock::time_point started{};
  int64_t started_at_ms = 0;

  void status_line(std::string_view text) const {
    if (seams.write_status) seams.write_status(text);
  }
  void notify(std::string_view title, std::string_view body) const {
    if (large && seams.notify) seams.notify(title, body);
  }
  double percent() const { return transfer_percent(already, total); }
  void record_state(std::string_view name, uint64_t speed) const {
    ActiveTransferEntry e;
    e.clip_id = clip_id;
    e.direction = "receiving";
    e.peer_id = peer_id;
    e.mesh = mesh;
    e.file_name = last_component(name);
    e.transferred_bytes = already;
    e.total_bytes = total;
    e.speed_bytes_per_sec = speed;
    e.started_at_ms = started_at_ms;
    (void)update_transfer_entry(config_dir, std::move(e));
  }
  TransferResult cancelled(PartFile& part, const fs::path& part_file) const {
    part.close();
    (void)::unlink(part_file.c_str());
    (void)remove_transfer_entry(config_dir, clip_id);
    status_line("\n[QuillFern] Transfer cancelled by user.\n");
    return {TransferEnd::kCancelled, false, {}, current};
  }
  TransferResult paused() const {
    (void)remove_transfer_entry(config_dir, clip_id);
    status_line(pause_line(already, total));
    notify("QuillFern — Transfer Paused (Resumable)",
           fmt::format("Saved progress at {:.0f}%. Paste again to resume.", percent()));
    return {TransferEnd::kPaused, false, {}, current};
  }
  bool cancel_requested() const { return transfer_cancel_requested(config_dir, clip_id); }
};

TransferResult failed(const Endpoint& at) { return {TransferEnd::kFailed, false, {}, at}; }

// One range, up to five attempts; the opened bytes, or nothing.
rt::Task<std::optional<vault::SecureBytes>> fetch_range(Job& job, size_t index, uint64_t offset, uint64_t length) {
  for (int n = 0; n < kRangeAttempts; ++n) {
    std::string path = fmt::format("/api/mesh/pull-chunk/{}?mesh={}&file={}&offset={}&length={}",
                                   encode_path_part(job.clip_id), encode_path_part(job.mesh), index, offset, length);
    std::string id = fmt::format("{}:chunk:{}:{}:{}", job.base_id, index, offset, length);
    auto got = co_await pull_payload_chunk_grpc(job.seams.channels, job.current, std::move(path), std::move(id),
                                                std::chrono::duration_cast<std::chrono::milliseconds>(kRangeTimeout), job.route);
    if (got) {
      auto opened = vault::open_pull_envelope(job.vault, *got);
      // More than was asked for is not this range: a peer that sends it is
      // not trusted with the file's bytes, whatever their length.
      if (opened && opened->size() <= length) co_return std::move(*opened);
    }
    // A peer that stopped answering its connection's PING is a stopped
    // process: waiting and asking again four times only adds its time-outs.
    if (job.route.peer_silent) break;
    auto wait = kRetryStep * (n + 1);
    if (job.seams.sleep) {
      co_await job.seams.sleep(wait);
    } else {
      co_await rt::sleep_for(wait);
    }
    if (n > 0 && job.seams.rediscover) {
      auto found = co_await job.seams.rediscover(job.peer_id, job.current.port);
      if (found) job.current = *found;
    }
  }
  co_return std::nullopt;
}

// Entry names must stay below the clip's folder: an absolute name or one
// with a ".." component refuses the whole manifest. (The vault's listing
// would clean such names; the origin that sent them is not followed at all.)
bool manifest_names_are_relative(std::string_view manifest) {
  size_t line_no = 0;
  for (size_t start = 0; start < manifest.size(); ++line_no) {
    size_t lf = manifest.find('\n', start);
    std::string_view line = manifest.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? manifest.size() : lf + 1;
    if (line_no < 2) continue;
    size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    std::string_view rest = line.substr(t1 + 1);
    std::string_view name = trim(rest.substr(0, rest.find('\t')));
    if (name.starts_with('/') || name.starts_with('\\')) return false;
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    for (size_t s = 0; s <= name.size();) {
      size_t e = name.find_first_of("/\\", s);
      std::string_view comp = name.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s);
      if (trim(comp) == "..") return false;
      if (e == std::string_view::npos) break;
      s = e + 1;
    }
  }
  return true;
}

// Puts `payload` in place of the clip's stored payload, sealed as a pulled
// payload so the vault's one replace-a-blob rule applies: a failure leaves
// the old blob and nonce in place.
bool store_as_clip_payload(const Job& job, std::string_view payload) {
  auto sealed = vault::seal_pull_envelope(job.vault, payload);
  if (!sealed) return false;
  return vault::store_pulled_payload(job.vault, job.clip_id, *sealed).ok();
}

}  // namespace

rt::Task<TransferResult> receive_file_transfer(std::string clip_id, std::string peer_id, Endpoint origin,
                                               std::string mesh, vault::VaultPaths vault, ReceiverSeams seams) {
  Job job{clip_id, peer_id, mesh, pull_base_id(clip_id, mesh), vault, seams, origin, {}, resolve_config_dir(), 0, 0, 0, false, false, Clock::now(), 0};

  std::string manifest_path =
      fmt::format("/api/mesh/pull-manifest/{}?mesh={}", encode_path_part(clip_id), encode_path_part(mesh));
  auto sealed_manifest = co_await pull_payload_chunk_grpc(
      seams.channels, job.current, std::move(manifest_path), job.base_id + ":manifest",
      std::chrono::duration_cast<std::chrono::milliseconds>(kManifestTimeout), job.route);
  if (!sealed_manifest) {
    TransferResult r = failed(job.current);
    r.origin_silent = job.route.peer_silent;
    co_return r;
  }
  auto opened = vault::open_pull_envelope(vault, *sealed_manifest);
  if (!opened) co_return failed(job.current);
  const std::string_view manifest_text = vault::as_view(*opened);
  if (!manifest_names_are_relative(manifest_text)) co_return failed(job.current);
  auto listing = vault::list_meta_manifest_entries(manifest_text);
  if (!listing || listing->entries.empty()) co_return failed(job.current);
  auto& entries = listing->entries;
  job.total = listing->total;
  if (job.total == 0)
    for (const auto& e : entries) job.total = sat_add_u64(job.total, e.size);
  job.large = job.total >= kLargeTransferBytes;

  auto dest_dir = transfer_file_path(clip_id);
  if (!dest_dir) co_return failed(job.current);
  const fs::path dest = *dest_dir;

  for (auto& e : entries) {
    e.name = to_forward_slashes(e.name);
    const fs::path final_path = dest / e.name;
    if (auto sz = regular_file_size(final_path); sz && *sz == e.size) {
      job.already = sat_add_u64(job.already, e.size);
      job.resumed = true;
    } else if (auto psz = regular_file_size(part_path(final_path)); psz && *psz < e.size) {
      job.already = sat_add_u64(job.already, *psz);
      job.resumed = true;
    }
  }

  (void)remove_transfer_entry(job.config_dir, clip_id);
  job.started = Clock::now();
  job.started_at_ms = now_ms();
  job.initial = job.already;

  const std::string first_name = entries.front().name.empty() ? "files" : last_component(entries.front().name);
  job.notify(job.resumed ? "QuillFern — Resuming File Transfer" : "QuillFern — Receiving Files",
             fmt::format("{} ({})", first_name, format_byte_size(job.total)));

  std::vector<ReceivedFile> received;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.name.empty()) continue;
    const fs::path final_path = dest / e.name;
    std::error_code ec;
    fs::create_directories(final_path.parent_path(), ec);
    if (auto sz = regular_file_size(final_path); sz && *sz == e.size) {
      received.push_back({e.name, final_path.string(), e.size});
      continue;
    }
    const fs::path part_file = part_path(final_path);
    uint64_t offset = 0;
    if (auto psz = regular_file_size(part_file)) {
      if (*psz < e.size) {
        offset = *psz;
      } else if (::unlink(part_file.c_str()) != 0) {
        co_return failed(job.current);
      }
    }
    job.record_state(e.name, 0);
    PartFile part;
    if (!part.open(part_file, offset)) co_return failed(job.current);

    while (offset < e.size) {
      if (job.cancel_requested()) co_return job.cancelled(part, part_file);
      const uint64_t length = std::min(kRangeBytes, e.size - offset);
      auto range = co_await fetch_range(job, i, offset, length);
      if (job.cancel_requested()) co_return job.cancelled(part, part_file);
      if (!range || range->empty()) co_return job.paused();
      if (!part.write(vault::as_view(*range))) co_return failed(job.current);
      offset += range->size();
      job.already = sat_add_u64(job.already, range->size());

      double elapsed = std::max(0.001, std::chrono::duration<double>(Clock::now() - job.started).count());
      auto speed = static_cast<uint64_t>(static_cast<double>(job.already - std::min(job.already, job.initial)) / elapsed);
      job.record_state(e.name, speed);
      job.status_line(progress_line(job.resumed, last_component(e.name), i + 1, entries.size(), job.already,
                                    job.total, speed));
    }
    // The final name only for a file of the manifest's size.
    if (part.size() != e.size) co_return failed(job.current);
    part.close();
    if (fs::exists(fs::symlink_status(final_path, ec))) fs::remove(final_path, ec);
    if (::rename(part_file.c_str(), final_path.c_str()) != 0) co_return failed(job.current);
    received.push_back({e.name, final_path.string(), e.size});
  }

  (void)remove_transfer_entry(job.config_dir, clip_id);
  if (job.total > 0) job.status_line(complete_line(job.total, entries.size()));
  job.notify("QuillFern — Transfer Complete", fmt::format("Received {} ({} file{})", format_byte_size(job.total),
                                                          entries.size(), entries.size() == 1 ? "" : "s"));

  // A clip without a file list is offered as one "__blob__" file: its bytes
  // are the clip's payload itself.
  if (entries.size() == 1 && entries[0].name == kBlobEntryName && entries[0].source == fs::path(kBlobEntryName) &&
      received.size() == 1) {
    auto bytes = read_own_file_capped(received[0].path, kWholeAnswerCap);
    if (!bytes) co_return failed(job.current);
    if (store_as_clip_payload(job, *bytes)) {
      std::error_code rm;
      fs::remove(received[0].path, rm);
    }
    co_return TransferResult{TransferEnd::kDone, false, std::move(*bytes), job.current};
  }

  std::string manifest = result_manifest(job.total, received);
  (void)store_as_clip_payload(job, manifest);
  co_return TransferResult{TransferEnd::kDone, false, std::move(manifest), job.current};
}

}  // namespace qf::file_receiver

// The file transfer of one clip from one peer: manifest, survey of what a
// previous run left, then each file range by range into "<name>.part", which
// takes the file's name only once it holds the manifest's size.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>
#include <memory>
#include <limits>

#include "cli/file_receiver/file_receiver.hpp"
#include "cli/file_receiver/out_mirrors.hpp"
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

// How often a transfer's progress is written to the shared state file.
constexpr auto kStateEvery = std::chrono::milliseconds(250);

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
  // Opened without truncating: a resumed file keeps its first `keep` bytes;
  // one started afresh (keep 0) is emptied. An empty file is not truncated:
  // on ext4 a truncation to size 0 makes the close start write-back of all
  // the data written since, and the next fsync anywhere (the vault's index)
  // then waits for the whole file to reach the disk.
  bool open(const fs::path& p, uint64_t keep) {
    fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    if (keep > 0) return true;
    const auto now = size();
    return now && (*now == 0 || ::ftruncate(fd_, 0) == 0);
  }
  // Each range lands at its own offset; they are written in file order, so
  // the file's size is always the part received from its start.
  bool write_at(std::string_view bytes, uint64_t offset) { return fd_ >= 0 && write_all_at(fd_, bytes, offset); }
  int fd() const { return fd_; }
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
  std::string clip_id, peer_id, mesh;
  // The certificate every request to the origin checks, wherever it is now.
  tls::PeerPin pin;
  vault::VaultPaths vault;
  const ReceiverSeams& seams;
  Endpoint current;
  PullRoute route;  // per peer: its address may change, its daemon does not
  fs::path config_dir;
  uint64_t total = 0, already = 0, initial = 0;
  bool resumed = false, large = false;
  Clock::time_point started{};
  int64_t started_at_ms = 0;
  Clock::time_point state_written{};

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
    return {TransferEnd::kCancelled, false, {}, current, {}};
  }
  TransferResult paused() const {
    (void)remove_transfer_entry(config_dir, clip_id);
    status_line(pause_line(already, total));
    notify("QuillFern — Transfer Paused (Resumable)",
           fmt::format("Saved progress at {:.0f}%. Paste again to resume.", percent()));
    return {TransferEnd::kPaused, false, {}, current, {}};
  }
  bool cancel_requested() const { return transfer_cancel_requested(config_dir, clip_id); }
};

TransferResult failed(const Endpoint& at) { return {TransferEnd::kFailed, false, {}, at, {}}; }

// A buffer done with: back to the channels for the next answer, or wiped.
void give_back(const PeerChannels& channels, LargeBytes& buf) {
  if (channels.recycle) {
    channels.recycle(std::move(buf));
  } else {
    wipe_buffer(buf);
  }
  buf = LargeBytes();
}

// One range on its way: asked by a task of its own, beside the others of
// its file, and written when every range before it is.
struct RangeSlot {
  uint64_t offset = 0, length = 0;
  bool arrived = false;  // its answer is in, being opened
  bool done = false;
  std::optional<std::string_view> bytes;  // into buf
  LargeBytes buf;
};

// One range, up to five attempts: opened in place in the slot's buffer, the
// view of its bytes, or nothing. `arrived` is told each time an answer is in.
rt::Task<std::optional<std::string_view>> fetch_range(Job& job, size_t index, RangeSlot& slot,
                                                      const std::function<void()>& arrived) {
  const uint64_t offset = slot.offset, length = slot.length;
  LargeBytes& buf = slot.buf;
  for (int n = 0; n < kRangeAttempts; ++n) {
    slot.arrived = false;
    // A peer found silent by another range of this file is not asked again.
    if (job.route.peer_silent) break;
    std::string path = fmt::format("/api/mesh/pull-chunk/{}?mesh={}&file={}&offset={}&length={}",
                                   encode_path_part(job.clip_id), encode_path_part(job.mesh), index, offset, length);
    std::string id = pull_request_id(job.clip_id, job.mesh, fmt::format(":chunk:{}:{}:{}", index, offset, length));
    auto got = co_await pull_payload_chunk_grpc(job.seams.channels, job.current, job.pin, std::move(path), std::move(id),
                                                std::chrono::duration_cast<std::chrono::milliseconds>(kRangeTimeout), job.route);
    if (got) {
      give_back(job.seams.channels, buf);
      buf = std::move(*got);
      slot.arrived = true;
      arrived();
      // Opened on the blocking pool: the ranges in flight open side by side,
      // and the strand stays free to take the next answers.
      const vault::VaultPaths& paths = job.vault;
      LargeBytes& sealed = buf;
      auto open = [&paths, &sealed] { return vault::open_pull_envelope_in_place(paths, sealed.data(), sealed.size()); };
      auto opened = co_await rt::run_blocking(open);
      // More than was asked for is not this range: a peer that sends it is
      // not trusted with the file's bytes, whatever their length.
      if (opened && opened->size() <= length) co_return *opened;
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

// The ranges of one file in flight (kRangesInFlight on their way, at most
// kRangesHeld in all); their tasks run on the transfer's strand, so they
// share the job without locks.
class RangeWindow {
 public:
  RangeWindow(Job& job, size_t index, asio::any_io_executor ex)
      : job_(job), index_(index), ex_(ex), wake_(ex, asio::steady_timer::time_point::max()) {}
  ~RangeWindow() {
    for (auto& s : slots_) give_back(job_.seams.channels, s->buf);
  }
  // A range may be asked for while fewer than kRangesInFlight are on their
  // way: one that has arrived frees its place at once, not only once the
  // ranges before it are written, up to kRangesHeld buffers in all.
  bool can_start() const {
    size_t fetching = 0;
    for (const auto& s : slots_) fetching += !s->done && !s->arrived;
    return fetching < kRangesInFlight && slots_.size() < kRangesHeld;
  }
  bool empty() const { return slots_.empty(); }

  void start(uint64_t offset, uint64_t length) {
    slots_.push_back(std::make_unique<RangeSlot>());
    RangeSlot& slot = *slots_.back();
    slot.offset = offset;
    slot.length = length;
    asio::co_spawn(ex_, fetch(slot), asio::detached);
  }
  // The first range, once its task has ended; nothing while it runs.
  RangeSlot* front_done() const { return !slots_.empty() && slots_.front()->done ? slots_.front().get() : nullptr; }
  // Until the answer of some range is in, or its task ends.
  rt::Task<void> next_done() { co_await sleep(); }
  void pop_front() {
    give_back(job_.seams.channels, slots_.front()->buf);
    slots_.pop_front();
  }
  // Waits for every task (they hold the job), then drops their ranges.
  rt::Task<void> drain() {
    for (;;) {
      bool running = false;
      for (auto& s : slots_) running |= !s->done;
      if (!running) break;
      co_await sleep();
    }
    while (!slots_.empty()) pop_front();
  }

 private:
  rt::Task<void> fetch(RangeSlot& slot) {
    try {
      // A cancel asked for while this range waited to start stops it before
      // its first request.
      if (!job_.cancel_requested() && !job_.route.peer_silent)
        slot.bytes = co_await fetch_range(job_, index_, slot, wake_arrived_);
    } catch (...) {
      slot.bytes.reset();
    }
    slot.done = true;
    wake_.cancel();
  }
  rt::Task<void> sleep() {
    std::error_code ec;
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  Job& job_;
  size_t index_;
  asio::any_io_executor ex_;
  asio::steady_timer wake_;
  std::deque<std::unique_ptr<RangeSlot>> slots_;
  std::function<void()> wake_arrived_ = [this] { wake_.cancel(); };
};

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
// Asks for huge pages under the whole 2 MiB pages of a fresh buffer before
// its first touch: a 16 MiB payload read back into 4 KiB pages spent about
// 0.25 s in page faults on a loaded VM (core/base/huge_pages.hpp says why).
void advise_huge_pages(char* p, size_t n) {
  const auto start = (reinterpret_cast<uintptr_t>(p) + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
  const auto end = (reinterpret_cast<uintptr_t>(p) + n) & ~(uintptr_t{kHugePageBytes} - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

bool read_exactly_at(int fd, char* out, size_t n, uint64_t at) {
  for (size_t got = 0; got < n;) {
    ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool store_as_clip_payload(const Job& job, std::string_view payload) {
  auto sealed = vault::seal_pull_envelope(job.vault, payload);
  if (!sealed) return false;
  return vault::store_pulled_payload(job.vault, job.clip_id, *sealed).ok();
}

rt::Task<TransferResult> receive_on_strand(std::string clip_id, tls::PeerPin peer, Endpoint origin,
                                           std::string mesh, vault::VaultPaths vault, ReceiverSeams seams) {
  const std::string peer_id = peer.peer_id;
  Job job{clip_id, peer_id, mesh, std::move(peer), vault, seams, origin, {}, resolve_config_dir(), 0, 0, 0, false,
          false, Clock::now(), 0};

  // The manifest and the ranges go over PullPayload first: its streams share
  // one connection and several run at once, where each HTTP request would be
  // a connection (and a TLS handshake) of its own, one after another. HTTP is
  // what a request falls back to.
  job.route.grpc_first = true;
  std::string manifest_path =
      fmt::format("/api/mesh/pull-manifest/{}?mesh={}", encode_path_part(clip_id), encode_path_part(mesh));
  auto sealed_manifest = co_await pull_payload_chunk_grpc(
      seams.channels, job.current, job.pin, std::move(manifest_path), pull_request_id(job.clip_id, job.mesh, ":manifest"),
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

  // A clip without a file list is offered as one "__blob__" file: its bytes
  // are the clip's payload itself, never a file of the user's. People see
  // the clip's own name for it.
  const bool blob_clip =
      entries.size() == 1 && entries[0].name == kBlobEntryName && entries[0].source == fs::path(kBlobEntryName);
  auto shown_name = [&](const vault::MetaManifestEntry& e) {
    if (!blob_clip) return last_component(e.name);
    if (!seams.blob_name.empty()) return last_component(seams.blob_name);
    std::string name = "clip ";
    name += clip_id.substr(0, 8);
    return name;
  };

  const std::string first_name = entries.front().name.empty() ? "files" : shown_name(entries.front());
  job.notify(job.resumed ? "QuillFern — Resuming File Transfer" : "QuillFern — Receiving Files",
             fmt::format("{} ({})", first_name, format_byte_size(job.total)));
  std::vector<ReceivedFile> received;
  // One blob received from its start is sealed into the vault as its ranges
  // are written, not read and sealed again once it is whole; a resumed one,
  // or one whose sealing failed, is stored from the file at the end.
  std::unique_ptr<vault::PulledBlobWriter> sealing;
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
    // Before any range is asked: a cancel (`status --cancel`) finds the
    // transfer only by this entry.
    job.record_state(shown_name(e), 0);
    job.state_written = Clock::now();
    PartFile part;
    if (!part.open(part_file, offset)) co_return failed(job.current);
    if (blob_clip && offset == 0) {
      auto begun = vault::PulledBlobWriter::begin(job.vault, clip_id);
      if (begun) sealing = std::move(*begun);
    }
    // The user's copy is written beside this one, a resumed file's start
    // first; a write that fails ends the copy, never the transfer.
    int mirror = -1;
    if (seams.mirrors && !blob_clip && e.name.find('/') == std::string::npos) {
      mirror = seams.mirrors->begin(final_path, e.name);
      if (mirror >= 0 && offset > 0) {
        const int from = part.fd(), to = mirror;
        const uint64_t start = offset;
        auto copy = [from, to, start] { return copy_prefix(from, to, start); };
        if (!co_await rt::run_blocking(copy)) {
          seams.mirrors->drop(final_path);
          mirror = -1;
        }
      }
    }

    // Up to kRangesInFlight ranges are asked at once; each is written when
    // those before it are, so the `.part` only ever holds the file's start
    // and resumes as before.
    RangeWindow window(job, i, co_await asio::this_coro::executor);
    uint64_t asked = offset;
    while (offset < e.size) {
      while (window.can_start() && asked < e.size) {
        if (job.cancel_requested()) {
          co_await window.drain();
          co_return job.cancelled(part, part_file);
        }
        const uint64_t length = std::min(seams.range_bytes, e.size - asked);
        window.start(asked, length);
        asked += length;
      }
      RangeSlot* range = window.front_done();
      if (!range) {
        co_await window.next_done();
        continue;
      }
      if (job.cancel_requested()) {
        co_await window.drain();
        co_return job.cancelled(part, part_file);
      }
      if (!range->bytes || range->bytes->empty()) {
        co_await window.drain();
        co_return job.paused();
      }
      const std::string_view bytes = *range->bytes;
      // The copy into the page cache costs as much as the opening: off the
      // strand too, while the ranges behind it go on arriving.
      const uint64_t at = offset;
      PartFile& file = part;
      bool mirror_ok = true;
      vault::PulledBlobWriter* sealer = sealing.get();
      bool sealed = true;
      auto write = [&file, bytes, at, mirror, &mirror_ok, sealer, &sealed] {
        // The user's copy goes in beside, on a thread of its own: the two
        // files share no lock, and a range takes the time of one write.
        std::future<bool> beside;
        if (mirror >= 0) {
          auto copy = std::make_shared<std::packaged_task<bool()>>([=] { return write_all_at(mirror, bytes, at); });
          beside = copy->get_future();
          rt::submit_blocking([copy] { (*copy)(); });
        }
        const bool wrote = file.write_at(bytes, at);
        if (wrote && sealer) sealed = sealer->add(bytes).ok();
        if (beside.valid()) mirror_ok = beside.get();
        return wrote;
      };
      if (!co_await rt::run_blocking(write)) {
        co_await window.drain();
        co_return failed(job.current);
      }
      if (!sealed) sealing.reset();
      if (!mirror_ok) {
        seams.mirrors->drop(final_path);
        mirror = -1;
      }
      offset += bytes.size();
      job.already = sat_add_u64(job.already, bytes.size());
      const bool short_range = bytes.size() < range->length;
      window.pop_front();
      // Fewer bytes than asked: the ranges behind it were asked at offsets
      // that no longer follow on; they are dropped and asked again from here.
      if (short_range) {
        co_await window.drain();
        asked = offset;
      }

      double elapsed = std::max(0.001, std::chrono::duration<double>(Clock::now() - job.started).count());
      auto speed = static_cast<uint64_t>(static_cast<double>(job.already - std::min(job.already, job.initial)) / elapsed);
      // The shared state (what `status` shows) is a locked, synced file
      // rewrite: a few times a second is all a reader sees, where once per
      // range cost a tenth of a fast transfer's time.
      // The last range of the last file writes nothing: the entry is
      // removed right after.
      const bool last_of_all = offset >= e.size && i + 1 == entries.size();
      if (!last_of_all && (offset >= e.size || Clock::now() - job.state_written >= kStateEvery)) {
        // A locked, synced rewrite (10-60 ms on a busy disk): off the
        // strand, so the ranges in flight go on being opened meanwhile.
        auto record = [&job, name = shown_name(e), speed] { job.record_state(name, speed); };
        co_await rt::run_blocking(record);
        job.state_written = Clock::now();
      }
      job.status_line(progress_line(job.resumed, shown_name(e), i + 1, entries.size(), job.already, job.total,
                                    speed));
    }
    // The final name only for a file of the manifest's size.
    if (part.size() != e.size) co_return failed(job.current);
    part.close();
    if (fs::exists(fs::symlink_status(final_path, ec))) fs::remove(final_path, ec);
    if (::rename(part_file.c_str(), final_path.c_str()) != 0) co_return failed(job.current);
    if (mirror >= 0) seams.mirrors->finish(final_path);
    received.push_back({e.name, final_path.string(), e.size});
  }

  const bool one_blob = blob_clip && received.size() == 1;
  // For one blob, the entry goes while the vault stores it (below): two
  // locked, flushed writes of different files, side by side.
  if (!one_blob) (void)remove_transfer_entry(job.config_dir, clip_id);
  if (job.total > 0) job.status_line(complete_line(job.total, entries.size()));
  job.notify("QuillFern — Transfer Complete", fmt::format("Received {} ({} file{})", format_byte_size(job.total),
                                                          entries.size(), entries.size() == 1 ? "" : "s"));

  if (one_blob) {
    // The payload is sealed into the vault from the file, a piece at a
    // time: sealing it whole (its sealed copy, the envelope around it, its
    // opening again) held four copies of a 16 MiB clip at once.
    const std::string& path = received[0].path;
    auto fd = open_own_file(path);
    if (!fd) {
      (void)remove_transfer_entry(job.config_dir, clip_id);
      co_return failed(job.current);
    }
    struct stat st {};
    const bool sized = ::fstat(*fd, &st) == 0 && static_cast<uint64_t>(st.st_size) <= kWholeAnswerCap;
    const auto size = sized ? static_cast<uint64_t>(st.st_size) : 0;
    // It closes the descriptor on every way out.
    auto file = std::make_shared<ReceivedPayloadFile>(*fd, fs::path(path), size);
    const fs::path& config_dir = job.config_dir;
    auto forget = [&config_dir, &clip_id] { (void)remove_transfer_entry(config_dir, clip_id); };
    if (!sized) {
      co_await rt::run_blocking(forget);
      co_return failed(job.current);
    }
    // The ranges' buffers are no use now: freed before the payload's.
    if (seams.channels.release_spare) seams.channels.release_spare();
    // Named first: GCC 12 and closures built inside a co_await (docs/README.md).
    vault::PulledBlobWriter* sealed_so_far = sealing && sealing->size() == size ? sealing.get() : nullptr;
    auto seal_into_vault = [&job, fd = *fd, size, sealed_so_far] {
      if (sealed_so_far && sealed_so_far->commit().ok()) return true;
      return vault::store_pulled_file(job.vault, job.clip_id, fd, size).ok();
    };
    using namespace asio::experimental::awaitable_operators;
    const bool stored = co_await (rt::run_blocking(seal_into_vault) && rt::run_blocking(forget));
    sealing.reset();
    if (stored) file->set_stored();
    TransferResult done{TransferEnd::kDone, false, {}, job.current, {}};
    if (seams.blob_as_file) {
      // The caller writes its copy from the file (or takes it by a rename):
      // the payload is never read back into memory here.
      done.file = std::move(file);
      co_return done;
    }
    auto bytes = file->read_all();
    if (!bytes) co_return failed(job.current);
    done.payload = std::move(*bytes);
    co_return done;
  }

  std::string manifest = result_manifest(job.total, received);
  (void)store_as_clip_payload(job, manifest);
  co_return TransferResult{TransferEnd::kDone, false, std::move(manifest), job.current, {}};
}

}  // namespace

ReceivedPayloadFile::ReceivedPayloadFile(int fd, fs::path path, uint64_t size)
    : fd_(fd), path_(std::move(path)), size_(size) {}

ReceivedPayloadFile::~ReceivedPayloadFile() {
  if (fd_ >= 0) ::close(fd_);
  if (stored_ && !moved_) {
    std::error_code rm;
    fs::remove(path_, rm);
  }
}

std::string ReceivedPayloadFile::head(size_t n) const {
  std::string out(static_cast<size_t>(std::min<uint64_t>(n, size_)), '\0');
  if (out.empty() || !read_exactly_at(fd_, out.data(), out.size(), 0)) return {};
  return out;
}

std::optional<std::string> ReceivedPayloadFile::read_all() const {
  if (size_ > kWholeAnswerCap) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(size_));
  advise_huge_pages(bytes.data(), static_cast<size_t>(size_));
  bytes.resize(static_cast<size_t>(size_));
  if (!read_exactly_at(fd_, bytes.data(), bytes.size(), 0)) return std::nullopt;
  return bytes;
}

rt::Task<TransferResult> receive_file_transfer(std::string clip_id, tls::PeerPin peer, Endpoint origin,
                                               std::string mesh, vault::VaultPaths vault, ReceiverSeams seams) {
  // The transfer and its range tasks take turns on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand,
                                    receive_on_strand(std::move(clip_id), std::move(peer), std::move(origin),
                                                      std::move(mesh), std::move(vault), std::move(seams)),
                                    asio::use_awaitable);
}

}  // namespace qf::file_receiver

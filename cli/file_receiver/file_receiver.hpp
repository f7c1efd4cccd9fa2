#pragma once
// Fetching what a clip left on its origin device, at paste time: the file
// transfer (manifest, then each file in ranges of at most 4 MiB into the
// clip's folder of the transfer files directory, resumable through ".part"
// files, cancellable through transfer-state.json) and the whole-payload pull.
// Nothing here reports an error to its caller: failure is an empty result.
//
// Peers are reached through `PeerChannels` (HTTP GET and PullPayload, both
// over TLS to the certificate pinned for the peer asked), so the logic runs
// against an in-memory origin in tests; the other services it
// needs (rediscovery, notifications, our port, status lines, sleeps) are
// seams the callers fill and tests replace.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/huge_pages.hpp"
#include "core/peer_tls/context.hpp"
#include "core/rpc/client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"
#include "core/vault/layout.hpp"

namespace qf::file_receiver {

namespace fs = std::filesystem;

class OutMirrors;

// Largest range asked for (ReceiverSeams): 1.875 MiB, so that a range's
// answer (the envelope's head and tag on top, in whole 64 KiB chunks) fits
// in one huge page of buffer.
inline constexpr uint64_t kRangeBytes = 1966080;
inline constexpr uint64_t kLargeTransferBytes = 8388608;     // notifications from here on
inline constexpr int kRangeAttempts = 5;
// Ranges of one file on their way at once, as streams of one connection.
// Six of 2 MiB hold as much as three of 4 MiB did, but a range's place
// comes free twice as soon, and each origin stream's fixed cost (admission,
// handler, first piece) overlaps with five others instead of two.
inline constexpr size_t kRangesInFlight = 6;
// Range buffers held at once: the ranges on their way and those that have
// arrived and wait to be written after the ranges before them. An arrived
// range frees its place on the connection at once, its buffer only once
// it is written.
inline constexpr size_t kRangesHeld = 8;
inline constexpr std::chrono::milliseconds kRetryStep{350};  // wait (n + 1) × 350 ms after attempt n
inline constexpr std::chrono::seconds kManifestTimeout{15};
inline constexpr std::chrono::seconds kRangeTimeout{60};
// Answers held in memory: manifests and ranges, and whole payloads.
inline constexpr size_t kRangeAnswerCap = rpc::k64MiB;
inline constexpr size_t kWholeAnswerCap = rpc::k256MiB;

struct Endpoint {
  std::string host;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// What one GET brought: the body of a 200 answer, and whether the peer said
// it serves no such thing (it refused the connection, or answered with
// another status). A time-out or an answer cut short declines nothing: the
// link may be slow or the peer restarting.
struct HttpAnswer {
  std::optional<std::string> body;
  bool declined = false;
};

// What one PullPayload call brought: the payload, or nothing; and whether
// the peer fell silent (its connection took our keep-alive PING and never
// answered: a stopped or hung process), which no retry of it will change.
struct PullAnswer {
  std::optional<LargeBytes> body;
  bool silent = false;
  PullAnswer() = default;
  PullAnswer(std::nullopt_t) {}
  PullAnswer(LargeBytes b) : body(std::move(b)) {}
  PullAnswer(const std::string& b) : body(LargeBytes(b.data(), b.size())) {}
  PullAnswer(const std::optional<std::string>& b) {
    if (b) body = LargeBytes(b->data(), b->size());
  }
  explicit operator bool() const { return body.has_value(); }
  LargeBytes& operator*() { return *body; }
  LargeBytes* operator->() { return &*body; }
};

struct PeerChannels {
  // One GET; the body of a 200 answer no larger than `cap`, or nothing.
  std::function<rt::Task<HttpAnswer>(std::string host, uint16_t port, tls::PeerPin pin, std::string path, size_t cap)>
      http_get;
  // One PullPayload call with `request_id`; the chunks of a stream that ended
  // well and complete, concatenated, no larger than `cap`; or nothing.
  std::function<rt::Task<PullAnswer>(std::string host, uint16_t port, tls::PeerPin pin, std::string request_id,
                                     rpc::ChannelSettings settings, size_t cap)>
      grpc_pull;
  // A body handed back once it is used: a later PullPayload answer is read
  // into it, its room kept (no new buffer per range). Unset: dropped.
  std::function<void(LargeBytes)> recycle;
  // Wipes and frees the bodies kept for reuse (a transfer's last range is
  // in; the connection stays). Unset: nothing is kept.
  std::function<void()> release_spare;
};

// Zeroes a buffer over its whole room (it may have held opened bytes).
void wipe_buffer(LargeBytes& buf);

// The hand-built HTTP reader and the core/rpc client, both over TLS to the
// pinned certificate. PullPayload calls to one endpoint share one connection
// (one HTTP/2 stream each) while it lasts; a call that fails lets it go, and
// the next one connects again.
PeerChannels network_channels();

struct ReceiverSeams {
  PeerChannels channels = network_channels();
  // Where the peer is now, after it stopped answering at `port` (paste: the
  // LAN lookup); nothing is rediscovered when unset.
  std::function<rt::Task<std::optional<Endpoint>>(std::string peer_id, uint16_t port)> rediscover;
  // Desktop notifications (title, body) of large transfers; none when unset.
  std::function<void(std::string_view, std::string_view)> notify;
  // This node's own service port (5287 counts as 5288); 5288 when unset. It
  // may block (paste probes the local dashboard): called on the blocking pool.
  std::function<uint16_t()> own_port;
  // What every request to a peer needs made first (paste: this node's TLS
  // contexts, which load OpenSSL, 10-20 ms), made on the blocking pool beside
  // the own-port probe rather than after it; nothing when unset.
  std::function<void()> prepare;
  // Progress and outcome lines for standard error.
  std::function<void(std::string_view)> write_status;
  // The waits between attempts of a range.
  std::function<rt::Task<void>(std::chrono::milliseconds)> sleep;
  // The largest range asked for.
  uint64_t range_bytes = kRangeBytes;
  // Where the user's copies of the received files are written as they
  // arrive (paste's target folder); none when unset. Files in folders of
  // the clip are not: they are copied after, as a tree.
  OutMirrors* mirrors = nullptr;
  // What progress lines call a clip without a file list, which the origin
  // offers as one "__blob__" file: its file name (fetch_clip_from_peers
  // takes the clip's "x-qf-file:" marker); "clip <id8>" when empty.
  std::string blob_name;
  // Such a clip's received file is handed over as it is (TransferResult's
  // `file`) rather than read back into memory: the caller writes its copy
  // from the file.
  bool blob_as_file = false;
};

// A clip's payload received into a file of the transfer folder (a clip
// offered as one "__blob__" file), handed over instead of being read back
// into memory. Once the vault holds the clip (`stored`), the file is the
// receiver's to drop: it is removed when this goes, unless it was given away
// by a rename (`moved`). Otherwise it stays where it is, so that the next
// paste finds it whole and asks for none of it again.
class ReceivedPayloadFile {
 public:
  // Takes `fd` (closed when this goes).
  ReceivedPayloadFile(int fd, fs::path path, uint64_t size);
  ~ReceivedPayloadFile();
  ReceivedPayloadFile(const ReceivedPayloadFile&) = delete;
  ReceivedPayloadFile& operator=(const ReceivedPayloadFile&) = delete;

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  uint64_t size() const { return size_; }
  // The file may be renamed away (the vault holds the clip).
  bool movable() const { return stored_ && !moved_; }
  // Its first `n` bytes (fewer when it is shorter): which container, if any.
  std::string head(size_t n) const;
  // The whole payload in memory (huge pages), for callers that need the
  // bytes; nothing when the file cannot be read whole.
  std::optional<std::string> read_all() const;
  // The vault holds the clip now.
  void set_stored() { stored_ = true; }
  // It was renamed where the caller wanted it: nothing is removed.
  void moved() { moved_ = true; }

 private:
  int fd_ = -1;
  fs::path path_;
  uint64_t size_ = 0;
  bool stored_ = false;
  bool moved_ = false;
};

// What a paste's fetch brought: the payload's bytes, or (ReceiverSeams'
// `blob_as_file`) the file it was received into.
struct FetchedPayload {
  std::string bytes;
  std::shared_ptr<ReceivedPayloadFile> file;
};

// How a file transfer ended when it gave no manifest.
enum class TransferEnd { kDone, kFailed, kPaused, kCancelled };

struct TransferResult {
  TransferEnd end = TransferEnd::kFailed;
  // The origin fell silent (PullAnswer): asking it again now is no use.
  bool origin_silent = false;
  std::string payload;  // kDone: the result manifest, or the clip's own bytes (one "__blob__" file)
  Endpoint endpoint;    // the endpoint that served the last request
  // kDone for one "__blob__" file when the seams asked for it as a file
  // (`payload` is then empty).
  std::shared_ptr<ReceivedPayloadFile> file;
};

// The id a pull request names: the clip id, then what is asked of it
// (":manifest", ":chunk:<file>:<offset>:<length>", or nothing for the whole
// clip), then "@<mesh>" outside the default mesh. The origin takes the mesh
// from after the last '@', so the mesh comes last.
std::string pull_request_id(std::string_view clip_id, std::string_view mesh, std::string_view asked = {});

// From the origin `peer` (its id and the certificate pinned for it), first
// asked at `origin`.
rt::Task<TransferResult> receive_file_transfer(std::string clip_id, tls::PeerPin peer, Endpoint origin,
                                               std::string mesh, vault::VaultPaths vault, ReceiverSeams seams);

// What paste asks for: the clip's payload fetched from the mesh's trusted
// peers with a pinned certificate (the origin first), or nothing. A peer an
// earlier build paired is not asked until it pairs again.
rt::Task<std::optional<std::string>> fetch_clip_from_peers(std::string mesh, vault::VaultPaths vault,
                                                           vault::StoredClipEntry entry, ReceiverSeams seams);
// The same, with a clip offered as one "__blob__" file handed over as the
// received file when `seams.blob_as_file` asks for it.
rt::Task<std::optional<FetchedPayload>> fetch_clip_payload_from_peers(std::string mesh, vault::VaultPaths vault,
                                                                     vault::StoredClipEntry entry,
                                                                     ReceiverSeams seams);

// Which channel a transfer asks one peer first. It starts with HTTP; once
// the peer's HTTP front has shown that it serves no pulls, PullPayload comes
// first for the rest of the transfer (nothing of it is kept afterwards).
struct PullRoute {
  bool grpc_first = false;
  // Set once PullPayload found the peer silent: nothing more is asked of it.
  bool peer_silent = false;
};

// One manifest or range request: HTTP first (PullPayload first once `route`
// says so), then the other channel.
rt::Task<std::optional<LargeBytes>> pull_payload_chunk_grpc(const PeerChannels& channels, Endpoint at,
                                                             const tls::PeerPin& pin, std::string http_path,
                                                             std::string request_id,
                                                             std::chrono::milliseconds request_timeout,
                                                             PullRoute& route);
// One whole-payload request: PullPayload first, then HTTP (not when the
// peer fell silent).
rt::Task<std::optional<LargeBytes>> pull_payload_for_paste_grpc(const PeerChannels& channels, Endpoint at,
                                                                 const tls::PeerPin& pin, std::string request_id,
                                                                 std::string http_path);

// GET `path` from host:port over TLS to the certificate `pin` names (2 s to
// connect and shake hands, 60 s to read, Connection: close); the body of an
// "HTTP/1.x 200" answer (chunked bodies decoded, a declared length that did
// not arrive whole refused), or none; also none above `cap` bytes. Declined:
// connection refused, or another status. A host that presents another key
// gets no request.
rt::Task<HttpAnswer> read_http_response_with_timeouts(std::string host, uint16_t port, tls::PeerPin pin,
                                                      std::string path, size_t cap);
// The request the reader sends (seam for tests).
std::string http_pull_request_text(std::string_view host, uint16_t port, std::string_view path,
                                   std::string_view local_ip);

// A clip id or mesh name as one part of a request path or query value:
// everything outside RFC 3986's pchar (and "&", "=", "+") percent-encoded.
std::string encode_path_part(std::string_view part);

// A path as text (invalid UTF-8 replaced) with every backslash made "/".
std::string to_forward_slashes(std::string_view path);

}  // namespace qf::file_receiver

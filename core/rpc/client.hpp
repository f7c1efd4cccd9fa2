#pragma once
// The client side of quillfern.v1.ClipboardMesh: a channel is one HTTP/2
// connection to one peer (TLS that accepts only the peer's pinned
// certificate; plain only for pairing and tests), made at once when it is
// opened; a client handle adds the message size limits and the answer
// time-out of its caller. Connections to pinned peers are kept and shared by
// every caller in the process. Every call waits at
// most the channel's request time-out for the answer to begin, and as long
// again for each later piece of it, so a stalled peer never holds a caller.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/peer_tls/context.hpp"
#include "core/rpc/chunk_sink.hpp"
#include "core/rpc/service.hpp"

namespace qf::rpc {

namespace detail {
struct ChannelState;
struct ClientCall;
}  // namespace detail

// "http://{host}:{port}", an IPv6 literal in brackets.
std::string channel_address(std::string_view host, uint16_t port);

// One connection to one peer; copies share it, and the last one to go closes it.
struct Channel {
  std::shared_ptr<detail::ChannelState> state;
};

// Opens a plain connection now (pairing, tests). An address that does not parse, a name that does
// not resolve, or a connection not made within connect_timeout is an error
// here, not a status. With a keep-alive, a peer silent for that long is sent
// a PING, and the connection ends (its calls with it) when the PING is not
// answered within as long again: a stopped process holds no caller for the
// whole request time-out.
asio::awaitable<Result<Channel>> open_channel(asio::any_io_executor executor, std::string address,
                                              std::chrono::milliseconds connect_timeout,
                                              std::chrono::milliseconds request_timeout,
                                              std::chrono::milliseconds keepalive = std::chrono::milliseconds(0));

struct ClipboardMeshClient {
  Channel channel;
  // Largest response message accepted; unset means 4 MiB.
  std::optional<size_t> max_decoding_message_size;
  // Largest request message sent; unset means no limit.
  std::optional<size_t> max_encoding_message_size;
  // How long each call waits for its answer to begin and for each later
  // piece; unset: the channel's.
  std::optional<std::chrono::milliseconds> request_timeout;
};

// How each caller opens its channel and sizes its handle.
struct ChannelSettings {
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds request_timeout;
  std::optional<size_t> max_response;  // unset: 4 MiB
  std::optional<size_t> max_request;   // unset: no limit
  std::chrono::milliseconds keepalive{0};  // none when 0 (see open_channel)
};

inline constexpr size_t k256MiB = 268435456;
inline constexpr size_t k128MiB = 134217728;
inline constexpr size_t k64MiB = 67108864;

// A sync round with a budget of t waits t to connect and, for answers, 1 s
// up to a budget of 1 s, t up to 1.2 s, 12 s up to 12 s, and t beyond.
ChannelSettings sync_round_channel(std::chrono::milliseconds budget);
inline constexpr ChannelSettings kChangePropagationChannel{std::chrono::milliseconds(800),
                                                           std::chrono::milliseconds(2000), std::nullopt,
                                                           std::nullopt};
inline constexpr ChannelSettings kRevocationLoopChannel = kChangePropagationChannel;
inline constexpr ChannelSettings kDiscoveredPeerAnnounceChannel{
    std::chrono::milliseconds(800), std::chrono::milliseconds(4000), k256MiB, k256MiB};
inline constexpr ChannelSettings kPairingChannel{std::chrono::milliseconds(800), std::chrono::milliseconds(3000),
                                                 std::nullopt, std::nullopt};
// Paste's pulls (whole payloads, manifests, ranges) wait up to 60 s for an
// answer to begin, but a peer silent for 4 s that does not answer a PING
// within 4 more is given up at once.
inline constexpr std::chrono::milliseconds kFileTransferKeepalive{4000};
inline constexpr ChannelSettings kRemoteFilePasteChannel{std::chrono::milliseconds(1200),
                                                         std::chrono::milliseconds(60000), k256MiB, k256MiB,
                                                         kFileTransferKeepalive};
// The file-transfer receiver chooses its own answer time-out per range.
inline ChannelSettings file_range_channel(std::chrono::milliseconds request_timeout) {
  return {std::chrono::milliseconds(1200), request_timeout, k64MiB, k64MiB, kFileTransferKeepalive};
}
inline constexpr ChannelSettings kUpdateVersionPollChannel{std::chrono::milliseconds(900),
                                                           std::chrono::milliseconds(2000), std::nullopt,
                                                           std::nullopt};
inline constexpr ChannelSettings kUpdateManifestChannel{std::chrono::milliseconds(1500),
                                                        std::chrono::milliseconds(5000), std::nullopt, std::nullopt};
inline constexpr ChannelSettings kUpdateBinaryChannel{std::chrono::milliseconds(3000),
                                                      std::chrono::milliseconds(60000), k128MiB, std::nullopt};
inline constexpr ChannelSettings kUpdateRangeChannel{std::chrono::milliseconds(2500),
                                                     std::chrono::milliseconds(20000), k128MiB, std::nullopt};

// True for the status of a call whose connection ended because the peer
// stopped answering its keep-alive PING (a stopped or hung process).
bool peer_fell_silent(const RpcStatus& status);

// A handle with the limits of `settings` on a channel to host and port:
// with a pin, TLS that accepts only the pinned certificate, on the
// connection already kept for that peer when there is one (else a new one,
// kept for the next caller); without one, plain HTTP/2 (pairing only; a
// peer serves nothing else there). A peer that presents another
// certificate fails with "Peer '<id>' at <host>:<port> presented another key".
asio::awaitable<Result<ClipboardMeshClient>> connect_clipboard_mesh(asio::any_io_executor executor,
                                                                   std::string_view host, uint16_t port,
                                                                   const std::optional<tls::PeerPin>& pin,
                                                                   const ChannelSettings& settings);

// The answer stream of call_pull_payload. next() yields a chunk, a status
// (which ends the stream) or nothing at the end of a good stream. Dropping it
// early resets the stream so the peer stops sending.
class PayloadChunkStream {
 public:
  explicit PayloadChunkStream(std::shared_ptr<detail::ClientCall> call);
  PayloadChunkStream(PayloadChunkStream&&) noexcept;
  PayloadChunkStream& operator=(PayloadChunkStream&&) noexcept;
  ~PayloadChunkStream();
  asio::awaitable<std::optional<PayloadStreamItem>> next();
  // The same, but a chunk's bytes go to `take` (on the channel's strand,
  // while the caller waits) as a view into the received message, and the
  // chunk comes back without them; the message's buffer then holds the next
  // one. A reader that copies the bytes on anyway needs no buffer per chunk.
  using ChunkBytes = std::function<void(const PayloadChunk&, std::string_view)>;
  asio::awaitable<std::optional<PayloadStreamItem>> next(ChunkBytes take);
  // Every chunk to the end, read on the channel's strand with no trip back
  // to the caller's between two of them, the bytes handed over as they
  // arrive (ChunkReader: its begin returns false to stop, and the stream is
  // then reset). Nothing at a clean end; else the status it ended with.
  asio::awaitable<std::optional<RpcStatus>> read_all(ChunkReader reader);

 private:
  std::shared_ptr<detail::ClientCall> call_;
};

// Request metadata values outside printable ASCII are left out; the call goes
// ahead without them.
asio::awaitable<CallResult<ClipAck>> call_announce_clip(const ClipboardMeshClient& client,
                                                        ClipAnnouncement request,
                                                        Metadata metadata = {});
asio::awaitable<CallResult<PayloadChunkStream>> call_pull_payload(const ClipboardMeshClient& client,
                                                                  PayloadRequest request,
                                                                  Metadata metadata = {});
asio::awaitable<CallResult<RevocationAck>> call_revoke_clip(const ClipboardMeshClient& client,
                                                            ClipRevocation request,
                                                            Metadata metadata = {});
asio::awaitable<CallResult<PairingResponse>> call_initiate_pairing(const ClipboardMeshClient& client,
                                                                   PairingRequest request,
                                                                   Metadata metadata = {});
asio::awaitable<CallResult<PairingAck>> call_confirm_pairing(const ClipboardMeshClient& client,
                                                             PairingConfirmation request,
                                                             Metadata metadata = {});
asio::awaitable<CallResult<SyncResponse>> call_sync_clips(const ClipboardMeshClient& client,
                                                          SyncRequest request,
                                                          Metadata metadata = {});

}  // namespace qf::rpc

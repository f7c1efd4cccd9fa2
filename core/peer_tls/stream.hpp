#pragma once
// One connection between peers as the protocols above it use it: a TCP
// socket, or TLS on one. The TLS half keeps OpenSSL and asio::ssl inside
// stream.cpp; what the HTTP/2 session, the HTTP/1.1 client and the front end
// need is here: read what is there, write everything, end politely, and who
// is at the other end.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "core/peer_tls/context.hpp"

namespace qf::tls {

// How long a server gives a client to finish its handshake.
inline constexpr std::chrono::milliseconds kHandshakeLimit{10000};

class PeerStream {
 public:
  using Socket = asio::ip::tcp::socket;

  // A plain connection.
  explicit PeerStream(Socket socket);
  // TLS on `socket`, not yet shaken hands: as a client that accepts only the
  // certificate `pin` names and speaks `alpn`, or as a server.
  static Result<PeerStream> client(Socket socket, const TlsContexts& contexts, const PeerPin& pin, Alpn alpn);
  static Result<PeerStream> server(Socket socket, const TlsContexts& contexts);

  PeerStream(PeerStream&&) noexcept;
  PeerStream& operator=(PeerStream&&) noexcept;
  ~PeerStream();

  // The TLS handshake, within `limit` (the socket is closed when it runs
  // out). A client whose peer presented another certificate gets
  // kWrongPeerKey; a server, every failure as it came.
  asio::awaitable<std::error_code> handshake(std::chrono::milliseconds limit);

  bool is_tls() const { return tls_ != nullptr; }
  // The TCP socket under the stream.
  Socket& socket();
  // The socket itself when nothing lies between it and the bytes (plain):
  // a caller may then write to it directly, without blocking.
  Socket* plain() { return plain_ ? &*plain_ : nullptr; }
  asio::any_io_executor get_executor();

  // What the peer has sent, at least one byte; eof when it ended. A TLS peer
  // that closes without saying so (no close_notify) ends it too: every
  // protocol above checks lengths itself.
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(asio::mutable_buffer buffer);
  // All of `bytes`, or the error that stopped it.
  asio::awaitable<std::error_code> write_all(asio::const_buffer bytes);
  asio::awaitable<std::error_code> write_all(const std::vector<asio::const_buffer>& buffers);
  // The same as a callback on `on` (the caller's strand): `buffers` and what
  // they point to stay valid until `done` runs. TLS gathers them into one
  // buffer of its own first, so that small pieces do not become records of
  // their own.
  void async_write_all(const std::vector<asio::const_buffer>& buffers, asio::any_io_executor on,
                       std::function<void(std::error_code)> done);
  // Ends our side: TLS close_notify (and the peer's answer, within `limit`),
  // else the TCP sending half. The stream stays open for reading.
  asio::awaitable<void> shutdown_send(std::chrono::milliseconds limit);
  void close();

  // TLS, once shaken hands: the fingerprint of the certificate the peer
  // presented, and the protocol agreed (HTTP/1.1 when the client named none).
  const std::string& peer_fingerprint() const;
  Alpn alpn() const;

  struct Tls;

 private:
  PeerStream() = default;
  std::optional<Socket> plain_;
  std::unique_ptr<Tls> tls_;
};

// The handshake failed because the peer's certificate is not the pinned one.
extern const std::error_code kWrongPeerKey;

}  // namespace qf::tls

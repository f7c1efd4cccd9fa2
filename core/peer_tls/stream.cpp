/*
 * Carries bytes between peers over a bare TCP socket or TLS on one, behind the same calls. A
 * stream holds either plain_ or tls_, and the methods branch on tls_. For TLS, client() or
 * server() prepares the SSL object; handshake() must then succeed before data moves, and it fills
 * in the peer's fingerprint and a server's protocol. The client's pin reaches OpenSSL's verify
 * callback through the SSL object, and the callback reports a mismatch back through the same
 * record.
 */
#include "core/peer_tls/stream.hpp"

#include <openssl/x509.h>

#include <asio/bind_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/peer_tls/certificate.hpp"
#include "core/peer_tls/tls_internal.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::tls {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

class TlsErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "quillfern.tls"; }
  std::string message(int) const override { return "the peer presented another key"; }
};

// A function-local static, so the category exists before kWrongPeerKey is built from it. Error
// codes compare categories by address, so there has to be just one.
const TlsErrorCategory& tls_category() {
  static const TlsErrorCategory category;
  return category;
}

std::string certificate_fingerprint(X509* cert) {
  // Given a null pointer, i2d_X509 allocates the DER itself, hence OPENSSL_free. A failed encoding
  // gives an empty fingerprint, which handshake() refuses.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string out = der_fingerprint(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return out;
}

}  // namespace

const std::error_code kWrongPeerKey{1, tls_category()};

namespace detail {

// Registered once per process: each SSL_get_ex_new_index call hands out a new slot, and writer and
// reader have to use the same one.
int pin_check_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The return value replaces OpenSSL's own verdict, which is ignored because a self-signed
// certificate has no authority to satisfy it.
int verify_pinned_certificate(int, X509_STORE_CTX* store) {
  // Only the peer's own certificate decides; a chain it sends along is not
  // looked at, and no authority is asked.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* pin = ssl ? static_cast<PinCheck*>(SSL_get_ex_data(ssl, pin_check_index())) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  // A missing pin or certificate refuses the handshake without setting wrong_key, so it is
  // reported as an ordinary TLS failure.
  if (!pin || !cert) return 0;
  if (certificate_fingerprint(cert) == pin->fingerprint) return 1;
  pin->wrong_key = true;
  return 0;
}

}  // namespace detail

// Lives on the heap, so moving a PeerStream leaves the addresses of pin, which the SSL object
// keeps, and of gathered unchanged.
struct PeerStream::Tls {
  Tls(Socket socket, SSL* ssl) : stream(std::move(socket), ssl) {}
  asio::ssl::stream<Socket> stream;
  bool client = false;
  detail::PinCheck pin;
  std::string peer_fingerprint;
  Alpn alpn = Alpn::kHttp11;
  // async_write_all's bytes, gathered: one SSL_write per record rather than
  // per frame header.
  std::string gathered;
};

PeerStream::PeerStream(Socket socket) { plain_.emplace(std::move(socket)); }
PeerStream::PeerStream(PeerStream&&) noexcept = default;
PeerStream& PeerStream::operator=(PeerStream&&) noexcept = default;
PeerStream::~PeerStream() = default;

Result<PeerStream> PeerStream::client(Socket socket, const TlsContexts& contexts, const PeerPin& pin, Alpn alpn) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(contexts.client_context()));
  if (!ssl) return Error("Failed to set up TLS: out of memory");
  PeerStream out;
  // The stream owns the SSL object from here on.
  out.tls_ = std::make_unique<Tls>(std::move(socket), ssl);
  Tls& t = *out.tls_;
  t.client = true;
  t.alpn = alpn;
  t.pin.fingerprint = pin.fingerprint;
  // ALPN's wire form: a length byte before the name, 2 for "h2" and 8 for "http/1.1", with no
  // terminating NUL.
  static constexpr unsigned char kH2[] = {2, 'h', '2'};
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  const bool h2 = alpn == Alpn::kHttp2;
  // The two calls report success differently: SSL_set_ex_data returns 1, SSL_set_alpn_protos
  // returns 0.
  if (SSL_set_ex_data(ssl, detail::pin_check_index(), &t.pin) != 1 ||
      SSL_set_alpn_protos(ssl, h2 ? kH2 : kHttp11, h2 ? sizeof(kH2) : sizeof(kHttp11)) != 0)
    return Error("Failed to set up TLS: out of memory");
  SSL_set_verify(ssl, SSL_VERIFY_PEER, detail::verify_pinned_certificate);
  return out;
}

Result<PeerStream> PeerStream::server(Socket socket, const TlsContexts& contexts) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(contexts.server_context()));
  if (!ssl) return Error("Failed to set up TLS: out of memory");
  PeerStream out;
  out.tls_ = std::make_unique<Tls>(std::move(socket), ssl);
  return out;
}

asio::awaitable<std::error_code> PeerStream::handshake(std::chrono::milliseconds limit) {
  if (!tls_) co_return std::error_code();
  Tls& t = *tls_;
  // Captures nothing and takes Tls as a parameter, since a coroutine's frame keeps its parameters
  // but not the lambda's captures.
  auto shake = [](Tls& t) -> asio::awaitable<std::error_code> {
    auto [ec] = co_await t.stream.async_handshake(t.client ? asio::ssl::stream_base::client
                                                            : asio::ssl::stream_base::server,
                                                   kTuple);
    co_return ec;
  };
  auto op = shake(t);
  auto done = co_await rt::with_timeout(std::move(op), limit);
  // Tested before the result, because a certificate refused by the callback surfaces from OpenSSL
  // only as a general verification error.
  if (t.pin.wrong_key) co_return kWrongPeerKey;
  if (!done) {
    close();
    co_return std::make_error_code(std::errc::timed_out);
  }
  if (*done) co_return *done;
  SSL* ssl = t.stream.native_handle();
  X509* cert = SSL_get0_peer_certificate(ssl);
  t.peer_fingerprint = cert ? certificate_fingerprint(cert) : std::string();
  // The callback judged the certificate as it arrived; this holds whatever
  // path the handshake took.
  if (t.client && t.peer_fingerprint != t.pin.fingerprint) co_return kWrongPeerKey;
  // A server gets here without a pin to compare, but a peer with no certificate is still turned
  // away.
  if (t.peer_fingerprint.empty()) co_return std::make_error_code(std::errc::permission_denied);
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &proto_len);
  const std::string_view agreed(reinterpret_cast<const char*>(proto), proto_len);
  // When no protocol was agreed, the view is empty and HTTP/1.1 is chosen. A client keeps the
  // protocol it asked for.
  if (!t.client) t.alpn = agreed == "h2" ? Alpn::kHttp2 : Alpn::kHttp11;
  co_return std::error_code();
}

PeerStream::Socket& PeerStream::socket() { return tls_ ? tls_->stream.next_layer() : *plain_; }

asio::any_io_executor PeerStream::get_executor() { return socket().get_executor(); }

asio::awaitable<std::pair<std::error_code, size_t>> PeerStream::read_some(asio::mutable_buffer buffer) {
  if (!tls_) {
    auto [ec, n] = co_await plain_->async_read_some(buffer, kTuple);
    co_return std::pair<std::error_code, size_t>{ec, n};
  }
  auto [ec, n] = co_await tls_->stream.async_read_some(buffer, kTuple);
  if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
  co_return std::pair<std::error_code, size_t>{ec, n};
}

asio::awaitable<std::error_code> PeerStream::write_all(asio::const_buffer bytes) {
  if (!tls_) {
    auto [ec, n] = co_await asio::async_write(*plain_, bytes, kTuple);
    co_return ec;
  }
  auto [ec, n] = co_await asio::async_write(tls_->stream, bytes, kTuple);
  co_return ec;
}

asio::awaitable<std::error_code> PeerStream::write_all(const std::vector<asio::const_buffer>& buffers) {
  if (!tls_) {
    auto [ec, n] = co_await asio::async_write(*plain_, buffers, kTuple);
    co_return ec;
  }
  std::string gathered;
  gathered.reserve(asio::buffer_size(buffers));
  for (const auto& b : buffers) gathered.append(static_cast<const char*>(b.data()), b.size());
  auto [ec, n] = co_await asio::async_write(tls_->stream, asio::buffer(gathered), kTuple);
  co_return ec;
}

void PeerStream::async_write_all(const std::vector<asio::const_buffer>& buffers, asio::any_io_executor on,
                                 std::function<void(std::error_code)> done) {
  // bind_executor runs done on the caller's executor, whichever one the socket uses.
  auto finish = asio::bind_executor(on, [done = std::move(done)](std::error_code ec, size_t) { done(ec); });
  if (!tls_) {
    asio::async_write(*plain_, buffers, std::move(finish));
    return;
  }
  // Kept in Tls because the write outlives this call. One write at a time: a second call before
  // done runs would overwrite or move the bytes still being sent.
  std::string& gathered = tls_->gathered;
  gathered.clear();
  gathered.reserve(asio::buffer_size(buffers));
  for (const auto& b : buffers) gathered.append(static_cast<const char*>(b.data()), b.size());
  asio::async_write(tls_->stream, asio::buffer(gathered), std::move(finish));
}

asio::awaitable<void> PeerStream::shutdown_send(std::chrono::milliseconds limit) {
  std::error_code ec;
  if (!tls_) {
    plain_->shutdown(Socket::shutdown_send, ec);
    co_return;
  }
  auto goodbye = [](Tls& t) -> asio::awaitable<void> { (void)co_await t.stream.async_shutdown(kTuple); };
  auto op = goodbye(*tls_);
  (void)co_await rt::with_timeout(std::move(op), limit);
}

void PeerStream::close() {
  std::error_code ec;
  // A moved-from TLS stream has neither half, and socket() would then dereference an empty plain_.
  if (tls_ || plain_) socket().close(ec);
}

const std::string& PeerStream::peer_fingerprint() const {
  static const std::string kNone;
  return tls_ ? tls_->peer_fingerprint : kNone;
}

Alpn PeerStream::alpn() const { return tls_ ? tls_->alpn : Alpn::kHttp11; }

}  // namespace qf::tls

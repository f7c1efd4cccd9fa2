#pragma once
// The TLS set-up every connection between peers shares: TLS 1.3 only, each
// side presenting its node certificate and demanding the other's. Neither
// side trusts an authority: a client accepts the one certificate whose
// fingerprint it pinned for the peer it calls, and a server takes any
// certificate and leaves the call's judgement to the trust rules
// (core/peer_tls/caller.hpp), which know what each mesh pinned.

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/peer_tls/identity.hpp"

namespace qf::tls {

// The protocol a TLS connection speaks, by ALPN: gRPC ("h2") or the HTTP/1.1
// interface ("http/1.1"). A client names one; a server takes what it names.
enum class Alpn { kHttp2, kHttp11 };

// The peer a client expects at the other end: the id it is paired under and
// the fingerprint of the certificate it presented then.
struct PeerPin {
  std::string peer_id;
  std::string fingerprint;
};

// Both contexts of one node's credentials (OpenSSL's SSL_CTX, kept inside).
class TlsContexts {
 public:
  static Result<std::shared_ptr<const TlsContexts>> make(const TlsCredentials& credentials);
  ~TlsContexts();
  TlsContexts(const TlsContexts&) = delete;
  TlsContexts& operator=(const TlsContexts&) = delete;

  const std::string& own_fingerprint() const { return own_fingerprint_; }
  // The SSL_CTX of either side, for the stream that sets a connection up.
  void* client_context() const { return client_; }
  void* server_context() const { return server_; }

 private:
  TlsContexts() = default;
  void* client_ = nullptr;
  void* server_ = nullptr;
  std::string own_fingerprint_;
};

// This node's contexts: its credentials from the configuration directory's
// "certs" (made when missing, under their lock) with its node id. Made once
// per configuration directory and process.
Result<std::shared_ptr<const TlsContexts>> local_tls_contexts();

// The node id this node names itself by (config.json's local_peer_id, made
// when missing), as every peer request header carries it.
std::string local_node_id();

}  // namespace qf::tls

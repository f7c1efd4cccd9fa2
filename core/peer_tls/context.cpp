/*
 * Builds the two OpenSSL contexts, one for calling and one for serving, from this node's
 * certificate and key, and keeps them per configuration directory. The first request for a
 * directory reads the node id, loads or creates the credentials and makes both contexts; later
 * requests share that object. The server context demands a client certificate but leaves judging
 * it to the per-call rules, while the client's pin is checked on each connection. Loading does
 * blocking file work, so coroutines need to run it on the blocking pool.
 */
#include "core/peer_tls/context.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/config/device_name.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "core/peer_tls/tls_internal.hpp"

namespace qf::tls {

namespace {

// The server takes any certificate: which one is trusted depends on the mesh
// and the id a call names, judged per call once its head is in.
int accept_any_certificate(int, X509_STORE_CTX*) { return 1; }

// Prefers gRPC, then the HTTP/1.1 interface; a client that offers neither is
// refused in the handshake.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // The client's list is a run of names, each behind a length byte. The outer loop walks this
  // node's preferences, so the client's order does not matter: in a list of "http/1.1" then "h2",
  // the scan steps from 0 to 9, finds "h2" there and picks it.
  std::string_view offered(reinterpret_cast<const char*>(in), inlen);
  for (std::string_view want : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (size_t at = 0; at < offered.size();) {
      const size_t len = static_cast<unsigned char>(offered[at]);
      std::string_view name = offered.substr(at + 1, len);
      if (name == want) {
        *out = reinterpret_cast<const unsigned char*>(offered.data() + at + 1);
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      at += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The context takes its own references to the certificate and key, so the local ones are released
// on success and failure alike. The chain of checks stops at the first failure, and the free
// functions accept the nulls that may leave.
Status use_credentials(SSL_CTX* ctx, const TlsCredentials& c) {
  BIO* cert_bio = BIO_new_mem_buf(c.certificate_pem.data(), static_cast<int>(c.certificate_pem.size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(c.private_key_pem.data(), static_cast<int>(c.private_key_pem.size()));
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(key_bio);
  const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                  SSL_CTX_check_private_key(ctx) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return Error("The node's TLS certificate and key do not load together");
  return {};
}

// The caller owns the returned context and must free it; each error return frees it here first.
Result<SSL_CTX*> make_context(const TlsCredentials& c, bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return Error("Failed to set up TLS: out of memory");
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
    SSL_CTX_free(ctx);
    return Error("Failed to set up TLS: TLS 1.3 is not available");
  }
  if (auto s = use_credentials(ctx, c); !s) {
    SSL_CTX_free(ctx);
    return std::move(s).error();
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (server) {
    // SSL_VERIFY_PEER alone would let a client through without a certificate. The second flag
    // fails that handshake, so a finished one leaves a certificate to take a fingerprint from.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
    // Peers keep their connections open and reuse them: tickets for
    // resumption would be made on every handshake and seldom used.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  } else {
    // The pin is checked per connection (tls_internal.hpp).
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  }
  return ctx;
}

}  // namespace

Result<std::shared_ptr<const TlsContexts>> TlsContexts::make(const TlsCredentials& credentials) {
  std::shared_ptr<TlsContexts> out(new TlsContexts);
  QF_TRY(client, make_context(credentials, false));
  // Stored before the server context is made: if that fails, the destructor of `out` frees this
  // one.
  out->client_ = client;
  QF_TRY(server, make_context(credentials, true));
  out->server_ = server;
  out->own_fingerprint_ = credentials.fingerprint;
  return std::shared_ptr<const TlsContexts>(std::move(out));
}

TlsContexts::~TlsContexts() {
  // Each SSL object holds its own reference to its context, so connections still open keep working
  // after this object is gone.
  SSL_CTX_free(static_cast<SSL_CTX*>(client_));
  SSL_CTX_free(static_cast<SSL_CTX*>(server_));
}

std::string local_node_id() {
  fs::path prefs_path = join(resolve_config_dir(), "config.json");
  auto loaded = load_settings_or_defaults(prefs_path);
  // An empty id stands for settings that did not load. make_tls_certificate accepts it and uses a
  // fixed common name.
  if (!loaded) return {};
  AppPreferences prefs = std::move(loaded).value();
  return ensure_local_peer_id(prefs, prefs_path);
}

Result<std::shared_ptr<const TlsContexts>> local_tls_contexts() {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const TlsContexts>> made;
  const fs::path dir = resolve_config_dir();
  // The lock is held while the credentials are loaded or created, so two first callers cannot both
  // create them; the second waits and finds the entry.
  std::lock_guard lock(mu);
  if (auto it = made.find(dir.string()); it != made.end()) return it->second;
  QF_TRY(credentials, load_or_create_tls_credentials(join(dir, "certs"), local_node_id()));
  QF_TRY(contexts, TlsContexts::make(credentials));
  // Only a success is stored, so a failure is tried again at the next call. An entry is never
  // replaced, so credential files changed later have no effect while the process runs.
  made[dir.string()] = contexts;
  return contexts;
}

}  // namespace qf::tls

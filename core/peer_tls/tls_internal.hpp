#pragma once
// What stream.cpp and context.cpp share of OpenSSL; no other file includes it.

#include <openssl/ssl.h>

#include <string>

namespace qf::tls::detail {

// A client's pin, reached from its SSL object while the handshake verifies
// the peer's certificate.
struct PinCheck {
  std::string fingerprint;
  bool wrong_key = false;
};

// The SSL ex_data slot that holds a connection's PinCheck.
int pin_check_index();

// The verify callback of a client connection: the peer's own certificate
// (depth 0) must be the pinned one; what else it sends is not looked at.
int verify_pinned_certificate(int preverified, X509_STORE_CTX* store);

}  // namespace qf::tls::detail

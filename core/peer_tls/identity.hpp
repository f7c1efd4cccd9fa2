#pragma once
// The node's Ed25519 identity in the "certs" directory: the PKCS#8 private
// key (key.pem), the self-signed pseudo-certificate that binds the node id
// to its public key (cert.pem, kept for what reads it), and the X.509
// certificate of the same key that peers pin and TLS presents
// (tls-cert.pem).

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qf::tls {

inline constexpr std::string_view kCertPrefix = "QUILLFERN-X509-ED25519:";
inline constexpr std::string_view kTlsCertificateFile = "tls-cert.pem";

struct NodeIdentity {
  std::string certificate_pem;
  std::string private_key_pem;  // wiped when the record goes
  std::string fingerprint;      // "sha256:" + 64 hex digits of the content
  NodeIdentity() = default;
  NodeIdentity(NodeIdentity&&) = default;
  NodeIdentity& operator=(NodeIdentity&&) = default;
  ~NodeIdentity();
};

// What TLS between peers presents: the X.509 certificate and the key it
// certifies, and the certificate's fingerprint (what peers pin).
struct TlsCredentials {
  std::string certificate_pem;
  std::string private_key_pem;  // wiped when the record goes
  std::string fingerprint;      // "sha256:" + hex of the certificate's DER
  TlsCredentials() = default;
  TlsCredentials(TlsCredentials&&) = default;
  TlsCredentials& operator=(TlsCredentials&&) = default;
  ~TlsCredentials();
};

// The BEGIN line, standard base64 in 64-character lines, the END line.
std::string encode_pem_block(std::string_view label, std::string_view data);

// A fresh key from the system random source (fatal when that fails).
NodeIdentity generate_node_identity(std::string_view node_id);

// The pseudo-certificate content for a node id under a 32-byte seed (the
// deterministic core of generate_node_identity, for tests).
std::string pseudo_certificate_content(std::string_view node_id, const uint8_t (&seed)[32]);

// Reads cert.pem and key.pem from `certs_dir` when both exist; otherwise
// creates the directory (0700) and writes a new identity whole. Errors are
// the system's, for the daemon's start-up to end with.
Result<NodeIdentity> load_or_create_node_identity(const std::filesystem::path& certs_dir, std::string_view node_id);

// A self-signed X.509 v3 certificate (PEM) for the Ed25519 key in
// `private_key_pem`: subject CN and DNS name the node id, a CA so that a
// peer may take it as its own root, valid from 2000 to 9999 (devices'
// clocks are not trusted; the pin is the check).
Result<std::string> make_tls_certificate(std::string_view private_key_pem, std::string_view node_id);

// The identity as load_or_create_node_identity keeps it, and tls-cert.pem
// beside it: read when it certifies key.pem's key, else made anew (a new
// fingerprint: peers must pair again). Under the key file's lock, so a
// daemon and a command starting together settle on one key.
Result<TlsCredentials> load_or_create_tls_credentials(const std::filesystem::path& certs_dir,
                                                      std::string_view node_id);

}  // namespace qf::tls

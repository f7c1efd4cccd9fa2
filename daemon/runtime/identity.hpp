#pragma once
// The node's Ed25519 identity: a PKCS#8 private key and a self-signed
// pseudo-certificate binding the node id to the public key, both as PEM in
// the "certs" directory; and the ephemeral signing key made at every start.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qf::daemon {

inline constexpr std::string_view kCertPrefix = "QUILLFERN-X509-ED25519:";

struct NodeIdentity {
  std::string certificate_pem;
  std::string private_key_pem;  // wiped when the record goes
  std::string fingerprint;      // "sha256:" + 64 hex digits of the content
  NodeIdentity() = default;
  NodeIdentity(NodeIdentity&&) = default;
  NodeIdentity& operator=(NodeIdentity&&) = default;
  ~NodeIdentity();
};

// An Ed25519 key pair held in memory only; the secret half is wiped on release.
struct SigningKeyPair {
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  SigningKeyPair() = default;
  SigningKeyPair(const SigningKeyPair&) = delete;
  SigningKeyPair& operator=(const SigningKeyPair&) = delete;
  ~SigningKeyPair();
};

// The BEGIN line, standard base64 in 64-character lines, the END line.
std::string encode_pem_block(std::string_view label, std::string_view data);

// A fresh key from the system random source (fatal when that fails).
NodeIdentity generate_node_identity(std::string_view node_id);

// The pseudo-certificate content for a node id under a 32-byte seed (the
// deterministic core of generate_node_identity, for tests).
std::string pseudo_certificate_content(std::string_view node_id, const uint8_t (&seed)[32]);

// A fresh ephemeral signing key (fatal when the random source fails).
void make_ephemeral_signing_key(SigningKeyPair& out);

// Reads cert.pem and key.pem from `certs_dir` when both exist; otherwise
// creates the directory (0700) and writes a new identity whole. Errors are
// the system's, for the daemon's start-up to end with.
Result<NodeIdentity> load_or_create_node_identity(const std::filesystem::path& certs_dir, std::string_view node_id);

}  // namespace qf::daemon

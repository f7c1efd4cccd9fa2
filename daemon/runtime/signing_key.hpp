#pragma once
// The ephemeral Ed25519 signing key the daemon makes at every start.

#include <sodium.h>

#include <array>
#include <cstdint>

namespace qf::daemon {

// An Ed25519 key pair held in memory only; the secret half is wiped on release.
struct SigningKeyPair {
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  SigningKeyPair() = default;
  SigningKeyPair(const SigningKeyPair&) = delete;
  SigningKeyPair& operator=(const SigningKeyPair&) = delete;
  ~SigningKeyPair();
};

// A fresh ephemeral signing key (fatal when the random source fails).
void make_ephemeral_signing_key(SigningKeyPair& out);

}  // namespace qf::daemon

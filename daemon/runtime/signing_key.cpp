/*
 * Makes the daemon's in-memory signing key pair from a random seed and wipes the secret parts
 * after use.
 */
#include "daemon/runtime/signing_key.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/base/random.hpp"

namespace qf::daemon {

SigningKeyPair::~SigningKeyPair() { sodium_memzero(secret_key.data(), secret_key.size()); }

void make_ephemeral_signing_key(SigningKeyPair& out) {
  if (sodium_init() < 0) {
    std::fputs("Error: the system random source is not available\n", stderr);
    std::abort();
  }
  uint8_t seed[32];
  random_bytes(seed, sizeof(seed));
  crypto_sign_seed_keypair(out.public_key.data(), out.secret_key.data(), seed);
  // The seed alone can rebuild the secret key, so its stack copy goes too.
  sodium_memzero(seed, sizeof(seed));
}

}  // namespace qf::daemon

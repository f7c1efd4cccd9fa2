/*
 * Derives a subkey from the vault key and hashes the plaintext with it, so equal contents give
 * equal digests only under the same vault key.
 */
#include "core/vault/content_digest.hpp"

#include <sodium.h>

namespace qf::vault {

namespace {
// Changing this or the subkey id changes the digests, so stored ones would no longer match.
constexpr char kDigestKeyContext[crypto_kdf_CONTEXTBYTES] = {'Q', 'F', 'D', 'I', 'G', 'S', 'T', '1'};
constexpr uint64_t kDigestSubkeyId = 1;
}  // namespace

std::string content_digest(const Key32& vault_key, std::string_view plaintext) {
  Key32 subkey;
  crypto_kdf_derive_from_key(subkey.data(), subkey.bytes.size(), kDigestSubkeyId, kDigestKeyContext, vault_key.data());
  std::string out(kContentDigestBytes, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), subkey.data(),
                     subkey.bytes.size());
  return out;
}

}  // namespace qf::vault

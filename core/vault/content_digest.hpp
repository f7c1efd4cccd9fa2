#pragma once
// The digest by which a store finds an earlier clip with the same content
// without opening every clip of that size. Keyed by a subkey of the vault
// key: the index file is not sealed, and an unkeyed hash there would let
// whoever reads it confirm a guess of what was copied.

#include <string>
#include <string_view>

#include "core/vault/secure_buffer.hpp"

namespace qf::vault {

constexpr size_t kContentDigestBytes = 32;

// BLAKE2b-256 of the plaintext under the vault key's digest subkey
// (crypto_kdf_derive_from_key: subkey id 1, context "QFDIGST1"); raw bytes.
std::string content_digest(const Key32& vault_key, std::string_view plaintext);

}  // namespace qf::vault

#pragma once
// Sealing and opening payloads under a mesh key (ChaCha20-Poly1305, RFC 8439:
// ciphertext followed by the 16-byte tag, no associated data, the 12-byte
// nonce kept beside the sealed bytes), and the two private file writers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "core/vault/secure_buffer.hpp"

namespace qf::vault {

constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// A key taken from 32 raw bytes; nothing for any other length.
std::optional<Key32> key_from_bytes(std::string_view raw);

// Plaintext length + 16 bytes, or "ChaCha20Poly1305 encryption failed: Error"
// (also for a nonce that is not 12 bytes).
Result<std::string> encrypt_chacha20_poly1305(const Key32& key, std::string_view plaintext, std::string_view nonce);
// The plaintext, released only after the tag checked; any failure is
// "ChaCha20Poly1305 decryption failed: Error".
Result<SecureBytes> decrypt_chacha20_poly1305(const Key32& key, std::string_view sealed, std::string_view nonce);
// The same, opened where it lies: `sealed` (ciphertext and tag) becomes the
// plaintext at its front; the plaintext's length, or nothing when the tag
// does not check (then nothing was written).
std::optional<size_t> decrypt_chacha20_poly1305_in_place(const Key32& key, char* sealed, size_t sealed_size,
                                                         std::string_view nonce);

// 12 bytes from the system's secure random source.
std::string generate_aead_nonce();
void zeroize_key32(Key32& key);
// Wipes the whole capacity and releases it.
void drop_zeroizing_bytes(SecureBytes& buf);

// Whole-file write through a unique temporary beside the target (mode 0600,
// fsync, rename). A missing parent directory is created private first.
Status write_file_atomic_0600(const std::filesystem::path& target, std::string_view bytes,
                              StaleTemporaries stale = StaleTemporaries::kRemove, const BeforeRename& before_rename = {});
// In-place write that never follows a symbolic link at the target; the parent
// directory is made private (created when missing).
Status write_file_nofollow_0600(const std::filesystem::path& target, std::string_view bytes);

}  // namespace qf::vault

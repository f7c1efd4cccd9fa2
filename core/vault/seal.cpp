/*
 * Seals and opens bytes with libsodium's ChaCha20-Poly1305 and writes files with mode 0600. The
 * cipher functions check nonce and lengths before calling the library, which gets bare pointers,
 * and a caller cannot tell a bad length from a tag that does not match. The nonce is not part of
 * the sealed output, so whoever seals must keep it for the later opening. Of the two writers, one
 * replaces its target by rename and the other rewrites it in place.
 */
#include "core/vault/seal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <sodium.h>

#include "core/base/fs.hpp"
#include "core/base/private_dir.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"

namespace qf::vault {

namespace {

// Beyond these lengths the 32-bit block counter of RFC 8439 would wrap.
constexpr uint64_t kMaxPlaintext = (uint64_t{1} << 38) - 64;
// The plaintext limit plus the 16-byte tag. Both limits are compared with >=, so a length equal to
// the limit is already refused.
constexpr uint64_t kMaxSealed = (uint64_t{1} << 38) - 48;

Error encrypt_error() { return Error("ChaCha20Poly1305 encryption failed: Error"); }
Error decrypt_error() { return Error("ChaCha20Poly1305 decryption failed: Error"); }

// Runs while globals are initialised, so no function here has to call sodium_init itself. A result
// of 1 means the library was already initialised, so only a negative value aborts.
[[maybe_unused]] const bool kSodiumReady = [] {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "Error: libsodium could not be initialised\n");
    std::abort();
  }
  return true;
}();

}  // namespace

std::optional<Key32> key_from_bytes(std::string_view raw) {
  if (raw.size() != 32) return std::nullopt;
  Key32 k;
  std::copy(raw.begin(), raw.end(), reinterpret_cast<char*>(k.data()));
  return k;
}

Result<std::string> encrypt_chacha20_poly1305(const Key32& key, std::string_view plaintext, std::string_view nonce) {
  if (nonce.size() != kNonceBytes || plaintext.size() >= kMaxPlaintext) return encrypt_error();
  // Ciphertext is as long as the plaintext and the tag follows it: 5 bytes of plaintext need 21
  // here.
  std::string out(plaintext.size() + kTagBytes, '\0');
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(
          reinterpret_cast<unsigned char*>(out.data()), &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
          plaintext.size(), nullptr, 0, nullptr, reinterpret_cast<const unsigned char*>(nonce.data()), key.data()) != 0)
    return encrypt_error();
  out.resize(len);
  return out;
}

Result<SecureBytes> decrypt_chacha20_poly1305(const Key32& key, std::string_view sealed, std::string_view nonce) {
  // The lower bound also keeps the subtraction below from wrapping. Exactly 16 bytes passes: a tag
  // alone is a sealed empty payload.
  if (nonce.size() != kNonceBytes || sealed.size() < kTagBytes || sealed.size() >= kMaxSealed) return decrypt_error();
  SecureBytes out(sealed.size() - kTagBytes);
  unsigned long long len = 0;
  // libsodium verifies the tag before it writes any plaintext.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr,
                                                reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
                                                nullptr, 0, reinterpret_cast<const unsigned char*>(nonce.data()),
                                                key.data()) != 0) {
    drop_zeroizing_bytes(out);
    return decrypt_error();
  }
  out.resize(len);
  return out;
}

std::optional<size_t> decrypt_chacha20_poly1305_in_place(const Key32& key, char* sealed, size_t sealed_size,
                                                         std::string_view nonce) {
  if (nonce.size() != kNonceBytes || sealed_size < kTagBytes || sealed_size >= kMaxSealed) return std::nullopt;
  auto* bytes = reinterpret_cast<unsigned char*>(sealed);
  // For 100 sealed bytes, text is 84: the ciphertext fills bytes 0 to 83 and the tag starts at 84.
  const size_t text = sealed_size - kTagBytes;
  // The tag is checked before the key stream is applied, and the stream
  // cipher may run over its own input.
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(bytes, nullptr, bytes, text, bytes + text, nullptr, 0,
                                                         reinterpret_cast<const unsigned char*>(nonce.data()),
                                                         key.data()) != 0)
    return std::nullopt;
  // The tag bytes still lie behind the plaintext, so the caller must cut the buffer to this
  // length.
  return text;
}

// Call it anew for each sealing: a nonce used twice under one key exposes how the two plaintexts
// differ and lets tags be forged.
std::string generate_aead_nonce() {
  std::string n(kNonceBytes, '\0');
  random_bytes(n.data(), n.size());
  return n;
}

// Wipes before the destructor would, for a key whose scope outlasts its last use.
void zeroize_key32(Key32& key) { sodium_memzero(key.data(), 32); }

void drop_zeroizing_bytes(SecureBytes& buf) {
  // Clearing alone keeps the capacity, and with it the old bytes in memory.
  buf.clear();
  buf.shrink_to_fit();  // the allocator wipes the released block
}

Status write_file_atomic_0600(const std::filesystem::path& target, std::string_view bytes, StaleTemporaries stale,
                              const BeforeRename& before_rename) {
  auto parent = target.parent_path();
  struct stat st;
  // Only a parent that stat cannot reach goes through ensure_private_dir; one that exists is left
  // as it is.
  if (!parent.empty() && ::stat(parent.c_str(), &st) != 0) QF_CHECK(ensure_private_dir(parent));
  if (auto s = write_file_atomic(target, bytes, 0600, stale, Durability::kSynced, before_rename); !s)
    return Error(fmt::format("Failed to atomically write {}", quote_str(target.native())), s.error());
  return {};
}

Status write_file_nofollow_0600(const std::filesystem::path& target, std::string_view bytes) {
  auto parent = target.parent_path();
  if (!parent.empty()) QF_CHECK(ensure_private_dir(parent));
  std::string q = quote_str(target.native());
  struct stat st;
  // Gives a link its own clear message. O_NOFOLLOW in the open below still covers a link put there
  // after this look, though only in the last path component.
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return Error(fmt::format("Refusing to write through symlink at {}", q));
  // The mode given here counts only when the file is created; the fchmod after it brings an
  // existing file to 0600 as well.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fmt::format("Failed to open {} with O_NOFOLLOW + 0600", q), Error::last_os_error());
  (void)::fchmod(fd, 0600);
  if (auto w = write_all_fd(fd, bytes); !w) {
    ::close(fd);
    return Error(fmt::format("Failed to write payload to {}", q), w.error());
  }
  ::close(fd);
  return {};
}

}  // namespace qf::vault

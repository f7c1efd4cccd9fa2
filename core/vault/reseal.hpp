#pragma once
// Sealed bytes handled a piece at a time, for blobs too large to hold whole:
// a peek at the first plaintext bytes (to tell a container marker before
// anything is opened whole) and a re-seal from one file into another under a
// new key and nonce. Both follow the one-shot ChaCha20-Poly1305 of seal.hpp
// exactly (RFC 8439, no associated data): what they write opens there.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/vault/secure_buffer.hpp"

namespace qf::vault {

// The plaintext under the first bytes of `sealed_prefix`, tag unchecked: a
// hint only. Whatever it says is confirmed by a full open before it is acted
// on, and a blob whose tag does not check tells nothing true here.
std::string peek_sealed_prefix(const Key32& key, std::string_view nonce, std::string_view sealed_prefix);

// Whether the `size` sealed bytes of `fd` (read from offset 0 by pread, one
// piece of 1 MiB at a time) open under `key` and `nonce`. A read that fails
// or ends early counts as not opening.
bool sealed_file_opens(int fd, uint64_t size, const Key32& key, std::string_view nonce);

// Whether `sealed` (ciphertext and tag, in memory) opens under `key` and
// `nonce`: the tag is checked without making the plaintext.
bool sealed_bytes_open(const Key32& key, std::string_view nonce, std::string_view sealed);

// The plaintext of `n` bytes from plaintext offset `at` of a sealed file,
// tag unchecked (check it first with sealed_file_opens). Fewer bytes when
// the ciphertext ends sooner; empty on a read error.
SecureBytes open_sealed_range(int fd, uint64_t size, const Key32& key, std::string_view nonce, uint64_t at,
                              size_t n);
// The same into `dst` (room for `n`): read and opened in place, no buffer of
// its own. The bytes written; 0 on a read error or past the end.
size_t open_sealed_range_into(int fd, uint64_t size, const Key32& key, std::string_view nonce, uint64_t at,
                              uint8_t* dst, size_t n);

enum class ResealResult { kResealed, kNotOpened, kWriteFailed };

// Reads `size` bytes of `in_fd` sealed under `old_key`/`old_nonce` as above
// and writes them sealed under `new_key`/`new_nonce` to `out_fd` (at its
// position), one piece at a time; the plaintext never exists whole. When the
// old tag does not check (or the read fails) the result is kNotOpened and
// what was written is worthless: the caller throws it away.
ResealResult reseal_file(int in_fd, uint64_t size, const Key32& old_key, std::string_view old_nonce, int out_fd,
                         const Key32& new_key, std::string_view new_nonce);

// Sealing bytes that come a piece at a time, pieces of any length, into
// exactly what encrypt_chacha20_poly1305 makes of them whole: the pieces'
// ciphertext in order, then the tag.
class PieceSealer {
 public:
  PieceSealer(const Key32& key, std::string_view nonce);  // a 12-byte nonce
  ~PieceSealer();
  PieceSealer(const PieceSealer&) = delete;
  PieceSealer& operator=(const PieceSealer&) = delete;
  // Seals the next `n` bytes in place.
  void seal(uint8_t* buf, size_t n);
  // The 16-byte tag, once, after the last piece.
  std::string tag();

 private:
  Key32 key_;
  std::string nonce_;
  crypto_onetimeauth_poly1305_state mac_;
  uint64_t length_ = 0;
};

}  // namespace qf::vault

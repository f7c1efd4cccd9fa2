/*
 * Works ChaCha20-Poly1305 out of libsodium's raw stream cipher and one-time authenticator, so that
 * a sealed blob can be checked, opened in part or re-sealed without being held whole. Keystream
 * block 0 keys the authenticator and the data starts at block 1, so any plaintext offset maps
 * directly to a block counter. The authenticator takes ciphertext in order from the first byte,
 * then padding and lengths, and can be finished once. Checking and re-sealing share one loop,
 * which learns whether the old seal holds only after its last piece. The range readers and the
 * peek decrypt without looking at the tag.
 */
#include "core/vault/reseal.hpp"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>

#include <sodium.h>

#include "core/base/fs.hpp"
#include "core/vault/seal.hpp"

namespace qf::vault {

namespace {

// The loop in run() starts its pieces at multiples of this, which keeps offset / 64 exact in
// xor_at. A size of 100 would start the second piece mid-block and XOR it with the wrong
// keystream.
constexpr size_t kPiece = size_t{1} << 20;  // a multiple of the 64-byte block
static_assert(kPiece % 64 == 0);

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// One direction of the AEAD: the keystream from block 1 on and the Poly1305
// state keyed by block 0, fed with the ciphertext.
struct AeadStream {
  // Held by reference, as the nonce is by pointer: the caller's key and nonce bytes must outlive
  // the stream. The pointer carries no length, so callers check for kNonceBytes first.
  const Key32& key;
  const unsigned char* nonce;
  crypto_onetimeauth_poly1305_state mac;
  uint64_t length = 0;

  // Poly1305 takes its one-time key from the first 32 bytes of block 0; the rest of that block is
  // dropped, and none of it may encrypt data.
  AeadStream(const Key32& k, std::string_view n) : key(k), nonce(bytes_of(n)) {
    unsigned char block0[64];
    crypto_stream_chacha20_ietf(block0, sizeof block0, nonce, key.data());
    crypto_onetimeauth_poly1305_init(&mac, block0);
    sodium_memzero(block0, sizeof block0);
  }
  ~AeadStream() { sodium_memzero(&mac, sizeof mac); }

  // XORs the keystream for bytes at `offset` (a multiple of 64) into `buf`.
  void xor_at(unsigned char* buf, size_t n, uint64_t offset) const {
    // The leading 1 skips block 0. Offset 1048576, the second piece, gives counter 16385.
    crypto_stream_chacha20_ietf_xor_ic(buf, buf, n, nonce, static_cast<uint32_t>(1 + offset / 64), key.data());
  }
  void authenticate(const unsigned char* ct, size_t n) {
    crypto_onetimeauth_poly1305_update(&mac, ct, n);
    length += n;
  }
  // Finishes the authenticator, so nothing can be authenticated afterwards and a second call is
  // not possible.
  void tag(unsigned char out[16]) {
    static const unsigned char zeros[16] = {0};
    // Pads to a 16-byte boundary: length 20 adds 12 zeros, while length 32 adds none because of
    // the outer remainder.
    crypto_onetimeauth_poly1305_update(&mac, zeros, (16 - length % 16) % 16);
    unsigned char lengths[16] = {0};  // associated data 0, then the ciphertext's, little-endian
    for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<unsigned char>(length >> (8 * i));
    crypto_onetimeauth_poly1305_update(&mac, lengths, sizeof lengths);
    crypto_onetimeauth_poly1305_final(&mac, out);
  }
};

// Loops because pread may return less than asked. It leaves the descriptor's own position alone,
// and an early end is an error, so a truncated blob is not taken for a shorter one.
Status pread_full(int fd, unsigned char* buf, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::last_os_error();
    if (r == 0) return Error("the blob ended early");
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

// Decrypts from block 1, so the prefix must start at the blob's first byte. A nonce of the wrong
// length gives an empty string.
std::string peek_sealed_prefix(const Key32& key, std::string_view nonce, std::string_view sealed_prefix) {
  if (nonce.size() != kNonceBytes) return {};
  std::string out(sealed_prefix);
  crypto_stream_chacha20_ietf_xor_ic(reinterpret_cast<unsigned char*>(out.data()), bytes_of(out), out.size(),
                                     bytes_of(nonce), 1, key.data());
  return out;
}

bool sealed_bytes_open(const Key32& key, std::string_view nonce, std::string_view sealed) {
  if (nonce.size() != kNonceBytes || sealed.size() < kTagBytes) return false;
  const size_t body = sealed.size() - kTagBytes;
  // The counter has 32 bits and block 0 is taken, which leaves 2^32 - 1 blocks of 64 bytes for
  // data.
  if (body >= (uint64_t{1} << 38) - 64) return false;
  AeadStream in(key, nonce);
  in.authenticate(bytes_of(sealed), body);
  unsigned char expected[16];
  in.tag(expected);
  // Compares in constant time and returns 0 when the tags are equal.
  return crypto_verify_16(bytes_of(sealed.substr(body)), expected) == 0;
}

size_t open_sealed_range_into(int fd, uint64_t size, const Key32& key, std::string_view nonce, uint64_t at,
                              uint8_t* dst, size_t n) {
  if (nonce.size() != kNonceBytes || size < kTagBytes) return 0;
  const uint64_t body = size - kTagBytes;
  if (at >= body) return 0;
  // With 100 ciphertext bytes, a request for 50 at offset 90 is cut to 10, so the tag is not
  // decrypted as data.
  n = static_cast<size_t>(std::min<uint64_t>(n, body - at));
  if (!pread_full(fd, dst, n, at)) return 0;
  AeadStream stream(key, nonce);
  size_t done = 0;
  // A range that starts inside a 64-byte block takes the rest of that
  // block's keystream first.
  if (const size_t lead = static_cast<size_t>(at % 64); lead != 0) {
    // XORing into zeros yields the bare keystream. For at = 100, lead is 36: block 64..127 is
    // generated, its last 28 bytes are used, and the rest goes on from offset 128.
    unsigned char ks[64] = {0};
    stream.xor_at(ks, sizeof ks, at - lead);
    done = std::min<size_t>(n, 64 - lead);
    for (size_t i = 0; i < done; ++i) dst[i] ^= ks[lead + i];
    sodium_memzero(ks, sizeof ks);
  }
  if (done < n) stream.xor_at(dst + done, n - done, at + done);
  return n;
}

SecureBytes open_sealed_range(int fd, uint64_t size, const Key32& key, std::string_view nonce, uint64_t at,
                              size_t n) {
  if (nonce.size() != kNonceBytes || size < kTagBytes || at >= size - kTagBytes) return {};
  SecureBytes out(static_cast<size_t>(std::min<uint64_t>(n, size - kTagBytes - at)));
  // The buffer was already cut to the bytes available, so any other count means the read failed.
  if (open_sealed_range_into(fd, size, key, nonce, at, out.data(), out.size()) != out.size()) return {};
  return out;
}

namespace {

// Both functions in one: with `out` null, only the old tag is checked.
ResealResult run(int in_fd, uint64_t size, const Key32& old_key, std::string_view old_nonce, int out_fd,
                 const Key32* new_key, std::string_view new_nonce) {
  if (old_nonce.size() != kNonceBytes || size < kTagBytes) return ResealResult::kNotOpened;
  // A bad new nonce says nothing about the old seal, so it is not reported as kNotOpened.
  if (new_key && new_nonce.size() != kNonceBytes) return ResealResult::kWriteFailed;
  const uint64_t body = size - kTagBytes;
  // Past this the block counter of one message would wrap (as in seal.cpp).
  if (body >= (uint64_t{1} << 38) - 64) return ResealResult::kNotOpened;
  AeadStream in(old_key, old_nonce);
  std::optional<AeadStream> out;
  if (new_key) out.emplace(*new_key, new_nonce);
  // At least one byte even for an empty body, whose loop does not run but whose tag is still
  // checked.
  SecureBytes buf(static_cast<size_t>(std::clamp<uint64_t>(body, 1, kPiece)));
  for (uint64_t at = 0; at < body;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), body - at));
    if (!pread_full(in_fd, buf.data(), n, at)) return ResealResult::kNotOpened;
    // Must come before the XOR below, which overwrites the ciphertext the old tag covers.
    in.authenticate(buf.data(), n);
    if (out) {
      in.xor_at(buf.data(), n, at);   // plaintext, for this piece only
      out->xor_at(buf.data(), n, at);  // sealed afresh
      out->authenticate(buf.data(), n);
      if (!write_all_fd(out_fd, std::string_view(reinterpret_cast<const char*>(buf.data()), n)))
        return ResealResult::kWriteFailed;
    }
    at += n;
  }
  unsigned char stored[16], expected[16];
  if (!pread_full(in_fd, stored, sizeof stored, body)) return ResealResult::kNotOpened;
  // The new tag is written only after the old one matches, so a damaged source leaves output
  // without its tag.
  in.tag(expected);
  if (crypto_verify_16(stored, expected) != 0) return ResealResult::kNotOpened;
  if (out) {
    unsigned char fresh[16];
    out->tag(fresh);
    if (!write_all_fd(out_fd, std::string_view(reinterpret_cast<const char*>(fresh), sizeof fresh)))
      return ResealResult::kWriteFailed;
  }
  return ResealResult::kResealed;
}

}  // namespace

bool sealed_file_opens(int fd, uint64_t size, const Key32& key, std::string_view nonce) {
  // With no new key nothing is written, so the descriptor -1 is not used and kResealed only means
  // that the tag matched.
  return run(fd, size, key, nonce, -1, nullptr, {}) == ResealResult::kResealed;
}

ResealResult reseal_file(int in_fd, uint64_t size, const Key32& old_key, std::string_view old_nonce, int out_fd,
                         const Key32& new_key, std::string_view new_nonce) {
  return run(in_fd, size, old_key, old_nonce, out_fd, &new_key, new_nonce);
}

PieceSealer::PieceSealer(const Key32& key, std::string_view nonce) : key_(key), nonce_(nonce) {
  // The cipher reads a fixed number of nonce bytes; this keeps that read inside the string by
  // zero-filling or cutting.
  nonce_.resize(kNonceBytes, '\0');
  unsigned char block0[64];
  crypto_stream_chacha20_ietf(block0, sizeof block0, bytes_of(nonce_), key_.data());
  crypto_onetimeauth_poly1305_init(&mac_, block0);
  sodium_memzero(block0, sizeof block0);
}

PieceSealer::~PieceSealer() { sodium_memzero(&mac_, sizeof mac_); }

void PieceSealer::seal(uint8_t* buf, size_t n) {
  // Kept because buf and n advance below, while the authenticator needs the whole piece.
  uint8_t* const start = buf;
  const size_t total = n;
  // A piece that starts inside a 64-byte block takes the rest of that
  // block's keystream first.
  if (size_t skip = length_ % 64; skip != 0 && n != 0) {
    unsigned char ks[64] = {0};
    crypto_stream_chacha20_ietf_xor_ic(ks, ks, sizeof ks, bytes_of(nonce_), static_cast<uint32_t>(1 + length_ / 64),
                                       key_.data());
    size_t take = std::min(n, 64 - skip);
    for (size_t i = 0; i < take; ++i) buf[i] ^= ks[skip + i];
    sodium_memzero(ks, sizeof ks);
    buf += take;
    n -= take;
    length_ += take;
  }
  if (n != 0) {
    crypto_stream_chacha20_ietf_xor_ic(buf, buf, n, bytes_of(nonce_), static_cast<uint32_t>(1 + length_ / 64),
                                       key_.data());
    length_ += n;
  }
  // Runs after both XOR steps, since the tag covers ciphertext.
  crypto_onetimeauth_poly1305_update(&mac_, start, total);
}

std::string PieceSealer::tag() {
  static const unsigned char zeros[16] = {0};
  // The padding depends on the total length, which is known only once the last piece is sealed.
  crypto_onetimeauth_poly1305_update(&mac_, zeros, (16 - length_ % 16) % 16);
  unsigned char lengths[16] = {0};
  for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<unsigned char>(length_ >> (8 * i));
  crypto_onetimeauth_poly1305_update(&mac_, lengths, sizeof lengths);
  unsigned char out[16];
  crypto_onetimeauth_poly1305_final(&mac_, out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace qf::vault

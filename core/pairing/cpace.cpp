/*
 * Runs one side of the PIN exchange and seals what is sent once it is done. start turns the
 * password into a group element and multiplies it by a random scalar to get the share. finish
 * multiplies the other side's share by the same scalar and hashes the product with the transcript
 * into isk, from which both tags and the sealing key are derived. The shares must be exchanged
 * between start and finish, and the seal and open functions need the SessionKeys that finish
 * returns. Party and SessionKeys can be moved but not copied, and zero their secrets when moved
 * from or destroyed.
 */
#include "core/pairing/cpace.hpp"

#include <sodium.h>

#include <cstring>
#include <utility>

#include "core/base/random.hpp"
#include "core/config/peer_trust.hpp"

namespace qf::pairing::cpace {

namespace {

// Each label keeps one use of the hash or cipher apart from the others. Both sides must hold the
// same bytes: a change to a label here makes this side derive values that a peer with the old
// label cannot match.
constexpr std::string_view kGeneratorLabel = "QuillFern-CPace-ristretto255-v1/generator";
constexpr std::string_view kIskLabel = "QuillFern-CPace-ristretto255-v1/isk";
constexpr std::string_view kCandidateTagLabel = "QuillFern-CPace-ristretto255-v1/candidate-tag";
constexpr std::string_view kHostTagLabel = "QuillFern-CPace-ristretto255-v1/host-tag";
constexpr std::string_view kMeshKeyLabel = "QuillFern-CPace-ristretto255-v1/mesh-key";
constexpr std::string_view kCandidateFingerprintLabel = "QuillFern-CPace-ristretto255-v1/candidate-fingerprint";
constexpr std::string_view kHostFingerprintLabel = "QuillFern-CPace-ristretto255-v1/host-fingerprint";
constexpr size_t kNonceBytes = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Every field of a hash input goes in as its 4-byte big-endian length, then
// its bytes: no two different field lists hash the same input.
void put_field(std::string& out, std::string_view field) {
  const auto n = static_cast<uint32_t>(field.size());
  // A six-digit PIN goes in as 00 00 00 06 and its digits. The lengths keep the fields "ab", "c"
  // apart from "a", "bc".
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  out.append(field);
}

void wipe(std::string& s) {
  // Zeroed before clear, which only sets the length to 0 and would leave the old bytes in the
  // buffer.
  sodium_memzero(s.data(), s.size());
  s.clear();
}

std::string_view view_of(const uint8_t* p, size_t n) { return std::string_view(reinterpret_cast<const char*>(p), n); }

// Depends on the password alone, so two sides with the same PIN get the same element and reach the
// same product in finish. False for the identity, whose ristretto255 encoding is all zero bytes.
bool generator(std::string_view password, unsigned char out[crypto_core_ristretto255_BYTES]) {
  std::string input;
  put_field(input, kGeneratorLabel);
  put_field(input, password);
  unsigned char digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(digest, bytes_of(input), input.size());
  wipe(input);
  const int rc = crypto_core_ristretto255_from_hash(out, digest);
  sodium_memzero(digest, sizeof digest);
  return rc == 0 && !sodium_is_zero(out, crypto_core_ristretto255_BYTES);
}

std::optional<Party> party_from(std::string_view password, Scalar scalar) {
  unsigned char g[crypto_core_ristretto255_BYTES];
  if (!generator(password, g)) return std::nullopt;
  Party p;
  p.scalar = scalar;
  // `scalar` is this function's own copy, so it is wiped as soon as the Party holds the value. On
  // the failure return below, the Party's destructor wipes the other one.
  sodium_memzero(scalar.data(), scalar.size());
  p.share.assign(kShareBytes, '\0');
  const int rc = crypto_scalarmult_ristretto255(reinterpret_cast<unsigned char*>(p.share.data()), p.scalar.data(), g);
  sodium_memzero(g, sizeof g);
  if (rc != 0) return std::nullopt;
  return p;
}

// HMAC-SHA-512 keyed with isk over the label and both shares, cut from 64 to 32 bytes. The
// candidate and host labels give different tags, so a side cannot pass by sending back the tag it
// received.
Tag tag_of(const std::array<uint8_t, 64>& isk, std::string_view label, const Transcript& t) {
  std::string msg;
  put_field(msg, label);
  put_field(msg, t.candidate_share);
  put_field(msg, t.host_share);
  crypto_auth_hmacsha512_state st;
  crypto_auth_hmacsha512_init(&st, isk.data(), isk.size());
  crypto_auth_hmacsha512_update(&st, bytes_of(msg), msg.size());
  unsigned char full[crypto_auth_hmacsha512_BYTES];
  crypto_auth_hmacsha512_final(&st, full);
  sodium_memzero(&st, sizeof st);
  Tag out;
  std::memcpy(out.data(), full, out.size());
  sodium_memzero(full, sizeof full);
  return out;
}

void wipe_keys(SessionKeys& k) {
  sodium_memzero(k.isk.data(), k.isk.size());
  sodium_memzero(k.candidate_tag.data(), k.candidate_tag.size());
  sodium_memzero(k.host_tag.data(), k.host_tag.size());
  sodium_memzero(k.seal_key.data(), k.seal_key.size());
}

// The mesh name is authenticated but not part of the sealed bytes, so the opener has to supply the
// same name itself.
std::string mesh_key_aad(std::string_view mesh) {
  std::string aad;
  put_field(aad, kMeshKeyLabel);
  put_field(aad, mesh);
  return aad;
}

// Each side's fingerprint is sealed under the one session key; the role in
// the associated data keeps one side's sealed bytes from passing as the
// other's.
std::string fingerprint_aad(Role sender) {
  std::string aad;
  put_field(aad, sender == Role::kCandidate ? kCandidateFingerprintLabel : kHostFingerprintLabel);
  return aad;
}

}  // namespace

std::string pin_password(uint32_t pin) {
  std::string s = std::to_string(pin);
  // 1234 becomes "001234", and 1234567 keeps its seven digits. Both sides must pad alike, because
  // the generator hashes the text and not the number.
  if (s.size() < 6) s.insert(0, 6 - s.size(), '0');
  return s;
}

// Moving a std::array copies its bytes, so the source scalar has to be wiped by hand.
Party::Party(Party&& o) noexcept : scalar(o.scalar), share(std::move(o.share)) {
  sodium_memzero(o.scalar.data(), o.scalar.size());
}
Party& Party::operator=(Party&& o) noexcept {
  if (this != &o) {
    scalar = o.scalar;
    sodium_memzero(o.scalar.data(), o.scalar.size());
    share = std::move(o.share);
  }
  return *this;
}
Party::~Party() { sodium_memzero(scalar.data(), scalar.size()); }

// The members are zeroed by their initializers before the assignment fills them.
SessionKeys::SessionKeys(SessionKeys&& o) noexcept { *this = std::move(o); }
SessionKeys& SessionKeys::operator=(SessionKeys&& o) noexcept {
  // Without this test a self-move would end in wipe_keys and destroy the keys it should keep.
  if (this != &o) {
    isk = o.isk;
    candidate_tag = o.candidate_tag;
    host_tag = o.host_tag;
    seal_key = o.seal_key;
    wipe_keys(o);
  }
  return *this;
}
SessionKeys::~SessionKeys() { wipe_keys(*this); }

std::optional<Party> start(std::string_view password) {
  Scalar s;
  crypto_core_ristretto255_scalar_random(s.data());
  return party_from(password, s);
}

std::optional<Party> start_with_scalar(std::string_view password, const Scalar& scalar) {
  // The reduction takes 64 little-endian bytes, so the 32 given ones fill the low half and the
  // zeros above leave the value unchanged.
  unsigned char wide[crypto_core_ristretto255_NONREDUCEDSCALARBYTES] = {};
  std::memcpy(wide, scalar.data(), scalar.size());
  Scalar reduced;
  crypto_core_ristretto255_scalar_reduce(reduced.data(), wide);
  sodium_memzero(wide, sizeof wide);
  // Zero and multiples of the group order reduce to 0, which would make the share the identity
  // whatever the password.
  if (sodium_is_zero(reduced.data(), reduced.size())) return std::nullopt;
  return party_from(password, reduced);
}

std::optional<SessionKeys> finish(const Party& self, Role role, const Transcript& t) {
  const std::string_view own = role == Role::kCandidate ? t.candidate_share : t.host_share;
  const std::string_view other = role == Role::kCandidate ? t.host_share : t.candidate_share;
  // The transcript must carry the share this Party made in the slot of its role; a swapped role or
  // another session's share stops here.
  if (own != self.share || other.size() != kShareBytes) return std::nullopt;
  // Refuses the all-zero encoding of the identity and a peer that merely sends our own share back.
  if (sodium_is_zero(bytes_of(other), other.size()) || sodium_memcmp(own.data(), other.data(), kShareBytes) == 0)
    return std::nullopt;
  if (crypto_core_ristretto255_is_valid_point(bytes_of(other)) != 1) return std::nullopt;
  unsigned char k[crypto_scalarmult_ristretto255_BYTES];
  // Fails when the product is the identity element.
  if (crypto_scalarmult_ristretto255(k, self.scalar.data(), bytes_of(other)) != 0) return std::nullopt;

  std::string input;
  put_field(input, kIskLabel);
  // Fields go in by candidate and host, never by own and other, so both sides hash the same bytes.
  // Any difference, even in a friendly name, changes isk and with it both tags and the sealing
  // key.
  put_field(input, t.candidate_node_id);
  put_field(input, t.host_node_id);
  put_field(input, t.session_token);
  put_field(input, view_of(k, sizeof k));
  put_field(input, t.candidate_share);
  put_field(input, t.candidate_friendly_name);
  put_field(input, t.host_share);
  put_field(input, t.host_friendly_name);
  sodium_memzero(k, sizeof k);
  SessionKeys keys;
  crypto_hash_sha512(keys.isk.data(), bytes_of(input), input.size());
  wipe(input);

  keys.candidate_tag = tag_of(keys.isk, kCandidateTagLabel, t);
  keys.host_tag = tag_of(keys.isk, kHostTagLabel, t);
  std::string seal_input;
  put_field(seal_input, kMeshKeyLabel);
  // The sealing key is a labelled hash of isk, cut to its first 32 of 64 bytes, so isk itself is
  // never used as a cipher key.
  put_field(seal_input, view_of(keys.isk.data(), keys.isk.size()));
  unsigned char digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(digest, bytes_of(seal_input), seal_input.size());
  wipe(seal_input);
  std::memcpy(keys.seal_key.data(), digest, keys.seal_key.size());
  sodium_memzero(digest, sizeof digest);
  return keys;
}

bool tag_matches(std::string_view got, const Tag& want) {
  // The length test must come first: crypto_verify_32 reads 32 bytes whatever the length of `got`.
  return got.size() == want.size() && crypto_verify_32(bytes_of(got), want.data()) == 0;
}

// `mesh_key` must point to at least kMeshKeyBytes readable bytes; the length is not passed along.
std::string seal_mesh_key(const SessionKeys& keys, const uint8_t* mesh_key, std::string_view mesh) {
  std::string out(kSealedKeyBytes, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // Fresh for each message, because the mesh key and both fingerprints are sealed under the same
  // seal_key, and ChaCha20-Poly1305 breaks down when a nonce repeats under one key.
  random_bytes(p, kNonceBytes);
  const std::string aad = mesh_key_aad(mesh);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(p + kNonceBytes, &len, mesh_key, kMeshKeyBytes, bytes_of(aad), aad.size(),
                                            nullptr, p, keys.seal_key.data());
  return out;
}

std::optional<std::string> open_mesh_key_hex(const SessionKeys& keys, std::string_view sealed, std::string_view mesh) {
  // The exact length also keeps the write inside `key`: 60 less a 12-byte nonce and a 16-byte tag
  // leaves 32 bytes.
  if (sealed.size() != kSealedKeyBytes) return std::nullopt;
  const std::string aad = mesh_key_aad(mesh);
  unsigned char key[kMeshKeyBytes];
  unsigned long long len = 0;
  const auto* p = bytes_of(sealed);
  if (crypto_aead_chacha20poly1305_ietf_decrypt(key, &len, nullptr, p + kNonceBytes, sealed.size() - kNonceBytes,
                                                bytes_of(aad), aad.size(), p, keys.seal_key.data()) != 0 ||
      len != kMeshKeyBytes)
    return std::nullopt;
  // sodium_bin2hex also writes a terminating NUL, so it needs 65 bytes; pop_back then leaves the
  // 64 digits.
  std::string hex(2 * kMeshKeyBytes + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), key, sizeof key);
  sodium_memzero(key, sizeof key);
  hex.pop_back();
  return hex;
}

// The output grows with the input: 71 bytes give the 99 that open_fingerprint demands, and a text
// of another length would be sealed but refused there.
std::string seal_fingerprint(const SessionKeys& keys, Role sender, std::string_view fingerprint) {
  std::string out(kNonceBytes + fingerprint.size() + crypto_aead_chacha20poly1305_ietf_ABYTES, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  random_bytes(p, kNonceBytes);
  const std::string aad = fingerprint_aad(sender);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(p + kNonceBytes, &len, bytes_of(fingerprint), fingerprint.size(),
                                            bytes_of(aad), aad.size(), nullptr, p, keys.seal_key.data());
  return out;
}

std::optional<std::string> open_fingerprint(const SessionKeys& keys, Role sender, std::string_view sealed) {
  if (sealed.size() != kSealedFingerprintBytes) return std::nullopt;
  const std::string aad = fingerprint_aad(sender);
  std::string fingerprint(kFingerprintBytes, '\0');
  unsigned long long len = 0;
  const auto* p = bytes_of(sealed);
  // Opening proves that the sender held the session key, not that the text is well formed, so the
  // form is checked before it is returned.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(fingerprint.data()), &len, nullptr,
                                                p + kNonceBytes, sealed.size() - kNonceBytes, bytes_of(aad),
                                                aad.size(), p, keys.seal_key.data()) != 0 ||
      len != kFingerprintBytes || !is_pinned_fingerprint(fingerprint))
    return std::nullopt;
  return fingerprint;
}

}  // namespace qf::pairing::cpace

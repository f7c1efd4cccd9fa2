#pragma once
// The PIN exchange of pairing: CPace on ristretto255 with SHA-512
// (libsodium). Both sides prove they know the PIN without sending it, and
// the mesh key travels sealed under a key only they can derive. The exact
// transcript is written down in docs/pairing.md for other implementations.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::pairing::cpace {

inline constexpr size_t kShareBytes = 32;
inline constexpr size_t kTagBytes = 32;
inline constexpr size_t kScalarBytes = 32;
inline constexpr size_t kMeshKeyBytes = 32;
// nonce (12) + sealed key (32) + Poly1305 tag (16)
inline constexpr size_t kSealedKeyBytes = 60;
// A certificate fingerprint: "sha256:" and 64 lower-case hex digits.
inline constexpr size_t kFingerprintBytes = 71;
// nonce (12) + sealed fingerprint (71) + Poly1305 tag (16)
inline constexpr size_t kSealedFingerprintBytes = 99;

using Scalar = std::array<uint8_t, kScalarBytes>;
using Tag = std::array<uint8_t, kTagBytes>;

// The PIN as the password: its decimal digits, zero-padded to at least six.
std::string pin_password(uint32_t pin);

// One side's ephemeral part: a secret scalar and the share it sends.
struct Party {
  Scalar scalar{};
  std::string share;  // 32 bytes
  Party() = default;
  Party(const Party&) = delete;
  Party& operator=(const Party&) = delete;
  Party(Party&&) noexcept;
  Party& operator=(Party&&) noexcept;
  ~Party();
};

// A fresh scalar and its share for this password.
std::optional<Party> start(std::string_view password);
// The same with a given scalar (reduced mod the group order); for tests.
std::optional<Party> start_with_scalar(std::string_view password, const Scalar& scalar);

// What both sides bind the session to, each value exactly as sent.
struct Transcript {
  std::string_view candidate_node_id;
  std::string_view host_node_id;
  std::string_view session_token;
  std::string_view candidate_share;
  std::string_view candidate_friendly_name;
  std::string_view host_share;
  std::string_view host_friendly_name;
};

enum class Role { kCandidate, kHost };

// What both sides derive. Wiped when it goes away.
struct SessionKeys {
  std::array<uint8_t, 64> isk{};
  Tag candidate_tag{};
  Tag host_tag{};
  std::array<uint8_t, 32> seal_key{};
  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;
  SessionKeys(SessionKeys&&) noexcept;
  SessionKeys& operator=(SessionKeys&&) noexcept;
  ~SessionKeys();
};

// Nothing when the other side's share is not 32 bytes, not a canonical
// ristretto255 encoding, the identity, equal to our own, or when the shared
// point comes out as the identity.
std::optional<SessionKeys> finish(const Party& self, Role role, const Transcript& t);

// Constant-time comparison; a tag of another length never matches.
bool tag_matches(std::string_view got, const Tag& want);
inline std::string_view as_text(const Tag& t) {
  return std::string_view(reinterpret_cast<const char*>(t.data()), t.size());
}

// nonce ‖ ChaCha20-Poly1305 of the 32 key bytes, bound to the mesh name.
std::string seal_mesh_key(const SessionKeys& keys, const uint8_t* mesh_key, std::string_view mesh);
// The key as 64 lower-case hex digits, or nothing when it does not open
// (another session, another mesh name, altered bytes, another length).
std::optional<std::string> open_mesh_key_hex(const SessionKeys& keys, std::string_view sealed, std::string_view mesh);

// nonce ‖ ChaCha20-Poly1305 of the fingerprint of `sender`'s certificate,
// bound to the sender's role: what the other side pins for it.
std::string seal_fingerprint(const SessionKeys& keys, Role sender, std::string_view fingerprint);
// The fingerprint `sender` sealed, or nothing when it does not open (another
// session or role, altered bytes, another length) or is not a pinned
// fingerprint.
std::optional<std::string> open_fingerprint(const SessionKeys& keys, Role sender, std::string_view sealed);

}  // namespace qf::pairing::cpace

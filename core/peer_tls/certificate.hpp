#pragma once
// Certificates as peers pin them: the fingerprint of an X.509 certificate
// is "sha256:" and the lower-case hex of the SHA-256 of its DER encoding.

#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/config/peer_trust.hpp"

namespace qf::tls {

inline constexpr std::string_view kFingerprintPrefix = "sha256:";

// "sha256:" and 64 lower-case hex digits: a fingerprint a pairing recorded.
// The placeholder older builds wrote ("sha256:paired") and an empty field
// are not: such an entry must pair again before it is served. The rule
// lives beside the peers files' other rules (core/config/peer_trust.hpp).
using qf::is_pinned_fingerprint;

// The fingerprint of a DER-encoded certificate.
std::string der_fingerprint(std::string_view der);

// The fingerprint of the first certificate of a PEM text.
Result<std::string> pem_certificate_fingerprint(std::string_view pem);

// Whether the PEM certificate certifies the public half of the PEM key.
bool certificate_matches_key(std::string_view certificate_pem, std::string_view private_key_pem);

}  // namespace qf::tls

#pragma once
// The two containers that stand for a payload not (yet) on this device: the
// remote placeholder "QFREMOT1" (sealed like any payload, 24 bytes on disk)
// and the pull envelope "QFPULL01" (magic, 12-byte nonce, sealed payload).

#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/secure_buffer.hpp"

namespace qf::vault {

inline constexpr std::string_view kPullEnvelopeMagic = "QFPULL01";
constexpr size_t kMinPullEnvelopeBytes = 36;

Result<std::string> seal_pull_envelope(const VaultPaths& paths, std::string_view payload);
// Both readers below take what a peer sent: it opens under the mesh's
// current key or not at all.
Result<SecureBytes> open_pull_envelope(const VaultPaths& paths, std::string_view envelope);
// The same rule, opened in place: the plaintext ends up inside the `size`
// bytes at `envelope` (no second buffer) and the result views it.
Result<std::string_view> open_pull_envelope_in_place(const VaultPaths& paths, char* envelope, size_t size);
// Puts a pulled payload (an envelope or the raw sealed bytes) in place of a
// clip's blob, typically its placeholder. The new blob goes to a temporary
// first; the index takes the new nonce before the blob is renamed into
// place, so a failure leaves the old blob and nonce together.
Result<SecureBytes> store_pulled_payload(const VaultPaths& paths, std::string_view clip_ref, std::string_view received);

}  // namespace qf::vault

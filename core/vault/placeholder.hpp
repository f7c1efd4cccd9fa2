#pragma once
// The two containers that stand for a payload not (yet) on this device: the
// remote placeholder "QFREMOT1" (24 bytes sealed, on the wire and on disk)
// and the pull envelope "QFPULL01" (magic, 12-byte nonce, sealed payload).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/secure_buffer.hpp"

namespace qf::vault {

// A placeholder is "QFREMOT1" sealed with the nonce of the clip it stands
// for, which is also the nonce of the clip's real blob wherever that blob
// is (SyncClips, PullPayload and /api/blob send it as it is). So it is never
// sealed under the mesh key: two plaintexts under one key and nonce give an
// eavesdropper that nonce's keystream and its one-time Poly1305 key, and
// with it any clip it likes under that nonce. It is sealed under a key
// derived from the mesh key for placeholders only (libsodium's
// crypto_kdf_derive_from_key, BLAKE2b: subkey id 1, context "QFREMOT1").
// Earlier builds sealed it under the mesh key itself; such placeholders
// still open where they are stored, never when a peer sends one.
inline constexpr size_t kPlaceholderSealedBytes = 24;

// Recognised without opening: 24 sealed bytes for a payload of 9 or more.
inline bool is_placeholder_size(uint64_t sealed_size, uint64_t payload_size) {
  return sealed_size == kPlaceholderSealedBytes && payload_size >= 9;
}
Key32 derive_placeholder_key(const Key32& mesh_key);
// The placeholder for the clip whose blob has `nonce` (24 bytes); an error
// for a nonce that is not 12 bytes.
Result<std::string> seal_remote_placeholder(const Key32& mesh_key, std::string_view nonce);
// Whether `sealed` is the placeholder seal_remote_placeholder makes under
// `mesh_key` (tag checked, plaintext exactly "QFREMOT1").
bool opens_as_remote_placeholder(const Key32& mesh_key, std::string_view sealed, std::string_view nonce);
// The same, or the earlier form (under `mesh_key` itself): what a vault may
// hold, never what a peer may send.
bool opens_as_stored_placeholder(const Key32& mesh_key, std::string_view sealed, std::string_view nonce);
// A stored placeholder's plaintext under the mesh key or a keyring key,
// either form (this build's, then the earlier one); nothing when none opens.
Result<std::optional<SecureBytes>> open_stored_placeholder(const VaultPaths& paths, std::string_view sealed,
                                                           std::string_view nonce);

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
// The same for a payload received into a file (a file transfer's "__blob__"
// file, `size` bytes of plaintext at `fd`, read with pread): sealed under the
// mesh's current key and a fresh nonce a piece at a time into the
// temporary, so that neither the payload nor its sealed form is held whole.
// The blob is what sealing the payload whole would have made.
Status store_pulled_file(const VaultPaths& paths, std::string_view clip_id, int fd, uint64_t size);

class PieceSealer;

// The same store made while the payload arrives (a file transfer's
// "__blob__" file, its ranges in file order): each piece is sealed into a
// temporary beside the clip's blob as it comes, its write-back started at
// once, so that `commit` has only the tag, the flush and the index left.
// The result is what store_pulled_file makes of the same bytes. A writer
// dropped without a commit removes its temporary.
class PulledBlobWriter {
 public:
  static Result<std::unique_ptr<PulledBlobWriter>> begin(const VaultPaths& paths, std::string_view clip_id);
  ~PulledBlobWriter();
  PulledBlobWriter(const PulledBlobWriter&) = delete;
  PulledBlobWriter& operator=(const PulledBlobWriter&) = delete;
  // The next bytes of the payload.
  Status add(std::string_view plain);
  // Bytes added so far.
  uint64_t size() const { return size_; }
  // The blob in place of the clip's, the index's nonce first (under the
  // index's lock); once only.
  Status commit();

 private:
  PulledBlobWriter() = default;
  VaultPaths paths_;
  std::string clip_id_;
  fs::path blob_path_;
  fs::path tmp_;
  std::string nonce_;
  std::string key_hash_;  // which key it seals under (not the key)
  std::unique_ptr<PieceSealer> sealer_;
  std::vector<uint8_t> piece_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace qf::vault

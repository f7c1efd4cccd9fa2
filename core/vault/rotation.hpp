#pragma once
// Re-sealing a mesh's vault under a new key so that wherever it stops (an
// error, or the process killed) every clip still opens under the key file
// or a keyring key: current and new key are in the keyring before any blob
// changes, old blobs are kept as hard links until the index is saved, and a
// rotation that did not finish is undone by the next one (or by
// `recover_interrupted_rotation`). Clips are re-sealed one at a time and a
// piece at a time, from blob file to temporary file: beyond the index itself,
// memory grows neither with the number of clips nor with a clip's size.
#include <cstddef>
#include <functional>

#include "core/base/error.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/secure_buffer.hpp"

namespace qf::vault {

enum class RotationStep { kSealTemporary, kKeyring, kBackup, kRename, kIndex, kKeyFile };

// Test seam: true makes that step (for the n-th clip where it is per clip) fail.
using RotationFault = std::function<bool(RotationStep step, size_t n)>;

enum class RotationOutcome { kRotated, kSameKey };

// Under the index lock. An error leaves blobs, index and key file as they
// were (the keyring may hold the new key as well).
Result<RotationOutcome> rotate_vault_key(const VaultPaths& paths, const Key32& new_key,
                                         const RotationFault& fault = {});

// Undoes the leftovers of a rotation that was killed: a blob that no longer
// opens with its indexed nonce gets its kept original back; temporaries and
// kept originals are removed. Caller holds the index lock.
void recover_interrupted_rotation(const VaultPaths& paths);

}  // namespace qf::vault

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

enum class RotationStep { kSealTemporary, kKeyring, kBackup, kRename, kIndex, kKeyFile, kCleanup };

// Test seam: true makes that step (for the n-th clip where it is per clip)
// fail. kCleanup comes after the key file: failing there leaves the
// rotation done but its leftovers for the next opening to remove.
using RotationFault = std::function<bool(RotationStep step, size_t n)>;

enum class RotationOutcome { kRotated, kSameKey };

// Under the index lock. An error leaves blobs, index and key file as they
// were (the keyring may hold the new key as well).
Result<RotationOutcome> rotate_vault_key(const VaultPaths& paths, const Key32& new_key,
                                         const RotationFault& fault = {});

// Finishes or undoes a rotation that was killed, from the mark it leaves
// beside the index while it runs: one whose index was saved is finished
// (the new key, already in the keyring, goes into the key file), any other
// is undone (every original blob back). Leftovers of a rotation without a
// mark (older builds): a blob that no longer opens with its indexed nonce
// gets its kept original back. Temporaries, kept originals and the kept
// index are removed. Caller holds the index lock.
void recover_interrupted_rotation(const VaultPaths& paths);

// Whether a rotation of this vault left its mark (it runs, or was killed).
bool rotation_marked(const VaultPaths& paths);

// What every opening of a vault does first: when a rotation left its mark,
// takes the index lock (waiting for a rotation still running) and recovers.
// Cheap otherwise (one stat).
Status heal_interrupted_rotation(const VaultPaths& paths);

}  // namespace qf::vault

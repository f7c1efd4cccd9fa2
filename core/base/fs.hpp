#pragma once

#include <sys/stat.h>
// File helpers shared by every state file: capped reads, whole-file writes
// through a unique temporary, the advisory lock that serialises
// load-modify-save across processes, and the copy kept of a damaged file.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qf {

namespace fs = std::filesystem;

// Appends "/" and name; no second "/" when the path already ends in one.
fs::path join(const fs::path& dir, std::string_view name);

// Writes every byte to an open descriptor, retrying short and interrupted
// writes; the OS error otherwise.
Status write_all_fd(int fd, std::string_view bytes);

// Marks a descriptor close-on-exec, for descriptors opened by code that does
// not do it itself (Asio's sockets).
void set_close_on_exec(int fd);

// Reads a whole file, failing with the OS error, or with EFBIG (os_code) when
// it holds more than `cap` bytes. For files the user names (copy -f).
Result<std::string> read_file_capped(const fs::path& path, uint64_t cap);

// Opens one of our own files (state files, vault files, blobs) for reading:
// a final link is not followed and the open never blocks, and only a regular
// file is accepted, so a FIFO or a device planted there can neither hang nor
// flood the reader. A missing file is ENOENT (os_code); a link or any other
// non-regular file an error saying so. Returns the descriptor (close-on-exec).
Result<int> open_own_file(const fs::path& path);
// open_own_file, then the whole file under the same cap rule as above.
Result<std::string> read_own_file_capped(const fs::path& path, uint64_t cap);

// Whether `name` is a temporary one of our writers makes beside a target:
// ".<target>.<16 hex>.tmp" (write_file_atomic) or ".<target>.tmp.<pid>.<32
// hex>" (the vault's key and pulled-blob writers). With `target` empty, for
// any target.
bool is_own_temporary_name(std::string_view name, std::string_view target = {});

// Removes from `dir` the regular files whose names `pick` accepts and whose
// modification time is more than `min_age_s` seconds old by the system clock
// (never links, directories or young files: a live writer's temporary is
// young). Returns how many were removed; errors are ignored.
size_t remove_stale_files(const fs::path& dir, const std::function<bool(std::string_view)>& pick,
                          int64_t min_age_s = 60);

// What write_file_atomic does with temporaries that crashed writers of the
// same target left behind.
enum class StaleTemporaries { kRemove, kKeep };
// kCache skips both fsyncs: for files any reader can rebuild, whose loss in
// a crash costs time and nothing stored.
enum class Durability { kSynced, kCache };

// Writes `bytes` whole: a temporary unique to this writer beside the target
// (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, `mode`), fsync, rename over the
// target. The temporary is removed on failure, so a crash at any point leaves
// either the old or the new file. The error is the OS error, unannotated.
// After the rename, temporaries of the same target older than a minute are
// removed (a crashed writer's); kKeep skips that scan, for directories so
// large that their owner sweeps them itself (the vault's blobs).
// `before_rename`, when given, is called with the temporary's stat once its
// bytes are written (and synced): the file's size, inode and modification
// time are the target's from the rename on, so whatever describes the new
// file can be in place before the file is.
using BeforeRename = std::function<void(const struct stat&)>;
Status write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode = 0600,
                         StaleTemporaries stale = StaleTemporaries::kRemove,
                         Durability durability = Durability::kSynced, const BeforeRename& before_rename = {});

// write_file_atomic (synced) of `head` followed by bytes [src_offset,
// src_end) of the open file `src_fd`, copied in the kernel where the file
// system can: for rewriting a large file with a change near its start.
Status write_file_atomic_joined(const fs::path& target, std::string_view head, int src_fd, uint64_t src_offset,
                                uint64_t src_end, mode_t mode = 0600, const BeforeRename& before_rename = {});

// Bytes [from, end) of the open file `src_fd` written to `dst_fd` at its
// position: in the kernel (copy_file_range) where the file systems allow it,
// by reads and writes otherwise (another file system, a pipe or socket). A
// source that ends early is EIO.
Status copy_file_bytes(int src_fd, uint64_t from, uint64_t end, int dst_fd);

// Creates the directory with all missing parents (0777 less the umask); an
// existing directory is fine.
Status create_dir_all(const fs::path& dir);

// Holds an exclusive lock for one state file: a mutex within the process and
// flock on the sibling "<name>.lock" across processes. Released on destruction.
class StateFileLock {
 public:
  StateFileLock(StateFileLock&&) noexcept;
  StateFileLock& operator=(StateFileLock&&) noexcept;
  ~StateFileLock();

 private:
  friend Result<StateFileLock> lock_state_file(const fs::path& target);
  StateFileLock() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Blocks until the lock is held (at most 10 s, then fails with ETIMEDOUT).
// A missing parent directory is created (0700) for the lock file. A lock file
// that cannot be opened (not ours, a link, a read-only file system) is an
// error naming it with the OS reason (os_code set): writing without the lock
// would lose concurrent updates.
Result<StateFileLock> lock_state_file(const fs::path& target);

// A state file that fails to parse is kept before anything is saved over it:
// its bytes are copied to "<name>.corrupt-<ms>" beside it and one "⚠️  " line
// goes to standard error. Does nothing when the file is missing or a copy of
// the same bytes was already kept in this process. Returns the copy's path.
Result<fs::path> preserve_corrupt_file(const fs::path& path, std::string_view reason);

}  // namespace qf

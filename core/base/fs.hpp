#pragma once
// File helpers shared by every state file: capped reads, whole-file writes
// through a unique temporary, the advisory lock that serialises
// load-modify-save across processes, and the copy kept of a damaged file.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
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
// it holds more than `cap` bytes.
Result<std::string> read_file_capped(const fs::path& path, uint64_t cap);

// Writes `bytes` whole: a temporary unique to this writer beside the target
// (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, `mode`), fsync, rename over the
// target. The temporary is removed on failure, so a crash at any point leaves
// either the old or the new file. The error is the OS error, unannotated.
Status write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode = 0600);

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
// When the lock file cannot be made (a read-only directory), the lock holds
// the in-process mutex only.
Result<StateFileLock> lock_state_file(const fs::path& target);

// A state file that fails to parse is kept before anything is saved over it:
// its bytes are copied to "<name>.corrupt-<ms>" beside it and one "⚠️  " line
// goes to standard error. Does nothing when the file is missing or a copy of
// the same bytes was already kept in this process. Returns the copy's path.
Result<fs::path> preserve_corrupt_file(const fs::path& path, std::string_view reason);

}  // namespace qf

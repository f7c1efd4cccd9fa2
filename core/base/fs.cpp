/*
 * Wraps raw Linux file calls so that state is read within a size cap, replaced whole and changed
 * by one writer at a time. Both atomic writers go through write_atomic_with, which hands a fresh
 * temporary to a fill callback and then renames it over the target. The writers take no lock
 * themselves, so a load-modify-save must hold a StateFileLock from before its read until after its
 * write. The temporary names made here and the parser that recognises them have to agree, or the
 * sweep stops finding leftovers.
 */
#include "core/base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"

namespace qf {

// Plain text joining, unlike the path operator "/": a name that starts with a slash does not
// replace dir. An empty dir gives the name alone.
fs::path join(const fs::path& dir, std::string_view name) {
  std::string s = dir.native();
  if (!s.empty() && s.back() != '/') s += '/';
  s += name;
  return fs::path(s);
}

namespace {

// Sole owner of a descriptor, closed on every return path; -1 stands for none.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Status write_all_fd(int fd, std::string_view bytes) {
  // Pieces of 256 KiB: one write of megabytes into a file makes the kernel
  // assemble large folios of fresh page cache, several times slower here
  // than the same bytes in pieces (docs/file_receiver.md).
  constexpr size_t kPiece = size_t{256} << 10;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kPiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    if (n == 0) return Error::from_errno(EIO);  // no progress: never spin
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void set_close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  // The flags are read first so that setting this one keeps the others.
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

namespace {

// The size from fstat refuses a large regular file before any byte is read. The count in the loop
// enforces the cap for pipes and for files that grow meanwhile. Exactly cap bytes are accepted.
Result<std::string> read_fd_capped(int fd, uint64_t cap) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::last_os_error();
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > cap) return Error::from_errno(EFBIG);
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    if (n == 0) break;
    if (out.size() + static_cast<uint64_t>(n) > cap) return Error::from_errno(EFBIG);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string_view file_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

Error not_regular(const fs::path& path, mode_t mode) {
  return Error(fmt::format("{} is {}, not a regular file", quote_str(path.native()), file_kind(mode)));
}

}  // namespace

Result<std::string> read_file_capped(const fs::path& path, uint64_t cap) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::last_os_error();
  return read_fd_capped(fd.get(), cap);
}

Result<int> open_own_file(const fs::path& path) {
  // Looked at before it is opened: opening a device can itself do things.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::last_os_error();
  if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
  // O_NOFOLLOW refuses a link swapped in after the lstat, and O_NONBLOCK keeps a swapped-in FIFO
  // from waiting for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // O_NOFOLLOW reports a final link as ELOOP. The link mode is passed by hand because st still
    // describes the regular file seen earlier.
    if (errno == ELOOP) return not_regular(path, S_IFLNK);
    return Error::last_os_error();
  }
  // Whatever was swapped in since the look is checked again on the descriptor.
  if (::fstat(fd.get(), &st) != 0) return Error::last_os_error();
  if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
  // From here the caller owns the descriptor and must close it.
  return fd.release();
}

Result<std::string> read_own_file_capped(const fs::path& path, uint64_t cap) {
  QF_TRY(raw, open_own_file(path));
  Fd fd(raw);
  return read_fd_capped(fd.get(), cap);
}

namespace {

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The target a temporary name was made for, or nothing when the name is
// not one of ours.
std::optional<std::string_view> temporary_target(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return std::nullopt;
  name.remove_prefix(1);
  // ".<target>.<16 hex>.tmp"
  if (name.size() >= 22 && name.ends_with(".tmp")) {
    // The minimum of 22 is one target character, a dot, 16 digits and ".tmp", so rest has at least
    // 18 characters and the index 17 from its end stays in range.
    std::string_view rest = name.substr(0, name.size() - 4);
    std::string_view hex = rest.substr(rest.size() - 16);
    if (rest[rest.size() - 17] == '.' && all_hex(hex)) return rest.substr(0, rest.size() - 17);
  }
  // ".<target>.tmp.<pid>.<32 hex>"
  if (name.size() > 33 && name[name.size() - 33] == '.' && all_hex(name.substr(name.size() - 32))) {
    std::string_view rest = name.substr(0, name.size() - 33);
    size_t dot = rest.rfind('.');
    if (dot != std::string_view::npos && all_digits(rest.substr(dot + 1)) && rest.substr(0, dot).ends_with(".tmp")) {
      // For "a.tmp.12" the last dot is at 5, and stepping back over ".tmp" leaves the
      // one-character target "a".
      std::string_view target = rest.substr(0, dot - 4);
      if (!target.empty()) return target;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_own_temporary_name(std::string_view name, std::string_view target) {
  auto made_for = temporary_target(name);
  if (!made_for || made_for->empty()) return false;
  return target.empty() || *made_for == target;
}

size_t remove_stale_files(const fs::path& dir, const std::function<bool(std::string_view)>& pick, int64_t min_age_s) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  // File times come from the kernel's clock, so ages are measured on it too.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  size_t removed = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Some file systems do not report an entry type; those entries go on to the fstatat below,
    // which decides.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (!pick(name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Whole seconds, strictly older: with a limit of 60 a file aged 60 stays and one aged 61 goes.
    // A time in the future gives a negative age and also stays.
    if (now.tv_sec - st.st_mtim.tv_sec <= min_age_s) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

namespace {

// The order matters: fill, sync, close, rename, then sync the directory. Until the rename the
// target is untouched, and each failure before it removes the temporary.
Status write_atomic_with(const fs::path& target, mode_t mode, StaleTemporaries stale, Durability durability,
                         const std::function<Status(int)>& fill, const BeforeRename& before_rename) {
  const bool synced = durability == Durability::kSynced;
  fs::path dir = target.parent_path();
  // A bare file name has no parent path, yet the directory is needed below for opening and
  // sweeping.
  if (dir.empty()) dir = ".";
  uint32_t tag[2];
  random_bytes(tag, sizeof tag);
  // The temporary sits in the target's own directory because rename cannot cross file systems. Two
  // 32-bit numbers of 8 digits each make the 16 that temporary_target looks for.
  fs::path tmp = join(dir, fmt::format(".{}.{:08x}{:08x}.tmp", target.filename().native(), tag[0], tag[1]));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return Error::last_os_error();
  auto fail = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return e;
  };
  // The mode given to open() is reduced by the umask; state files must not be.
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::last_os_error());
  if (auto s = fill(fd.get()); !s) return fail(s.error());
  // Without this a crash after the rename could leave the new name on contents that never reached
  // the disk.
  if (synced && ::fsync(fd.get()) != 0) return fail(Error::last_os_error());
  if (before_rename) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os_error());
    before_rename(st);
  }
  // Some file systems report a failed write only at close, so it is checked while the old target
  // still stands. release() keeps the destructor from closing the number again.
  if (::close(fd.release()) != 0) return fail(Error::last_os_error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(Error::last_os_error());
  // Make the rename itself durable; a failure here loses nothing already written.
  int dfd = synced ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  // Runs after the rename, when this writer's own temporary no longer exists under that name; the
  // default age limit spares those of writers still at work.
  if (stale == StaleTemporaries::kRemove) {
    const std::string name = target.filename().native();
    remove_stale_files(dir, [&](std::string_view n) { return is_own_temporary_name(n, name); });
  }
  return {};
}

}  // namespace

Status write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode, StaleTemporaries stale,
                         Durability durability, const BeforeRename& before_rename) {
  return write_atomic_with(
      target, mode, stale, durability, [&](int fd) { return write_all_fd(fd, bytes); }, before_rename);
}

Status write_file_atomic_joined(const fs::path& target, std::string_view head, int src_fd, uint64_t src_offset,
                                uint64_t src_end, mode_t mode, const BeforeRename& before_rename) {
  // src_fd may be the target itself: the output is a separate file, and the open descriptor keeps
  // the old contents readable even after the rename.
  return write_atomic_with(target, mode, StaleTemporaries::kRemove, Durability::kSynced, [&](int fd) -> Status {
    QF_CHECK(write_all_fd(fd, head));
    return copy_file_bytes(src_fd, src_offset, src_end, fd);
  }, before_rename);
}

// The offset in is moved on by the kernel in one branch and by hand in the other, so the loop can
// change methods midway without losing or repeating bytes. The source's own file position is not
// used or moved.
Status copy_file_bytes(int src_fd, uint64_t from, uint64_t end, int dst_fd) {
  loff_t in = static_cast<loff_t>(from);
  bool kernel_copy = true;
  while (static_cast<uint64_t>(in) < end) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(end - static_cast<uint64_t>(in), 1u << 30));
    if (kernel_copy) {
      ssize_t n = ::copy_file_range(src_fd, &in, dst_fd, nullptr, want, 0);
      if (n > 0) continue;
      if (n == 0) return Error::from_errno(EIO);  // the source ended early
      if (errno == EINTR) continue;
      // These codes mean the kernel copy does not suit this pair of descriptors, for example EXDEV
      // across file systems or EBADF for an appending destination. Others end the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL && errno != EBADF)
        return Error::last_os_error();
      kernel_copy = false;
    }
    char buf[1 << 16];
    ssize_t n = ::pread(src_fd, buf, std::min(want, sizeof buf), in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::last_os_error();
    if (n == 0) return Error::from_errno(EIO);
    QF_CHECK(write_all_fd(dst_fd, std::string_view(buf, static_cast<size_t>(n))));
    in += n;
  }
  return {};
}

Status create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::error_code ec2;
    // Another process may have made the directory meanwhile, so its presence decides, not the
    // error.
    if (fs::is_directory(dir, ec2)) return {};
    return Error::from_errno(ec.value());
  }
  return {};
}

namespace {

// The missing directories of `dir`, each made 0700; existing ones are left
// as they are.
bool make_missing_dirs(const fs::path& dir) {
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return true;
  fs::path parent = dir.parent_path();
  // Parents come first, down from the nearest existing ancestor; the comparison with dir stops the
  // recursion at the root, which is its own parent.
  if (!parent.empty() && parent != dir && !make_missing_dirs(parent)) return false;
  // EEXIST means someone else made it after the stat, which serves as well.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

// The destructor body closes the descriptor before the members go, so the flock is released before
// the mutex lets the next thread of this process in.
struct StateFileLock::Impl {
  std::unique_lock<std::timed_mutex> in_process;
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);  // closing releases the flock
  }
};

StateFileLock::StateFileLock(StateFileLock&&) noexcept = default;
StateFileLock& StateFileLock::operator=(StateFileLock&&) noexcept = default;
StateFileLock::~StateFileLock() = default;

Result<StateFileLock> lock_state_file(const fs::path& target) {
  static std::mutex map_mu;
  static std::map<std::string, std::timed_mutex> mutexes;  // never shrinks: one per state file
  std::error_code ec;
  fs::path abs = fs::absolute(target, ec);
  if (ec) abs = target;
  std::timed_mutex* mu;
  {
    std::lock_guard lk(map_mu);
    // Normalising makes "a/../b" and "b" share one mutex. Map nodes do not move, so the pointer
    // stays valid after map_mu is released.
    mu = &mutexes[abs.lexically_normal().native()];
  }
  constexpr auto kLimit = std::chrono::seconds(10);
  // Taken before the mutex wait so that both waits share one limit: 4 s spent on the mutex leaves
  // about 6 s for the flock.
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  auto impl = std::make_unique<StateFileLock::Impl>();
  impl->in_process = std::unique_lock<std::timed_mutex>(*mu, std::defer_lock);
  if (!impl->in_process.try_lock_for(kLimit)) return Error::from_errno(ETIMEDOUT);

  // The lock lives on a sibling because the atomic writers replace the target's inode, and a flock
  // on the old inode would not stop anyone opening the new one.
  fs::path lock_path = target;
  lock_path += ".lock";
  auto open_lock = [&] { return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); };
  impl->fd = open_lock();
  if (impl->fd < 0 && errno == ENOENT && make_missing_dirs(lock_path.parent_path())) impl->fd = open_lock();
  if (impl->fd < 0) {
    // Going on unlocked is how concurrent writers lose each other's updates
    // (a lock file left by a run as root is the usual cause).
    Error e = Error::last_os_error();
    e.message = fmt::format("Cannot take the lock {}: {}", quote_str(lock_path.native()), e.message);
    return e;
  }
  // flock has no timed form, so it is tried without blocking every 5 ms until the deadline. Early
  // returns destroy impl, which gives up whatever was already held.
  while (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Error::last_os_error();
    if (std::chrono::steady_clock::now() >= deadline) return Error::from_errno(ETIMEDOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  StateFileLock lock;
  lock.impl_ = std::move(impl);
  return lock;
}

Result<fs::path> preserve_corrupt_file(const fs::path& path, std::string_view reason) {
  static std::mutex mu;
  static std::set<std::string> kept;  // path + contents already copied by this process
  // A file over 64 MiB is not copied; the caller gets EFBIG instead.
  auto bytes = read_own_file_capped(path, 64u << 20);
  if (!bytes) return std::move(bytes).error();
  // Held through the write, so two threads meeting the same damage cannot both make a copy.
  std::lock_guard lk(mu);
  // A path cannot contain a NUL, so the separator keeps path and contents from running together.
  std::string key = path.native() + '\0' + *bytes;
  // An empty path tells the caller that an earlier call already kept these bytes.
  if (kept.count(key)) return fs::path();
  fs::path copy = path;
  copy += fmt::format(".corrupt-{}", now_ms());
  QF_CHECK(write_file_atomic(copy, *bytes, 0600));
  // Recorded only after the copy succeeded, so a failed attempt is tried again next time.
  kept.insert(std::move(key));
  std::fprintf(stderr, "⚠️  %s could not be read (%.*s); its contents were kept in %s\n", path.c_str(),
               static_cast<int>(reason.size()), reason.data(), copy.c_str());
  return copy;
}

}  // namespace qf

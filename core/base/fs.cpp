#include "core/base/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/base/random.hpp"

namespace qf {

fs::path join(const fs::path& dir, std::string_view name) {
  std::string s = dir.native();
  if (!s.empty() && s.back() != '/') s += '/';
  s += name;
  return fs::path(s);
}

namespace {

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
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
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
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

Result<std::string> read_file_capped(const fs::path& path, uint64_t cap) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::last_os_error();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::last_os_error();
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > cap) return Error::from_errno(EFBIG);
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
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

Status write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  uint32_t tag[2];
  random_bytes(tag, sizeof tag);
  fs::path tmp = join(dir, fmt::format(".{}.{:08x}{:08x}.tmp", target.filename().native(), tag[0], tag[1]));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return Error::last_os_error();
  auto fail = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return e;
  };
  // The mode given to open() is reduced by the umask; state files must not be.
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::last_os_error());
  if (auto s = write_all_fd(fd.get(), bytes); !s) return fail(s.error());
  if (::fsync(fd.get()) != 0) return fail(Error::last_os_error());
  if (::close(fd.release()) != 0) return fail(Error::last_os_error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(Error::last_os_error());
  // Make the rename itself durable; a failure here loses nothing already written.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::error_code ec2;
    if (fs::is_directory(dir, ec2)) return {};
    return Error::from_errno(ec.value());
  }
  return {};
}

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
    mu = &mutexes[abs.lexically_normal().native()];
  }
  constexpr auto kLimit = std::chrono::seconds(10);
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  auto impl = std::make_unique<StateFileLock::Impl>();
  impl->in_process = std::unique_lock<std::timed_mutex>(*mu, std::defer_lock);
  if (!impl->in_process.try_lock_for(kLimit)) return Error::from_errno(ETIMEDOUT);

  fs::path lock_path = target;
  lock_path += ".lock";
  impl->fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (impl->fd >= 0) {
    while (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return Error::last_os_error();
      if (std::chrono::steady_clock::now() >= deadline) return Error::from_errno(ETIMEDOUT);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  StateFileLock lock;
  lock.impl_ = std::move(impl);
  return lock;
}

Result<fs::path> preserve_corrupt_file(const fs::path& path, std::string_view reason) {
  static std::mutex mu;
  static std::set<std::string> kept;  // path + contents already copied by this process
  auto bytes = read_file_capped(path, 64u << 20);
  if (!bytes) return std::move(bytes).error();
  std::lock_guard lk(mu);
  std::string key = path.native() + '\0' + *bytes;
  if (kept.count(key)) return fs::path();
  fs::path copy = path;
  copy += fmt::format(".corrupt-{}", now_ms());
  QF_CHECK(write_file_atomic(copy, *bytes, 0600));
  kept.insert(std::move(key));
  std::fprintf(stderr, "⚠️  %s could not be read (%.*s); its contents were kept in %s\n", path.c_str(),
               static_cast<int>(reason.size()), reason.data(), copy.c_str());
  return copy;
}

}  // namespace qf

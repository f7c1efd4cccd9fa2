#include "cli/file_receiver/out_mirrors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/base/random.hpp"

namespace qf::file_receiver {

OutMirrors::OutMirrors(const fs::path& folder) {
  dir_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

OutMirrors::~OutMirrors() {
  clear();
  if (dir_ >= 0) ::close(dir_);
}

void OutMirrors::clear() {
  for (auto& [source, m] : mirrors_) remove(m);
  mirrors_.clear();
  finished_.clear();
}

void OutMirrors::remove(Mirror& m) {
  if (m.fd >= 0) ::close(m.fd);
  m.fd = -1;
  // Only the file we made: once the paste gave it its name, the hidden name
  // is gone or, in the user's folder, may be somebody else's.
  struct stat st;
  if (!m.hidden.empty() && ::fstatat(dir_, m.hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == m.dev &&
      st.st_ino == m.ino)
    (void)::unlinkat(dir_, m.hidden.c_str(), 0);
  m.hidden.clear();
}

int OutMirrors::begin(const fs::path& source, std::string_view name) {
  drop(source);
  if (dir_ < 0 || name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return -1;
  uint8_t tag[6];
  random_bytes(tag, sizeof tag);
  std::string hidden = fmt::format(".{}.{:02x}.quillfern-part", name, fmt::join(tag, tag + sizeof tag, ""));
  int fd = ::openat(dir_, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    (void)::unlinkat(dir_, hidden.c_str(), 0);
    return -1;
  }
  Mirror& m = mirrors_[source.native()];
  m = Mirror{std::move(hidden), fd, st.st_dev, st.st_ino};
  return fd;
}

void OutMirrors::finish(const fs::path& source) {
  auto it = mirrors_.find(source.native());
  if (it == mirrors_.end() || it->second.fd < 0) return;
  ::close(it->second.fd);
  it->second.fd = -1;
  finished_[source.native()] = it->second.hidden;
}

void OutMirrors::drop(const fs::path& source) {
  auto it = mirrors_.find(source.native());
  if (it == mirrors_.end()) return;
  remove(it->second);
  finished_.erase(source.native());
  mirrors_.erase(it);
}

bool write_all_at(int fd, std::string_view bytes, uint64_t offset) {
  // A piece at a time: a write of megabytes into the page cache takes large
  // folios, which the kernel has to assemble (compact, or fault in from the
  // hypervisor) when memory is fresh; pieces of 256 KiB went into the cache
  // five to ten times faster there, and as fast everywhere else.
  constexpr size_t kWritePiece = 256 * 1024;
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), std::min(bytes.size(), kWritePiece), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool copy_prefix(int from, int to, uint64_t length) {
  loff_t in = 0, out = 0;
  while (static_cast<uint64_t>(in) < length) {
    ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<size_t>(length - static_cast<uint64_t>(in)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) continue;
    if (n == 0 || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)) return false;
    // Another file system (the received files' and the user's folder need
    // not share one): by hand, from where the kernel stopped.
    std::string buf(1 << 20, '\0');
    bool ok = true;
    while (ok && static_cast<uint64_t>(in) < length) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - static_cast<uint64_t>(in)));
      ssize_t got = ::pread(from, buf.data(), want, in);
      if (got < 0 && errno == EINTR) continue;
      ok = got > 0 && write_all_at(to, std::string_view(buf.data(), static_cast<size_t>(got)), static_cast<uint64_t>(in));
      if (ok) in += got;
    }
    ::explicit_bzero(buf.data(), buf.size());  // the file's bytes, like every buffer a clip passed through
    return ok;
  }
  return true;
}

}  // namespace qf::file_receiver

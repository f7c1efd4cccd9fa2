#include "core/base/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"

namespace qf {

namespace {

// mkdir -p with mode 0700 for every directory it makes.
Status create_private_chain(const fs::path& dir) {
  std::error_code ec;
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !fs::exists(parent, ec)) {
    QF_CHECK(create_private_chain(parent));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::last_os_error();
  return {};
}

struct Messages {
  const char* symlink;
  const char* not_dir;
  const char* chmod_failed;
};

// Sets the mode of the directory behind an O_PATH descriptor to exactly 0700
// (set-id and sticky bits cleared). fchmod refuses O_PATH descriptors, so the
// change goes through the descriptor's /proc entry, which names that very
// inode; without /proc, through a readable descriptor of the same inode.
int set_mode_0700(int path_fd, const fs::path& dir, const struct stat& checked) {
  const std::string proc = "/proc/self/fd/" + std::to_string(path_fd);
  if (::chmod(proc.c_str(), 0700) == 0) return 0;
  if (errno != ENOENT) return -1;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int rc = ::fstat(fd, &st);
  if (rc == 0 && (st.st_dev != checked.st_dev || st.st_ino != checked.st_ino)) {
    errno = ESTALE;  // replaced since it was checked
    rc = -1;
  }
  if (rc == 0) rc = ::fchmod(fd, 0700);
  int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

// Checks an existing path through an O_PATH descriptor opened without
// following a final link, so the mode is set on exactly the directory that was
// checked, and a directory of ours that we cannot read (0300, 0000) can still
// be examined and repaired.
Status check_existing(const fs::path& dir, OwnerCheck owner, const Messages& m) {
  const std::string q = quote_str(dir.native());
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat lst;
    if (::lstat(dir.c_str(), &lst) == 0) {
      if (S_ISLNK(lst.st_mode)) return Error(fmt::format(fmt::runtime(m.symlink), q));
      if (!S_ISDIR(lst.st_mode)) return Error(fmt::format(fmt::runtime(m.not_dir), q));
    }
    return Error::from_errno(err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error e = Error::last_os_error();
    ::close(fd);
    return e;
  }
  uid_t uid = ::getuid();
  if ((uid != 0 || owner == OwnerCheck::kAlways) && st.st_uid != uid) {
    ::close(fd);
    return Error(fmt::format("Directory {} is owned by uid {}, expected current uid {}", q, st.st_uid, uid));
  }
  if ((st.st_mode & 0777) != 0700 && set_mode_0700(fd, dir, st) != 0) {
    Error cause = Error::last_os_error();
    ::close(fd);
    return Error(fmt::format(fmt::runtime(m.chmod_failed), q), cause);
  }
  ::close(fd);
  return {};
}

}  // namespace

Status ensure_private_dir(const fs::path& dir, OwnerCheck owner) {
  static constexpr Messages kExisting{"Refusing to use symlinked directory: {}", "Path exists and is not a directory: {}",
                                      "Failed to enforce 0700 permissions on directory: {}"};
  static constexpr Messages kCreated{"Refusing to use symlinked directory after creation: {}",
                                     "Created path is not a directory: {}",
                                     "Failed to set 0700 permissions on directory: {}"};
  struct stat lst;
  if (::lstat(dir.c_str(), &lst) == 0) return check_existing(dir, owner, kExisting);

  const std::string q = quote_str(dir.native());
  if (auto s = create_private_chain(dir); !s)
    return Error(fmt::format("Failed to create directory with 0700 permissions: {}", q), s.error());
  if (::lstat(dir.c_str(), &lst) != 0)
    return Error(fmt::format("Failed to stat newly created directory: {}", q), Error::last_os_error());
  return check_existing(dir, owner, kCreated);
}

}  // namespace qf

// Unpacking a files clip into a directory: a bundle's entries written out,
// or a manifest's local sources copied. Every step below the target goes
// through directory descriptors and refuses symbolic links, so nothing is
// written outside the target whatever the names say or what lies there.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/base/free_name.hpp"
#include "core/base/fs.hpp"
#include "core/base/private_dir.hpp"
#include "core/base/text.hpp"
#include "core/base/tree_walk.hpp"
#include "core/vault/bundle.hpp"
#include "core/vault/bundle_parts.hpp"

namespace qf::vault {

namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Opened {
  UniqueFd fd;
  std::string name;  // the name it got in its directory
};

std::string quoted(const fs::path& p) { return quote_str(p.native()); }

bool executable_by_name(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext = ascii_lower(file_name.substr(dot + 1));
  return ext == "sh" || ext == "bin" || ext == "run" || ext == "exe" || ext == "appimage";
}

bool executable_by_content(std::string_view data) {
  return data.substr(0, 4) == std::string_view("\x7f" "ELF", 4) || data.substr(0, 2) == "#!";
}

// Our own folder is made private; a folder the user chose is used as it is
// (it may be their home or working directory), and only created when missing.
Result<UniqueFd> open_target(const fs::path& target, ExistingNames existing) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (existing == ExistingNames::kReplace) {
    QF_CHECK(ensure_private_dir(target));
    flags |= O_NOFOLLOW;
  } else {
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) return Error(fmt::format("Failed to open directory {}", quoted(target)), Error::last_os_error());
      QF_CHECK(ensure_private_dir(target));
    }
  }
  int fd = ::open(target.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOTDIR) return Error(fmt::format("Path exists and is not a directory: {}", quoted(target)));
    return Error(fmt::format("Failed to open directory {}", quoted(target)), Error::last_os_error());
  }
  return UniqueFd(fd);
}

// One step down inside our own folder: created private when missing, never
// entered through a symbolic link, mode made 0700 like any private folder.
Result<Opened> enter_private_subdir(const UniqueFd& parent, const std::string& name, const fs::path& shown) {
  std::string q = quoted(shown);
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return Error(fmt::format("Failed to create directory with 0700 permissions: {}", q), Error::last_os_error());
  int fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat st;
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return Error(fmt::format("Refusing to use symlinked directory: {}", q));
      if (!S_ISDIR(st.st_mode)) return Error(fmt::format("Path exists and is not a directory: {}", q));
    }
    return Error(fmt::format("Failed to open directory {}", q), Error::from_errno(err));
  }
  UniqueFd dir(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error(fmt::format("Failed to stat directory {}", q), Error::last_os_error());
  uid_t uid = ::geteuid();
  if (uid != 0 && st.st_uid != uid)
    return Error(fmt::format("Directory {} is owned by uid {}, expected current uid {}", q, st.st_uid, uid));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    return Error(fmt::format("Failed to enforce 0700 permissions on directory: {}", q), Error::last_os_error());
  return Opened{std::move(dir), name};
}

// A new private folder beside whatever is there: the first free numbered name.
Result<Opened> make_fresh_subdir(const UniqueFd& parent, const std::string& name, const fs::path& shown_parent) {
  auto made = create_under_free_name(name, false, [&](const std::string& n) {
    return ::mkdirat(parent.get(), n.c_str(), 0700) == 0 ? 0 : errno;
  });
  if (!made)
    return Error(fmt::format("Failed to create directory {}", quoted(shown_parent / name)), std::move(made).error());
  const fs::path shown = shown_parent / *made;
  int fd = ::openat(parent.get(), made->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("Failed to open directory {}", quoted(shown)), Error::last_os_error());
  // The umask may have taken the owner's own bits away.
  (void)::fchmod(fd, 0700);
  return Opened{UniqueFd(fd), std::move(*made)};
}

// Puts new entries into an open directory as `existing` says.
struct Placement {
  ExistingNames existing;

  Result<Opened> folder(const UniqueFd& parent, const std::string& name, const fs::path& shown_parent) const {
    if (existing == ExistingNames::kReplace) return enter_private_subdir(parent, name, shown_parent / name);
    return make_fresh_subdir(parent, name, shown_parent);
  }

  // A file open for writing, mode 0600.
  Result<Opened> file(const UniqueFd& parent, const std::string& name, const fs::path& shown_parent) const {
    if (existing == ExistingNames::kReplace) {
      std::string q = quoted(shown_parent / name);
      struct stat st;
      if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return Error(fmt::format("Refusing to write through symlink at {}", q));
      int fd = ::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return Error(fmt::format("Failed to open {} with O_NOFOLLOW + 0600", q), Error::last_os_error());
      (void)::fchmod(fd, 0600);
      return Opened{UniqueFd(fd), name};
    }
    int fd = -1;
    // O_EXCL: a file, folder or link of that name, dangling or not, is taken.
    auto made = create_under_free_name(name, true, [&](const std::string& n) {
      fd = ::openat(parent.get(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      return fd >= 0 ? 0 : errno;
    });
    if (!made) return Error(fmt::format("Failed to create {}", quoted(shown_parent / name)), std::move(made).error());
    return Opened{UniqueFd(fd), std::move(*made)};
  }
};

Result<std::string> write_entry(const UniqueFd& dir, const std::string& name, std::string_view data,
                                const fs::path& shown_parent, const Placement& place) {
  QF_TRY(out, place.file(dir, name, shown_parent));
  if (auto w = write_all_fd(out.fd.get(), data); !w)
    return Error(fmt::format("Failed to write payload to {}", quoted(shown_parent / out.name)), std::move(w).error());
  if (executable_by_content(data) || executable_by_name(out.name)) (void)::fchmod(out.fd.get(), 0755);
  return std::move(out.name);
}

// Contents and permission bits of one regular file.
Result<std::string> copy_file_into(const fs::path& src, const UniqueFd& dir, const std::string& name,
                                   const fs::path& shown_parent, const Placement& place) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return Error(fmt::format("Failed to open {}", quoted(src)), Error::last_os_error());
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Error(fmt::format("Failed to open {}", quoted(src)), Error::last_os_error());
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("Not a regular file: {}", quoted(src)));
  QF_TRY(out, place.file(dir, name, shown_parent));
  const std::string shown = quoted(shown_parent / out.name);
  // In the kernel first (no trip through our memory; a reflink where the
  // file system shares extents); by hand where it cannot (another file
  // system on an old kernel, special files that call themselves regular).
  bool by_hand = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.fd.get(), nullptr, size_t{1} << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n > 0) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF)
      return Error(fmt::format("Failed to write {}", shown), Error::last_os_error());
    by_hand = true;
    break;
  }
  char buf[65536];
  while (by_hand) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fmt::format("Failed to read {}", quoted(src)), Error::last_os_error());
    if (n == 0) break;
    if (auto w = write_all_fd(out.fd.get(), std::string_view(buf, static_cast<size_t>(n))); !w)
      return Error(fmt::format("Failed to write {}", shown), std::move(w).error());
  }
  if (::fchmod(out.fd.get(), st.st_mode & 07777) != 0)
    return Error(fmt::format("Failed to set the mode of {}", shown), Error::last_os_error());
  return std::move(out.name);
}

// Folders and regular files of `src` into the open folder `dest`; links
// and anything else are skipped. Deep trees are walked without recursion.
Status copy_tree_into(const fs::path& src, UniqueFd dest, const fs::path& shown, const Placement& place) {
  std::vector<std::pair<UniqueFd, fs::path>> folders;
  folders.emplace_back(std::move(dest), shown);
  return walk_directory_tree(src, [&](const TreeEntry& e) -> Result<WalkStep> {
    while (folders.size() > e.depth) folders.pop_back();
    const auto& [parent, parent_shown] = folders.back();
    const std::string name = e.path.filename();
    if (S_ISDIR(e.st.st_mode)) {
      QF_TRY(made, place.folder(parent, name, parent_shown));
      fs::path made_shown = parent_shown / made.name;
      folders.emplace_back(std::move(made.fd), std::move(made_shown));
    } else if (S_ISREG(e.st.st_mode)) {
      QF_CHECK(copy_file_into(e.path, parent, name, parent_shown, place));
    }
    return WalkStep::kContinue;
  });
}

// Whether `inner` is `outer` or lies below it, as both resolve on disk
// (`inner` need not exist yet).
Result<bool> lies_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  const fs::path i = fs::weakly_canonical(inner, ec);
  if (ec) return Error::from_errno(ec.value());
  const fs::path o = fs::weakly_canonical(outer, ec);
  if (ec) return Error::from_errno(ec.value());
  return std::mismatch(o.begin(), o.end(), i.begin(), i.end()).first == o.end();
}

bool same_file_at(const UniqueFd& dir, const std::string& name, const fs::path& other) {
  struct stat a, b;
  return ::fstatat(dir.get(), name.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 && ::stat(other.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A prepared copy of `source` takes the name a copy would get. Anything
// amiss with it (gone, not a plain file, another size, a file system that
// cannot rename without replacing) leaves it where it is, for its maker to
// remove, and the source is copied as usual.
std::optional<std::string> adopt_prepared(const PreparedCopies* prepared, const fs::path& source,
                                          const struct stat& source_st, const UniqueFd& root,
                                          const std::string& name) {
  if (!prepared) return std::nullopt;
  auto it = prepared->find(source.native());
  if (it == prepared->end()) return std::nullopt;
  const std::string& hidden = it->second;
  UniqueFd fd(::openat(root.get(), hidden.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != source_st.st_size)
    return std::nullopt;
  if (::fchmod(fd.get(), source_st.st_mode & 07777) != 0) return std::nullopt;
  auto made = create_under_free_name(name, true, [&](const std::string& n) {
    return ::renameat2(root.get(), hidden.c_str(), root.get(), n.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  });
  if (!made) return std::nullopt;
  return std::move(*made);
}

Result<std::vector<fs::path>> copy_manifest_sources(const std::vector<fs::path>& sources, const UniqueFd& root,
                                                    const fs::path& target, const Placement& place,
                                                    const PreparedCopies* prepared) {
  std::vector<fs::path> out;
  for (const auto& s : sources) {
    const std::string name = s.filename();
    if (name.empty() || name == "." || name == "..") continue;
    // A source already in the target is listed, never copied onto itself.
    if (same_path(target / name, s) || same_file_at(root, name, s)) {
      push_unique(out, target / name);
      continue;
    }
    struct stat st;
    if (::stat(s.c_str(), &st) != 0)
      return Error(fmt::format("Source file no longer exists on this device: {}", s.native()), Error::last_os_error());
    if (S_ISDIR(st.st_mode)) {
      // A copy into the source's own subtree (a manifest naming a parent of
      // the target) would copy its own copy again, without end.
      QF_TRY(inside, lies_within(target / name, s));
      if (inside)
        return Error(fmt::format("Cannot copy directory {} into itself: {}", quoted(s), quoted(target / name)));
      QF_TRY(made, place.folder(root, name, target));
      fs::path placed = target / made.name;
      QF_CHECK(copy_tree_into(s, std::move(made.fd), placed, place));
      push_unique(out, placed);
    } else if (S_ISREG(st.st_mode)) {
      if (auto adopted = adopt_prepared(prepared, s, st, root, name)) {
        push_unique(out, target / *adopted);
        continue;
      }
      QF_TRY(used, copy_file_into(s, root, name, target, place));
      push_unique(out, target / used);
    }
  }
  return out;
}

Result<std::vector<fs::path>> write_bundle_entries(const std::vector<RawBundleEntry>& entries, const UniqueFd& root,
                                                   const fs::path& target, const Placement& place) {
  std::vector<fs::path> out;
  // The folders this unpacking made, by the entry path that led to them:
  // later entries of a folder join it under the name it got.
  std::map<std::string, std::string> made;
  for (const auto& e : entries) {
    auto comps = sanitised_components(e.name);
    if (comps.empty()) comps.push_back("file.bin");
    fs::path shown = target;
    std::string key, top;
    UniqueFd held;
    const UniqueFd* at = &root;
    for (size_t i = 0; i + 1 < comps.size(); ++i) {
      key += (i ? "/" : "") + comps[i];
      auto known = made.find(key);
      Opened next;
      if (known != made.end()) {
        int fd = ::openat(at->get(), known->second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
          return Error(fmt::format("Failed to open directory {}", quoted(shown / known->second)),
                       Error::last_os_error());
        next = Opened{UniqueFd(fd), known->second};
      } else {
        QF_TRY(opened, place.folder(*at, comps[i], shown));
        next = std::move(opened);
        made.emplace(key, next.name);
      }
      shown /= next.name;
      if (i == 0) top = next.name;
      held = std::move(next.fd);
      at = &held;
    }
    QF_TRY(written, write_entry(*at, comps.back(), e.data, shown, place));
    if (comps.size() == 1) top = written;
    push_unique(out, target / top);
  }
  return out;
}

}  // namespace

Result<std::vector<fs::path>> unpack_payload_files(std::string_view payload, const fs::path& target,
                                                   ExistingNames existing, const PreparedCopies* prepared) {
  QF_TRY(root, open_target(target, existing));
  const Placement place{existing};
  if (payload.starts_with(kMetaManifestMagic)) {
    QF_TRY(sources, manifest_local_sources(payload));
    QF_TRY(copied, copy_manifest_sources(sources, root, target, place, prepared));
    if (!copied.empty()) return copied;
  }
  auto entries = read_bundle_entries(payload);
  if (!entries) return Error("Invalid QuillFern file bundle payload");
  return write_bundle_entries(*entries, root, target, place);
}

Result<std::vector<fs::path>> resolve_clip_file_paths_in(std::string_view payload, const fs::path& transfer_dir) {
  if (payload.starts_with(kMetaManifestMagic))
    if (auto sources = parse_meta_manifest(payload)) return *sources;
  return unpack_payload_files(payload, transfer_dir);
}

}  // namespace qf::vault

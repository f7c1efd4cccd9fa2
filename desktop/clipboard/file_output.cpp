#include "desktop/clipboard/file_output.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "core/base/free_name.hpp"
#include "core/base/fs.hpp"
#include "core/base/private_dir.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"

namespace qf {

namespace {

namespace fs = std::filesystem;

std::string short_clip_id(std::string_view clip_id) {
  std::string out;
  for (char c : clip_id) {
    if (out.size() == 12) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
  }
  return out.empty() ? "clip" : out;
}

// Creates what is missing with 0700 and leaves an existing directory as it
// is: it may be the user's working directory or a folder they chose.
Status ensure_output_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("Path exists and is not a directory: " + dir.string());
  }
  if (errno != ENOENT) return Error::last_os_error();
  return ensure_private_dir(dir);
}

// Devices, FIFOs and sockets take the bytes as a stream, like a shell's
// redirection would give them; only a regular file is ever replaced.
using Fill = std::function<Status(int fd)>;

std::optional<Status> write_to_existing_stream(const fs::path& path, const Fill& fill) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
  const std::string q = quote_str(path.native());
  int fd = -1;
  if (S_ISSOCK(st.st_mode)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path)
      return Error(fmt::format("Failed to connect to socket {}", q), Error::from_errno(ENAMETOOLONG));
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      Error e = Error::last_os_error();
      ::close(fd);
      return Error(fmt::format("Failed to connect to socket {}", q), e);
    }
  } else {
    fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) return Error(fmt::format("Failed to open {}", q), Error::last_os_error());
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
    // Replaced by a regular file meanwhile: that one goes the usual way.
    ::close(fd);
    return std::nullopt;
  }
  Status written = fill(fd);
  if (::close(fd) != 0 && written.ok() && errno != EINTR) written = Error::last_os_error();
  if (!written) return Error(fmt::format("Failed to write {}", q), std::move(written).error());
  return Status{};
}

// Replaces `target` whole, as write_file_atomic does (a temporary of the
// same name pattern, renamed over it; the name holds the old file or the
// whole new one), but without flushing to disk: the user's copy, written as
// `cp` or `curl -o` write theirs and as `--out DIR` always was. The two
// flushes cost more than the rest of a 16 MiB clip's paste.
Status write_output_atomic(const fs::path& target, const Fill& fill, OutputFile* from) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = target.filename().native();
  // A file of ours that may go: renamed over the target (the name holds the
  // old file or the whole new one, as with a temporary), no byte copied.
  if (from && from->movable && ::rename(from->path.c_str(), target.c_str()) == 0) {
    from->moved = true;
    remove_stale_files(dir, [&](std::string_view n) { return is_own_temporary_name(n, name); });
    return {};
  }
  uint32_t tag[2];
  random_bytes(tag, sizeof tag);
  const fs::path tmp = join(dir, fmt::format(".{}.{:08x}{:08x}.tmp", target.filename().native(), tag[0], tag[1]));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::last_os_error();
  Status written = ::fchmod(fd, 0600) == 0 ? fill(fd) : Status(Error::last_os_error());
  if (::close(fd) != 0 && written.ok()) written = Error::last_os_error();
  if (written.ok() && ::rename(tmp.c_str(), target.c_str()) != 0) written = Error::last_os_error();
  if (!written.ok()) {
    ::unlink(tmp.c_str());
    return written;
  }
  remove_stale_files(dir, [&](std::string_view n) { return is_own_temporary_name(n, name); });
  return {};
}

Fill fill_with(std::string_view bytes) {
  return [bytes](int fd) { return write_all_fd(fd, bytes); };
}

Fill fill_from(const OutputFile& from) {
  return [&from](int fd) { return copy_file_bytes(from.fd, 0, from.size, fd); };
}

std::string output_file_name(std::string_view clip_id, std::string_view mime,
                             const std::optional<std::string>& name_hint) {
  auto short_id = short_clip_id(clip_id);
  if (name_hint && !trim(*name_hint).empty()) {
    auto last = ordinary_last_component(*name_hint);
    return last ? *last : "clip-" + short_id;
  }
  return fmt::format("quillfern-{}.{}", short_id, clip_file_extension(mime));
}

Result<fs::path> write_new_file_in(const fs::path& dir, const std::string& name, const Fill& fill, OutputFile* from) {
  QF_CHECK(ensure_output_dir(dir));
  fs::path path;
  auto made = create_under_free_name(name, true, [&](const std::string& candidate) {
    path = dir.empty() ? fs::path(candidate) : join(dir, candidate);
    if (from && from->movable) {
      // Taken by a rename that never replaces: a taken name tries the next.
      if (::renameat2(AT_FDCWD, from->path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        from->moved = true;
        return 0;
      }
      if (errno == EEXIST) return EEXIST;
      // Another file system, or no renameat2 there: copied instead.
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    auto written = fill(fd);
    if (::close(fd) != 0 && written.ok()) written = Error::last_os_error();
    if (!written.ok()) {
      ::unlink(path.c_str());
      return written.error().os_code ? written.error().os_code : EIO;
    }
    return 0;
  });
  if (!made) return std::move(made).error();
  return path;
}

}  // namespace

std::string clip_file_extension(std::string_view mime) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTable = {{
      {"text/rtf", "rtf"},        {"application/rtf", "rtf"}, {"text/html", "html"},
      {"image/png", "png"},       {"image/jpg", "jpg"},       {"image/jpeg", "jpg"},
      {"image/gif", "gif"},       {"image/bmp", "bmp"},       {"image/x-bmp", "bmp"},
      {"image/x-ms-bmp", "bmp"},  {"image/svg", "svg"},       {"image/svg+xml", "svg"},
      {"image/ico", "ico"},       {"image/x-icon", "ico"},    {"image/vnd.microsoft.icon", "ico"},
      {"image/webp", "webp"},     {"image/avif", "avif"},     {"image/tiff", "tiff"},
      {"image/x-tiff", "tiff"},   {"audio/mp3", "mp3"},       {"audio/mpeg", "mp3"},
      {"audio/wav", "wav"},       {"audio/x-wav", "wav"},     {"audio/ogg", "ogg"},
      {"audio/flac", "flac"},     {"video/mp4", "mp4"},       {"video/webm", "webm"},
      {"video/x-matroska", "mkv"}, {"application/pdf", "pdf"}, {"application/zip", "zip"},
  }};
  for (const auto& [m, ext] : kTable)
    if (m == mime) return std::string(ext);
  return "bin";
}

std::optional<std::string> ordinary_last_component(std::string_view name) {
  std::string text = utf8_lossy(name);
  for (char& c : text)
    if (c == '\\') c = '/';
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto slash = text.rfind('/');
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

Result<fs::path> write_clip_to_file(std::string_view clip_id, std::string_view payload, std::string_view mime,
                                    const std::optional<std::string>& name_hint, const fs::path& dir) {
  return write_new_file_in(dir, output_file_name(clip_id, mime, name_hint), fill_with(payload), nullptr);
}

Result<fs::path> write_clip_to_file(std::string_view clip_id, OutputFile& from, std::string_view mime,
                                    const std::optional<std::string>& name_hint, const fs::path& dir) {
  return write_new_file_in(dir, output_file_name(clip_id, mime, name_hint), fill_from(from), &from);
}

Status write_named_output_file(const fs::path& path, std::string_view bytes) {
  if (auto streamed = write_to_existing_stream(path, fill_with(bytes))) return std::move(*streamed);
  QF_CHECK(ensure_output_dir(path.parent_path()));
  return write_output_atomic(path, fill_with(bytes), nullptr);
}

Status write_named_output_file(const fs::path& path, OutputFile& from) {
  if (auto streamed = write_to_existing_stream(path, fill_from(from))) return std::move(*streamed);
  QF_CHECK(ensure_output_dir(path.parent_path()));
  return write_output_atomic(path, fill_from(from), &from);
}

}  // namespace qf

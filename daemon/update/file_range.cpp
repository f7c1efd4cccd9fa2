/*
 * Reads a slice of a local file into memory. The length is first clamped to what the file holds
 * according to fstat, then a read loop gathers the bytes. The path appears in error texts as an
 * escaped JSON string.
 */
#include "daemon/update/file_range.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/json.hpp"

namespace qf::update {

namespace {

// The path as a debug string: in double quotes, escaped.
std::string quoted(const std::filesystem::path& p) { return json::compact(json::Json(p.string())); }

}  // namespace

Result<std::string> read_file_range(const std::filesystem::path& path, uint64_t offset,
                                    std::optional<uint64_t> length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("Failed to open binary file {}", quoted(path)), Error::last_os_error());
  // Closes the descriptor on every return below, the error returns included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return Error(fmt::format("Failed to stat binary file {}", quoted(path)), Error::last_os_error());
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (offset >= size) return std::string();
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    return Error(fmt::format("Failed to seek to offset {} in {}", offset, quoted(path)), Error::last_os_error());
  // The offset is below the size here, so the subtraction cannot wrap, while offset + length
  // could. With size 10, offset 8 and length 5, the 2 bytes left are read.
  uint64_t count = (length && size - offset >= *length) ? *length : size - offset;
  std::string out(static_cast<size_t>(count), '\0');
  size_t got = 0;
  while (got < count) {
    ssize_t n = ::read(fd, out.data() + got, static_cast<size_t>(count) - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("Failed to read {} bytes at offset {} from {}", count, offset, quoted(path)),
                   Error::last_os_error());
    }
    // The file became shorter after fstat; the resize below drops the unread zero filler.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace qf::update

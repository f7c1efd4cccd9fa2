#include "cli/clipboard/file_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/private_dir.hpp"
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

std::pair<std::string, std::string> split_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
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
  auto short_id = short_clip_id(clip_id);
  QF_CHECK(ensure_output_dir(dir));
  std::string name;
  if (name_hint && !trim(*name_hint).empty()) {
    auto last = ordinary_last_component(*name_hint);
    name = last ? *last : "clip-" + short_id;
  } else {
    name = fmt::format("quillfern-{}.{}", short_id, clip_file_extension(mime));
  }
  auto [stem, ext] = split_extension(name);
  for (unsigned n = 0; n < 10000; ++n) {
    auto candidate = n == 0 ? name : fmt::format("{} ({}){}", stem, n, ext);
    auto path = dir.empty() ? fs::path(candidate) : join(dir, candidate);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Error::last_os_error();
    }
    auto written = write_all_fd(fd, payload);
    if (::close(fd) != 0 && written.ok()) written = Error::last_os_error();
    if (!written.ok()) {
      ::unlink(path.c_str());
      return std::move(written).error();
    }
    return path;
  }
  return Error::from_errno(EEXIST);
}

Status write_named_output_file(const fs::path& path, std::string_view bytes) {
  QF_CHECK(ensure_output_dir(path.parent_path()));
  return write_file_atomic(path, bytes, 0600);
}

}  // namespace qf

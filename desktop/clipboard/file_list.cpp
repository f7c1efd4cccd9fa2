/*
 * Converts between file-list text and filesystem paths. Reading keeps only the paths that exist
 * now, while the writers format whatever they are given without checking it. Both URI formats
 * encode through file_uri_for_path; the plain list doesn't.
 */
#include "desktop/clipboard/file_list.hpp"

#include <sys/stat.h>

#include "core/base/text.hpp"
#include "core/vault/preview.hpp"

namespace qf {

namespace fs = std::filesystem;


std::vector<fs::path> existing_paths_in_file_list(std::string_view bytes) {
  std::vector<fs::path> paths;
  std::string text = utf8_lossy(bytes);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto line = trim(std::string_view(text).substr(start, end - start));
    // Moved on before the line is judged, so that a skipped line can't repeat the loop.
    start = end + 1;
    if (line.empty() || line.starts_with('#') || line == "copy" || line == "cut") continue;
    fs::path p = vault::file_uri_to_path(line);
    // stat follows links, so a dangling link is dropped, while folders are kept.
    struct stat st {};
    if (!p.empty() && ::stat(p.c_str(), &st) == 0) paths.push_back(std::move(p));
  }
  return paths;
}

std::string file_uri_for_path(const fs::path& path) {
  // A relative path means nothing to the application that receives the URI.
  std::error_code ec;
  fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) abs = path;
  std::string text = utf8_lossy(abs.native());
  for (char& c : text)
    if (c == '\\') c = '/';
  std::string uri = "file://";
  if (!text.starts_with('/')) uri += '/';
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Bytes must be unsigned here: a negative char would index kHex out of range. A space becomes
  // "%20" and "é" becomes "%C3%A9".
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '/' || c == ':' || c == '@' || c == '_' || c == '~';
    if (keep) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  return uri;
}

// Newlines go before each URI, so none trails the last; an empty selection gives just "copy".
std::string gnome_copied_files_text(const std::vector<fs::path>& paths) {
  std::string out = "copy";
  for (const auto& p : paths) {
    out += '\n';
    out += file_uri_for_path(p);
  }
  return out;
}

std::string uri_list_text(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += file_uri_for_path(p);
    out += "\r\n";
  }
  return out;
}

std::string plain_path_list(const std::vector<fs::path>& paths) {
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += '\n';
    out += utf8_lossy(paths[i].native());
  }
  return out;
}

}  // namespace qf

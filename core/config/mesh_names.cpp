/*
 * Maps a mesh name to the text its files carry: normalise, check, and fall back to "default" when
 * blank. The directory scan sends names found on disk through the same steps, so a file belongs to
 * a mesh exactly when its name part would be mapped to that mesh's file name.
 */
#include "core/config/mesh_names.hpp"

#include <dirent.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace qf {

std::string normalize_mesh_name(std::string_view name) { return unicode_lower(trim(name)); }

Status validate_mesh_name_component(std::string_view name) {
  auto invalid = [&] { return Error(fmt::format("Invalid mesh name '{}'", utf8_lossy(name))); };
  std::string_view t = trim(name);
  if (t.empty() || name == "." || name == "..") return invalid();
  for (size_t i = 0; i < name.size();) {
    char32_t cp;
    size_t len;
    if (!decode_utf8(name, i, cp, len)) {
      i += len;  // kept as bytes; only the characters below are refused
      continue;
    }
    if (cp == '/' || cp == '\\' || cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) return invalid();
    i += len;
  }
  return {};
}

Result<std::string> mesh_file_name(std::string_view mesh) {
  std::string n = normalize_mesh_name(mesh);
  if (n.empty()) return std::string("default");
  QF_CHECK(validate_mesh_name_component(n));
  return n;
}

std::vector<std::string> mesh_name_spellings_in(const std::filesystem::path& dir, std::string_view prefix,
                                                std::string_view suffix, std::string_view file_name) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // The `<=` demands at least one character between prefix and suffix: "peers-.json" has 11,
    // just 6 + 5, and is skipped. It also keeps the subtraction below from wrapping.
    if (n.size() <= prefix.size() + suffix.size() || !n.starts_with(prefix) || !n.ends_with(suffix)) continue;
    std::string_view x = n.substr(prefix.size(), n.size() - prefix.size() - suffix.size());
    // A blank middle part is refused here, before mesh_file_name could turn it into "default".
    if (x == file_name || !validate_mesh_name_component(x)) continue;
    auto named = mesh_file_name(x);
    if (named && *named == file_name) out.emplace_back(x);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string index_journal_file_name(std::string_view file_name) {
  return fmt::format("index-{}\\journal.json", file_name);
}

bool mesh_names_match(std::string_view a, std::string_view b) { return eq_ignore_ascii_case(a, b); }

}  // namespace qf

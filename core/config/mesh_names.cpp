#include "core/config/mesh_names.hpp"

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

bool mesh_names_match(std::string_view a, std::string_view b) { return eq_ignore_ascii_case(a, b); }

}  // namespace qf

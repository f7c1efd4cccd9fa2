/*
 * Finds an unused name by trying to create each numbered candidate rather than by looking first,
 * so no other process can take the name between a check and the creation.
 */
#include "core/base/free_name.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace qf {

std::string numbered_name(const std::string& name, unsigned n, bool split_extension) {
  if (n == 0) return name;
  auto dot = split_extension ? name.rfind('.') : std::string::npos;
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  // Only the last dot splits: "a.tar.gz" on try 1 becomes "a.tar (1).gz".
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

Result<std::string> create_under_free_name(const std::string& name, bool split_extension,
                                           const std::function<int(const std::string&)>& create) {
  for (unsigned n = 0; n < 10000; ++n) {
    std::string candidate = numbered_name(name, n, split_extension);
    int err = create(candidate);
    if (err == 0) return candidate;
    if (err != EEXIST) return Error::from_errno(err);
  }
  return Error::from_errno(EEXIST);
}

}  // namespace qf

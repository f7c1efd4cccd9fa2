/*
 * Looks up process environment variables and copies the text out of getenv's storage at once;
 * env_counts adds the test that separates a usable value from noise.
 */
#include "core/base/env.hpp"

#include <cstdlib>

#include "core/base/text.hpp"

namespace qf {

std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_counts(const char* name) {
  auto v = env_raw(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  auto t = trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace qf

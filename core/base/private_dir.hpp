#pragma once
// The private-directory rule: a real directory (no symbolic link), owned by
// the current user, mode exactly 0700; created with its parents when missing.

#include <filesystem>

#include "core/base/error.hpp"

namespace qf {

enum class OwnerCheck {
  // The owner is not looked at when running as uid 0.
  kUnlessRoot,
  // The owner must be the real user even under uid 0 (shared places like /tmp).
  kAlways,
};

Status ensure_private_dir(const std::filesystem::path& dir, OwnerCheck owner = OwnerCheck::kUnlessRoot);

}  // namespace qf

#pragma once
// A depth-first walk of a directory tree that keeps its place on the heap,
// not on the call stack: a tree of any depth is walked on a small worker
// stack, and no descriptor stays open per level.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>

#include "core/base/error.hpp"

namespace qf {

struct TreeEntry {
  std::filesystem::path path;  // the top joined with the entry's relative path
  size_t depth = 0;            // 1 for the top's own entries
  struct stat st {};           // as lstat saw it
};

enum class WalkStep { kContinue, kStop };

// Visits every entry below `top`, each directory before what it holds, in
// the order each directory lists them. Symbolic links are skipped, never
// followed (the top itself is the caller's choice). A directory that cannot
// be listed or an entry whose status cannot be read ends the walk with that
// error, as does an error of `visit`.
Status walk_directory_tree(const std::filesystem::path& top,
                           const std::function<Result<WalkStep>(const TreeEntry&)>& visit);

}  // namespace qf

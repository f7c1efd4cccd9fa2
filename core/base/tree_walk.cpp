/*
 * Walks a tree with an explicit stack of listings in place of recursion. The last `Level` is the
 * directory being worked on: its next name becomes an entry and goes to `visit`, and a directory's
 * own listing is then pushed, so its contents come before its remaining siblings. A used-up
 * listing is popped.
 */
#include "core/base/tree_walk.hpp"

#include <string>
#include <vector>

namespace qf {

namespace {

namespace fs = std::filesystem;

struct Level {
  fs::path dir;
  std::vector<fs::path> names;
  size_t next = 0;
};

// The whole listing is read at once, so the directory is closed again
// before anything below it is opened.
Result<Level> list_level(const fs::path& dir) {
  Level level{dir, {}, 0};
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error::from_errno(ec.value());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Error::from_errno(ec.value());
    level.names.push_back(it->path().filename());
  }
  // A failed increment turns the iterator into the end one, so the loop stops and that error is
  // seen only here.
  if (ec) return Error::from_errno(ec.value());
  return level;
}

}  // namespace

Status walk_directory_tree(const fs::path& top, const std::function<Result<WalkStep>(const TreeEntry&)>& visit) {
  std::vector<Level> levels;
  QF_TRY(first, list_level(top));
  levels.push_back(std::move(first));
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      continue;
    }
    TreeEntry entry;
    entry.path = level.dir / level.names[level.next++];
    entry.depth = levels.size();
    if (::lstat(entry.path.c_str(), &entry.st) != 0) return Error::last_os_error();
    if (S_ISLNK(entry.st.st_mode)) continue;
    QF_TRY(step, visit(entry));
    if (step == WalkStep::kStop) return {};
    if (S_ISDIR(entry.st.st_mode)) {
      QF_TRY(below, list_level(entry.path));
      // This may move the stack's storage, so `level` must not be used after it.
      levels.push_back(std::move(below));
    }
  }
  return {};
}

}  // namespace qf

/*
 * Finds a checkout of the project's sources on this machine. find_source_repo gathers starting
 * points in order of preference, then walks from each one up to the file system root until
 * is_source_checkout accepts a directory. The first hit wins and is recorded in the config
 * directory, where the next search reads it back as its second choice, after QUILLFERN_REPO_DIR.
 */
#include "core/binaries/source_repo.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"

namespace qf::binaries {

namespace {

constexpr uint64_t kRepoPathCap = 64 * 1024;
constexpr uint64_t kCMakeListsCap = 1u << 20;

// stat follows symbolic links, so a dangling link counts as absent. The type is not checked: a
// ".git" file, as git writes in a linked worktree, passes like a directory.
bool exists_following(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// `project(quillfern` with CMake's freedom of letter case in the command
// name and blanks before the parenthesis and the name.
bool declares_quillfern(std::string_view text) {
  // Lowering the whole text makes the project name match in any letter case too, not just the
  // command.
  std::string lower = ascii_lower(text);
  std::string_view t = lower;
  for (size_t at = t.find("project"); at != std::string_view::npos; at = t.find("project", at + 1)) {
    // Rejects a longer word that ends in "project", such as "my_project(".
    if (at > 0 && is_ident(t[at - 1])) continue;
    size_t i = at + 7;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    if (i >= t.size() || t[i] != '(') continue;
    ++i;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    if (t.substr(i, 9) != "quillfern") continue;
    // The name must end here as well: "quillfern)" and "quillfern VERSION" match,
    // "quillfern-tools" does not.
    if (i + 9 < t.size() && is_ident(t[i + 9])) continue;
    return true;
  }
  return false;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  // An unset or empty HOME falls back to the user's passwd entry.
  if (auto h = env_raw("HOME"); h && !h->empty()) return std::filesystem::path(*h);
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

bool is_source_checkout(const std::filesystem::path& dir) {
  if (!exists_following(dir / ".git")) return false;
  auto text = read_file_capped(dir / "CMakeLists.txt", kCMakeListsCap);
  return text && declares_quillfern(*text);
}

std::optional<std::filesystem::path> find_source_repo() {
  std::vector<std::filesystem::path> candidates;
  if (auto v = env_counts("QUILLFERN_REPO_DIR")) candidates.emplace_back(*v);
  std::optional<std::string> recorded;
  const std::filesystem::path config = resolve_config_dir();
  const std::filesystem::path record = config / "repo.path";
  if (auto text = read_own_file_capped(record, kRepoPathCap); text && is_valid_utf8(*text)) {
    std::string t(trim(*text));
    if (!t.empty()) {
      recorded = t;
      candidates.emplace_back(t);
    }
  }
  std::error_code ec;
  if (auto cwd = std::filesystem::current_path(ec); !ec) candidates.push_back(cwd);
  if (auto exe = current_exe_path()) candidates.push_back(std::filesystem::path(*exe).parent_path());
  if (auto home = home_dir())
    for (auto sub : {"Source/Repos/quillfern", "Repos/quillfern", "quillfern", "src/quillfern"})
      candidates.push_back(*home / sub);
  candidates.emplace_back("/datadisk/Repos/quillfern");

  for (const auto& start : candidates) {
    if (start.empty()) continue;
    std::filesystem::path dir = start.is_absolute() ? start : std::filesystem::absolute(start, ec);
    if (ec) continue;
    // Folding "." and ".." first matters because parent_path just cuts off the last component; for
    // "/a/b/.." it would give "/a/b", a step down rather than up.
    dir = dir.lexically_normal();
    for (;;) {
      if (is_source_checkout(dir)) {
        std::string text = utf8_lossy(dir.native());
        // Writes just when the root differs from the record. A record naming
        // "/src/quillfern/build" is thus replaced by "/src/quillfern" once the walk finds it
        // there.
        if (!recorded || *recorded != text) {
          (void)create_dir_all(config);
          // The write happens under the lock and is skipped without it; a failure is ignored,
          // since the directory found is valid either way.
          if (auto lock = lock_state_file(record)) (void)write_file_atomic(record, text, 0600);
        }
        return dir;
      }
      auto parent = dir.parent_path();
      // The root is its own parent, which ends the walk and moves on to the next candidate.
      if (parent == dir || parent.empty()) break;
      dir = parent;
    }
  }
  return std::nullopt;
}

}  // namespace qf::binaries

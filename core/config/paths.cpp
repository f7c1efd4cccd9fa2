/*
 * Resolves directories through a chain of fallbacks: environment variables first, then the home
 * directory, then the working directory or /tmp. The configuration path is only computed, while
 * the runtime and transfer directories go through ensure_private_dir before they are returned. The
 * transfer functions build on each other: transfer_file_path asks transfer_files_dir for a base,
 * which first tries resolve_runtime_dir. A clip id becomes part of a path only after
 * transfer_dir_name has filtered it.
 */
#include "core/config/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/base/process.hpp"

namespace qf {

namespace {

std::optional<std::string> password_db_home() {
  long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // Without a limit from sysconf the buffer starts at 512 bytes; each ERANGE multiplies it by 4,
  // so the sixth and last try has 524288.
  size_t size = n < 0 ? 512 : static_cast<size_t>(n);
  // Some entries need more than the advertised size; grow a few times.
  for (int attempt = 0; attempt < 6; ++attempt, size *= 4) {
    std::vector<char> buf(size);
    struct passwd pw;
    struct passwd* res = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE) continue;
    if (rc != 0 || res == nullptr || res->pw_dir == nullptr || res->pw_dir[0] == '\0') return std::nullopt;
    // Copied, because pw_dir points into buf, which is freed on return.
    return std::string(res->pw_dir);
  }
  return std::nullopt;
}

fs::path tmp_fallback(const char* stem) { return fs::path("/tmp/" + std::string(stem) + std::to_string(::getuid())); }

}  // namespace

std::optional<std::string> home_dir() {
  if (auto h = env_raw("HOME"); h && !h->empty()) return h;
  return password_db_home();
}

std::vector<fs::path> engine_program_candidates() {
  std::vector<fs::path> out;
  if (auto exe = current_exe_path()) {
    fs::path dir = fs::path(*exe).parent_path();
    out.push_back(dir / "quillfern-desktop");
    fs::path up = dir;
    int levels = 0;
    // The climb stops at the root: from /src/app/build/bin three steps give /src, but from
    // /usr/bin only two are possible, so no bundle path is added.
    for (; levels < 3 && up.has_relative_path(); ++levels) up = up.parent_path();
    if (levels == 3) out.push_back(up / "dist/bundle/quillfern-desktop");
  }
  if (auto home = home_dir()) {
    out.push_back(fs::path(*home) / ".local/lib/quillfern/quillfern-desktop");
    out.push_back(fs::path(*home) / ".local/bin/quillfern-desktop");
  }
  out.push_back("/usr/local/bin/quillfern-desktop");
  out.push_back("/usr/bin/quillfern-desktop");
  return out;
}

fs::path resolve_config_dir() {
  if (auto v = env_counts("QUILLFERN_CONFIG_DIR")) return fs::path(*v);
  if (auto v = env_counts("XDG_CONFIG_HOME")) return join(*v, "quillfern");
  if (auto home = home_dir()) return join(join(*home, ".config"), "quillfern");
  // Only a value that is not valid UTF-8 can get here.
  if (auto raw = env_raw("XDG_CONFIG_HOME"); raw && !raw->empty() && (*raw)[0] == '/')
    return join(*raw, "quillfern");
  return join(".", "quillfern");
}

Result<fs::path> resolve_runtime_dir() {
  if (auto v = env_counts("QUILLFERN_RUNTIME_DIR")) {
    fs::path dir(*v);
    QF_CHECK(ensure_private_dir(dir));
    return dir;
  }
  uid_t uid = ::getuid();
  if (auto v = env_counts("XDG_RUNTIME_DIR")) {
    struct stat st;
    // lstat does not follow a symlink, so a link fails S_ISDIR. A directory that fails these tests
    // leads on to /tmp, not to an error.
    if (::lstat(v->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (uid == 0 || st.st_uid == uid)) {
      fs::path dir = join(*v, "quillfern");
      if (ensure_private_dir(dir)) return dir;
    }
  }
  // A shared place: the directory must belong to the real user even under uid 0.
  fs::path dir = tmp_fallback("quillfern-");
  QF_CHECK(ensure_private_dir(dir, OwnerCheck::kAlways));
  return dir;
}

Result<fs::path> transfer_files_dir() {
  if (auto rt = resolve_runtime_dir()) {
    fs::path dir = join(*rt, "files");
    if (ensure_private_dir(dir)) return dir;
  }
  fs::path dir = tmp_fallback("quillfern-files-");
  QF_CHECK(ensure_private_dir(dir, OwnerCheck::kAlways));
  return dir;
}

std::string transfer_dir_name(std::string_view clip_id) {
  std::string name;
  for (char c : clip_id) {
    // The limit counts kept characters, not those read: "ab/../c_1" gives "abc1". With dots and
    // slashes dropped, the name cannot be ".." or a nested path.
    if (name.size() == 16) break;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (ok) name += c;
  }
  return name.empty() ? "clip" : name;
}

Result<fs::path> transfer_file_path(std::string_view clip_id) {
  QF_TRY(base, transfer_files_dir());
  fs::path dir = join(base, transfer_dir_name(clip_id));
  QF_CHECK(ensure_private_dir(dir));
  return dir;
}

}  // namespace qf

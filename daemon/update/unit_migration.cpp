/*
 * Rewrites an outdated user service unit so that the daemon may write below the home directory,
 * then has systemd reload its units. The new text is computed in memory, and nothing is written or
 * reloaded when it equals the old. If the direct write fails, a shell command started through
 * systemd-run makes the same edit.
 */
#include "daemon/update/unit_migration.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"

namespace qf::update {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kUnitReadCap = 1u << 20;
// Must stay in step with migrated_unit_text. The unit's path arrives as $1, since the word after
// the script becomes $0.
constexpr const char* kSedScript =
    "sed -i -e 's/ProtectHome=read-only/ProtectHome=false/g' -e 's|ReadWritePaths=%h/.config/quillfern "
    "/tmp|ReadWritePaths=-%h/.config/quillfern -%h/.local -%h/.cache /tmp|g' \"$1\" && systemctl --user "
    "daemon-reload";

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // Moves past the inserted text, so a replacement that contains the searched text cannot loop for
  // ever.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

std::optional<std::string> home_dir() {
  if (auto h = env_raw("HOME"); h && !h->empty()) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

void run_quiet(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stdout_mode = StreamMode::kNull;
  spec.stderr_mode = StreamMode::kNull;
  // The service manager can be slow, but the daemon's start must not hang on it.
  spec.timeout = 30s;
  (void)run_process(spec);
}

}  // namespace

std::string migrated_unit_text(const std::string& text) {
  // Also guards the second replacement: an old ReadWritePaths line alone is left as it is.
  if (text.find("ProtectHome=read-only") == std::string::npos) return text;
  std::string out = text;
  replace_all(out, "ProtectHome=read-only", "ProtectHome=false");
  replace_all(out, "ReadWritePaths=%h/.config/quillfern /tmp",
              "ReadWritePaths=-%h/.config/quillfern -%h/.local -%h/.cache /tmp");
  return out;
}

void migrate_systemd_user_unit() {
  if (env_is_set("QUILLFERN_CONFIG_DIR") || env_is_set("QUILLFERN_IPC_SOCKET")) return;
  auto home = home_dir();
  if (!home) return;
  std::filesystem::path unit = std::filesystem::path(*home) / ".config/systemd/user/quillfern.service";
  auto text = read_file_capped(unit, kUnitReadCap);
  if (!text || !is_valid_utf8(*text)) return;
  std::string out = migrated_unit_text(*text);
  if (out == *text) return;
  // The old unit makes the home directory read-only for this very process, so the write can fail;
  // a transient unit runs outside that restriction.
  if (write_file_atomic(unit, out, 0644)) {
    run_quiet({"systemctl", "--user", "daemon-reload"});
  } else {
    run_quiet({"systemd-run", "--user", "--collect", "--wait", "/bin/sh", "-c", kSedScript, "quillfern-unit-migrate",
               unit.string()});
  }
}

}  // namespace qf::update

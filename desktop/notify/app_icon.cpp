#include "desktop/notify/app_icon.hpp"

#include <sys/stat.h>

#include "core/base/fs.hpp"
#include "core/config/paths.hpp"
#include "core/config/state_file.hpp"
#include "desktop/notify/dispatch.hpp"
#include "desktop/resources/embedded.hpp"

namespace qf::notify {

namespace fs = std::filesystem;

namespace {

bool exists_any(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string install_app_icon() {
  const fs::path config_dir = resolve_config_dir();
  const fs::path in_config = config_dir / "icons/quillfern.png";
  std::optional<fs::path> hicolor, pixmaps;
  if (auto home = home_dir()) {
    hicolor = fs::path(*home) / ".local/share/icons/hicolor/128x128/apps/quillfern.png";
    pixmaps = fs::path(*home) / ".local/share/pixmaps/quillfern.png";
  }
  auto install = [](const fs::path& file, bool private_parent) {
    if (exists_any(file)) return;
    // Our own configuration directory is private when we make it; the
    // shared icon folders follow the umask.
    if (private_parent) (void)state::create_dirs(file.parent_path());
    else (void)create_dir_all(file.parent_path());
    (void)write_file_atomic(file, resources::app_icon_png(), 0644);
  };
  install(in_config, true);
  if (hicolor) install(*hicolor, false);
  if (pixmaps) install(*pixmaps, false);
  for (const auto& p : {hicolor, pixmaps, std::optional<fs::path>(in_config)})
    if (p && exists_any(*p)) return p->string();
  return "quillfern";
}

void notify_desktop_with_icon(std::string_view title, std::string_view body) {
  // The icon is installed for the notice's sake only: a silenced notice
  // (tests and scripted runs among them) leaves the home directory alone.
  if (!desktop_notifications_wanted()) return;
  (void)install_app_icon();
  notify_desktop(title, body);
}

}  // namespace qf::notify

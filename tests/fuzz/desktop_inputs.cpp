// What the desktop hands the tray and its registrations: a user's uca.xml,
// gsettings' keybinding list, xfconf's listings and shortcut values,
// accelerator texts from config.json. The merge keeps every element of the
// user's that is not ours and holds exactly one copy of our actions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/tray/tray_applet.hpp"
#include "desktop/hotkeys/bindings.hpp"
#include "desktop/hotkeys/registration.hpp"
#include "desktop/integration/file_manager.hpp"

namespace {

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string program = "/usr/bin/quillfern";
  if (auto merged = qf::integration::merge_thunar_actions(text, program)) {
    const std::string block = qf::integration::thunar_actions_block(program);
    if (!merged->ends_with(block + "</actions>\n")) std::abort();
    if (count(*merged, "<unique-id>quillfern-copy</unique-id>") < 1) std::abort();
    // Merging again changes nothing.
    auto again = qf::integration::merge_thunar_actions(*merged, program);
    if (!again || *again != *merged) std::abort();
  }
  for (const auto& item : qf::hotkeys::strip_quote_chars(text))
    if (item.empty()) std::abort();
  for (const auto& plugin : qf::tray_panel_plugins(text))
    if (!plugin.starts_with("/plugins/plugin-")) std::abort();
  (void)qf::hotkeys::is_own_hotkey_command(text);
  auto b = qf::hotkeys::parse_accelerator(text, "Ctrl+Win+C", "copy", "Copy Selection", {"copy", "-s"}, 'c');
  if (b.mask == 0 || b.display.empty()) std::abort();
  return 0;
}

/*
 * Captures what is selected in the focused window by trying sources in order: a clipboard holding
 * something other than plain text, then the primary selection, then the clipboard as it stands.
 * Cut and file managers get their shortcut before the first read, while elsewhere a copy shortcut
 * goes out only when the primary selection gave nothing. Held modifier keys are waited out first,
 * since they would combine with the shortcut.
 */
#include <chrono>
#include <thread>

#include "desktop/clipboard/reader.hpp"
#include "desktop/clipboard/window.hpp"
#include "desktop/clipboard/writer.hpp"
#include "core/base/env.hpp"

namespace qf {

namespace {

// Highlighted text becomes the clipboard too, so a later paste gives what the
// user just captured.
CapturedSelection from_primary(std::string text, bool cut) {
  write_system_clipboard("clip", text, "text/plain", {"text/plain"}, std::nullopt);
  return CapturedSelection{std::move(text), "text/plain", cut};
}

}  // namespace

Result<CapturedSelection> capture_active_selection(bool cut, const KeyShortcutSender& send) {
  using namespace std::chrono_literals;
  if (!env_is_set("DISPLAY") && !env_is_set("WAYLAND_DISPLAY"))
    return Error("No graphical display server detected (DISPLAY or WAYLAND_DISPLAY).");
  wait_for_modifier_release();
  auto window = active_window_class(std::nullopt);
  const bool terminal = window && description_is_terminal(*window);
  const bool file_manager = is_file_manager_window(std::nullopt);

  auto press = [&](std::string_view shortcut) {
    if (send) send(shortcut);
  };
  bool sent = false;
  if (cut) {
    press(terminal ? "ctrl+shift+c" : "ctrl+x");
    sent = true;
  } else if (file_manager) {
    press("ctrl+c");
    sent = true;
  }
  // Gives the target time to take over the clipboard before it is read.
  if (sent) std::this_thread::sleep_for(80ms);

  if (auto c = read_system_clipboard(); c && c->mime != "text/plain")
    return CapturedSelection{std::move(c->data), std::move(c->mime), cut};
  if (auto text = read_primary_selection(); text && !text->empty()) return from_primary(std::move(*text), cut);
  // Nothing has been sent only when cut is false, so the false passed below equals cut.
  if (!sent) {
    press(terminal ? "ctrl+shift+c" : "ctrl+c");
    std::this_thread::sleep_for(75ms);
    if (auto text = read_primary_selection(); text && !text->empty()) return from_primary(std::move(*text), false);
  }
  if (auto c = read_system_clipboard(); c && !c->data.empty())
    return CapturedSelection{std::move(c->data), std::move(c->mime), cut};
  return Error("Failed to read active selection or clipboard. Ensure xclip or wl-paste is installed.");
}

}  // namespace qf

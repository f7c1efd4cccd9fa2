/*
 * Turns a TrayModel and the list of running transfers into a tree of MenuEntry values, and carries
 * out the entry the user picks. Actions split in two. Switching the mesh and cancelling transfers
 * run on the caller's thread and reload the model before they return, so the caller must hold the
 * lock that guards it. The dialogs and the dashboard run on detached threads that get copied
 * values and never touch the model.
 */
#include "desktop/tray/menu.hpp"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/config/mesh_ops.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/pairing_state.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "desktop/notify/app_icon.hpp"
#include "desktop/dialogs/launchers.hpp"
#include "desktop/resources/embedded.hpp"
#include "desktop/tray/background.hpp"

namespace qf::tray {

namespace fs = std::filesystem;

namespace {

MenuEntry item(std::string label, std::string icon, MenuAction action, std::string mesh = {}, bool enabled = true) {
  MenuEntry e;
  e.label = std::move(label);
  e.icon = std::move(icon);
  e.action = action;
  e.mesh = std::move(mesh);
  e.enabled = enabled;
  return e;
}

MenuEntry separator() {
  MenuEntry e;
  e.kind = MenuEntry::Kind::kSeparator;
  return e;
}

// In a label a single "_" marks the access key, so free text has each one doubled to show as
// itself: "my_file" becomes "my__file".
std::string doubled_underscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

// Dialogs and the dashboard never run on the thread that serves the bus.
void on_thread(std::function<void()> job) {
  // The thread is detached and may outlive the caller, its entry and the model's lock, so a job
  // must own what it uses: the closures passed in capture copies, not references.
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the action is dropped; the tray goes on.
  }
}

void cancel_active_transfers(TrayModel& model) {
  auto n = cancel_all_transfers(resolve_config_dir());
  load_tray_snapshot(model);
  // A failed cancelling is counted as 0.
  notify::notify_desktop_with_icon("QuillFern", fmt::format("Cancelled {} active transfer(s)", n ? *n : 0));
}

void switch_active_mesh(TrayModel& model, const std::vector<std::string>& names, size_t index) {
  // The index refers to the options as they were when the menu was built. With two names, index 2
  // ends here and nothing changes.
  if (index >= names.size()) return;
  // This refers into the entry's options, not into model.meshes, which load_tray_snapshot() clears
  // below while `chosen` is still needed.
  const std::string& chosen = names[index];
  const fs::path dir = resolve_config_dir();
  // Under the registry's lock: a mesh created meanwhile by another process
  // is not lost.
  std::string active;
  auto saved = update_mesh_registry(mesh_registry_path(dir), [&](MeshRegistry& reg) -> Status {
    QF_CHECK(set_active_mesh(reg, chosen));
    // Read back from the registry after the change, so the pairing session starts under the name
    // the registry now holds.
    active = reg.active_mesh;
    return {};
  });
  // The model has not been touched yet, so a failed save leaves the tray as it was.
  if (!saved) return;
  (void)start_pairing_session(active, static_cast<int64_t>(pairing_pin_ttl_ms(dir)));
  // Set before the reload, because load_tray_snapshot() keeps active_mesh as it is when the
  // registry cannot be read.
  model.active_mesh = chosen;
  load_tray_snapshot(model);
  notify::notify_desktop_with_icon("QuillFern", fmt::format("Switched to mesh '{}'", chosen));
}

}  // namespace

std::vector<MenuEntry> build_tray_menu(const TrayModel& model, const std::vector<ActiveTransferEntry>& transfers) {
  std::vector<MenuEntry> top;
  // Without transfers the whole block is left out, its separator included. The transfer lines
  // themselves are disabled and carry no action.
  if (!transfers.empty()) {
    for (const auto& t : transfers)
      top.push_back(item(doubled_underscores(format_transfer_line(t)), "network-transmit-receive", MenuAction::kNone,
                         {}, false));
    top.push_back(item("_Cancel Active Transfer", "process-stop", MenuAction::kCancelTransfers));
    top.push_back(separator());
  }
  const std::string& mesh = model.active_mesh;
  MenuEntry sub = item(fmt::format("_Mesh: {}", mesh), "network-workgroup", MenuAction::kNone);
  sub.kind = MenuEntry::Kind::kSubmenu;
  MenuEntry radio;
  radio.kind = MenuEntry::Kind::kRadio;
  radio.action = MenuAction::kSwitchMesh;
  radio.options = model.meshes;
  // Names are compared without regard to case: with meshes "default" and "Lab" and the active mesh
  // "lab", `selected` becomes 1. It stays 0 when no name matches.
  for (size_t i = 0; i < model.meshes.size(); ++i) {
    if (eq_ignore_ascii_case(model.meshes[i], mesh)) {
      radio.selected = i;
      break;
    }
  }
  sub.children.push_back(std::move(radio));
  sub.children.push_back(separator());
  sub.children.push_back(item(fmt::format("_Status: '{}'", mesh), "dialog-information", MenuAction::kStatus, mesh));
  sub.children.push_back(item("_Join Mesh...", "insert-link", MenuAction::kJoin, mesh));
  sub.children.push_back(item("_Create Mesh...", "list-add", MenuAction::kCreate));
  // Rename and Delete stay in the menu for 'default', only disabled, so the submenu has the same
  // number of entries for every mesh.
  const bool is_default = eq_ignore_ascii_case(mesh, "default");
  sub.children.push_back(is_default
                             ? item("_Rename Mesh (disabled for 'default')", "document-edit", MenuAction::kRename, mesh, false)
                             : item(fmt::format("_Rename '{}'...", mesh), "document-edit", MenuAction::kRename, mesh));
  sub.children.push_back(is_default
                             ? item("_Delete Mesh (disabled for 'default')", "edit-delete", MenuAction::kDelete, mesh, false)
                             : item(fmt::format("_Delete '{}'...", mesh), "edit-delete", MenuAction::kDelete, mesh));
  top.push_back(std::move(sub));
  top.push_back(separator());
  top.push_back(item("_Open Web Dashboard", "web-browser", MenuAction::kDashboard));
  top.push_back(item("_About QuillFern", "help-about", MenuAction::kAbout));
  top.push_back(separator());
  top.push_back(item("_Quit", "application-exit", MenuAction::kQuit));
  return top;
}

// The transfers are read anew at each call, so two calls with an equal model can give different
// menus.
std::vector<MenuEntry> build_tray_menu(const TrayModel& model) {
  return build_tray_menu(model, load_active_transfers(resolve_config_dir()));
}

std::vector<Pixmap> tray_icon_pixmaps(bool dark) {
  constexpr size_t k48 = 48 * 48 * 4;
  constexpr size_t k24 = 24 * 24 * 4;
  const std::string_view all = resources::tray_pixmap_bytes();
  // The resource holds the light pair, then the dark pair, each with the larger image first. A
  // pair takes 9216 + 2304 = 11520 bytes, so the dark 48 x 48 image starts at 11520 and the dark
  // 24 x 24 one at 20736. The pixmaps are views into the resource, not copies.
  const size_t base = dark ? k48 + k24 : 0;
  return {Pixmap{48, 48, all.substr(base, k48)}, Pixmap{24, 24, all.substr(base + k48, k24)}};
}

void run_menu_action(TrayModel& model, const MenuEntry& e, std::optional<size_t> option) {
  const std::string mesh = e.mesh;
  switch (e.action) {
    case MenuAction::kNone:
      return;
    case MenuAction::kCancelTransfers:
      cancel_active_transfers(model);
      return;
    case MenuAction::kSwitchMesh:
      if (option) switch_active_mesh(model, e.options, *option);
      return;
    case MenuAction::kStatus:
      on_thread([mesh] { dialogs::show_status_dialog(mesh); });
      return;
    case MenuAction::kJoin:
      on_thread([mesh] { dialogs::show_join_mesh_dialog(mesh); });
      return;
    case MenuAction::kCreate:
      on_thread([] { dialogs::show_create_mesh_dialog(); });
      return;
    case MenuAction::kRename:
      on_thread([mesh] { dialogs::show_rename_mesh_dialog(mesh); });
      return;
    case MenuAction::kDelete:
      on_thread([mesh] { dialogs::show_delete_mesh_dialog(mesh); });
      return;
    case MenuAction::kDashboard:
      on_thread([] { dialogs::open_web_dashboard(); });
      return;
    case MenuAction::kAbout:
      on_thread([] { dialogs::show_about_dialog(); });
      return;
    case MenuAction::kQuit:
      // Does not return, so the caller's lock on the model stays held until the process ends.
      quit_tray_applet();
  }
}

void on_tray_activate(TrayModel& model, int32_t x, int32_t y) {
  load_tray_snapshot(model);
  // Copied while the model is still locked; the thread reads the name after the caller has let go.
  const std::string mesh = model.active_mesh;
  on_thread([mesh, x, y] { dialogs::show_quick_menu(mesh, x, y, true); });
}

void quit_tray_applet() {
  // With an error_code the removal does not throw, so a pid file that is already gone does not
  // stop the quitting.
  std::error_code ec;
  fs::remove(tray_pid_file(resolve_config_dir()), ec);
  // _exit() does not flush stdio, hence the two calls here. It also skips static destructors,
  // which could otherwise run while detached dialog threads are still using those objects.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace qf::tray

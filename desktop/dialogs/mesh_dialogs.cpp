// Joining, creating, renaming and deleting meshes, and the About box.
#include <fmt/format.h>

#include "core/base/link.hpp"
#include "core/base/text.hpp"
#include "core/base/version.hpp"
#include "core/config/mesh_names.hpp"
#include "core/config/mesh_ops.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/pairing_state.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "desktop/notify/app_icon.hpp"
#include "desktop/dialogs/info_pages.hpp"
#include "desktop/dialogs/launchers.hpp"
#include "desktop/dialogs/runner.hpp"
#include "desktop/integration/file_manager.hpp"

namespace qf::dialogs {

namespace {

namespace fs = std::filesystem;

void notify(const std::string& body) { notify::notify_desktop_with_icon("QuillFern", body); }

// Joins the chain from first entry to last with ": " between them. It is used for failed registry
// updates, where the later entries can carry the cause.
std::string error_text(const Error& e) {
  std::string out;
  for (const auto& m : e.chain()) out += (out.empty() ? "" : ": ") + m;
  return out;
}

// What every mesh change is followed by, as the mesh commands do: the live
// PIN belongs to the active mesh, and the file managers list the meshes.
void after_mesh_change() {
  // The registry is read again from disk and not handed over by the caller, so this must run after
  // the change has been saved. Run earlier, it would start the pairing session for the mesh that
  // was active before.
  const fs::path dir = resolve_config_dir();
  auto reg = load_mesh_registry(mesh_registry_path(dir));
  // An unreadable registry falls back to "default", so the session and the file manager entries
  // are still renewed.
  const std::string active = reg ? reg->active_mesh : "default";
  (void)start_pairing_session(active, static_cast<int64_t>(pairing_timeout_ms(dir)));
  integration::refresh_file_manager_actions(dir);
}

}  // namespace

// An answer containing "pin=123456&x=1" gives "123456". " 123456 " has no such parameter, so
// value_or keeps the answer itself and trim removes the spaces.
std::string pairing_value_of(std::string_view answer) {
  return std::string(trim(link_parameter(answer, "pin").value_or(answer)));
}

// Asks for a PIN or link, has the program's own command do the joining, and shows the outcome in a
// dialog. The mesh argument says which mesh a PIN is paired for; a mesh link is passed on without
// it.
void show_join_mesh_dialog(std::string_view mesh, std::optional<std::string> join_uri) {
  std::vector<std::string> script{"--join-mesh-dialog", "--mesh", std::string(mesh), "--quillfern-bin", program_path()};
  if (join_uri) {
    script.push_back("--join-uri");
    script.push_back(*join_uri);
  }
  if (run_gui_script(script)) return;
  std::vector<std::string> entry{"--entry", "--title=Join Existing Mesh Network",
                                 "--text=<b>Enter 6-digit Verification PIN or Pairing URL:</b>\n<small>Connects to a "
                                 "peer on your LAN and synchronizes vault clips and mutual mTLS trust.</small>",
                                 "--ok-label=🔗 Join Mesh", "--cancel-label=✕ Cancel", "--width=440"};
  // A clicked link only fills the entry: pairing trusts the other side with
  // every future clip, so it waits for the user's own confirmation.
  if (join_uri) entry.push_back("--entry-text=" + *join_uri);
  auto a = ask_zenity(entry);
  if (!a.ok() || a.text.empty()) return;
  // A mesh link (no PIN) does what it says once the user confirmed it.
  const std::string answer(trim(a.text));
  // Three kinds of answer come in. A mesh link goes whole to "mesh join"; a pairing link is
  // excluded here so that its PIN is extracted below; anything else, such as 123456, goes to
  // "pair" as typed.
  const bool mesh_link = is_quillfern_link(answer) && !is_pairing_link(answer);
  std::vector<std::string> args;
  if (mesh_link) {
    args = {"mesh", "join", answer};
  } else {
    // For mesh "work" and PIN 123456 the arguments become --mesh work pair 123456. This assignment
    // replaces the whole list, so it has to come before the two push_back calls.
    if (mesh != "default") args = {"--mesh", std::string(mesh)};
    args.push_back("pair");
    args.push_back(pairing_value_of(answer));
  }
  // The limit is 300, against 30 for fetching a PIN, because this command also synchronizes the
  // vault. The calling thread waits for it.
  auto run = run_program(args, {}, 300);
  // A program that never started has only a start_error to show. One that ran and failed is
  // reported through reason() at the end.
  if (!run.started) {
    show_zenity_message({"--error", "--title=Join Mesh Error",
                         fmt::format("--text=<b>Failed to execute quillfern {}:</b>\n", mesh_link ? "mesh join" : "pair") +
                             pango_escape(run.start_error)});
    return;
  }
  if (mesh_link && run.ok()) {
    // The name comes from the link's own "mesh" parameter, with the word "joined" in its place if
    // there is none. The notification gets the plain text and the markup dialog an escaped copy.
    const std::string joined = fmt::format("✓ Joined mesh '{}'", link_parameter(answer, "mesh").value_or("joined"));
    notify(joined);
    show_zenity_message({"--info", "--title=Mesh Joined Successfully", fmt::format("--text=<b>{}</b>", pango_escape(joined))});
    return;
  }
  if (run.ok()) {
    notify("✓ Successfully joined mesh and synchronized vault!");
    show_zenity_message({"--info", "--title=Mesh Joined Successfully",
                         "--text=<b>✓ Device trust established and vault synchronized!</b>"});
    return;
  }
  // Reached by both kinds of join once the program has run without success. The reason is escaped
  // because it can hold characters that Pango would read as markup.
  show_zenity_message({"--error", "--title=Join Mesh Failed", "--text=<b>Failed to join mesh:</b>\n" + pango_escape(run.reason())});
}

// Adds the mesh to the registry and makes it the active one within a single update, so both
// changes are saved together.
void show_create_mesh_dialog() {
  if (run_gui_script({"--create-mesh-dialog", "--quillfern-bin", program_path()})) return;
  auto a = ask_zenity({"--entry", "--title=Create New Mesh Network",
                       "--text=<b>Enter name for the new mesh network:</b>\n<small>Examples: work, mobile, lab, team "
                       "(creates an isolated 256-bit ChaCha20-Poly1305 vault key)</small>",
                       "--ok-label=➕ Create Mesh", "--cancel-label=✕ Cancel", "--width=420"});
  if (!a.ok() || a.text.empty()) return;
  // Set only inside the callback, so it tells a name turned down by create_mesh from a failure to
  // load or save the registry. It is checked before saved, so a refusal gets the error dialog and
  // other failures a notification.
  std::optional<Error> refused;
  auto saved = update_mesh_registry(mesh_registry_path(resolve_config_dir()), [&](MeshRegistry& reg) -> Status {
    auto created = create_mesh(reg, a.text);
    if (!created) {
      // The error is copied here before the next line moves it out of created; in the reverse
      // order the dialog could show an empty message.
      refused = created.error();
      return std::move(created).error();
    }
    (void)set_active_mesh(reg, a.text);
    return {};
  });
  if (refused) {
    show_zenity_message({"--error", "--title=Create Mesh Error",
                         "--text=<b>Failed to create mesh:</b>\n" + pango_escape(refused->message)});
    return;
  }
  if (!saved) {
    notify("Error: " + error_text(saved.error()));
    return;
  }
  after_mesh_change();
  notify(fmt::format("Switched to mesh '{}'", trim(a.text)));
}

// The default mesh is turned away before any window opens. For the others the registry entry is
// renamed first, then the mesh's files, then the pairing session and file manager entries are
// renewed.
void show_rename_mesh_dialog(std::string_view mesh) {
  if (eq_ignore_ascii_case(mesh, "default")) {
    notify("Default mesh cannot be renamed");
    return;
  }
  if (run_gui_script({"--rename-mesh-dialog", "--mesh", std::string(mesh), "--quillfern-bin", program_path()})) return;
  auto a = ask_zenity({"--entry", fmt::format("--title=Rename Mesh: {}", mesh),
                       fmt::format("--text=<b>Enter new name for mesh network '<i>{}</i>':</b>\n<small>Encrypted vault "
                                   "key, clips, and paired peers will be preserved.</small>",
                                   pango_escape(mesh)),
                       fmt::format("--entry-text={}", mesh), "--ok-label=✎ Rename Mesh", "--cancel-label=✕ Cancel",
                       "--width=420"});
  // Names are compared ignoring case, so changing "work" to "Work" counts as no change and ends
  // here, as does confirming the pre-filled name.
  if (!a.ok() || a.text.empty() || eq_ignore_ascii_case(a.text, mesh)) return;
  std::optional<Error> refused;
  std::string new_name;
  const fs::path dir = resolve_config_dir();
  auto saved = update_mesh_registry(mesh_registry_path(dir), [&](MeshRegistry& reg) -> Status {
    auto renamed = rename_mesh(reg, mesh, a.text);
    if (!renamed) {
      refused = renamed.error();
      return std::move(renamed).error();
    }
    // Takes the name the registry entry ended up with, not the typed text, so that the files and
    // the notification agree with the registry.
    new_name = renamed->name;
    return {};
  });
  if (refused) {
    show_zenity_message({"--error", "--title=Rename Mesh Error",
                         "--text=<b>Failed to rename mesh:</b>\n" + pango_escape(refused->message)});
    return;
  }
  if (!saved) {
    notify("Error: " + error_text(saved.error()));
    return;
  }
  // The files are renamed only once the registry is saved. If the save fails, they keep the old
  // name, which is still the one in the registry.
  rename_mesh_files(dir, normalize_mesh_name(mesh), new_name);
  after_mesh_change();
  notify(fmt::format("Renamed mesh '{}' to '{}'", mesh, new_name));
}

// Removes the mesh from the registry after one confirmation, then renews the pairing session,
// since the active mesh may have changed with it.
void show_delete_mesh_dialog(std::string_view mesh) {
  if (run_gui_script({"--delete-mesh-dialog", "--mesh", std::string(mesh), "--quillfern-bin", program_path()})) return;
  auto a = ask_zenity({"--question", "--icon-name=quillfern", fmt::format("--title=Delete Mesh: {}", mesh),
                       fmt::format("--text=<b>Are you sure you want to delete mesh network '<i>{}</i>'?</b>\n\nAll "
                                   "encrypted clips and keys for this mesh will be permanently removed.\nThe active "
                                   "mesh will revert to '<b>default</b>'.",
                                   pango_escape(mesh)),
                       "--ok-label=🗑 Delete Mesh", "--cancel-label=✕ Cancel", "--width=420"});
  if (!a.ok()) return;
  // As `mesh delete` does: the entry goes, and the mesh's key, index and
  // peers are moved aside, so a later mesh of that name starts afresh.
  bool refused = false;
  auto saved = update_mesh_registry(mesh_registry_path(resolve_config_dir()), [&](MeshRegistry& reg) -> Status {
    auto done = delete_mesh(reg, mesh);
    // Keeps delete_mesh's own refusal apart from a failure of the update itself; only the latter
    // leads to the notification with the error chain.
    refused = !done;
    return done;
  });
  if (refused) return;
  if (!saved) {
    notify("Error: " + error_text(saved.error()));
    return;
  }
  after_mesh_change();
  notify(fmt::format("Mesh '{}' deleted", mesh));
}

void show_about_dialog() {
  // The script gets the version through QF_VERSION, while the fallback below formats the same
  // constant into its own text, so both show the same number.
  if (run_gui_script({"--about", "--quillfern-bin", program_path()}, {{"QF_VERSION", std::string(kVersion)}})) return;
  auto a = ask_zenity(
      {"--info", "--icon-name=quillfern", "--title=About QuillFern",
       fmt::format("--text=<b><big>QuillFern v{}</big></b>\n<i>Sovereign, End-to-End Encrypted P2P Clipboard "
                   "Mesh</i>\n\n• <b>ChaCha20-Poly1305</b> Cryptographic Vault\n• <b>Mutual mTLS</b> Sovereign Peer "
                   "Mesh\n• <b>Native OS</b> StatusNotifierItem Applet\n• <b>Zero-Trust</b> Web Dashboard on your "
                   "own device\n\n<a href=\"https://quillfern.org\">quillfern.org</a>\n<small>Free software. Your "
                   "clips never leave the devices you pair.</small>",
                   kVersion),
       "--ok-label=✕ Close", "--extra-button=🌐 Web Dashboard", "--width=440"});
  if (!a.started) return;
  // The button is looked for without checking ok(), because zenity exits with a non-zero status
  // for an extra button. Any other way of closing the box does nothing.
  if (a.has("Web Dashboard")) open_web_dashboard();
}

}  // namespace qf::dialogs

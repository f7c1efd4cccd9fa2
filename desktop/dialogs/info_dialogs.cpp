// The clear-history, status and pairing dialogs with their zenity fallbacks.
#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/version_compare.hpp"
#include "core/config/device_name.hpp"
#include "core/config/mesh_ops.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_ids.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/preferences.hpp"
#include "core/vault/index.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/references.hpp"
#include "desktop/notify/app_icon.hpp"
#include "desktop/dialogs/info_pages.hpp"
#include "desktop/dialogs/launchers.hpp"
#include "desktop/dialogs/runner.hpp"

namespace qf::dialogs {

namespace {

namespace fs = std::filesystem;

void notify(const std::string& body) { notify::notify_desktop_with_icon("QuillFern", body); }

// Flattens the error's chain into one line for a notification: the entries "cannot open" and "no
// such file" become "cannot open: no such file". The separator is left out while the output is
// still empty, so the text doesn't start with a colon.
std::string error_text(const Error& e) {
  std::string out;
  for (const auto& m : e.chain()) out += (out.empty() ? "" : ": ") + m;
  return out;
}

// Copies the mesh's paired peers out of its registry file, in the order the registry iterates
// them. A path that can't be resolved and a registry that can't be loaded both give an empty list,
// so the caller can't tell these cases from a mesh without peers.
std::vector<std::pair<std::string, PeerEntry>> roster_of(std::string_view mesh) {
  std::vector<std::pair<std::string, PeerEntry>> out;
  auto file = peers_file_for_mesh(resolve_config_dir(), mesh);
  if (!file) return out;
  auto reg = load_peer_registry(*file);
  if (!reg) return out;
  for (auto& [id, p] : reg->peers) out.emplace_back(id, p);
  return out;
}

// Collects what the status page shows. Each source that fails is replaced by a default or left at
// the page's initial value, so there is always a page to draw. It reads everything anew on each
// call and also runs the pairing command, so a call can take noticeable time.
StatusPage gather_status(std::string_view mesh, bool new_pin) {
  const fs::path dir = resolve_config_dir();
  StatusPage page;
  page.mesh = std::string(mesh);
  auto prefs = load_preferences_file(join(dir, "config.json"));
  const AppPreferences p = prefs ? std::move(*prefs) : default_app_preferences();
  // Without a stored id the page shows a generated one. Nothing here writes it back to the
  // preferences.
  page.node_id = p.local_peer_id ? *p.local_peer_id : generate_local_peer_id();
  page.peers = roster_of(mesh);
  auto loaded = load_mesh_registry(mesh_registry_path(dir));
  const MeshRegistry reg = loaded ? std::move(*loaded) : default_mesh_registry();
  // The mesh asked for needn't be the active one, so the page compares the two names, ignoring
  // case, to choose between the Active and Standby badges.
  page.active = eq_ignore_ascii_case(reg.active_mesh, mesh);
  auto found = find_mesh_by_name(reg.meshes, mesh);
  page.mesh_id = found ? found->mesh_id : kNilMeshId;
  // Both the paths and the listing must succeed for the counts to be filled in. Otherwise clips
  // and pinned stay 0, so a zero can also mean that the vault couldn't be read.
  if (auto paths = vault::prepare_vault_paths(mesh)) {
    if (auto clips = vault::list_vault_clips_newest_first(*paths)) {
      page.clips = clips->size();
      for (const auto& c : *clips) page.pinned += c.is_pinned ? 1 : 0;
    }
  }
  page.vault_path = (dir / "vault").string();
  // Only the PIN is kept from the pairing answer. If the command fails, this stores the "------"
  // placeholder that PairingInfo starts with.
  page.pin = fetch_pairing_info(mesh, new_pin).pin;
  return page;
}

// Lets the user pick one peer or all of them, asks again, then has the program's own revoke
// command do the work and notifies the outcome. The peers are those of the status page just shown.
// Nothing is returned, because the status loop gathers the roster again afterwards.
void revoke_flow(std::string_view mesh, const std::vector<std::pair<std::string, PeerEntry>>& peers) {
  std::vector<std::string> args{
      "--list", "--radiolist", "--title=Revoke Peer Access",
      fmt::format("--text=<b>Select a peer to revoke from mesh '<i>{}</i>':</b>\n<small>Mutual mTLS trust will be "
                  "removed and the 256-bit encryption key will be rotated.</small>",
                  pango_escape(mesh)),
      "--column=Pick", "--column=Peer ID", "--column=Endpoint", "--column=Trust",
      "--ok-label=🗑 Revoke Selected Peer", "--cancel-label=✕ Cancel", "--extra-button=⚠️ Revoke All Peers",
      "--width=580", "--height=300"};
  // Each peer adds four cells, matching the four --column options above: Pick, Peer ID, Endpoint
  // and Trust. A cell more or less would shift all later rows. Only the first row is TRUE, so the
  // radio list opens with one peer selected.
  for (size_t i = 0; i < peers.size(); ++i) {
    args.push_back(i == 0 ? "TRUE" : "FALSE");
    args.push_back(peers[i].first);
    args.push_back(fmt::format("{}:{}", peers[i].second.host, peers[i].second.port));
    args.push_back(peers[i].second.is_trusted ? "✓ Trusted" : "Untrusted");
  }
  auto a = ask_zenity(args);
  // From here on the answer is told by its text and not by ok(): zenity exits with status 1 for an
  // extra button as well as for Cancel, but prints the label only for the button.
  if (!a.started) return;
  // Peer ids and mesh names are data in a markup text: escaped.
  if (a.has("Revoke All Peers")) {
    auto sure = ask_zenity({"--question", "--title=Confirm Revoke All",
                            fmt::format("--text=Are you sure you want to revoke and unpair ALL peers on mesh "
                                        "'{}'?\n\nAll peers will lose trust and the 256-bit mesh key will be rotated.",
                                        pango_escape(mesh)),
                            "--ok-label=Revoke All", "--cancel-label=Cancel"});
    if (!sure.ok()) return;
    // The arguments are passed as a list, with --mesh ahead of the subcommand, and --all stands
    // where a single revocation has the peer id.
    auto run = run_program({"--mesh", std::string(mesh), "revoke", "--all"});
    notify(run.ok() ? fmt::format("Revoked all peers on mesh '{}'", mesh) : "Error: " + run.reason());
    return;
  }
  // Cancel prints nothing, so an empty text means that no peer was chosen.
  if (a.text.empty()) return;
  // Keeps the first line of the answer, without the newline zenity ends it with. If there is no
  // newline, find gives npos and substr keeps the whole text.
  std::string peer(trim(a.text.substr(0, a.text.find('\n'))));
  if (peer.empty()) return;
  auto sure = ask_zenity({"--question", "--title=Confirm Revoke Peer",
                          fmt::format("--text=Are you sure you want to revoke peer '{}' on mesh '{}'?\n\nMutual trust "
                                      "will be removed and the 256-bit mesh key will be rotated.",
                                      pango_escape(peer), pango_escape(mesh)),
                          "--ok-label=Revoke Peer", "--cancel-label=Cancel"});
  if (!sure.ok()) return;
  auto run = run_program({"--mesh", std::string(mesh), "revoke", peer});
  // The notification takes the peer and mesh names as they are, while the question above escapes
  // them because zenity reads its text as Pango markup.
  notify(run.ok() ? fmt::format("Revoked peer '{}' on mesh '{}'", peer, mesh) : "Error: " + run.reason());
}

}  // namespace

// Runs the program's own pair command with JSON output and reads the PIN and link from it. It
// reports no error: a failed run, output that doesn't parse or a value that isn't an object
// returns the defaults, "------" and an empty uri.
PairingInfo fetch_pairing_info(std::string_view mesh, bool new_pin) {
  std::vector<std::string> args{"--mesh", std::string(mesh), "pair", "--json"};
  if (new_pin) args.push_back("--new-pin");
  PairingInfo info;
  auto run = run_program(args, {}, 30);
  if (!run.ok()) return info;
  auto v = json::parse_strict(run.out);
  if (!v || !v->is_object()) return info;
  // The two fields are taken independently, so an answer with only a PIN still fills in the PIN. A
  // PIN sent as a JSON number is ignored and the placeholder stays; as a string it keeps its
  // leading zeros.
  if (auto it = v->find("pairing_pin"); it != v->end() && it->is_string()) info.pin = it->get<std::string>();
  if (auto it = v->find("pairing_uri"); it != v->end() && it->is_string()) info.uri = it->get<std::string>();
  return info;
}

// The mesh name "default" is matched in any case, so "Default" with 123456 gives "quillfern pair
// 123456", while "work" gives "quillfern --mesh work pair 123456". The result is plain text: the
// clipboard gets it as it is, and the pairing page escapes it for markup.
std::string pairing_command_line(std::string_view mesh, std::string_view pin) {
  if (eq_ignore_ascii_case(mesh, "default")) return fmt::format("quillfern pair {}", pin);
  return fmt::format("quillfern --mesh {} pair {}", mesh, pin);
}

// Builds one roster row as Pango markup ending in a newline. The peer's id, host, platform,
// version and fingerprint are escaped, since a stray "<" or "&" in them would make the markup of
// the whole dialog invalid.
std::string peer_row_text(const std::string& peer_id, const PeerEntry& p) {
  const std::string platform = resolve_peer_platform(p);
  // The test is for a prefix, not for a part of the name: "darwin" contains "win" but doesn't
  // start with it, so it gets its badge from platform_badge.
  const std::string badge = platform.starts_with("win") ? "<span color='#00a4ef'><b>⊞</b></span>"
                                                         : std::string(platform_badge(p));
  const std::string version = version_label(p.version);
  std::string label;
  // Platform "linux" with version "v2" gives "[linux v2]", a version alone gives "[v2]" without
  // the leading space, and with neither the brackets are left out. version_part is escaped while
  // it is built, so it must not be escaped again in the format call.
  if (!platform.empty() || !version.empty()) {
    std::string version_part;
    if (!version.empty()) {
      if (!platform.empty()) version_part = " ";
      version_part += pango_escape(version);
    }
    label = fmt::format("   <span color='#9ca3af'><tt>[{}{}]</tt></span>", pango_escape(platform), version_part);
  }
  const std::string trust =
      p.is_trusted ? "<span color='#10b981'><b>✓ Trusted</b></span>" : "<span color='#ef4444'>Untrusted</span>";
  std::string fp;
  // An empty fingerprint shows a fixed text and one of up to 20 bytes is shown whole. A longer one
  // is cut, so 64 hex digits become the first 18 and an ellipsis.
  if (p.cert_fingerprint.empty()) fp = "mTLS Ed25519";
  else if (p.cert_fingerprint.size() <= 20) fp = p.cert_fingerprint;
  else {
    // 18 characters, not bytes: a cut inside a UTF-8 sequence is avoided.
    size_t i = 0, chars = 0;
    while (i < p.cert_fingerprint.size() && chars < 18) {
      char32_t cp;
      size_t len;
      // A byte that doesn't decode counts as one character of length 1, so the loop still moves
      // forward on malformed text.
      if (!decode_utf8(p.cert_fingerprint, i, cp, len)) len = 1;
      i += len;
      ++chars;
    }
    fp = p.cert_fingerprint.substr(0, i) + "…";
  }
  return fmt::format("  • {} <b>{}</b>{}   <tt>{}:{}</tt>   [{}]   <small><tt>{}</tt></small>\n", badge,
                     pango_escape(peer_id), label, pango_escape(p.host), p.port, trust, pango_escape(fp));
}

// Builds the text from the given page alone, without reading files or running programs, so it can
// be checked without a desktop.
std::string status_page_text(const StatusPage& s) {
  const std::string badge =
      s.active ? "<span background='#065f46' color='#34d399' weight='bold'>  ● Active Network  </span>"
               : "<span background='#374151' color='#d1d5db' weight='bold'>  ○ Standby Network  </span>";
  // The mesh name and PIN appear in several lines, so they are escaped once here. These copies,
  // the badge and the rows are finished markup; escaping them again would show the entities or
  // tags as text.
  const std::string mesh = pango_escape(s.mesh);
  const std::string pin = pango_escape(s.pin);
  std::string rows;
  for (const auto& [id, p] : s.peers) rows += peer_row_text(id, p);
  if (s.peers.empty())
    rows = fmt::format("  <i>No paired peers on the '{}' network yet.</i>\n  Click <b>🔗 Pair Device...</b> below or "
                       "open the Web Dashboard to sync with other machines.",
                       mesh);
  std::vector<std::string> lines{
      fmt::format("<b><big>QuillFern Network Status</big></b>   {}", badge),
      fmt::format("Target Mesh: <b>{}</b>  •  Node ID: <tt>{}</tt>", mesh, pango_escape(s.node_id)),
      "",
      "<b>─── Network Topology &amp; Cryptography ───</b>",
      fmt::format("<b>Mesh Identifier:</b>   <tt>{}</tt>", pango_escape(s.mesh_id)),
      "<b>Encryption:</b>        <span color='#10b981'><b>🔒 ChaCha20-Poly1305 AEAD</b></span> (isolated 256-bit "
      "symmetric key)",
      "<b>Transport Security:</b> Mutual mTLS (Ed25519 identity certificates)",
      fmt::format("<b>Storage Vault:</b>     <b>{}</b> clips ({} pinned)  •  <tt>{}</tt>", s.clips, s.pinned,
                  pango_escape(s.vault_path)),
      "",
      "<b>─── Instant Device Pairing ───</b>",
      fmt::format("Pair mobile companion or workstation with <b>{}</b>:", mesh),
      fmt::format("Verification PIN: <b><span color='#38bdf8' font_family='monospace' size='larger'>{}</span></b> "
                  "(strictly numeric)   •   <tt>quillfern pair {}</tt>",
                  pin, pin),
      "",
      fmt::format("<b>─── Paired Peers Roster ({}) ───</b>", s.peers.size()),
      rows};
  std::string out;
  // Puts a newline between lines but not after the last one: "a", "" and "b" become "a\n\nb", so
  // an empty entry shows as a blank line.
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string pair_page_text(std::string_view mesh, const PairingInfo& info) {
  // An empty uri, as after a failed fetch, is replaced by the local dashboard address, so the link
  // line is not left blank.
  const std::string link = info.uri.empty() ? "http://127.0.0.1:5288/ui" : info.uri;
  std::vector<std::string> lines{
      "<b><big>Zero-Trust Device Pairing</big></b>",
      fmt::format("Target Mesh: <b><span color='#38bdf8'>{}</span></b>  •  Isolated Vault", pango_escape(mesh)),
      "",
      "<b>6-Digit Verification PIN (Numeric Only):</b>",
      fmt::format("<span font_desc='Monospace Bold 20' color='#38bdf8'>{}</span>", pango_escape(info.pin)),
      "",
      "<b>Workstation CLI Command:</b>",
      fmt::format("<tt>{}</tt>", pango_escape(pairing_command_line(mesh, info.pin))),
      "",
      "<b>Mobile / Companion URI:</b>",
      fmt::format("<small><tt>{}</tt></small>", pango_escape(link)),
      "",
      "<small>Tip: Click <b>🌐 Open Web Dashboard</b> to scan the visual QR code with your phone camera.</small>"};
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The script is tried first, and a true result means it has dealt with the request. Only otherwise
// does the zenity list ask for the scope, and the vault is then cleared in this process.
void show_clear_history_dialog(std::string_view mesh) {
  if (run_gui_script({"--clear-dialog", "--mesh", std::string(mesh), "--quillfern-bin", program_path()})) return;
  auto a = ask_zenity({"--list", "--radiolist", fmt::format("--title=Clear History [{}]", mesh),
                       fmt::format("--text=<b>Clear clipboard history for mesh '<i>{}</i>'?</b>\nSelect which "
                                   "encrypted clips to remove from the local vault:",
                                   pango_escape(mesh)),
                       "--column=Select", "--column=Scope", "TRUE", "Clear unpinned clips only (Recommended)", "FALSE",
                       "Clear ALL clips (including pinned)", "--ok-label=🧹 Clear History", "--cancel-label=✕ Cancel",
                       "--width=440", "--height=230"});
  if (!a.ok()) return;
  // The choice is recognised by a word in the row's text. The second row says "pinned" but not
  // "unpinned", so it selects clearing everything. Rewording the first row without that word would
  // make it delete pinned clips too.
  const bool unpinned_only = a.has("unpinned");
  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths) {
    notify("Error: " + error_text(paths.error()));
    return;
  }
  auto n = vault::clear_vault_clips(*paths, unpinned_only, false);
  notify(n ? fmt::format("Cleared {} items from history", *n) : "Error: " + error_text(n.error()));
}

// Without the script this is a loop: each pass gathers the state, shows a new dialog and acts on
// the button pressed. Peers joined, paired or revoked in one pass therefore show up in the next.
void show_status_dialog(std::string_view mesh) {
  if (run_gui_script({"--status", "--mesh", std::string(mesh), "--quillfern-bin", program_path()})) return;
  bool new_pin = false;
  for (;;) {
    StatusPage page = gather_status(mesh, new_pin);
    std::vector<std::string> args{"--info", "--icon-name=quillfern", fmt::format("--title=QuillFern Status — Mesh: {}", mesh),
                                  "--text=" + status_page_text(page), "--ok-label=✕ Close",
                                  "--extra-button=🔄 Refresh", "--extra-button=🔗 Join Mesh...",
                                  "--extra-button=🔗 Pair Device...", "--extra-button=📋 Copy PIN",
                                  "--extra-button=📋 Copy Mesh ID", "--extra-button=🌐 Web Dashboard"};
    // Revoking is offered only when there are peers, so revoke_flow doesn't open with an empty
    // list.
    if (!page.peers.empty()) args.push_back("--extra-button=🗑 Revoke Peer...");
    args.push_back("--width=560");
    auto a = ask_zenity(args);
    if (!a.started) return;
    // The flag has already been used for this pass. Clearing it here means that only Refresh asks
    // for a new PIN, and that returning from the other buttons doesn't replace one the user may
    // have just copied.
    new_pin = false;
    if (a.has("Refresh")) {
      new_pin = true;
    } else if (a.has("Join Mesh")) {
      show_join_mesh_dialog(mesh);
    } else if (a.has("Pair Device")) {
      show_pair_dialog(mesh);
    } else if (a.has("Copy PIN")) {
      (void)copy_text_with_clipboard_tool(page.pin);
      notify(fmt::format("PIN {} copied to clipboard", page.pin));
    } else if (a.has("Copy Mesh ID")) {
      (void)copy_text_with_clipboard_tool(page.mesh_id);
      notify("Mesh ID copied to clipboard");
    } else if (a.has("Web Dashboard")) {
      open_web_dashboard();
      return;
    } else if (a.has("Revoke Peer")) {
      revoke_flow(mesh, page.peers);
    } else {
      // Close, and shutting the window, print no button label and so end up here, which is the
      // normal way out of the loop.
      return;
    }
  }
}

// Works like the status loop, on the pairing data alone. It can also be opened from the status
// dialog, and its return then continues that loop with a fresh page.
void show_pair_dialog(std::string_view mesh) {
  if (run_gui_script({"--pair", "--mesh", std::string(mesh), "--quillfern-bin", program_path()})) return;
  bool new_pin = false;
  for (;;) {
    PairingInfo info = fetch_pairing_info(mesh, new_pin);
    auto a = ask_zenity({"--info", "--icon-name=quillfern", fmt::format("--title=Pair Device — Mesh: {}", mesh),
                         "--text=" + pair_page_text(mesh, info), "--ok-label=✕ Close", "--extra-button=🔗 Join Mesh...",
                         "--extra-button=📋 Copy PIN", "--extra-button=📋 Copy Command", "--extra-button=🔄 New PIN",
                         "--extra-button=🌐 Open Web Dashboard", "--width=480"});
    if (!a.started) return;
    new_pin = false;
    if (a.has("Join Mesh")) {
      show_join_mesh_dialog(mesh);
    } else if (a.has("Copy PIN")) {
      (void)copy_text_with_clipboard_tool(info.pin);
      notify(fmt::format("PIN {} copied to clipboard", info.pin));
    } else if (a.has("Copy Command")) {
      (void)copy_text_with_clipboard_tool(pairing_command_line(mesh, info.pin));
      notify("Pairing command copied to clipboard");
    } else if (a.has("New PIN")) {
      // Only sets the flag; the fetch at the top of the next pass requests the PIN, and the new
      // dialog shows it.
      new_pin = true;
    } else if (a.has("Open Web Dashboard")) {
      open_web_dashboard();
      return;
    } else {
      return;
    }
  }
}

}  // namespace qf::dialogs

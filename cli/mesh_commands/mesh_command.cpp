/*
 * Carries out the mesh subcommands on a registry loaded once per run. run_mesh_command fills a
 * Session and picks the handler; handlers that change meshes edit the copy in memory, save it, and
 * only then refresh what depends on it. A failed edit or save returns early, so those later steps
 * and the success message are skipped. Listings go to standard output and confirmations to
 * standard error, which keeps JSON output free of other text.
 */
#include "cli/mesh_commands/mesh_command.hpp"

#include <cstdio>
#include <map>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "cli/clip_commands/status_json.hpp"
#include "desktop/dialogs/launchers.hpp"
#include "desktop/integration/file_manager.hpp"
#include "cli/peer_seams/peer_seams.hpp"
#include "core/base/link.hpp"
#include "core/base/text.hpp"
#include "core/base/version_compare.hpp"
#include "core/config/device_name.hpp"
#include "core/config/mesh_names.hpp"
#include "core/config/mesh_ops.hpp"
#include "core/config/pairing_state.hpp"
#include "core/config/peer_ids.hpp"
#include "core/config/peer_revocation.hpp"
#include "core/config/preferences.hpp"
#include "core/vault/index.hpp"
#include "core/vault/layout.hpp"

namespace qf {

namespace {

namespace fs = std::filesystem;

// Listings are best effort: a reader that went away early loses them, the
// command still succeeds.
void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void err(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// The state of one command. ctx is a reference to run_mesh_command's own parameter, so a Session
// must not outlive that coroutine. Changes to reg stay in memory until save().
struct Session {
  RunContext& ctx;
  fs::path registry_path;
  MeshRegistry reg;

  // --mesh when given, else the registry's active mesh.
  std::string target() const { return ctx.mesh_option.value_or(reg.active_mesh); }

  Status save() { return save_mesh_registry(reg, registry_path); }

  // A live PIN stays valid only for the mesh it was made for.
  void renew_pairing_session() {
    // Works from reg.active_mesh, so it has to run after the registry edit. A session that cannot
    // be started does not fail the command, since the mesh change is already saved.
    auto ttl = static_cast<int64_t>(pairing_timeout_ms(ctx.config_dir));
    (void)start_pairing_session(reg.active_mesh, ttl);
  }

  // Receives only the configuration directory, not the registry in memory, which is why callers
  // save first.
  void refresh() { integration::refresh_file_manager_actions(ctx.config_dir); }
};

Status do_list(Session& s, const cli::mesh::List& c) {
  if (c.json)
    out(json::pretty(mesh_list_json(s.reg)) + "\n");
  else
    out(format_mesh_list(s.reg));
  return {};
}

Status do_create(Session& s, const cli::mesh::Create& c) {
  QF_TRY(entry, create_mesh(s.reg, c.name));
  // The registry is written before the new mesh's vault and peer registry are touched, so a failed
  // save leaves neither behind. Their own results are ignored because the mesh already exists by
  // then.
  QF_CHECK(s.save());
  (void)vault::prepare_vault_paths(entry.name);
  (void)load_peer_registry_for_mesh(s.ctx.config_dir, entry.name);
  s.refresh();
  err(fmt::format("✓ Created mesh network '{}' (ID: {}).\n", entry.name, entry.mesh_id));
  return {};
}

Status do_switch(Session& s, const cli::mesh::Switch& c) {
  // An error here returns before the save, leaving the file on disk as it was.
  QF_CHECK(set_active_mesh(s.reg, c.name));
  QF_CHECK(s.save());
  s.renew_pairing_session();
  s.refresh();
  err(fmt::format("✓ Switched active mesh network to '{}'.\n", c.name));
  return {};
}

Status do_rename(Session& s, const cli::mesh::Rename& c) {
  // The dialog takes over from here: this run renames nothing and saves nothing, and an absent
  // name falls back to the target mesh.
  if (c.gui) {
    dialogs::show_rename_mesh_dialog(c.name.value_or(s.target()));
    return {};
  }
  if (!c.name)
    return Error(
        "Usage: quillfern mesh rename <OLD_NAME> <NEW_NAME> or quillfern [-m <OLD_NAME>] mesh rename <NEW_NAME>");
  // With two names the first is the old one. With one, that name is the new one and the target
  // mesh is renamed: "-m home mesh rename work" turns home into work.
  std::string old_name = c.new_name ? *c.name : s.target();
  std::string new_name = c.new_name ? *c.new_name : *c.name;
  // Files left under another spelling of the old name join the mesh's own
  // first, so that the rename moves them too.
  (void)vault::prepare_vault_paths(old_name);
  (void)peers_file_for_mesh(s.ctx.config_dir, old_name);
  QF_TRY(renamed, rename_mesh(s.reg, old_name, new_name));
  // The old name is normalized because it came as typed. The result is used both to look for
  // leftover files and in the message.
  std::string old_norm = normalize_mesh_name(old_name);
  // rename_mesh has already moved the files it knows of; this catches the
  // ones left in this run's configuration directory.
  rename_mesh_files(s.ctx.config_dir, old_norm, renamed.name);
  QF_CHECK(s.save());
  s.renew_pairing_session();
  s.refresh();
  err(fmt::format("✓ Renamed mesh network '{}' to '{}' (ID: {}). Active mesh is '{}'.\n", old_norm, renamed.name,
                  renamed.mesh_id, s.reg.active_mesh));
  return {};
}

// Most gaps in the data are filled in rather than reported: an unknown mesh shows the nil id,
// unreadable preferences become the defaults, an unreadable peer registry counts as empty and a
// failed clip listing as 0. Only a failure to prepare the vault paths ends the command with an
// error.
Status do_status(Session& s, const cli::mesh::Status& c) {
  std::string target = s.target();
  auto found = find_mesh_by_name(s.reg.meshes, target);
  std::string mesh_id = found ? found->mesh_id : kNilMeshId;

  fs::path prefs_path = join(s.ctx.config_dir, "config.json");
  auto prefs = load_preferences_file(prefs_path).value_or(default_app_preferences());
  // Takes the path along with the preferences and runs before the peer list, which needs the local
  // id.
  std::string local_id = ensure_local_peer_id(prefs, prefs_path);

  auto peers_reg = load_peer_registry_for_mesh(s.ctx.config_dir, target).value_or(PeerRegistry{});
  auto peers = active_peer_list(peers_reg, local_id);

  QF_TRY(paths, vault::prepare_vault_paths(target));
  size_t clips = 0;
  if (auto listed = vault::list_vault_clips_newest_first(paths)) clips = listed->size();

  // Names are compared without regard to ASCII case, so "--mesh HOME" still shows as active when
  // the registry says "home".
  bool active = eq_ignore_ascii_case(target, s.reg.active_mesh);
  if (c.json) {
    // The map orders the peers by id, which makes the JSON independent of the order in the
    // registry.
    std::map<std::string, PeerEntry> active_peers;
    for (const auto& p : peers) active_peers.emplace(p.peer_id, p);
    json::Json o = json::Json::object();
    o["is_active"] = active;
    o["local_peer_id"] = local_id;
    o["mesh_id"] = mesh_id;
    o["mesh_name"] = target;
    o["peer_count"] = peers.size();
    o["peers"] = peers_to_json_values(active_peers);
    o["vault_clips"] = clips;
    out(json::pretty(o) + "\n");
    return {};
  }
  std::string text = fmt::format(
      "Mesh Network: {}\n  Mesh ID:      {}\n  Peer ID:      {}\n  Peers:        {} configured\n  Vault Clips:  {}\n",
      target, mesh_id, local_id, peers.size(), clips);
  if (!peers.empty()) {
    // The line break is added outside sanitize_for_terminal, so only the peer's own details pass
    // through it.
    text += "\n  Known Peers:\n";
    // What a peer told us about itself is shown, never obeyed by the terminal.
    for (const auto& p : peers)
      text += sanitize_for_terminal(fmt::format("    • {} {} ({}:{}){}", platform_badge(p), p.peer_id, p.host,
                                                p.port, peer_platform_suffix(p))) +
              "\n";
  }
  out(text);
  return {};
}

Status do_delete(Session& s, const cli::mesh::Delete& c) {
  QF_CHECK(delete_mesh(s.reg, c.name));
  QF_CHECK(s.save());
  // The active mesh is read after the deletion, here and in the message, so both follow whatever
  // delete_mesh left in the registry.
  s.renew_pairing_session();
  s.refresh();
  err(fmt::format("✓ Deleted mesh network '{}'. Active mesh is '{}'.\n", c.name, s.reg.active_mesh));
  return {};
}

Status do_join(Session& s, const cli::mesh::Join& c) {
  // A link without a mesh parameter joins the mesh called "joined".
  std::string name = mesh_name_from_join_uri(c.uri);
  // The name comes from a link someone sent: it must be a safe file-name
  // part before anything is created or switched.
  std::string normalized = normalize_mesh_name(name);
  if (!normalized.empty()) QF_CHECK(validate_mesh_name_component(normalized));
  (void)create_mesh(s.reg, name);
  // The result of create_mesh is dropped, so this call decides whether the join succeeds: the name
  // must be one the registry can make active.
  QF_CHECK(set_active_mesh(s.reg, name));
  QF_CHECK(s.save());
  s.refresh();
  err(fmt::format("✓ Joined mesh network '{}'. Switched active mesh to '{}'.\n", name, name));
  return {};
}

}  // namespace

std::string format_mesh_list(const MeshRegistry& reg) {
  std::string text = "Configured QuillFern Networks:\n";
  for (const auto& m : reg.meshes) {
    bool active = eq_ignore_ascii_case(m.name, reg.active_mesh);
    // Names are padded to 16 characters to line up the ids; a longer name is printed in full and
    // pushes its id to the right.
    text += fmt::format("  {} {:<16} [{}] {}\n", active ? "*" : " ", m.name, m.mesh_id, active ? " (active)" : "");
  }
  return text;
}

json::Json mesh_list_json(const MeshRegistry& reg) {
  json::Json arr = json::Json::array();
  for (const auto& m : reg.meshes) {
    json::Json o = json::Json::object();
    o["created_at_ms"] = m.created_at_ms;
    // Uses the same case-blind comparison as the text listing, so both forms mark the same mesh.
    o["is_active"] = eq_ignore_ascii_case(m.name, reg.active_mesh);
    o["mesh_id"] = m.mesh_id;
    o["name"] = m.name;
    arr.push_back(std::move(o));
  }
  return arr;
}

std::string mesh_name_from_join_uri(std::string_view uri) {
  auto named = link_parameter(uri, "mesh");
  return named ? std::string(*named) : std::string("joined");
}

std::string peer_platform_suffix(const PeerEntry& peer) {
  std::string platform = resolve_peer_platform(peer);
  // Either part may be missing: a platform alone gives " [linux]", and with neither the suffix is
  // empty, so callers can append it without a check.
  const std::string version = version_label(peer.version);
  if (!platform.empty())
    return version.empty() ? fmt::format(" [{}]", platform) : fmt::format(" [{} {}]", platform, version);
  if (!version.empty()) return fmt::format(" [{}]", version);
  return "";
}

// The command and context are taken by value, so the coroutine owns them across its suspensions.
rt::Task<Status> run_mesh_command(cli::Mesh cmd, RunContext ctx) {
  Session s{ctx, mesh_registry_path(ctx.config_dir), {}};
  // A registry that cannot be loaded ends the command here. Going on with an empty one would let a
  // later save replace the existing file.
  auto loaded = load_mesh_registry_or_fail(s.registry_path);
  if (!loaded) co_return std::move(loaded).error();
  s.reg = std::move(loaded).value();

  // Revoke and sync are handled before the visit because they must be awaited, and the visitor is
  // an ordinary function returning Status, where co_await is not possible.
  if (auto* c = std::get_if<cli::mesh::Revoke>(&cmd.command))
    co_return co_await run_peers_command(c->peer, c->all, ctx.config_dir, s.target());
  if (auto* c = std::get_if<cli::mesh::Sync>(&cmd.command))
    co_return co_await run_sync_command(c->peer, c->json, ctx.config_dir, s.target());

  co_return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        // A command type added to the variant needs its own branch here; without one it would
        // compile, do nothing and report success through the last branch.
        if constexpr (std::is_same_v<T, cli::mesh::List>) return do_list(s, c);
        else if constexpr (std::is_same_v<T, cli::mesh::Create>) return do_create(s, c);
        else if constexpr (std::is_same_v<T, cli::mesh::Switch>) return do_switch(s, c);
        else if constexpr (std::is_same_v<T, cli::mesh::Rename>) return do_rename(s, c);
        else if constexpr (std::is_same_v<T, cli::mesh::Status>) return do_status(s, c);
        else if constexpr (std::is_same_v<T, cli::mesh::Delete>) return do_delete(s, c);
        else if constexpr (std::is_same_v<T, cli::mesh::Join>) return do_join(s, c);
        else if constexpr (std::is_same_v<T, cli::mesh::Peers>) return print_mesh_peers(s.ctx.config_dir, s.target(), c.json);
        else return Status{};  // revoke and sync are awaited above
      },
      cmd.command);
}

}  // namespace qf

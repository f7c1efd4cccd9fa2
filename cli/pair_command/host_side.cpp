// The inviting side of `pair`: a live PIN for the mesh with the pairing URL,
// the quillfern:// URI and the QR code of the URL.
#include <fmt/format.h>

#include <algorithm>

#include "cli/peer_commands/output.hpp"
#include "cli/pair_command/host_side.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/config/device_name.hpp"
#include "core/config/mesh_ops.hpp"
#include "core/config/pairing_state.hpp"
#include "core/config/preferences.hpp"
#include "core/net/local_ip.hpp"
#include "core/qr/qr.hpp"

namespace qf {

// Every output form comes after the PIN is obtained, so --svg and --json invite just as the text
// form does. Only a missing PIN or a failed write is returned as an error.
Status run_pair_host_side(const cli::Pair& cmd, const RunContext& ctx, const std::string& local_peer_id) {
  const std::string& mesh = ctx.mesh;
  if (!eq_ignore_ascii_case(mesh, "default")) {
    (void)update_mesh_registry(mesh_registry_path(ctx.config_dir), [&](MeshRegistry& reg) -> Status {
      // An error only in form: it leaves the update early when the mesh exists. The result is
      // discarded, so neither this nor a failed creation stops the pairing.
      if (find_mesh_by_name(reg.meshes, mesh)) return Error("unchanged");
      auto created = create_mesh(reg, mesh);
      if (!created) return created.error();
      return {};
    });
  }
  const std::string local_ip = detect_local_ip();
  const int64_t ttl = static_cast<int64_t>(load_preferences(ctx.config_dir));
  // Whole minutes, rounded down and kept within 1 to 99: 150000 ms gives 2, 30000 ms gives 1. Only
  // the display and the fallback below use it; the session gets the unrounded ttl.
  const int64_t minutes = std::clamp<int64_t>(ttl / 60000, 1, 99);
  auto pin = cmd.new_pin ? create_pairing_pin(mesh) : start_pairing_session(mesh, ttl);
  if (!pin) return pin.error();

  int64_t created_at = 0;
  // Stands when no pairing state can be loaded: the full minutes are shown as remaining, and JSON
  // reports a creation time of 0.
  uint64_t remaining = static_cast<uint64_t>(minutes) * 60;
  if (auto state = load_pairing_state(ttl)) {
    remaining = pairing_seconds_left(state->created_at_ms, ttl);
    created_at = state->created_at_ms;
  }
  const std::string url = fmt::format("http://{}:5288/ui?mesh={}&pin={}", local_ip, mesh, *pin);
  const std::string uri =
      fmt::format("quillfern://pair?mesh={}&peer={}&pin={}&addr=http://{}:5288", mesh, local_peer_id, *pin, local_ip);
  // A QR code that cannot be rendered becomes an empty string, so the JSON form still delivers the
  // PIN and the URL.
  const std::string svg = render_qr_svg(url).value_or(std::string());

  // Tested first, so --svg wins when --json is given too.
  if (cmd.svg) return peer_output::to_stdout(svg);
  if (cmd.json) {
    json::Json o = json::Json::object();
    o["created_at_ms"] = created_at;
    o["mesh"] = mesh;
    o["node_id"] = local_peer_id;
    o["pairing_pin"] = *pin;
    o["pairing_qr_svg"] = svg;
    o["pairing_remaining_secs"] = remaining;
    o["pairing_timeout_mins"] = minutes;
    o["pairing_ttl_ms"] = ttl;
    o["pairing_uri"] = url;
    o["pairing_url"] = url;
    o["peer_id"] = local_peer_id;
    o["protocol_uri"] = uri;
    return peer_output::to_stdout(json::pretty(o) + "\n");
  }
  std::string text = fmt::format("QuillFern Sovereign Peer Pairing (Mesh: {}):\n", sanitize_for_terminal(mesh));
  text += fmt::format("  Local Peer:   {}\n", sanitize_for_terminal(local_peer_id));
  // Seconds split for display: 299 remaining shows as 04:59.
  text += fmt::format("  Pin:          {}  (⏱ {:02}:{:02} / {}m)\n", *pin, remaining / 60, remaining % 60, minutes);
  text += fmt::format("  Pairing URL:  {}\n", sanitize_for_terminal(url));
  if (auto qr = render_qr_text(url)) text += fmt::format("\n{}\n", *qr);
  // The default mesh needs no option on the second device. For another mesh the printed --mesh
  // makes the joining side's choice explicit, and record_outcome then keeps it over the mesh the
  // host names.
  if (eq_ignore_ascii_case(mesh, "default"))
    text += fmt::format("Run 'quillfern pair {}' on your second device to link.\n", *pin);
  else
    text += fmt::format("Run 'quillfern --mesh {} pair {}' on your second device to link.\n",
                        sanitize_for_terminal(mesh), *pin);
  return peer_output::to_stdout(text);
}

}  // namespace qf

/*
 * Keeps this device's node settings as a JSON record. Loading tries the file first and falls back
 * to newly made defaults, which it also tries to store so that the next load finds the same node
 * id. Saving passes the parser along as the test for a usable text, so both directions share one
 * idea of a valid record.
 */
#include "core/config/node_record.hpp"

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/state_file.hpp"

namespace qf {

NodeConfig default_node_config() {
  NodeConfig c;
  c.node_id = "node-" + uuid_v4().substr(0, 8);
  c.listen_address = "0.0.0.0";
  c.listen_port = 5288;
  c.default_engine = "daemon";
  c.vault_dir = join(resolve_config_dir(), "vault");
  return c;
}

Result<std::string> node_config_to_json(const NodeConfig& cfg) {
  // A path may hold any bytes but JSON text must be UTF-8, so this is checked before the path goes
  // into the object.
  if (!is_valid_utf8(cfg.vault_dir.native())) return Error("path contains invalid UTF-8 characters");
  json::Json j = json::Json::object();
  j["node_id"] = cfg.node_id;
  j["listen_address"] = cfg.listen_address;
  j["listen_port"] = cfg.listen_port;
  j["default_engine"] = cfg.default_engine;
  j["vault_dir"] = cfg.vault_dir.native();
  return json::pretty(j);
}

Result<NodeConfig> node_config_from_json(std::string_view text) {
  QF_TRY(v, json::parse_strict(text));
  QF_TRY(r, json::Record::open(v, "NodeConfig",
                               {"node_id", "listen_address", "listen_port", "default_engine", "vault_dir"}));
  NodeConfig c;
  QF_TRY(id, r.required<std::string>("node_id"));
  QF_TRY(addr, r.required<std::string>("listen_address"));
  QF_TRY(port, r.required<uint16_t>("listen_port"));
  QF_TRY(engine, r.required<std::string>("default_engine"));
  QF_TRY(vault, r.required<std::string>("vault_dir"));
  c.node_id = std::move(id);
  c.listen_address = std::move(addr);
  c.listen_port = port;
  c.default_engine = std::move(engine);
  c.vault_dir = std::move(vault);
  return c;
}

Status save_node_config(const NodeConfig& cfg, const fs::path& path) {
  QF_TRY(text, node_config_to_json(cfg));
  return state::write(path, text, [](std::string_view t) { return node_config_from_json(t).ok(); });
}

Result<NodeConfig> load_node_config(const fs::path& path) {
  if (state::exists(path)) {
    // A read error returns here, before the defaults: falling through would replace an existing
    // file, and its node id, with a new one.
    QF_TRY(text, state::read_text(path));
    if (auto cfg = node_config_from_json(text)) return std::move(cfg).value();
  }
  // Missing or unparsable: fresh defaults, used even when they cannot be written.
  NodeConfig cfg = default_node_config();
  // Both results are dropped on purpose. While the file cannot be written, each load draws another
  // node_id.
  if (path.has_parent_path()) (void)state::create_dirs(path.parent_path());
  (void)save_node_config(cfg, path);
  return cfg;
}

}  // namespace qf

#pragma once
// node.json: how this device's daemon presents itself to its peers.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/base/error.hpp"

namespace qf {

struct NodeConfig {
  std::string node_id;
  std::string listen_address;
  uint16_t listen_port = 5288;
  std::string default_engine;
  std::filesystem::path vault_dir;
};

// Defaults with a fresh "node-xxxxxxxx" id at every call.
NodeConfig default_node_config();

// A missing or unparsable file is (re)written with fresh defaults, which are
// returned even when that write fails; a file that cannot be read is an error.
Result<NodeConfig> load_node_config(const std::filesystem::path& path);

// Fails only when vault_dir is not valid UTF-8.
Result<std::string> node_config_to_json(const NodeConfig& cfg);
Result<NodeConfig> node_config_from_json(std::string_view text);

// Writes the record whole (0600); a file that did not parse is kept aside first.
Status save_node_config(const NodeConfig& cfg, const std::filesystem::path& path);

}  // namespace qf

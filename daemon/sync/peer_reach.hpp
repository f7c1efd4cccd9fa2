#pragma once
// Small facts every peer contact of the sync engine shares: the other of
// the two well-known ports, the reachability probe, and what this node
// tells its peers about itself (id, service port), read afresh each time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/runtime/runtime.hpp"

namespace qf::sync {

// 5288 is the daemon's default port, 5287 the desktop web engine's: a peer
// that does not answer on one is tried on the other.
inline uint16_t other_port(uint16_t port) { return port == 5288 ? 5287 : 5288; }

enum class Reach { kConnected, kFailed, kTimedOut };

// Opens a TCP connection (name resolution included) within `limit` and
// closes it at once; nothing is sent. A host holding a control byte is never
// contacted.
rt::Task<Reach> probe_tcp(std::string host, uint16_t port, std::chrono::milliseconds limit);

// The port this node serves peers on: node.json's listen_port, else 5288.
uint16_t own_service_port(const std::filesystem::path& config_dir);

// This node's peer id from config.json, or `fallback` when it cannot be had.
std::string local_peer_id_or(const std::filesystem::path& config_dir, std::string_view fallback);

// True when a text holds a byte a request line or header must never carry.
bool has_control_byte(std::string_view s);

}  // namespace qf::sync

#pragma once
// Asking one peer what it hands out: its manifest over HTTP/1.1 and over
// PullPayload with a binary id, and the tolerant version poll that also
// reads a status page. The byte pull over PullPayload is shared with the
// downloads. Nothing here changes state or reports an error: a peer that
// cannot be read gives nothing. Every call goes over TLS to the peer the
// pin names (core/peer_tls): a host that presents another key gives nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/binaries/manifest.hpp"
#include "core/peer_tls/context.hpp"
#include "core/rpc/client.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::binaries {

// A manifest a peer answered, and the port it answered on.
struct PolledPeer {
  BinaryManifest manifest;
  uint16_t port = 0;
};

// The x-quillfern-node-id of binary pulls: this device's peer id.
std::string local_device_name();

// PullPayload for each id in turn: the bytes of the first stream that ends
// well and is not empty (plain file content for binary ids), or nothing. The
// whole pull is bounded by the settings' times and `cap` bytes.
rt::Task<std::optional<std::string>> pull_binary_bytes(std::string host, uint16_t port, tls::PeerPin pin,
                                                       rpc::ChannelSettings settings, std::vector<std::string> ids,
                                                       uint64_t chunk_offset, size_t cap);

// The manifest as the peer sent it (before normalize_peer_manifest): GET
// "/api/binaries/manifest?platform=linux-x64", then without the query; and
// the same over PullPayload ("__binary__:manifest:linux-x64", then
// "__binary__:manifest").
rt::Task<std::optional<BinaryManifest>> fetch_peer_manifest_as_sent(std::string host, uint16_t port, tls::PeerPin pin);
rt::Task<std::optional<BinaryManifest>> pull_peer_manifest_as_sent(std::string host, uint16_t port, tls::PeerPin pin);

// The same, normalised.
rt::Task<std::optional<BinaryManifest>> fetch_peer_manifest(std::string host, uint16_t port, tls::PeerPin pin);
rt::Task<std::optional<BinaryManifest>> pull_peer_manifest(std::string host, uint16_t port, tls::PeerPin pin);

// Port by port ([port, 5288, 5287], or [5288, 5287] for either of those):
// the HTTP manifest, then when the port takes connections the RPC manifest
// and the status page ("version" and "platform" of /api/status).
rt::Task<std::optional<PolledPeer>> poll_peer_versions(std::string host, uint16_t port, tls::PeerPin pin);

}  // namespace qf::binaries

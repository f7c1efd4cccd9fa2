#pragma once
// One node updating itself from the peers of a mesh: the first peer that
// offers a newer build of "quillfern" for linux-x64, authenticated with the
// mesh's key, is downloaded from, verified and installed. The command
// line's `update` and the daemon's triggered run both come here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/binaries/manifest.hpp"
#include "core/binaries/manifest_auth.hpp"
#include "core/peer_tls/context.hpp"
#include "core/runtime/runtime.hpp"
#include "daemon/update/install.hpp"

namespace qf::update {

struct UpdateTarget {
  std::string host;
  uint16_t port = 5288;
};

// "[v6]:port", "host:port" (port read with an optional "+"; missing, empty,
// not a number or above 65535: 5288), or a host alone; a text with two or
// more colons and no brackets is an IPv6 host alone.
UpdateTarget parse_update_target(std::string_view text);

// "localhost", "::1", 127.x.y.z and their mapped forms (brackets allowed).
bool is_loopback_host(std::string_view host);

// Updates this node from the mesh's trusted peers or from the one `target`:
// a peer's id, or an address (trusted peers known there, or on loopback this
// node's own daemon, whose every listening socket on the port must be this
// user's). Every request goes over TLS to the certificate pinned for the
// peer, wherever its address came from; a peer without one (paired by an
// earlier build) is not asked, and a target that names one, or an address no
// peer is known at, ends the run with "Refusing to update from …". True when a build was installed, or a
// newer build of a peer turned out to be installed already; false when the
// reached peers offered nothing newer. Progress goes to standard error.
rt::Task<Result<bool>> run_mesh_update(std::string mesh, std::optional<std::string> target, bool force,
                                       UpdateCaller caller);

// Stores the peer's phone packages in ~/.config/quillfern/binaries when
// they differ from the copies there and their entries verify under `key`.
// Every failure is ignored.
rt::Task<void> refresh_android_packages(std::string host, uint16_t port, tls::PeerPin pin,
                                        binaries::BinaryManifest received,
                                        std::optional<binaries::ManifestKey> key, std::string mesh,
                                        UpdateCaller caller);

}  // namespace qf::update

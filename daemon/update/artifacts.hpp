#pragma once
// The artifacts this node hands out and the manifest it advertises live in
// core/binaries; the daemon's serving code keeps calling them by these names.

#include "core/binaries/artifacts.hpp"
#include "core/binaries/embedded_version.hpp"
#include "core/binaries/source_repo.hpp"
#include "daemon/update/manifest.hpp"

namespace qf::update {

using binaries::binary_staging_dir;
using binaries::kOwnPlatform;
using binaries::locate_local_artifact;
using binaries::normalize_binary_platform;
using binaries::normalize_peer_manifest;
using binaries::read_artifact_version;
using binaries::read_binary_version;
using binaries::select_advertised_build;

}  // namespace qf::update

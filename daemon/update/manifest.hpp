#pragma once
// The manifest record and its digests live in core/binaries (the LAN
// refresh and the command line read manifests too); the daemon's serving
// code keeps calling them by these names.

#include "core/binaries/digest.hpp"
#include "core/binaries/manifest.hpp"

namespace qf::update {

using binaries::BinaryInfo;
using binaries::BinaryManifest;
using binaries::file_sha256_cached;
using binaries::parse_binary_manifest;
using binaries::serialize_binary_manifest;
using binaries::sha256_hex;

}  // namespace qf::update

#pragma once
// Plugs the LAN discovery probe, the Bluetooth steps and the node's own
// addresses into the sync engine's seams. Every process that may push a clip
// or run a sync round (the daemon and the short-lived commands alike) calls
// it once before its first push; the sync module cannot link these itself
// (the Bluetooth services sit above it).

namespace qf::wiring {

void install_mesh_seams();

}  // namespace qf::wiring

#pragma once
// What happens to the clips a sync round received: the newest reaches this
// desktop (after the gRPC exchange through the clip intake first), and every
// one goes on to the mesh's other trusted peers. The steps are seams so that
// tests can watch them.

#include <functional>
#include <string>

#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"
#include "core/hooks/disposition.hpp"

namespace qf::sync {

struct RoundDeliverySeams {
  // The clip intake (hook rules, watchers) with origin "remote". Unset: the
  // clip intake of core/hooks.
  std::function<rt::Task<HookDisposition>(vault::StoredClipEntry entry, std::string mesh, std::string origin)>
      intake;
  // Hands the clip to this desktop. Unset: server::deliver_received_clip.
  std::function<void(const vault::StoredClipEntry& entry, const std::string& mesh, const std::string& source)>
      deliver;
  // Passes the clip on, leaving out the host it came from. Unset:
  // push_clip_to_trusted_peers.
  std::function<rt::Task<void>(vault::StoredClipEntry entry, std::string mesh, std::string exclude_host)> relay;
};

// Process-wide; tests set their own.
void set_round_delivery_seams(RoundDeliverySeams seams);
RoundDeliverySeams round_delivery_seams();

// Delivery and relay tasks started by rounds that have not ended yet (a
// process that wants them done before it goes, benchmarks, tests).
size_t round_deliveries_in_flight();

}  // namespace qf::sync

#include "daemon/sync/round_delivery.hpp"

#include <atomic>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/config/paths.hpp"
#include "core/hooks/intake.hpp"
#include "daemon/server/delivery.hpp"
#include "daemon/sync/push.hpp"
#include "daemon/sync/push_plan.hpp"
#include "daemon/sync/round_steps.hpp"

namespace qf::sync {

namespace {

struct SeamStore {
  std::mutex mu;
  RoundDeliverySeams seams;
};

std::atomic<size_t> g_in_flight{0};

// Counts a detached task from its start to its end, however it ends.
rt::Task<void> counted(rt::Task<void> task) {
  struct Done {
    ~Done() { --g_in_flight; }
  } done;
  co_await std::move(task);
}

void spawn_counted(const asio::any_io_executor& ex, rt::Task<void> task) {
  ++g_in_flight;
  asio::co_spawn(ex, counted(std::move(task)), asio::detached);
}

SeamStore& store() {
  static SeamStore* s = new SeamStore;  // never destroyed: detached tasks may outlive statics
  return *s;
}

rt::Task<void> deliver_on_pool(RoundDeliverySeams seams, vault::StoredClipEntry entry, std::string mesh,
                               std::string source) {
  co_await rt::run_blocking([&] {
    if (seams.deliver)
      seams.deliver(entry, mesh, source);
    else
      server::deliver_received_clip(entry, mesh, source);
  });
}

// After the gRPC exchange: the intake first; a swallowed clip is gone.
rt::Task<void> pull_remote_clip_task(RoundDeliverySeams seams, vault::StoredClipEntry entry, std::string mesh,
                                     std::string node_id) {
  HookDisposition d = HookDisposition::kKeep;
  if (seams.intake) {
    d = co_await seams.intake(entry, mesh, "remote");
  } else {
    auto intake = apply_clip_hooks(entry, mesh, "remote", std::nullopt);
    d = co_await std::move(intake);
  }
  if (d == HookDisposition::kSwallow) co_return;
  co_await deliver_on_pool(std::move(seams), std::move(entry), std::move(mesh), std::move(node_id));
}

rt::Task<void> relay_task(RoundDeliverySeams seams, vault::StoredClipEntry entry, std::string mesh, std::string host) {
  if (seams.relay) {
    co_await seams.relay(std::move(entry), std::move(mesh), std::move(host));
    co_return;
  }
  co_await push_clip_to_trusted_peers(std::move(entry), std::move(mesh), std::nullopt, std::move(host));
}

}  // namespace

void set_round_delivery_seams(RoundDeliverySeams seams) {
  std::lock_guard lock(store().mu);
  store().seams = std::move(seams);
}

size_t round_deliveries_in_flight() { return g_in_flight.load(); }

RoundDeliverySeams round_delivery_seams() {
  std::lock_guard lock(store().mu);
  return store().seams;
}

rt::Task<void> deliver_received(const Round& r, RoundPath path) {
  if (r.received.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  RoundDeliverySeams seams = round_delivery_seams();
  // The newest; among equal times the latest stored.
  const vault::StoredClipEntry* newest = &r.received.front();
  for (const auto& e : r.received)
    if (e.timestamp_ms >= newest->timestamp_ms) newest = &e;
  if (path == RoundPath::kGrpc)
    spawn_counted(ex, pull_remote_clip_task(seams, *newest, r.mesh, r.node_id));
  else
    spawn_counted(ex, deliver_on_pool(seams, *newest, r.mesh, std::string()));
  if (!seams.relay) {
    // The relay goes to every trusted peer but the one the clips came from.
    // With no other (two devices), a task per clip each read the registry
    // to find nobody: a thousand of them took 50-70 ms of a catch-up's end.
    bool any = false;
    const std::string& mesh = r.mesh;
    const std::string& host = r.host;
    co_await rt::run_blocking(
        [&any, &mesh, &host] { any = has_push_targets(resolve_config_dir(), mesh, std::nullopt, host); });
    if (!any) co_return;
  }
  for (const auto& e : r.received) spawn_counted(ex, relay_task(seams, e, r.mesh, r.host));
}

}  // namespace qf::sync

#include "daemon/sync/round_delivery.hpp"

#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "daemon/server/delivery.hpp"
#include "daemon/sync/push.hpp"
#include "daemon/sync/round_steps.hpp"

namespace qf::sync {

namespace {

struct SeamStore {
  std::mutex mu;
  RoundDeliverySeams seams;
};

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
  if (seams.intake) d = co_await seams.intake(entry, mesh, "remote");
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

void set_round_clip_intake(decltype(RoundDeliverySeams::intake) intake) {
  std::lock_guard lock(store().mu);
  store().seams.intake = std::move(intake);
}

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
    asio::co_spawn(ex, pull_remote_clip_task(seams, *newest, r.mesh, r.node_id), asio::detached);
  else
    asio::co_spawn(ex, deliver_on_pool(seams, *newest, r.mesh, std::string()), asio::detached);
  for (const auto& e : r.received) asio::co_spawn(ex, relay_task(seams, e, r.mesh, r.host), asio::detached);
}

}  // namespace qf::sync

// What paste asks of the peers: the trusted peers of the mesh, the clip's
// origin first, each asked for the file transfer (file clips) and then for the
// whole payload, again at a rediscovered address when both fail.
#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <map>
#include <memory>

#include "cli/file_receiver/file_receiver.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/peer_trust.hpp"
#include "core/peer_tls/pin.hpp"
#include "core/vault/markers.hpp"
#include "core/vault/placeholder.hpp"

namespace qf::file_receiver {

namespace {

constexpr uint16_t kServicePort = 5288;

struct Candidate {
  std::string peer_id;
  Endpoint endpoint;
  tls::PeerPin pin;
};

bool is_loopback_name(std::string_view host) {
  return host == "127.0.0.1" || eq_ignore_ascii_case(host, "localhost");
}

std::vector<Candidate> candidates_of(const PeerRegistry& reg, std::string_view origin, uint16_t own_port) {
  std::vector<Candidate> first, rest;
  for (const auto& [key, e] : reg.peers) {
    if (!e.is_trusted || is_blank(e.host) || reg.revoked.count(key)) continue;
    if (is_loopback_name(e.host) && e.port == own_port) continue;
    // A peer an earlier build paired has no certificate to call it by.
    auto pin = tls::pin_for(e);
    if (!pin) continue;
    Candidate c{key, {e.host, e.port}, std::move(*pin)};
    (eq_ignore_ascii_case(key, origin) ? first : rest).push_back(std::move(c));
  }
  first.insert(first.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return first;
}

bool is_file_like(const std::vector<std::string>& mime_types) {
  for (const auto& m : mime_types) {
    if (eq_ignore_ascii_case(m, "text/uri-list") || eq_ignore_ascii_case(m, "application/x-quillfern-files") ||
        m.starts_with("x-qf-files:") || m.starts_with("x-qf-file:") || m.starts_with("Files:") ||
        m.starts_with("File:"))
      return true;
  }
  return false;
}

bool moved(const Endpoint& a, const Endpoint& b) { return !eq_ignore_ascii_case(a.host, b.host) || a.port != b.port; }

enum class Outcome { kGot, kNothing, kStop };

struct Attempt {
  Outcome outcome = Outcome::kNothing;
  std::string payload;
  Endpoint served_by;
  std::shared_ptr<ReceivedPayloadFile> file;  // the payload as its received file
};

// Tries 1 and 2 of one candidate at one endpoint.
rt::Task<Attempt> ask(const std::string& mesh, const vault::VaultPaths& vault, const vault::StoredClipEntry& entry,
                      const tls::PeerPin& pin, Endpoint at, bool file_like, const ReceiverSeams& seams) {
  if (file_like) {
    auto t = co_await receive_file_transfer(entry.clip_id, pin, at, mesh, vault, seams);
    if (t.end == TransferEnd::kDone)
      co_return Attempt{Outcome::kGot, std::move(t.payload), t.endpoint, std::move(t.file)};
    // The user asked to stop, or the transfer paused and said "re-run paste
    // to resume": nothing more is fetched, from anyone (a second transfer
    // would pause again and print its line a second time).
    if (t.end == TransferEnd::kCancelled || t.end == TransferEnd::kPaused) co_return Attempt{Outcome::kStop, {}, at, {}};
    // A stopped origin would hold the whole pull for its time-outs as well.
    if (t.origin_silent) co_return Attempt{};
  }
  std::string path = fmt::format("/api/mesh/pull/{}?mesh={}", encode_path_part(entry.clip_id), encode_path_part(mesh));
  auto pulled =
      co_await pull_payload_for_paste_grpc(seams.channels, at, pin, pull_request_id(entry.clip_id, mesh), path);
  if (!pulled) co_return Attempt{};
  auto stored = vault::store_pulled_payload(vault, entry.clip_id, *pulled);
  if (!stored) co_return Attempt{};
  co_return Attempt{Outcome::kGot, std::string(vault::as_view(*stored)), at, {}};
}

}  // namespace

rt::Task<std::optional<std::string>> fetch_clip_from_peers(std::string mesh, vault::VaultPaths vault,
                                                           vault::StoredClipEntry entry, ReceiverSeams seams) {
  seams.blob_as_file = false;
  auto got = co_await fetch_clip_payload_from_peers(std::move(mesh), std::move(vault), std::move(entry),
                                                    std::move(seams));
  if (!got) co_return std::nullopt;
  co_return std::move(got->bytes);
}

rt::Task<std::optional<FetchedPayload>> fetch_clip_payload_from_peers(std::string mesh, vault::VaultPaths vault,
                                                                     vault::StoredClipEntry entry,
                                                                     ReceiverSeams seams) {
  const fs::path config_dir = resolve_config_dir();
  auto reg = load_peer_registry_for_mesh(config_dir, mesh);
  if (!reg || reg->peers.empty()) co_return std::nullopt;
  const std::string origin(trim(std::string_view(entry.origin_node_id).substr(0, entry.origin_node_id.find('@'))));
  uint16_t own_port = kServicePort;
  // Captured by reference and named: GCC 12 destroys a closure built in a
  // co_await twice.
  const auto& port_of = seams.own_port;
  const auto& prepare = seams.prepare;
  auto probe = [&port_of] { return port_of ? port_of() : kServicePort; };
  auto make_ready = [&prepare] { prepare(); };
  if (prepare) {
    using namespace asio::experimental::awaitable_operators;
    own_port = co_await (rt::run_blocking(probe) && rt::run_blocking(make_ready));
  } else if (port_of) {
    own_port = co_await rt::run_blocking(probe);
  }
  if (own_port == 5287) own_port = kServicePort;
  const bool file_like = is_file_like(entry.mime_types);
  if (seams.blob_name.empty()) seams.blob_name = vault::marker_value(entry.mime_types, vault::kFileMarker).value_or("");

  std::map<std::string, Endpoint> moves;
  std::optional<FetchedPayload> result;
  for (const auto& c : candidates_of(*reg, origin, own_port)) {
    auto first = co_await ask(mesh, vault, entry, c.pin, c.endpoint, file_like, seams);
    if (first.outcome == Outcome::kStop) break;
    if (first.outcome == Outcome::kGot) {
      if (moved(first.served_by, c.endpoint)) moves[c.peer_id] = first.served_by;
      result = FetchedPayload{std::move(first.payload), std::move(first.file)};
      break;
    }
    if (!seams.rediscover) continue;
    auto found = co_await seams.rediscover(c.peer_id, c.endpoint.port);
    if (!found || !moved(*found, c.endpoint)) continue;
    auto again = co_await ask(mesh, vault, entry, c.pin, *found, file_like, seams);
    if (again.outcome == Outcome::kStop) break;
    if (again.outcome == Outcome::kGot) {
      moves[c.peer_id] = again.served_by;
      result = FetchedPayload{std::move(again.payload), std::move(again.file)};
      break;
    }
  }

  if (!moves.empty()) {
    // Applied to the file as it is under its lock: a pairing or a round that
    // wrote it meanwhile keeps its changes; only host and port move.
    (void)update_peer_registry_for_mesh(config_dir, mesh, [&](PeerRegistry& r) -> Status {
      bool changed = false;
      for (const auto& [id, at] : moves) changed |= move_peer_address(r, id, at.host, at.port);
      if (!changed) return Error("unchanged");  // nothing to write
      return {};
    });
  }
  co_return result;
}

}  // namespace qf::file_receiver

/*
 * Reads a peer's manifest over HTTP or PullPayload, and polls for its version with fallbacks. The
 * pull functions share pull_binary_bytes, which puts one time limit around connecting, calling and
 * reading. Bodies from either transport pass through manifest_of, and the plain fetch and pull
 * then normalise what the "as sent" variants return. The poll goes port by port from the richest
 * answer to the poorest and stops at the first usable one. Failures along the way become an empty
 * optional, so callers cannot tell a silent peer from a malformed answer.
 */
#include "core/binaries/peer_probe.hpp"

#include <array>
#include <variant>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/binaries/artifacts.hpp"
#include "core/config/device_name.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "core/peer_http/connection.hpp"
#include "core/peer_http/peer_http.hpp"

namespace qf::binaries {

namespace {

using namespace std::chrono_literals;

// 4 MiB, used for manifests and for the status page alike.
constexpr size_t kManifestCap = 4u << 20;
constexpr uint64_t kFetchManifestMs = 3000;
constexpr uint64_t kPollManifestMs = 1200;
constexpr uint64_t kStatusMs = 900;
// Bounds the bare connection attempt, so a dead port costs the poll little before it moves on.
constexpr auto kReachLimit = 600ms;
// The platform query first, then without it.
constexpr std::array<bool, 2> kPlatformFirst{true, false};
constexpr rpc::ChannelSettings kPollChannel = rpc::kUpdateVersionPollChannel;
constexpr rpc::ChannelSettings kManifestChannel = rpc::kUpdateManifestChannel;

std::string manifest_id(bool with_platform) {
  return with_platform ? "__binary__:manifest:" + std::string(kOwnPlatform) : std::string("__binary__:manifest");
}

// The peer's manifest normalised on the blocking pool: it hashes and reads
// the local build byte by byte (a debug build is hundreds of MiB), which on
// a worker would hold up every socket of the daemon meanwhile, pairings
// and peers' calls among them.
rt::Task<BinaryManifest> normalized(BinaryManifest m) {
  // The lambda is mutable so that the captured manifest can be moved out instead of copied; it
  // must therefore run just once.
  auto normalize = [m = std::move(m)]() mutable { return normalize_peer_manifest(std::move(m)); };
  co_return co_await rt::run_blocking(std::move(normalize));
}

// Missing bytes, text that is not UTF-8 and a failed parse all give nothing, which lets callers
// treat each as a reason to try the next source.
std::optional<BinaryManifest> manifest_of(const std::optional<std::string>& body) {
  if (!body || !is_valid_utf8(*body)) return std::nullopt;
  auto m = parse_binary_manifest(*body);
  if (!m) return std::nullopt;
  return std::move(m).value();
}

// The device name goes out as a header only when it is one clean line.
bool header_safe(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// Collects a stream into one string. It counts as complete when the stream ends without a status
// item; a status, too many bytes or no bytes at all give nothing, and partial data is dropped.
rt::Task<std::optional<std::string>> read_stream(rpc::PayloadChunkStream& stream, size_t cap) {
  std::string out;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    auto* chunk = std::get_if<rpc::PayloadChunk>(&*item);
    if (!chunk) co_return std::nullopt;  // the stream ended with a status
    // `out` never grows past `cap`, so the subtraction cannot wrap. With a cap of 100 and 90 bytes
    // read, a chunk of 10 fits and one of 11 ends the read.
    if (chunk->chunk_ciphertext.size() > cap - out.size()) co_return std::nullopt;
    out += chunk->chunk_ciphertext;
  }
  if (out.empty()) co_return std::nullopt;
  co_return out;
}

// Tries the ids in order over a single connection. The strings, pin and ids are taken by value, so
// the coroutine owns them across its suspensions.
rt::Task<std::optional<std::string>> pull_all(std::string host, uint16_t port, tls::PeerPin pin,
                                              rpc::ChannelSettings settings, std::vector<std::string> ids,
                                              uint64_t chunk_offset, size_t cap) {
  auto ex = co_await asio::this_coro::executor;
  const std::optional<tls::PeerPin> pinned(std::move(pin));
  auto client = co_await rpc::connect_clipboard_mesh(ex, host, port, pinned, settings);
  if (!client) co_return std::nullopt;
  std::string name = local_device_name();
  for (const auto& id : ids) {
    rpc::PayloadRequest request{id, chunk_offset};
    rpc::Metadata md;
    // A device name with control characters is left out of the metadata, and the call goes ahead
    // without it.
    if (!name.empty() && header_safe(name)) md.emplace_back("x-quillfern-node-id", name);
    auto call = co_await rpc::call_pull_payload(*client, request, md);
    // A refused call moves on to the next id, as does a stream that read_stream rejects; a failed
    // connection ends the whole pull.
    if (!call.ok()) continue;
    auto got = co_await read_stream(call.message(), cap);
    if (got) co_return got;
  }
  co_return std::nullopt;
}

// A TCP connection and nothing on it: whether anything listens there.
rt::Task<bool> reachable(std::string host, uint16_t port) {
  auto sock = co_await peer_http_detail::connect_within(std::move(host), port, std::nullopt, kReachLimit);
  if (!sock) co_return false;
  sock->close();
  co_return true;
}

// Builds a minimal manifest from a status page: version and platform are filled in, while the
// binaries stay empty and the timestamp 0. A page without a usable version gives nothing, but a
// missing platform is accepted as empty text.
std::optional<BinaryManifest> status_manifest(const std::optional<std::string>& body) {
  if (!body || !is_valid_utf8(*body)) return std::nullopt;
  auto doc = json::parse_strict(*body);
  if (!doc || !doc->is_object() || doc->empty()) return std::nullopt;
  // A missing member and one that is not a string both read as empty text, so a page of another
  // shape does not fail here.
  auto text = [&](const char* key) -> std::string {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return {};
    return std::string(trim(it->get<std::string>()));
  };
  std::string version = text("version");
  // Strips every leading "v", so "v1.2.3" becomes "1.2.3", while a lone "v" ends up empty and is
  // rejected below.
  size_t v = 0;
  while (v < version.size() && version[v] == 'v') ++v;
  version.erase(0, v);
  if (version.empty()) return std::nullopt;
  BinaryManifest m;
  m.version = std::move(version);
  m.platform = text("platform");
  return m;
}

}  // namespace

std::string local_device_name() {
  auto path = resolve_config_dir() / "config.json";
  auto prefs = load_settings_or_defaults(path);
  AppPreferences p = prefs ? std::move(prefs).value() : AppPreferences{};
  return ensure_local_peer_id(p, path);
}

rt::Task<std::optional<std::string>> pull_binary_bytes(std::string host, uint16_t port, tls::PeerPin pin,
                                                       rpc::ChannelSettings settings, std::vector<std::string> ids,
                                                       uint64_t chunk_offset, size_t cap) {
  // Each call waits its request time-out for every piece; the whole pull is
  // still bounded, so a peer trickling bytes cannot hold a run for ever.
  auto limit = settings.connect_timeout + 3 * settings.request_timeout;
  auto op = pull_all(std::move(host), port, std::move(pin), settings, std::move(ids), chunk_offset, cap);
  auto got = co_await rt::with_timeout(std::move(op), limit);
  // The outer optional is empty when the time ran out; the inner one, returned below, is empty
  // when the pull itself found nothing.
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

rt::Task<std::optional<BinaryManifest>> fetch_peer_manifest_as_sent(std::string host, uint16_t port, tls::PeerPin pin) {
  for (bool with_platform : kPlatformFirst) {
    std::string path = "/api/binaries/manifest";
    if (with_platform) path += "?platform=" + std::string(kOwnPlatform);
    // Host and pin are passed without a move because the second pass needs them again.
    auto body = co_await peer_http_request(host, port, pin, path, kFetchManifestMs, kManifestCap);
    if (auto m = manifest_of(body)) co_return m;
  }
  co_return std::nullopt;
}

rt::Task<std::optional<BinaryManifest>> pull_peer_manifest_as_sent(std::string host, uint16_t port, tls::PeerPin pin) {
  for (bool with_platform : kPlatformFirst) {
    // One id per pull, although pull_binary_bytes takes a list: there the first non-empty body
    // wins, while here a body that does not parse must also lead to the second id. Each pass opens
    // its own connection and has its own time limit.
    std::vector<std::string> ids{manifest_id(with_platform)};
    auto bytes = co_await pull_binary_bytes(host, port, pin, kManifestChannel, std::move(ids), 0, kManifestCap);
    if (auto m = manifest_of(bytes)) co_return m;
  }
  co_return std::nullopt;
}

rt::Task<std::optional<BinaryManifest>> fetch_peer_manifest(std::string host, uint16_t port, tls::PeerPin pin) {
  auto m = co_await fetch_peer_manifest_as_sent(std::move(host), port, std::move(pin));
  if (!m) co_return std::nullopt;
  co_return co_await normalized(std::move(*m));
}

rt::Task<std::optional<BinaryManifest>> pull_peer_manifest(std::string host, uint16_t port, tls::PeerPin pin) {
  auto m = co_await pull_peer_manifest_as_sent(std::move(host), port, std::move(pin));
  if (!m) co_return std::nullopt;
  co_return co_await normalized(std::move(*m));
}

rt::Task<std::optional<PolledPeer>> poll_peer_versions(std::string host, uint16_t port, tls::PeerPin pin) {
  std::vector<uint16_t> ports;
  // Keeps the two fixed ports from being tried twice: 9000 gives 9000, 5288, 5287, while 5287
  // gives 5288, 5287, so the given port is not necessarily first.
  if (port != 5287 && port != 5288) ports.push_back(port);
  ports.push_back(5288);
  ports.push_back(5287);
  for (uint16_t p : ports) {
    auto body = co_await peer_http_request(host, p, pin, "/api/binaries/manifest", kPollManifestMs, kManifestCap);
    if (auto m = manifest_of(body)) {
      BinaryManifest manifest = co_await normalized(std::move(*m));
      PolledPeer out{std::move(manifest), p};
      co_return out;
    }
    // A port that takes no connection is skipped here, which saves the longer waits of the pull
    // and the status request.
    if (!co_await reachable(host, p)) continue;
    std::vector<std::string> ids{manifest_id(false)};
    auto bytes = co_await pull_binary_bytes(host, p, pin, kPollChannel, std::move(ids), 0, kManifestCap);
    if (auto m = manifest_of(bytes)) {
      BinaryManifest manifest = co_await normalized(std::move(*m));
      PolledPeer out{std::move(manifest), p};
      co_return out;
    }
    auto status = co_await peer_http_request(host, p, pin, "/api/status", kStatusMs, kManifestCap);
    if (auto m = status_manifest(status)) {
      // The status result is returned without normalising and lists no binaries, so it tells a
      // version but offers nothing to download.
      PolledPeer out{std::move(*m), p};
      co_return out;
    }
  }
  co_return std::nullopt;
}

}  // namespace qf::binaries

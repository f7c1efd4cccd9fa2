/*
 * Finds a running desktop web engine on loopback or starts one, and returns a connected socket to
 * it. A lookup tries the port stored in dashboard.port, then the fallback port, and only then
 * launches the installed program and polls until it answers. Callers share the time of the last
 * start under a mutex, so simultaneous requests do not each launch an engine. At daemon start the
 * same lookup runs after an engine of another version has been ended.
 */
#include "daemon/front/engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <mutex>

#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/base/version.hpp"
#include "core/config/paths.hpp"
#include "core/config/state_file.hpp"
#include "core/peer_http/peer_http.hpp"
#include "daemon/update/companion.hpp"

namespace qf::front {

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr auto kConnectLimit = 150ms;
constexpr auto kStartInterval = 4s;
constexpr int kWaitAttempts = 25;
constexpr auto kWaitPause = 100ms;
constexpr uint64_t kPortFileCap = 4096;
constexpr uint64_t kManifestProbeMs = 3000;

std::mutex g_start_mu;
std::optional<std::chrono::steady_clock::time_point> g_last_start;

rt::Task<std::optional<tcp::socket>> connect_loopback(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto attempt = [](tcp::socket& s, uint16_t p) -> rt::Task<bool> {
    tcp::endpoint ep(asio::ip::address_v4::loopback(), p);
    auto [ec] = co_await s.async_connect(ep, asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  tcp::socket sock(ex);
  auto ok = co_await rt::with_timeout(attempt(sock, port), kConnectLimit);
  // The outer value is empty when the limit passed; the inner one is false when the connection
  // failed.
  if (!ok || !*ok) co_return std::nullopt;
  set_close_on_exec(sock.native_handle());
  co_return std::optional<tcp::socket>(std::move(sock));
}

// True when this caller is the one to start the engine now.
bool claim_start() {
  std::lock_guard lock(g_start_mu);
  auto now = std::chrono::steady_clock::now();
  if (g_last_start && now - *g_last_start < kStartInterval) return false;
  // Stamped before the start is tried, so a failed start also holds off the next one. After a
  // claim at 0 s, a caller at 3 s is refused and one at 4 s may start.
  g_last_start = now;
  return true;
}

std::optional<std::filesystem::path> installed_engine() {
  for (const auto& candidate : engine_program_candidates()) {
    struct stat st;
    // Existence is enough here, and the first match in candidate order wins.
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return std::nullopt;
}

void start_engine(uint16_t port) {
  if (auto candidate = installed_engine()) {
    ProcessSpec spec;
    spec.argv = {candidate->string(), "--port", std::to_string(port), "--no-browser"};
    spec.stdout_mode = StreamMode::kNull;
    spec.stderr_mode = StreamMode::kNull;
    (void)spawn_detached(spec);
  }
}

void remember_port(uint16_t port) {
  auto dir = resolve_config_dir();
  (void)state::create_dirs(dir);
  (void)write_file_atomic(join(dir, "dashboard.port"), std::to_string(port), 0600);
}

}  // namespace

uint16_t fallback_engine_port(uint16_t own_port) { return own_port == 5287 ? 5286 : 5287; }

// Accepts surrounding white space and one leading plus sign: " +5300" gives 5300, while "80" and
// "70000" are refused by the range.
std::optional<uint16_t> parse_dashboard_port(std::string_view text, uint16_t own_port) {
  std::string_view v = trim(text);
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  // Five characters at most keep n at or below 99999, so the sum cannot overflow; leading zeros
  // count towards the five.
  if (v.empty() || v.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535 || n < 1024 || n == own_port) return std::nullopt;
  return static_cast<uint16_t>(n);
}

std::optional<uint16_t> read_dashboard_port(uint16_t own_port) {
  auto text = read_file_capped(join(resolve_config_dir(), "dashboard.port"), kPortFileCap);
  // A missing, unreadable or malformed file gives the same empty result, on which callers turn to
  // a default port.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_dashboard_port(*text, own_port);
}

rt::Task<std::optional<tcp::socket>> launch_desktop_dashboard(uint16_t own_port) {
  if (auto port = read_dashboard_port(own_port)) {
    if (auto s = co_await connect_loopback(*port)) co_return s;
  }
  uint16_t fallback = fallback_engine_port(own_port);
  if (auto s = co_await connect_loopback(fallback)) {
    // Stored only once the fallback has answered, so the next lookup finds it first. File writes
    // block, hence the blocking pool.
    co_await rt::run_blocking([fallback] { remember_port(fallback); });
    co_return s;
  }
  // Nothing to start and nothing listening: the caller hears so now rather
  // than after the start attempts (a peer's HTTP-first pull, above all).
  if (!installed_engine()) co_return std::nullopt;
  // A caller that loses the claim still waits below, for the engine that another caller may have
  // just started.
  if (claim_start()) co_await rt::run_blocking([fallback] { start_engine(fallback); });
  // Each round pauses 100 ms and connects for up to 150 ms, so 25 rounds take 2.5 to 6.25 s; the
  // two attempts above can add 0.3 s.
  for (int i = 0; i < kWaitAttempts; ++i) {
    co_await rt::sleep_for(kWaitPause);
    // Read again each round, so a port written to the file during the wait is picked up.
    uint16_t port = read_dashboard_port(own_port).value_or(fallback);
    if (auto s = co_await connect_loopback(port)) co_return s;
  }
  co_return std::nullopt;
}

rt::Task<void> run_dashboard_startup(uint16_t own_port) {
  uint16_t port = read_dashboard_port(own_port).value_or(5287);
  // The local desktop web engine speaks plain HTTP on loopback: no pin.
  auto body = co_await peer_http_request("127.0.0.1", port, std::nullopt, "/api/binaries/manifest", kManifestProbeMs);
  // Only an engine that answers with readable text lacking this exact version string is ended; one
  // that does not answer in time is left alone. The comparison is on raw text, so the manifest
  // must have no space after the colon.
  if (body && is_valid_utf8(*body) && body->find(fmt::format("\"version\":\"{}\"", kVersion)) == std::string::npos) {
    co_await rt::run_blocking([] { (void)update::terminate_matching_processes(); });
    // Gives the ended processes a moment to release the port before the lookup connects to it.
    co_await rt::sleep_for(150ms);
  }
  auto engine = co_await launch_desktop_dashboard(own_port);
  // The connection only showed that the engine is reachable; no request is sent on it, and a close
  // error does not matter.
  if (engine) {
    asio::error_code ec;
    engine->close(ec);
  }
}

}  // namespace qf::front

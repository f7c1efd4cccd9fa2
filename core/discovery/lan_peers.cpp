// The command line's refresh of a mesh's known peers before a mesh-wide
// command: discovery replies, the trusted peers' own status, and attached
// phones move `host`, `port`, `platform` and `version` of entries that exist.
// The refresh holds its copy of the registry for the whole call; at the end
// only the fields it moved are written into the peers file, under the file's
// lock, so a pairing or trust change made meanwhile by another process stays.
#include <netdb.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/base/text.hpp"
#include "core/base/version_compare.hpp"
#include "core/config/peer_ids.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/peer_trust.hpp"
#include "core/discovery/discovery.hpp"
#include "core/discovery/prober.hpp"
#include "core/peer_tls/pin.hpp"

namespace qf::discovery {

using asio::ip::udp;

namespace {

constexpr size_t kRefreshReceiveBytes = 1024;
// How long the refresh still listens once every known peer has answered.
constexpr auto kAllAnsweredSettle = std::chrono::milliseconds(20);
constexpr auto kResolvePoll = std::chrono::milliseconds(10);

bool is_loopback_host(std::string_view host) { return host == "::1" || host == "127.0.0.1" || host == "localhost"; }

bool probe_worthy(std::string_view stored_host) {
  const std::string_view h = trim(stored_host);
  return !h.empty() && !is_loopback_host(h);
}

std::string without_leading_v(std::string_view s) {
  s = trim(s);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return std::string(s);
}

// The fields the refresh moved, per registry key: what gets written back.
struct Moved {
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  std::optional<std::string> platform;
  std::optional<std::string> version;
};

struct Refresh {
  PeerRegistry reg;
  std::map<std::string, Moved> moved;

  void set_host(const std::string& key, std::string host) {
    reg.peers[key].host = host;
    moved[key].host = std::move(host);
  }
  void set_port(const std::string& key, uint16_t port) {
    reg.peers[key].port = port;
    moved[key].port = port;
  }
  void set_platform(const std::string& key, std::string platform) {
    reg.peers[key].platform = platform;
    moved[key].platform = std::move(platform);
  }
  void set_version(const std::string& key, std::string version) {
    reg.peers[key].version = version;
    moved[key].version = std::move(version);
  }

  void merge_reply(const DiscoveryReply& r, const std::string& sender) {
    if (!r.node_id) return;
    const std::string key = canonicalize_peer_id(*r.node_id);
    auto it = reg.peers.find(key);
    if (it == reg.peers.end()) return;  // the probe never adds peers
    const PeerEntry& e = it->second;
    if (!sender.empty() && sender != "127.0.0.1" && !eq_ignore_ascii_case(sender, e.host)) set_host(key, sender);
    if (r.port && *r.port != e.port) set_port(key, *r.port);
    if (r.platform) {
      const std::string p(trim(*r.platform));
      if (!p.empty() && platform_update_wanted(p, e.platform)) set_platform(key, p);
    }
    if (r.version) {
      const std::string v = without_leading_v(*r.version);
      if (!v.empty() && v != e.version && !compare_versions(e.version, v)) set_version(key, v);
    }
  }

  void merge_status(const std::string& key, const binaries::PolledPeer& s) {
    auto it = reg.peers.find(key);
    if (it == reg.peers.end()) return;
    const PeerEntry& e = it->second;
    if (s.port != e.port) set_port(key, s.port);
    const std::string v = without_leading_v(s.manifest.version);
    if (!v.empty() && v != e.version) set_version(key, v);
    const std::string p(trim(s.manifest.platform));
    if (!p.empty() && platform_update_wanted(p, e.platform)) set_platform(key, p);
  }

  bool has_android_peer() const {
    for (const auto& [key, e] : reg.peers)
      if (resolve_peer_platform(e).starts_with("android")) return true;
    return false;
  }

  void merge_phones(const std::vector<phone::PhoneProbeEntry>& phones) {
    for (const auto& ph : phones) {
      for (auto& [key, e] : reg.peers) {
        if (!resolve_peer_platform(e).starts_with("android")) continue;
        const bool by_name = !ph.name.empty() && ascii_lower(e.peer_id).starts_with(ph.name + "-");
        const bool by_address = ph.ipv4 && eq_ignore_ascii_case(*ph.ipv4, e.host);
        if (!by_name && !by_address) continue;
        if (ph.version && !ph.version->empty() && *ph.version != e.version) set_version(key, *ph.version);
        // An emulator reached through a local forward reports a loopback
        // address: that would make the peer this machine.
        if (by_name && ph.ipv4 && !ph.ipv4->empty() && *ph.ipv4 != e.host && !ph.ipv4->starts_with("127."))
          set_host(key, *ph.ipv4);
      }
    }
  }

  // Only the moved fields of entries still there; nothing written when the
  // file already holds them all.
  Status write_back(const std::filesystem::path& config_dir, std::string_view mesh) const {
    return update_peer_registry_for_mesh(config_dir, mesh, [&](PeerRegistry& fresh) -> Status {
      const PeerRegistry before = fresh;
      for (const auto& [key, m] : moved) {
        auto it = fresh.peers.find(key);
        if (it == fresh.peers.end()) continue;
        // Never onto an address and port another entry holds: the next load
        // would keep only one of the two.
        if (m.host || m.port)
          (void)move_peer_address(fresh, key, m.host ? *m.host : it->second.host, m.port ? *m.port : it->second.port);
        if (m.platform) it->second.platform = *m.platform;
        if (m.version) it->second.version = *m.version;
      }
      if (fresh == before) return Error("unchanged");
      return {};
    });
  }
};

// Stored hosts as probe targets on 5289. Literal addresses at once; names
// through the system resolver on the blocking pool, each with `limit` to
// answer (a lookup that outlives it finishes unseen).
rt::Task<std::vector<udp::endpoint>> resolve_hosts(const std::vector<std::string>& hosts,
                                                   std::chrono::milliseconds limit) {
  struct Lookups {
    std::mutex mu;
    std::vector<std::optional<udp::endpoint>> found;
    size_t done = 0;
  };
  auto lookups = std::make_shared<Lookups>();
  std::vector<udp::endpoint> out;
  size_t pending = 0;
  for (const std::string& host : hosts) {
    std::error_code ec;
    const auto addr = asio::ip::make_address_v4(host, ec);
    if (!ec) {
      out.emplace_back(addr, kDiscoveryPort);
      continue;
    }
    ++pending;
    rt::submit_blocking([lookups, host] {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* res = nullptr;
      std::optional<udp::endpoint> ep;
      if (::getaddrinfo(host.c_str(), "5289", &hints, &res) == 0 && res) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
        ep = udp::endpoint(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)), kDiscoveryPort);
      }
      if (res) ::freeaddrinfo(res);
      std::lock_guard lock(lookups->mu);
      lookups->found.push_back(ep);
      ++lookups->done;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(lookups->mu);
      if (lookups->done == pending || std::chrono::steady_clock::now() >= deadline) {
        for (const auto& ep : lookups->found)
          if (ep) out.push_back(*ep);
        break;
      }
    }
    co_await rt::sleep_for(kResolvePoll);
  }
  co_return out;
}

struct StatusJob {
  std::string key;
  std::string host;
  uint16_t port = 0;
  tls::PeerPin pin;
  std::optional<binaries::PolledPeer> status;
};

rt::Task<void> query_status(const PeerStatusQuery& query, StatusJob& job, std::chrono::milliseconds limit) {
  auto got = co_await rt::with_timeout(query(job.host, job.port, job.pin), limit);
  if (got && *got) job.status = **got;
}

// All jobs at once: halves joined with `&&` until each side is one job.
rt::Task<void> query_all(const PeerStatusQuery& query, std::vector<StatusJob>& jobs, size_t lo, size_t hi,
                         std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  if (hi - lo == 0) co_return;
  if (hi - lo == 1) {
    co_await query_status(query, jobs[lo], limit);
    co_return;
  }
  const size_t mid = lo + (hi - lo) / 2;
  co_await (query_all(query, jobs, lo, mid, limit) && query_all(query, jobs, mid, hi, limit));
}

}  // namespace

rt::Task<bool> probe_lan_peers(std::filesystem::path config_dir, std::string mesh) {
  return probe_lan_peers(std::move(config_dir), std::move(mesh), PeerRefreshOptions{});
}

rt::Task<bool> probe_lan_peers(std::filesystem::path config_dir, std::string mesh, PeerRefreshOptions options) {
  auto loaded = load_peer_registry_for_mesh(config_dir, mesh);
  if (!loaded || loaded->peers.empty()) co_return false;
  Refresh refresh;
  refresh.reg = std::move(*loaded);

  if (auto opened = open_prober(co_await asio::this_coro::executor)) {
    udp::socket& sock = *opened;
    std::vector<std::string> hosts;
    for (const auto& [key, e] : refresh.reg.peers)
      if (probe_worthy(e.host)) hosts.emplace_back(trim(e.host));
    const std::vector<udp::endpoint> direct = co_await resolve_hosts(hosts, options.resolve_limit);
    send_probes(sock, direct);
    auto deadline = std::chrono::steady_clock::now() + options.window;
    std::array<char, kRefreshReceiveBytes> buf{};
    std::set<std::string> answered;
    for (;;) {
      udp::endpoint sender;
      auto n = co_await receive_before(sock, buf, sender, deadline);
      if (!n) break;
      auto reply = parse_discovery_reply(std::string_view(buf.data(), *n));
      if (!reply) continue;
      refresh.merge_reply(*reply, sender.address().to_string());
      if (!reply->node_id) continue;
      const std::string key = canonicalize_peer_id(*reply->node_id);
      if (!refresh.reg.peers.count(key) || !answered.insert(key).second) continue;
      // Every known peer has answered: the rest of the window could only
      // bring their answers to the other probes of this round, which come
      // together with these. (A `sync` spent half its time waiting here.)
      if (answered.size() == refresh.reg.peers.size())
        deadline = std::min(deadline, std::chrono::steady_clock::now() + kAllAnsweredSettle);
    }
  }

  std::vector<StatusJob> jobs;
  for (const auto& [key, e] : refresh.reg.peers) {
    auto pin = tls::pin_for(e);
    if (e.is_trusted && pin && probe_worthy(e.host)) jobs.push_back({key, e.host, e.port, std::move(*pin), std::nullopt});
  }
  co_await query_all(options.status_query, jobs, 0, jobs.size(), options.status_limit);
  for (const StatusJob& job : jobs)
    if (job.status) refresh.merge_status(job.key, *job.status);

  if (refresh.has_android_peer() && options.phone_probe) {
    auto probe = options.phone_probe;
    const std::vector<phone::PhoneProbeEntry> phones = co_await rt::run_blocking(std::move(probe));
    refresh.merge_phones(phones);
  }

  if (refresh.moved.empty()) co_return false;
  (void)refresh.write_back(config_dir, mesh);
  co_return true;
}

}  // namespace qf::discovery

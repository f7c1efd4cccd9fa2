/*
 * Answers whether a caller is served and folds what callers, peers and local commands report into
 * the registry. Entries are stored under canonical ids, and merging, re-keying and moving consult
 * address_held_by_other so that a report does not take an address and port from another entry. Two
 * addresses are kept apart: `host` follows reports, while control_target reads only the verified
 * pair. The functions take no lock and work on the caller's registry.
 */
#include "core/config/peer_trust.hpp"

#include <algorithm>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/text.hpp"
#include "core/config/peer_ids.hpp"

namespace qf {

namespace {

// The part of a peer id before a "@mesh" suffix, trimmed.
std::string_view id_piece(std::string_view id) { return trim(id.substr(0, id.find('@'))); }

bool is_exact_loopback(std::string_view h) { return h == "::1" || h == "127.0.0.1" || h == "localhost"; }

}  // namespace

bool authorize_peer_request(const PeerRegistry& reg, std::optional<std::string_view> peer_id,
                            std::optional<std::string_view> host) {
  std::string_view h;
  if (host) {
    h = trim(*host);
    if (h == "::1" || h == "127.0.0.1" || eq_ignore_ascii_case(h, "localhost")) return true;
  }
  if (peer_id) {
    std::string_view p = id_piece(*peer_id);
    if (!p.empty()) {
      std::string c = canonicalize_peer_id(p);
      // The id as sent is tried before its canonical form, so an entry still stored under an
      // outdated key is found. The scan below then catches entries whose peer_id differs from the
      // key or only in ASCII case.
      auto it = reg.peers.find(std::string(p));
      if (it == reg.peers.end()) it = reg.peers.find(c);
      if (it != reg.peers.end() && it->second.is_trusted) return true;
      for (const auto& [key, e] : reg.peers)
        if (e.is_trusted && (eq_ignore_ascii_case(e.peer_id, p) || eq_ignore_ascii_case(e.peer_id, c))) return true;
    }
  }
  if (host && !h.empty()) {
    for (const auto& [key, e] : reg.peers)
      if (e.is_trusted && eq_ignore_ascii_case(e.host, h)) return true;
  }
  return false;
}

bool remember_calling_peer(PeerRegistry& reg, std::optional<std::string_view> host, std::optional<uint16_t> port,
                           std::optional<std::string_view> peer_id) {
  if (!host) return false;
  std::string_view h = trim(*host);
  if (h.empty() || is_exact_loopback(h)) return false;
  if (!peer_id || is_blank(*peer_id)) return false;
  std::string_view p = id_piece(*peer_id);
  std::string c = canonicalize_peer_id(p);
  if (c.empty() || is_generic_host_name(c)) return false;
  for (const auto& r : reg.revoked)
    if (eq_ignore_ascii_case(r, c) || eq_ignore_ascii_case(r, p)) return false;
  // An entry already under the canonical id must stay as it is; going on would overwrite it with
  // the data of the provisional one.
  if (reg.peers.count(c)) return false;
  // The old entry has to be trusted, sit at the calling host, and have a key that is either a
  // generic host name or another spelling of the same id. A differently named peer at that host is
  // therefore not renamed.
  auto it = std::find_if(reg.peers.begin(), reg.peers.end(), [&](const auto& kv) {
    const auto& [key, e] = kv;
    return e.is_trusted && eq_ignore_ascii_case(e.host, h) &&
           (is_generic_host_name(key) || canonicalize_peer_id(key) == c);
  });
  if (it == reg.peers.end()) return false;
  uint16_t new_port = it->second.port;
  // A reported port below 1024 or one held by another entry at this host is ignored and the old
  // port stays. The entry's own key is passed so that it does not count as a conflict with itself.
  if (port && *port >= 1024 && !address_held_by_other(reg, it->first, h, *port)) new_port = *port;
  // Moved out before the erase, which invalidates the iterator and destroys the entry.
  PeerEntry old = std::move(it->second);
  reg.peers.erase(it);
  PeerEntry e;
  e.peer_id = c;
  e.host = std::string(h);
  e.port = new_port;
  e.cert_fingerprint = std::move(old.cert_fingerprint);
  e.is_trusted = old.is_trusted;
  // The later of the two times is kept, so a clock that was set back does not make the pairing
  // look older.
  e.paired_at_ms = std::max(old.paired_at_ms, now_ms());
  e.platform = !is_blank(old.platform) ? std::move(old.platform) : normalize_platform(c);
  e.version = std::move(old.version);
  // The verified pair is carried over unchanged: a call from `h` updates `host` but does not prove
  // a new control address.
  e.verified_host = std::move(old.verified_host);
  e.verified_port = old.verified_port;
  reg.peers[c] = std::move(e);
  return true;
}

void merge_peer_entry(PeerRegistry& reg, PeerEntry e, PeerSource source) {
  const bool remote = source == PeerSource::kRemote;
  std::string id = canonicalize_peer_id(e.peer_id);
  e.peer_id = id;
  if (id.starts_with("peer-") && is_exact_loopback(e.host)) return;

  auto stored_it = reg.peers.find(id);
  if (remote) {
    // What other peers tell us never undoes a revocation or grants trust to a
    // peer we already know.
    for (const auto& r : reg.revoked)
      if (eq_ignore_ascii_case(canonicalize_peer_id(r), id)) return;
    if (stored_it != reg.peers.end()) e.is_trusted = stored_it->second.is_trusted;
  }
  std::string stored_platform, stored_version;
  // Only pairing and local commands name the address that authorizes; what
  // peers and discovery report may move `host`, never this.
  if (stored_it != reg.peers.end() && (remote || e.verified_host.empty())) {
    e.verified_host = stored_it->second.verified_host;
    e.verified_port = stored_it->second.verified_port;
  } else if (stored_it == reg.peers.end() && remote) {
    // A peer first heard of from others starts without a verified address, so control_target gives
    // nothing for it.
    e.verified_host.clear();
    e.verified_port = 0;
  }
  if (stored_it != reg.peers.end()) {
    stored_platform = std::string(trim(stored_it->second.platform));
    stored_version = std::string(trim(stored_it->second.version));
    if (remote) {
      // The listed fingerprint is set aside and the stored one put back first.
      // fill_listed_fingerprint then takes the listed one only if the stored one is not pinned.
      std::string listed = std::move(e.cert_fingerprint);
      e.cert_fingerprint = stored_it->second.cert_fingerprint;
      (void)fill_listed_fingerprint(e, listed);
    }
  }

  const bool address_rules = !e.host.empty() && e.host != "127.0.0.1";
  const bool merged_generic = is_generic_host_name(id);
  // What peers report never pushes another entry out of its address: the
  // stored entry keeps its place, a new one is not added.
  if (remote && address_rules && address_held_by_other(reg, id, e.host, e.port)) {
    if (stored_it == reg.peers.end()) return;
    e.host = stored_it->second.host;
    e.port = stored_it->second.port;
  }
  if (address_rules) {
    // Decides whether the entry may take its address. This runs before the registry is touched, so
    // each return here leaves the peers and the revocations as they were.
    for (const auto& [key, other] : reg.peers) {
      if (eq_ignore_ascii_case(key, id) || !eq_ignore_ascii_case(other.host, e.host) || other.port != e.port)
        continue;
      bool other_generic = is_generic_host_name(key);
      // A generic entry at the same address is taken for the same device under a provisional name,
      // so its platform and version fill gaps before a local merge removes it.
      if (other_generic) {
        if (stored_platform.empty() && !is_blank(other.platform)) stored_platform = std::string(trim(other.platform));
        if (stored_version.empty() && !is_blank(other.version)) stored_version = std::string(trim(other.version));
      }
      // A generic name does not displace a real one. Between two of the same kind the later
      // pairing wins: an incoming time of 1000 loses to a stored 2000, while an incoming 0 means
      // unknown and is not compared.
      if (!other_generic && merged_generic) return;
      if (other_generic == merged_generic && e.paired_at_ms > 0 && other.paired_at_ms > e.paired_at_ms) return;
      if (remote && other.is_trusted && !e.is_trusted) return;
    }
  }

  // A mobile platform derived from the id overrides whatever was reported.
  std::string d = normalize_platform(id);
  if (d == "ios" || d == "android") {
    e.platform = d;
    if (e.port == 5287) e.port = 5288;
  } else if (is_blank(e.platform)) {
    e.platform = !stored_platform.empty() ? stored_platform : d;
  } else if (!stored_platform.empty() && !should_replace_platform(e.platform, stored_platform)) {
    e.platform = stored_platform;
  }
  if (is_blank(e.version) && !stored_version.empty())
    e.version = stored_version;
  else
    e.version = std::string(trim(e.version));

  // Reached only once the merge is accepted. Remote entries for a revoked id have returned above,
  // so lifting a revocation is left to local merges.
  reg.revoked.erase(id);
  if (address_rules && !remote) {
    std::erase_if(reg.peers, [&](const auto& kv) {
      const auto& [key, other] = kv;
      return !eq_ignore_ascii_case(key, id) && eq_ignore_ascii_case(other.host, e.host) && other.port == e.port;
    });
  }
  reg.peers[id] = std::move(e);
}

// Only lower-case digits pass, since entry_pinned_elsewhere compares fingerprints byte by byte and
// needs a single spelling.
bool is_pinned_fingerprint(std::string_view fp) {
  constexpr std::string_view prefix = "sha256:";
  if (!fp.starts_with(prefix) || fp.size() != prefix.size() + 64) return false;
  for (char c : fp.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool fill_listed_fingerprint(PeerEntry& stored, std::string_view listed) {
  if (is_pinned_fingerprint(stored.cert_fingerprint) || !is_pinned_fingerprint(listed)) return false;
  stored.cert_fingerprint = std::string(listed);
  return true;
}

// The result points into `reg` and is valid only until that entry is erased. Both the id as given
// and its canonical form are compared, so an entry under an older spelling still counts.
const PeerEntry* entry_pinned_elsewhere(const PeerRegistry& reg, std::string_view peer_id,
                                        std::string_view fingerprint) {
  const std::string_view id = id_piece(peer_id);
  if (id.empty()) return nullptr;
  const std::string canonical = canonicalize_peer_id(id);
  auto revoked = [&](const std::string& key) {
    for (const auto& r : reg.revoked)
      if (eq_ignore_ascii_case(r, key) || eq_ignore_ascii_case(canonicalize_peer_id(r), canonical)) return true;
    return false;
  };
  for (const auto& [key, e] : reg.peers) {
    const bool names_id = eq_ignore_ascii_case(key, id) || key == canonical || eq_ignore_ascii_case(e.peer_id, id) ||
                          eq_ignore_ascii_case(e.peer_id, canonical);
    if (!names_id || !e.is_trusted || revoked(key)) continue;
    if (is_pinned_fingerprint(e.cert_fingerprint) && e.cert_fingerprint != fingerprint) return &e;
  }
  return nullptr;
}

bool address_held_by_other(const PeerRegistry& reg, std::string_view key, std::string_view host, uint16_t port) {
  std::string_view h = trim(host);
  for (const auto& [k, e] : reg.peers)
    if (!eq_ignore_ascii_case(k, key) && e.port == port && eq_ignore_ascii_case(trim(e.host), h)) return true;
  return false;
}

// False covers an unknown key, an unchanged address and one held by another entry, so a caller
// needs to save only on true. The verified address and the trust flag are not touched.
bool move_peer_address(PeerRegistry& reg, const std::string& key, std::string_view host, uint16_t port) {
  auto it = reg.peers.find(key);
  if (it == reg.peers.end()) return false;
  PeerEntry& e = it->second;
  if (e.host == host && e.port == port) return false;
  if (address_held_by_other(reg, key, host, port)) return false;
  e.host = std::string(host);
  e.port = port;
  return true;
}

std::optional<ControlTarget> control_target(const PeerEntry& e) {
  std::string_view v = trim(e.verified_host);
  if (!e.is_trusted || v.empty()) return std::nullopt;
  return ControlTarget{std::string(v), e.verified_port != 0 ? e.verified_port : e.port};
}

bool should_replace_platform(std::string_view reported, std::string_view stored) {
  std::string a = ascii_lower(trim(reported));
  std::string b = ascii_lower(trim(stored));
  if (a.empty()) return false;
  if (b.empty()) return true;
  // A bare family name does not erase finer detail: reported "linux" leaves stored "linux-arm64"
  // alone, while "windows" replaces it.
  if (b.find('-') != std::string::npos && a.find('-') == std::string::npos && b.starts_with(a)) return false;
  return a != b;
}

}  // namespace qf

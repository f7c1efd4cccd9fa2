/*
 * Interprets peer ids as text, splitting them at dashes and ignoring ASCII case in comparisons.
 * Canonicalization folds a long id that ends in a device word into host, user and word, and
 * otherwise returns the id merely trimmed. same_node_id builds on that form. The platform lookup
 * reads the same pieces for telltale words, and resolve_peer_platform weighs its answer against
 * the stored platform before platform_badge picks a symbol.
 */
#include "core/config/peer_ids.hpp"

#include <vector>

#include "core/base/text.hpp"
#include "core/config/peer_registry.hpp"

namespace qf {

const std::array<std::string_view, 48> DEVICE_WORDS = {
    "falcon", "swift",   "nexus",   "orbit",   "beacon", "comet",  "pulse",  "shield", "vortex",   "zenith",
    "aurora", "cipher",  "ember",   "forge",   "haven",  "spark",  "prism",  "shadow", "titan",    "vector",
    "atlas",  "blaze",   "cobalt",  "cosmos",  "crest",  "delta",  "echo",   "flare",  "glacier",  "halo",
    "horizon", "ivory",  "jade",    "kestrel", "lunar",  "matrix", "nova",   "onyx",   "phoenix",  "quartz",
    "lynx",   "raven",   "solaris", "summit",  "tempest", "valkyrie", "warden", "zephyr"};

bool is_device_word(std::string_view word) {
  for (auto w : DEVICE_WORDS)
    if (eq_ignore_ascii_case(w, word)) return true;
  return false;
}

namespace {

// Returns at least one piece, even for empty text, so callers may read p[0]; "a--b" has an empty
// middle piece. The views point into s, which must outlive them.
std::vector<std::string_view> pieces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('-', start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

void append_alnum_lower(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
}

}  // namespace

// "My-Mac.local-Bob-Falcon" becomes "mymaclocal-bob-falcon". That has three pieces, under the
// minimum of four, so a second pass leaves it alone; clean_peer_registry needs this to use the
// result as a stable key.
std::string canonicalize_peer_id(std::string_view id) {
  std::string_view t = trim(id);
  if (t.empty()) return {};
  if (is_generic_host_name(t)) return std::string(t);
  auto p = pieces(t);
  size_t n = p.size();
  if (n < 4) return std::string(t);
  if (!is_device_word(p[n - 1])) return std::string(t);
  // Folding would hide the word from normalize_platform, which looks for "android" as a whole
  // piece: "sam-android" would turn into "samandroid".
  for (size_t i = 1; i + 2 < n; ++i)
    if (eq_ignore_ascii_case(p[i], "android")) return std::string(t);
  std::string host, user;
  for (size_t i = 0; i + 2 < n; ++i) append_alnum_lower(host, p[i]);
  append_alnum_lower(user, p[n - 2]);
  if (host.empty() || user.empty()) return std::string(t);
  return host + "-" + user + "-" + ascii_lower(p[n - 1]);
}

bool same_node_id(std::string_view a, std::string_view b) {
  auto label = [](std::string_view id) {
    std::string_view t = trim(id);
    return trim(t.substr(0, t.find('@')));
  };
  std::string_view la = label(a), lb = label(b);
  // Without this, two blank labels would compare as equal.
  if (la.empty() || lb.empty()) return false;
  return eq_ignore_ascii_case(la, lb) || eq_ignore_ascii_case(canonicalize_peer_id(la), canonicalize_peer_id(lb));
}

bool is_generic_host_name(std::string_view name) {
  std::string_view t = trim(name);
  if (t.empty()) return true;
  std::string l = ascii_lower(t);
  std::string_view lv = l;
  // The dash belongs to the prefix: "node-7" is a placeholder, "node7" is not.
  return lv == "localhost" || lv.starts_with("mobile-localhost") || lv.starts_with("localhost-") ||
         lv.starts_with("node-") || lv.starts_with("peer-");
}

std::string normalize_platform(std::string_view name) {
  std::string_view t = trim(name);
  if (t.empty()) return {};
  std::string l = ascii_lower(t);
  auto p = pieces(l);
  // The loop skips the first piece, which is only tested by prefix afterwards, so
  // "arch-bob-falcon" reveals no platform.
  std::string_view first = p[0];
  for (size_t i = 1; i < p.size(); ++i) {
    std::string_view w = p[i];
    if (w == "android") return "android";
    if (w == "ios") {
      if (first.starts_with("ios")) continue;
      return "ios";
    }
    if (w == "iphone" || w == "ipad") return "ios";
    if (w == "darwin" || w == "macos" || w == "osx" || w == "mac") return "darwin-arm64";
    if (w == "windows" || w == "win64" || w == "win32" || w == "win") return "win-x64";
    if (w == "linux" || w == "ubuntu" || w == "debian" || w == "fedora" || w == "arch") return "linux-x64";
  }
  if (first.starts_with("android") || first.starts_with("pixel")) return "android";
  if (first.starts_with("iphone") || first.starts_with("ipad")) return "ios";
  if (first.starts_with("macbook") || first.starts_with("imac")) return "darwin-arm64";
  return {};
}

std::string resolve_peer_platform(const PeerEntry& entry) {
  std::string p = normalize_platform(entry.peer_id);
  // A phone platform read from the id beats the stored value. For other ids the stored value wins,
  // and the one read from the id only fills a blank.
  if (p == "ios" || p == "android") return p;
  std::string_view stored = trim(entry.platform);
  if (!stored.empty()) return std::string(stored);
  return p;
}

std::string_view platform_badge(const PeerEntry& entry) {
  std::string s = ascii_lower(trim(resolve_peer_platform(entry)));
  std::string_view v = s;
  if (v.empty()) return "💻";
  if (v.starts_with("linux")) return "🐧";
  if (v.starts_with("win")) return "⊞";
  if (v.starts_with("darwin") || v.starts_with("mac") || v == "osx") return "🍎";
  if (v == "ios" || v == "ipados") return "📱";
  if (v.starts_with("android")) return "🤖";
  return "💻";
}

}  // namespace qf

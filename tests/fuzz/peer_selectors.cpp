// The selector a user or a peer names a peer by (exact key, key, host or
// host:port in any ASCII case, list number, part of a key) against a
// registry of any shape: a revocation removes exactly the entry it returns
// and records its id, and the list of active peers holds no revoked,
// untrusted or local entry, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/text.hpp"
#include "core/config/peer_revocation.hpp"

namespace {

std::string_view field(std::string_view& line) {
  const size_t tab = line.find('\t');
  std::string_view f = line.substr(0, tab);
  line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // "<selector>\n" then one peer a line: "key\tpeer id\thost\tport\tflags",
  // flags bit 0 trusted, bit 1 revoked; the last line may name the local id.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view selector = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  qf::PeerRegistry reg;
  std::string local;
  for (int n = 0; !in.empty() && n < 16; ++n) {
    const size_t end = in.find('\n');
    std::string_view line = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
    const std::string key(field(line));
    qf::PeerEntry e;
    e.peer_id = std::string(field(line));
    e.host = std::string(field(line));
    const std::string_view port = field(line);
    e.port = static_cast<uint16_t>(port.empty() ? 0 : static_cast<uint8_t>(port[0]) * 257);
    const std::string_view flags = field(line);
    const int f = flags.empty() ? 1 : flags[0];
    e.is_trusted = f & 1;
    if (f & 2) reg.revoked.insert(e.peer_id);
    local = e.peer_id;
    reg.peers.emplace(key, std::move(e));
  }

  for (const auto& a : {qf::active_peer_list(reg, local), qf::active_peer_list(reg, std::nullopt)}) {
    for (size_t i = 0; i < a.size(); ++i) {
      // Revoked ids match the trimmed peer id; stored ids are kept as they are.
      const std::string t(qf::trim(a[i].peer_id));
      if (!a[i].is_trusted || t.empty() || reg.revoked.count(t)) std::abort();
      if (i && qf::compare_peer_ids(a[i].peer_id, a[i - 1].peer_id)) std::abort();
    }
  }

  const qf::PeerRegistry before = reg;
  auto removed = qf::revoke_peer_in_registry(reg, selector);
  if (!removed) {
    if (reg != before) std::abort();
    return 0;
  }
  if (qf::trim(selector).empty()) std::abort();
  if (reg.peers.size() + 1 != before.peers.size() || !reg.revoked.count(removed->peer_id)) std::abort();
  bool found = false;
  for (const auto& [key, e] : before.peers)
    if (!reg.peers.count(key) && e == *removed) found = true;
  if (!found) std::abort();
  return 0;
}

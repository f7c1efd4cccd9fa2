#pragma once
// Text rules for peer ids: the canonical form, placeholder names, and the
// platform a peer id or entry reveals.

#include <array>
#include <string>
#include <string_view>

namespace qf {

struct PeerEntry;

// The 48 words that end every id a device gives itself, in their fixed order.
extern const std::array<std::string_view, 48> DEVICE_WORDS;
bool is_device_word(std::string_view word);  // ignoring ASCII case

std::string canonicalize_peer_id(std::string_view id);
bool is_generic_host_name(std::string_view name);
// Whether two node ids name the same node: as labels (trimmed, cut before
// the first "@", trimmed again, ASCII case ignored), also in their canonical
// forms. A blank id names nobody.
bool same_node_id(std::string_view a, std::string_view b);
std::string normalize_platform(std::string_view name);
std::string resolve_peer_platform(const PeerEntry& entry);
// One of "🐧", "⊞", "🍎", "📱", "🤖", "💻".
std::string_view platform_badge(const PeerEntry& entry);

}  // namespace qf

/*
 * Reads what the user gives to the pair command, a bare PIN or a link, into a PairArgument, and
 * builds two other inputs for pairing: the name a device announces and the list of addresses to
 * try. The three entry points share no state and do no network access themselves.
 */
#include <fmt/format.h>

#include "cli/pair_command/pair_command.hpp"
#include "core/base/link.hpp"
#include "core/base/text.hpp"
#include "core/base/version.hpp"
#include "core/config/mesh_names.hpp"

namespace qf {

namespace {

// Returns the whole text when the character is absent, since substr accepts npos as a length.
std::string_view before(std::string_view s, char c) { return s.substr(0, s.find(c)); }

std::optional<std::string> host_of(std::string_view argument) {
  if (auto addr = link_parameter(argument, "addr")) {
    std::string_view v = *addr;
    if (v.size() >= 7) {
      if (v.starts_with("http://")) v.remove_prefix(7);
      else if (v.starts_with("https://")) v.remove_prefix(8);
    }
    std::string_view host = trim(before(before(v, '/'), ':'));
    if (!host.empty()) return std::string(host);
  } else if (argument.starts_with("http://") || argument.starts_with("https://")) {
    std::string_view v = argument.substr(argument.find("://") + 3);
    std::string_view host = trim(before(before(v, '/'), ':'));
    if (!host.empty()) return std::string(host);
  }
  return std::nullopt;
}

}  // namespace

// Yields nothing unless exactly six digits remain as the PIN. A host given as an option beats one
// in the link, whereas a mesh named in the link replaces the one passed in.
std::optional<PairArgument> parse_pair_argument(std::string_view argument, const std::optional<std::string>& host_option,
                                                std::string_view mesh, bool mesh_explicit) {
  PairArgument out;
  out.host = host_option ? host_option : host_of(argument);
  out.mesh = std::string(mesh);
  out.mesh_explicit = mesh_explicit;
  if (auto m = link_parameter(argument, "mesh")) {
    std::string named = normalize_mesh_name(*m);
    // A name that normalizes to nothing leaves the caller's mesh and its explicit flag in place.
    if (!named.empty()) {
      out.mesh = std::move(named);
      out.mesh_explicit = true;
    }
  }
  // Without a pin parameter the whole argument is the PIN. Dashes and white space are dropped, so
  // "123-456" is read as 123456.
  std::string_view raw = link_parameter(argument, "pin").value_or(argument);
  for (char c : raw)
    if (c != '-' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') out.pin_text += c;
  if (out.pin_text.size() != 6 || !is_ascii_digits(out.pin_text)) return std::nullopt;
  // The check above means stoul cannot throw and the value fits. pin_text keeps leading zeros that
  // the number loses: "004217" becomes 4217.
  out.pin = static_cast<uint32_t>(std::stoul(out.pin_text));
  return out;
}

// After the display part come key=value fields separated by bars, with the explicit flag written
// as 1 or 0.
std::string pairing_friendly_name(std::string_view local_peer_id, std::string_view local_ip, uint16_t service_port,
                                  std::string_view mesh, bool mesh_explicit) {
  return fmt::format("QuillFern {} ({})|host={}|port={}|mesh={}|meshexplicit={}|platform={}|version={}", "linux",
                     local_peer_id, local_ip, service_port, mesh, mesh_explicit ? "1" : "0", "linux-x64", kVersion);
}

std::vector<std::string> subnet_sweep_addresses(const std::vector<std::string>& local_addresses) {
  std::vector<std::string> prefixes, out;
  for (const auto& a : local_addresses) {
    size_t dots = 0;
    for (char c : a) dots += c == '.';
    // Three dots mark a dotted IPv4 address; others, such as IPv6, are skipped.
    if (dots != 3) continue;
    std::string prefix = a.substr(0, a.rfind('.') + 1);
    // Two local addresses in the same range add its prefix once, so no address is listed twice.
    if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(prefix);
  }
  for (const auto& prefix : prefixes)
    for (int i = 1; i <= 254; ++i) {
      // Treats each range as 256 addresses whatever the real netmask, leaving out 0 and 255 as
      // network and broadcast. This device's own addresses are skipped too.
      std::string address = prefix + std::to_string(i);
      if (std::find(local_addresses.begin(), local_addresses.end(), address) == local_addresses.end())
        out.push_back(std::move(address));
    }
  return out;
}

}  // namespace qf

// The small readers of what other programs hand us: a process's
// /proc/<pid>/cmdline (`split_cmdline`), an update target as typed or
// named by a trigger (`parse_update_target`), `bluetoothctl devices` output
// (`read_bluetoothctl_devices`) and a notification server's capabilities
// (`parse_notification_capabilities`). The first byte picks the reader;
// each must keep to its stated rule, and what it gives written back in the
// usual form reads to the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/process_table.hpp"
#include "core/base/text.hpp"
#include "daemon/bluetooth/device_probe.hpp"
#include "daemon/bluetooth/rfcomm_socket.hpp"
#include "daemon/update/mesh_update.hpp"
#include "desktop/notify/bus_client.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::string> split_keeping_empty(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

void cmdline(std::string_view in) {
  // The arguments are the NUL-separated pieces that are not empty.
  std::vector<std::string> want;
  for (auto& piece : split_keeping_empty(in, '\0'))
    if (!piece.empty()) want.push_back(std::move(piece));
  check(qf::split_cmdline(std::string(in)) == want);
}

void update_target(std::string_view in) {
  using qf::update::parse_update_target;
  const auto t = parse_update_target(in);
  const std::string_view text = qf::trim(in);
  // A host alone: no colon, or an IPv6 address without brackets.
  if (!text.starts_with('[') && std::count(text.begin(), text.end(), ':') != 1)
    check(t.host == text && t.port == 5288);
  // Written back in the usual form (brackets around a host with a colon), a
  // target reads to itself.
  const bool plain_host = !t.host.empty() && t.host.find_first_of("[]") == std::string::npos && qf::trim(t.host) == t.host;
  if (plain_host) {
    const bool v6 = t.host.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + t.host + "]" : t.host;
    const auto back = parse_update_target(host + ":" + std::to_string(t.port));
    check(back.host == t.host && back.port == t.port);
    const auto bare = parse_update_target(host);
    check(bare.host == t.host && bare.port == 5288);
  }
}

void bluetoothctl(std::string_view in) {
  using namespace qf::bluetooth;
  const std::string kept = "00:11:22:33:44:55";
  std::vector<std::string> devices{kept};
  read_bluetoothctl_devices(in, devices);
  check(!devices.empty() && devices.front() == kept);
  for (size_t i = 0; i < devices.size(); ++i) {
    check(parse_bluetooth_address(devices[i]).has_value());
    check(qf::ascii_upper(devices[i]) == devices[i]);
    for (size_t j = 0; j < i; ++j) check(devices[j] != devices[i]);
  }
  // bluetoothctl's own form of the list reads to the same addresses.
  std::string listed;
  for (const auto& d : devices) listed += "Device " + d + " some name\n";
  std::vector<std::string> again;
  read_bluetoothctl_devices(listed, again);
  check(again == devices);
}

void capabilities(std::string_view in) {
  const auto names = split_keeping_empty(in, '\0');
  const auto caps = qf::notify::parse_notification_capabilities(names);
  check(caps.capabilities == names);
  check(caps.inline_reply == (std::find(names.begin(), names.end(), "inline-reply") != names.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: cmdline(in); break;
    case 1: update_target(in); break;
    case 2: bluetoothctl(in); break;
    default: capabilities(in);
  }
  return 0;
}

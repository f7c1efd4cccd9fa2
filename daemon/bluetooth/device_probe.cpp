/*
 * Picks the addresses to dial from three sources in turn: the cached list, a scan made now, and
 * the bluetoothctl tool. A cached list ends the search even when it is empty, while an empty scan
 * falls through to the tool. Lists from the seams are filtered as a whole and tool output line by
 * line, so every address returned has passed parse_bluetooth_address.
 */
#include "daemon/bluetooth/device_probe.hpp"

#include <algorithm>
#include <optional>

#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "daemon/bluetooth/rfcomm_socket.hpp"

namespace qf::bluetooth {

namespace {

std::vector<std::string> valid_only(std::vector<std::string> devices) {
  std::erase_if(devices, [](const std::string& d) { return !parse_bluetooth_address(d); });
  return devices;
}

// The devices of one filter word, or nothing when the tool did not run well.
std::optional<std::string> bluetoothctl_devices(const char* word) {
  ProcessSpec spec;
  spec.argv = {"bluetoothctl", "devices", word};
  spec.stdin_mode = StreamMode::kNull;
  spec.stderr_mode = StreamMode::kNull;
  spec.output_cap = 1u << 20;
  auto r = run_process(spec);
  if (!r || !r->success()) return std::nullopt;
  return std::move(r->out);
}

}  // namespace

void read_bluetoothctl_devices(std::string_view output, std::vector<std::string>& out) {
  const std::string text = utf8_lossy(output);
  std::string_view rest_of_text = text;
  while (!rest_of_text.empty()) {
    // A last line without a newline gives npos; the clamps here and below keep the cut inside the
    // text.
    const size_t nl = std::min(rest_of_text.find('\n'), rest_of_text.size());
    const std::string_view line = rest_of_text.substr(0, nl);
    rest_of_text.remove_prefix(std::min(nl + 1, rest_of_text.size()));
    std::vector<std::string_view> tokens;
    for (std::string_view rest = line; !(rest = trim(rest)).empty();) {
      const size_t end = std::min(rest.find_first_of(" \t\r\n\v\f"), rest.size());
      tokens.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
      if (tokens.size() == 2) break;
    }
    // "Device aa:bb:cc:dd:ee:ff Phone" adds AA:BB:CC:DD:EE:FF. The name is never split off, as two
    // tokens are enough.
    if (tokens.size() < 2 || tokens[0] != "Device" || !parse_bluetooth_address(tokens[1])) continue;
    std::string address = ascii_upper(tokens[1]);
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
  }
}

std::vector<std::string> probe_bluetooth_devices(const BluetoothSeams& seams) {
  if (seams.cached_bluez_devices)
    if (auto cached = seams.cached_bluez_devices()) return valid_only(std::move(*cached));
  if (seams.list_bluez_devices)
    if (auto scanned = seams.list_bluez_devices(); !scanned.empty()) return valid_only(std::move(scanned));
  std::vector<std::string> devices;
  // Order matters: a Connected listing that ran well is final, even when empty. Only when it fails
  // are Bonded and Paired read, and their addresses merge into one list.
  for (const char* word : {"Connected", "Bonded", "Paired"}) {
    auto listed = bluetoothctl_devices(word);
    if (!listed) continue;
    read_bluetoothctl_devices(*listed, devices);
    // A connected device is the one to dial; with none, nobody is.
    if (std::string_view(word) == "Connected") return devices;
  }
  return devices;
}

}  // namespace qf::bluetooth

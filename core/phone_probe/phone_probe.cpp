/*
 * Asks each phone attached over adb for its name, address and companion version by running
 * commands and parsing their text. probe_adb_phone lists the serials first, then questions the
 * phones one after another; the readers start no process and work on whole outputs. A question
 * that fails leaves its field empty and keeps the phone in the result, while a failed listing
 * gives an empty result.
 */
#include "core/phone_probe/phone_probe.hpp"

#include <algorithm>
#include <sstream>

#include "core/base/process.hpp"
#include "core/base/text.hpp"

namespace qf::phone {

namespace {

// Lines of a run's output: lossy UTF-8, "\n" ends a line, a "\r" before it
// is dropped.
std::vector<std::string> lines_of(std::string_view out) {
  const std::string text = utf8_lossy(out);
  std::vector<std::string> lines;
  size_t at = 0;
  // A final newline adds no empty line, but blank lines between others are kept: "a\r\n\nb\n"
  // gives "a", "" and "b".
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

std::vector<std::string> tokens_of(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(std::move(t));
  return out;
}

// The output of an `adb` run that ended by itself; nothing when it could not
// start or was killed at the limit (its partial output is not trusted).
std::optional<std::string> run_adb(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv = {"adb"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stderr_mode = StreamMode::kNull;
  spec.timeout = kAdbRunLimit;
  spec.output_cap = 1u << 20;
  auto r = run_process(spec);
  if (!r || r->timed_out) return std::nullopt;
  return std::move(r->out);
}

bool is_dotted_quad_shape(std::string_view s) { return std::count(s.begin(), s.end(), '.') == 3; }

}  // namespace

std::vector<std::string> attached_serials(std::string_view devices_output) {
  std::vector<std::string> out;
  const auto lines = lines_of(devices_output);
  // Index 0 is adb's heading. A line needs exactly "device" as its second token, so "offline" and
  // "unauthorized" phones are left out.
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto t = tokens_of(lines[i]);
    if (t.size() >= 2 && t[1] == "device") out.push_back(t[0]);
  }
  return out;
}

std::optional<std::string> companion_version(std::string_view dumpsys_output) {
  constexpr std::string_view kKey = "versionName=";
  for (const std::string& line : lines_of(dumpsys_output)) {
    const std::string_view t = trim(line);
    if (t.size() < kKey.size() || !t.starts_with(kKey)) continue;
    // "versionName=v1.4.2" yields "1.4.2". The first line with the key decides, and an empty value
    // ends the search.
    std::string_view v = trim(t.substr(kKey.size()));
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

std::string phone_name(std::string_view name_output) {
  for (const std::string& line : lines_of(name_output)) {
    const std::string_view t = trim(line);
    // An unset device name prints as "null", so the model on the line after it is used instead.
    if (t.empty() || t == "null") continue;
    std::string name;
    for (char c : t)
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) name.push_back(c);
    // The first usable line decides: "My Phone 8" becomes "myphone8", and a line without ASCII
    // letters or digits gives an empty name.
    return ascii_lower(name);
  }
  return {};
}

std::optional<std::string> phone_ipv4(std::string_view ip_output) {
  for (const std::string& line : lines_of(ip_output)) {
    if (line.find("wlan") == std::string::npos && line.find("eth") == std::string::npos) continue;
    for (const std::string& token : tokens_of(line)) {
      // The prefix length marks the interface's own address: "a.b.c.d/24" is cut to "a.b.c.d",
      // while the broadcast address, which has no slash, is passed over.
      const size_t slash = token.find('/');
      if (slash == std::string::npos) continue;
      const std::string_view addr = std::string_view(token).substr(0, slash);
      if (is_dotted_quad_shape(addr) && !addr.starts_with("127.")) return std::string(addr);
    }
  }
  return std::nullopt;
}

std::vector<PhoneProbeEntry> probe_adb_phone() {
  ProcessSpec list;
  list.argv = {"adb", "devices"};
  list.stderr_mode = StreamMode::kNull;
  list.timeout = kAdbRunLimit;
  list.output_cap = 1u << 20;
  auto listed = run_process(list);
  if (!listed || !listed->success()) return {};

  std::vector<PhoneProbeEntry> out;
  for (const std::string& serial : attached_serials(listed->out)) {
    PhoneProbeEntry e;
    if (auto dump = run_adb({"-s", serial, "shell", "dumpsys", "package", std::string(kCompanionPackage)}))
      e.version = companion_version(*dump);
    if (auto names = run_adb({"-s", serial, "shell", "settings get global device_name ; getprop ro.product.model"}))
      e.name = phone_name(*names);
    // A network serial is host:port, so the host is already the address and the third run is
    // saved.
    if (const size_t colon = serial.find(':'); colon != std::string::npos) {
      e.ipv4 = serial.substr(0, colon);
    } else if (auto listing = run_adb({"-s", serial, "shell", "ip", "-4", "-o", "addr", "show"})) {
      e.ipv4 = phone_ipv4(*listing);
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace qf::phone

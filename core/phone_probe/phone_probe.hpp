#pragma once
// Phones attached over the Android debug bridge (cable or network) that run
// the companion app: its version, the phone's short name and its IPv4
// address, so the peer refresh can recognise the phone among the mesh's
// peers. Only reads; changes nothing on the phone.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::phone {

inline constexpr std::string_view kCompanionPackage = "net.quillfern.android";
// Every `adb` run is killed after this: a phone that stops answering must not
// hold the command that asked.
inline constexpr std::chrono::seconds kAdbRunLimit{5};

struct PhoneProbeEntry {
  std::string name;                    // ASCII letters and digits, lower case; may be empty
  std::optional<std::string> ipv4;     // the serial's host, else the wlan/eth address
  std::optional<std::string> version;  // the companion app's versionName, no leading "v"
  bool operator==(const PhoneProbeEntry&) const = default;
};

// One entry per phone in state "device", in `adb devices` order. Empty when
// `adb` is missing, fails or times out. Blocking: three `adb` runs per phone.
std::vector<PhoneProbeEntry> probe_adb_phone();

// The readers of each run's output, for tests.
std::vector<std::string> attached_serials(std::string_view devices_output);
std::optional<std::string> companion_version(std::string_view dumpsys_output);
std::string phone_name(std::string_view name_output);
std::optional<std::string> phone_ipv4(std::string_view ip_output);

}  // namespace qf::phone

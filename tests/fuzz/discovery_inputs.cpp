// Discovery replies and the phone probe's adb output: whatever arrives, the
// reply reader keeps only members of their own type and ports from 1024 up,
// and the phone readers give names of lower-case letters and digits,
// versions without a leading "v" and addresses of dotted shape.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/discovery/discovery.hpp"
#include "core/phone_probe/phone_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto r = qf::discovery::parse_discovery_reply(in))
    if (r->port && *r->port < 1024) std::abort();

  for (const std::string& serial : qf::phone::attached_serials(in))
    if (serial.empty() || serial.find_first_of(" \t\n") != std::string::npos) std::abort();
  if (auto v = qf::phone::companion_version(in))
    if (v->empty() || v->front() == 'v') std::abort();
  for (char c : qf::phone::phone_name(in))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) std::abort();
  if (auto ip = qf::phone::phone_ipv4(in))
    if (std::count(ip->begin(), ip->end(), '.') != 3 || ip->starts_with("127.")) std::abort();
  return 0;
}

// The phone probe against a fake `adb` first on PATH: it answers from files
// the test writes, logs its argv, and can be told to hang.
#include "core/phone_probe/phone_probe.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/config/test_util.hpp"

namespace qf::phone {
namespace {

using qf::testing::slurp;
using qf::testing::spit;
using qf::testing::TempDir;

// Stands in for `adb`. The fourth argument is the first word after `-s SERIAL shell` and picks
// which answer file to print; a word other than `dumpsys` or `ip` counts as the name query. A
// missing answer file prints nothing and the run fails with cat's status, while a missing
// `devices.status` means success. The `exec` in the hang branch keeps the process id, so the
// number in `hung.pid` is that of the sleeping process itself.
constexpr const char* kFakeAdb = R"sh(#!/bin/bash
d=$(dirname "$0")
printf '%s\n' "$*" >> "$d/argv.log"
if [ "$1" = devices ]; then cat "$d/devices"; exit "$(cat "$d/devices.status" 2>/dev/null || echo 0)"; fi
serial=$2
case "$4" in
  dumpsys) kind=version ;;
  ip) kind=ip ;;
  *) kind=name ;;
esac
if [ -e "$d/hang-$kind-$serial" ]; then echo $$ > "$d/hung.pid"; exec sleep 60; fi
cat "$d/$kind-$serial" 2>/dev/null
)sh";

struct FakeAdb {
  TempDir dir;
  FakeAdb() {
    spit(dir / "adb", kFakeAdb);
    // Without the execute bit, the PATH lookup could not run the script.
    std::filesystem::permissions(dir / "adb", std::filesystem::perms::owner_all);
    // The old PATH stays behind the fake's directory because the script itself needs dirname, cat
    // and sleep.
    const std::string path = dir.path.string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
  }
  // `kind` must be version, name or ip, since the script builds the same `kind-serial` file name.
  void answer(const std::string& kind, const std::string& serial, const std::string& text) {
    spit(dir / (kind + "-" + serial), text);
  }
  // One line per run in starting order. The script logs before it can hang, so a hung run is
  // listed too.
  std::string runs() { return slurp(dir / "argv.log"); }
};

const std::string kTwoPhones =
    "List of devices attached\n"
    "R58M123\tdevice\r\n"
    "10.0.0.5:5555\tdevice\n"
    "emulator-5554\toffline\n"
    "ZZZ unauthorized\n"
    "\n";

TEST(PhoneProbe, ReadsEachAttachedPhone) {
  FakeAdb adb;
  spit(adb.dir / "devices", kTwoPhones);
  // The leading v and the carriage return must both go: `v2.1\r` becomes 2.1.
  adb.answer("version", "R58M123", "Packages:\n  Package [net.quillfern.android]\n    versionName=v2.1\r\n");
  // The first line answers the settings query, the second getprop; a "null" setting gives way to
  // the model.
  adb.answer("name", "R58M123", "null\nPixel 7 Pro\n");
  adb.answer("ip", "R58M123",
             "1: lo    inet 127.0.0.1/8 scope host lo\n"
             "2: rmnet0    inet 100.70.1.2/30 scope global rmnet0\n"
             "3: wlan0    inet 192.168.1.23/24 brd 192.168.1.255 scope global wlan0\n");
  // An empty versionName leaves the version unset but still keeps the phone in the result.
  adb.answer("version", "10.0.0.5:5555", "versionName=\n");
  adb.answer("name", "10.0.0.5:5555", "\n  My Phone!  \nModel\n");

  // The second phone's address is its serial without the port.
  EXPECT_EQ(probe_adb_phone(), (std::vector<PhoneProbeEntry>{{"pixel7pro", "192.168.1.23", "2.1"},
                                                             {"myphone", "10.0.0.5", std::nullopt}}));
  EXPECT_EQ(adb.runs(),
            "devices\n"
            "-s R58M123 shell dumpsys package net.quillfern.android\n"
            "-s R58M123 shell settings get global device_name ; getprop ro.product.model\n"
            "-s R58M123 shell ip -4 -o addr show\n"
            "-s 10.0.0.5:5555 shell dumpsys package net.quillfern.android\n"
            "-s 10.0.0.5:5555 shell settings get global device_name ; getprop ro.product.model\n")
      << "a phone on the network gets no `ip` run";
}

TEST(PhoneProbe, NoPhonesWhenTheListFails) {
  FakeAdb adb;
  spit(adb.dir / "devices", "List of devices attached\n");
  EXPECT_TRUE(probe_adb_phone().empty()) << "heading only";
  // The list itself is good here; only the exit status 1 makes the probe discard it.
  spit(adb.dir / "devices", kTwoPhones);
  spit(adb.dir / "devices.status", "1");
  EXPECT_TRUE(probe_adb_phone().empty()) << "failing list";
  EXPECT_EQ(adb.runs(), "devices\ndevices\n");
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_TRUE(probe_adb_phone().empty()) << "no adb";
}

// A phone that stops answering costs one run's limit: that run is killed
// and reaped, its field stays empty, the other runs go on.
TEST(PhoneProbe, HungRunIsKilledAtTheLimit) {
  FakeAdb adb;
  spit(adb.dir / "devices", "List of devices attached\nR58M123\tdevice\n");
  adb.answer("version", "R58M123", "versionName=3.0\n");
  adb.answer("name", "R58M123", "Pixel\n");
  spit(adb.dir / "hang-ip-R58M123", "");
  EXPECT_EQ(probe_adb_phone(), (std::vector<PhoneProbeEntry>{{"pixel", std::nullopt, "3.0"}}));
  // `std::stoi` stops at the newline that echo wrote.
  const pid_t hung = std::stoi(slurp(adb.dir / "hung.pid"));
  // Signal 0 only tests whether the process exists. A killed child that nobody waited for would
  // still be found, so ESRCH proves the reaping as well.
  EXPECT_EQ(::kill(hung, 0), -1) << "the hung adb is gone";
  EXPECT_EQ(errno, ESRCH);
}

TEST(PhoneProbe, OutputReaders) {
  // Only the state "device" counts, after a tab or spaces, and further columns are ignored. D has
  // no state at all and is dropped.
  EXPECT_EQ(attached_serials("List\nA device\nB  device  usb:1\nC recovery\nD\n"),
            (std::vector<std::string>{"A", "B"}));
  struct VersionCase {
    const char* out;
    std::optional<std::string> want;
  };
  // The first versionName line decides: when it is empty, the 2 on the next line is not used.
  // Every leading v is stripped, so "vv1.2" gives 1.2 and a lone "v" gives nothing.
  for (const VersionCase& c : std::vector<VersionCase>{{"versionName=vv1.2\n", "1.2"},
                                                       {"  versionName= 0.9 \r\nversionName=2\n", "0.9"},
                                                       {"versionName=\nversionName=2\n", std::nullopt},
                                                       {"versionCode=3\n", std::nullopt},
                                                       {"versionName=v\n", std::nullopt}})
    EXPECT_EQ(companion_version(c.out), c.want) << c.out;
  // "null" is recognised despite its carriage return, and the blank line after it is skipped too.
  EXPECT_EQ(phone_name("null\r\n\nGalaxy S23-Ultra\n"), "galaxys23ultra");
  EXPECT_EQ(phone_name(" null \n"), "");
  EXPECT_EQ(phone_name("Ä-phone\n"), "phone") << "ASCII letters and digits only";
  struct IpCase {
    const char* out;
    std::optional<std::string> want;
  };
  // Loopback addresses are refused even on wlan0, and the mobile interface rmnet0 never supplies
  // one. The last case passes over an inet6 line and takes the next interface's IPv4 address.
  for (const IpCase& c : std::vector<IpCase>{
           {"1: lo inet 127.0.0.1/8\n3: wlan0 inet 192.168.1.23/24\n", "192.168.1.23"},
           {"4: eth0 inet 10.1.2.3/16 brd 10.1.255.255\n", "10.1.2.3"},
           {"2: rmnet0 inet 100.70.1.2/30\n", std::nullopt},
           {"3: wlan0 inet 127.0.0.2/8\n", std::nullopt},
           {"3: wlan0 inet6 fe80::1/64\n5: wlan1 inet 172.16.0.9/12\n", "172.16.0.9"}})
    EXPECT_EQ(phone_ipv4(c.out), c.want) << c.out;
}

}  // namespace
}  // namespace qf::phone

/*
 * Finds one package file on disk, asks adb which devices are attached and then runs one install
 * per ready device, one after the other. The package is looked up first, so adb is not started at
 * all when there is nothing to install. Nothing is reported back to the caller: a missing package,
 * a failed listing or a failed install shows only as the absence of a success line.
 */
#include "daemon/update/android_deploy.hpp"

#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/base/version.hpp"
#include "core/binaries/source_repo.hpp"

namespace qf::update {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// adb waits for a device to take the package; a wedged one must not hold the
// command for ever.
constexpr std::chrono::milliseconds kDevicesLimit = 10s;
// Counts per device: three wedged phones can hold the command for 15 minutes.
constexpr std::chrono::milliseconds kInstallLimit = 300s;

bool regular_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> ready_adb_devices(std::string_view out) {
  std::vector<std::string> serials;
  bool heading = true;
  while (!out.empty()) {
    // Without a final newline the rest of the text is the line and `out` becomes empty, which ends
    // the loop.
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (heading) {
      heading = false;
      continue;
    }
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    // "R58M<tab>device" splits into two words and gives R58M; "R58M<tab>unauthorized" and blank
    // lines give nothing.
    if (words.size() >= 2 && words[1] == "device") serials.emplace_back(words[0]);
  }
  return serials;
}

void deploy_android_apk(const std::optional<fs::path>& given) {
  // The search runs only when the caller named no checkout; a given one is taken as it is.
  std::optional<fs::path> checkout = given ? given : binaries::find_source_repo();
  std::vector<fs::path> candidates;
  if (checkout) {
    candidates.push_back(*checkout / "dist/mobile/quillfern-android.apk");
    candidates.push_back(*checkout / fmt::format("dist/quillfern-v{}-android.apk", kVersion));
  }
  if (auto home = binaries::home_dir())
    candidates.push_back(*home / ".local/share/quillfern/platforms/android/quillfern-android.apk");
  candidates.emplace_back("/usr/local/share/quillfern/platforms/android/quillfern-android.apk");
  std::optional<fs::path> package;
  for (const auto& c : candidates)
    if (regular_file(c)) {
      package = c;
      break;
    }
  if (!package) return;

  ProcessSpec list;
  list.argv = {"adb", "devices"};
  list.stderr_mode = StreamMode::kNull;
  list.timeout = kDevicesLimit;
  auto listed = run_process(list);
  if (!listed || !listed->success()) return;
  for (const auto& serial : ready_adb_devices(utf8_lossy(listed->out))) {
    ProcessSpec install;
    install.argv = {"adb", "-s", serial, "install", "-r", "-g", package->string()};
    install.stdout_mode = StreamMode::kNull;
    install.stderr_mode = StreamMode::kNull;
    install.timeout = kInstallLimit;
    auto r = run_process(install);
    // One device refusing the package does not keep it from the next ones.
    if (!r || !r->success()) continue;
    std::string line = fmt::format("✓ Deployed Android APK (v{}) to connected adb device '{}'.\n", kVersion,
                                   sanitize_for_terminal(serial));
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace qf::update

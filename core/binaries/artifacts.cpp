/*
 * Finds the builds on this machine that can be handed to other nodes and describes them in a
 * manifest. A requested name and platform are normalised, turned into an ordered list of candidate
 * paths, and cut down to the usable files; phone packages then take the first one, executables the
 * newest by embedded version. `select_advertised_build` runs that lookup for each name it offers,
 * hashes what it finds and signs the result last. `normalize_peer_manifest` uses the same lookup
 * to compare a peer's main binary with the local one.
 */
#include "core/binaries/artifacts.hpp"

#include <sys/stat.h>

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/base/private_dir.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/base/version.hpp"
#include "core/base/version_compare.hpp"
#include "core/binaries/digest.hpp"
#include "core/binaries/embedded_version.hpp"
#include "core/binaries/manifest_auth.hpp"
#include "core/binaries/source_repo.hpp"
#include "core/config/paths.hpp"
#include "core/phone_probe/phone_probe.hpp"

namespace qf::binaries {

namespace {

namespace fs = std::filesystem;

struct Alias {
  std::string_view id;
  std::array<std::string_view, 5> names;
};
constexpr std::array<Alias, 8> kAliases = {{
    {"linux-x64", {"linux-x64", "linux-amd64", "linux-x86_64"}},
    {"linux-arm64", {"linux-arm64", "linux-aarch64"}},
    {"linux-arm", {"linux-arm", "linux-armv7", "linux-armhf", "linux-armv7l"}},
    {"darwin-arm64", {"darwin-arm64", "darwin-aarch64", "osx-arm64", "macos-arm64", "macos-aarch64"}},
    {"darwin-x64", {"darwin-x64", "darwin-x86_64", "osx-x64", "macos-x64", "macos-x86_64"}},
    {"win-x64", {"win-x64", "win-amd64", "win-x86_64", "windows-x64", "windows-x86_64"}},
    {"win-arm64", {"win-arm64", "win-aarch64", "windows-arm64", "windows-aarch64"}},
    {"android", {"android", "android-x64", "android-arm64", "android-x86_64", "android-aarch64"}},
}};

constexpr uint64_t kMinArtifactBytes = 1024;

enum class Kind { kNone, kExecutable, kPhonePackage };

// The closed list of names that can be served, compared exactly and with case. A name outside it
// gives kNone, which stops the lookup before any path is built.
Kind artifact_kind(std::string_view name) {
  if (name == "quillfern" || name == "quillfern.exe" || name == "quillfern-desktop" || name == "quillfern-desktop.exe")
    return Kind::kExecutable;
  if (name == "quillfern-android.apk" || name == "quillfern-android-kmp.apk" || name == "download/android-apk")
    return Kind::kPhonePackage;
  return Kind::kNone;
}

// A missing platform and a blank one both mean this node's own. An unknown one is kept as its
// trimmed text, so callers must not take the result for a known id.
std::string effective_platform(const std::optional<std::string>& platform) {
  if (!platform) return std::string(kOwnPlatform);
  std::string p = normalize_binary_platform(*platform);
  return p.empty() ? std::string(kOwnPlatform) : p;
}

// A platform text from a request names a folder below the user's data
// directory only when it is one plain path component.
bool safe_component(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

// Fits the file name to the platform whichever form was asked for: "quillfern" for "win-x64"
// becomes "quillfern.exe", and "quillfern.exe" for "linux-x64" becomes "quillfern".
std::string base_name(std::string_view name, std::string_view platform) {
  std::string n(name);
  if (platform.starts_with("win-")) {
    if (!n.ends_with(".exe")) n += ".exe";
  } else if (n.ends_with(".exe")) {
    n.resize(n.size() - 4);
  }
  return n;
}

std::string main_binary_name(std::string_view platform) {
  return platform.starts_with("win-") ? "quillfern.exe" : "quillfern";
}

struct Roots {
  std::optional<fs::path> home, checkout, native, exe_dir;
};

Roots find_roots() {
  Roots r;
  r.home = home_dir();
  r.checkout = find_source_repo();
  // For this CMake project the native sources and their build tree are the
  // checkout itself.
  r.native = r.checkout;
  if (auto exe = current_exe_path()) r.exe_dir = fs::path(*exe).parent_path();
  return r;
}

// A root that was not found contributes no candidates, so the lists below need no checks of their
// own.
void add(std::vector<fs::path>& out, const std::optional<fs::path>& root, const std::string& rel) {
  if (root) out.push_back(*root / rel);
}

// The release output of the native build, in place of other toolchains'
// "target/release".
std::string native_release(std::string_view base) { return fmt::format("{}/{}", kReleaseDir, base); }

// The order is the choice: `locate_with` takes the first usable phone package and does not compare
// versions. Files named after this build's version therefore come first, ahead of names that do
// not say which version they hold.
std::vector<fs::path> phone_candidates(std::string_view name, std::string_view plat, const Roots& r) {
  const bool kmp = name == "quillfern-android-kmp.apk";
  const std::string n(name);
  const std::string release = fmt::format("quillfern-v{}-android{}.apk", kVersion, kmp ? "-kmp" : "");
  const std::string signed_name = fmt::format("{}-Signed.apk", phone::kCompanionPackage);
  std::vector<fs::path> c;
  add(c, r.checkout, "dist/" + release);
  add(c, r.checkout, "landing/releases/" + release);
  add(c, r.home, ".local/share/quillfern/platforms/android/" + n);
  add(c, r.home, ".config/quillfern/binaries/" + n);
  add(c, r.checkout, "dist/mobile/" + n);
  if (kmp) {
    add(c, r.checkout, "dist/mobile/quillfern-kmp-ab.apk");
    add(c, r.checkout, "kmp/androidApp/build/outputs/apk/release/androidApp-release.apk");
    add(c, r.checkout, "kmp/androidApp/build/outputs/apk/debug/androidApp-debug.apk");
  } else {
    add(c, r.checkout, "dotnet/src/QuillFern.Mobile/bin/Release/net10.0-android/publish/" + signed_name);
    add(c, r.checkout, "dotnet/src/QuillFern.Mobile/bin/Release/net10.0-android/" + signed_name);
  }
  add(c, r.home, ".local/bin/" + n);
  add(c, r.home, ".local/lib/quillfern/" + n);
  if (safe_component(plat)) add(c, r.home, fmt::format(".local/share/quillfern/platforms/{}/{}", plat, n));
  c.emplace_back("/usr/local/bin/" + n);
  c.emplace_back("/usr/bin/" + n);
  return c;
}

// Order matters less here, because `locate_with` picks the newest version: it settles ties and the
// case where no file carries a version. This node's own platform has its own list and returns
// early. Another platform gets its folder below the data directory and the build outputs known for
// it; an unknown id gets that folder alone.
std::vector<fs::path> executable_candidates(std::string_view name, std::string_view plat, const Roots& r) {
  const std::string base = base_name(name, plat);
  std::vector<fs::path> c;
  if (plat == kOwnPlatform) {
    add(c, r.exe_dir, base);
    add(c, r.checkout, "dist/bundle/" + base);
    add(c, r.native, native_release(base));
    add(c, r.checkout, "dotnet/src/QuillFern.Desktop/bin/Release/net10.0/linux-x64/publish/" + base);
    add(c, r.home, ".local/bin/" + base);
    add(c, r.home, ".local/lib/quillfern/" + base);
    add(c, r.home, ".local/share/quillfern/platforms/linux-x64/" + base);
    c.emplace_back("/usr/local/bin/" + base);
    c.emplace_back("/usr/bin/" + base);
    return c;
  }
  if (safe_component(plat)) add(c, r.home, fmt::format(".local/share/quillfern/platforms/{}/{}", plat, base));
  auto target = [&](std::string_view triple) {
    add(c, r.native, fmt::format("target/{}/release/{}", triple, base));
  };
  if (plat == "win-x64") {
    add(c, r.checkout, "dist/win-x64/" + base);
    target("x86_64-pc-windows-gnu");
  } else if (plat == "win-arm64") {
    add(c, r.checkout, "dist/win-arm64/" + base);
    target("aarch64-pc-windows-gnullvm");
  } else if (plat == "linux-arm") {
    target("armv7-unknown-linux-musleabihf");
    target("armv7-unknown-linux-gnueabihf");
  } else if (plat == "linux-arm64") {
    target("aarch64-unknown-linux-musl");
    target("aarch64-unknown-linux-gnu");
  } else if (plat == "darwin-x64") {
    add(c, r.checkout, "dist/macos-bin-x64/" + base);
    target("x86_64-apple-darwin");
  } else if (plat == "darwin-arm64") {
    add(c, r.checkout, "dist/macos-bin-arm64/" + base);
    target("aarch64-apple-darwin");
  }
  return c;
}

// `stat` follows symbolic links, so a link to a regular file counts. The size limit is exclusive:
// 1024 bytes are refused, 1025 accepted.
bool usable_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMinArtifactBytes;
}

// Tells unset from blank: none when the variable is missing or not valid UTF-8, an empty string
// when it is blank. `select_advertised_build` treats the two differently.
std::optional<std::string> own_version_override() {
  auto raw = env_raw("QUILLFERN_ADVERTISE_VERSION_OVERRIDE");
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  return std::string(trim(*raw));
}

}  // namespace

std::string normalize_binary_platform(std::string_view text) {
  std::string_view t = trim(text);
  // Alias slots that are not filled in are empty, so without the `n.empty()` test blank text would
  // match the first platform instead of staying blank.
  for (const auto& a : kAliases)
    for (auto n : a.names)
      if (!n.empty() && n == t) return std::string(a.id);
  return std::string(t);
}

std::optional<std::string> read_artifact_version(const fs::path& path, std::string_view platform) {
  if (auto v = read_binary_version(path)) return v;
  const std::string main = main_binary_name(platform);
  if (path.filename() == main) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  // A companion such as "quillfern-desktop" is taken to have the version of the main binary in the
  // same directory.
  fs::path beside = parent / main;
  struct stat st;
  if (::stat(beside.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return read_binary_version(beside);
}

namespace {

std::optional<fs::path> locate_with(std::string_view name, const std::optional<std::string>& platform,
                                    const Roots& roots) {
  std::string_view n = trim(name);
  Kind kind = artifact_kind(n);
  if (kind == Kind::kNone) return std::nullopt;
  if (n == "download/android-apk") n = "quillfern-android-kmp.apk";
  const std::string plat = effective_platform(platform);
  std::vector<fs::path> candidates =
      kind == Kind::kPhonePackage ? phone_candidates(n, plat, roots) : executable_candidates(n, plat, roots);
  std::vector<fs::path> kept;
  for (auto& c : candidates)
    if (usable_file(c)) kept.push_back(std::move(c));
  if (kept.empty()) return std::nullopt;
  if (kind == Kind::kPhonePackage || kept.size() == 1) return kept.front();
  size_t best = 0;
  std::optional<std::string> best_version = read_artifact_version(kept[0], plat);
  for (size_t i = 1; i < kept.size(); ++i) {
    auto v = read_artifact_version(kept[i], plat);
    if (!v) continue;
    // Only a strictly newer version replaces the choice, so on a tie the earlier candidate stays.
    // With no version, 0.13.0 and 0.14.0 in that order, the choice moves from index 0 to 1 to 2;
    // if no file carries a version, the first is returned.
    if (!best_version || compare_versions(*v, *best_version)) {
      best = i;
      best_version = std::move(v);
    }
  }
  return kept[best];
}

}  // namespace

std::optional<fs::path> locate_local_artifact(std::string_view name, const std::optional<std::string>& platform) {
  // Tested here as well as in `locate_with`, so that an unknown name does not pay for
  // `find_roots`.
  if (artifact_kind(trim(name)) == Kind::kNone) return std::nullopt;
  return locate_with(name, platform, find_roots());
}

BinaryManifest select_advertised_build(const std::optional<std::string>& platform) {
  const std::optional<std::string> override_text = own_version_override();
  const std::string own = override_text && !override_text->empty() ? *override_text : std::string(kVersion);
  BinaryManifest m;
  m.platform = effective_platform(platform);
  int64_t now = now_ms();
  m.timestamp_ms = now > 0 ? static_cast<uint64_t>(now) : 0;
  m.version = own;
  // One look for the checkout and the home directory serves every lookup
  // of this manifest.
  const Roots roots = find_roots();
  if (!override_text && m.platform != "android") {
    auto main = locate_with("quillfern", m.platform, roots);
    std::optional<std::string> found = main ? read_binary_version(*main) : std::nullopt;
    if (eq_ignore_ascii_case(m.platform, kOwnPlatform)) {
      // A local build can raise the advertised version but not lower it: with 0.14.0 running,
      // 0.15.0 on disk is advertised and 0.13.0 is not.
      if (found && compare_versions(*found, own)) m.version = *found;
    } else if (main) {
      // A build for another platform advertises its own version, older or
      // newer; one that carries none is not handed out at all.
      if (!found) return m;
      m.version = *found;
    }
  }
  for (std::string_view name : {"quillfern", "quillfern-desktop", "quillfern-android.apk", "quillfern-android-kmp.apk"}) {
    auto path = locate_with(name, m.platform, roots);
    if (!path) continue;
    auto digest = file_sha256_cached(*path);
    if (!digest) continue;
    // The entry keeps the plain name even when the file found is "quillfern.exe";
    // `normalize_peer_manifest` likewise looks up "quillfern" whatever the platform.
    m.binaries[std::string(name)] = BinaryInfo{std::string(name), digest->first, digest->second, {}};
  }
  const BinaryInfo* apk = nullptr;
  // The separate phone fields describe one package only; the kmp one wins when both are there.
  if (auto it = m.binaries.find("quillfern-android-kmp.apk"); it != m.binaries.end()) apk = &it->second;
  else if (auto it2 = m.binaries.find("quillfern-android.apk"); it2 != m.binaries.end()) apk = &it2->second;
  if (apk) {
    m.android_apk_sha256 = apk->sha256;
    m.android_apk_size = apk->size;
  }
  sign_manifest(m, node_manifest_keys(resolve_config_dir()));
  return m;
}

// Changes only the platform and the version. Each step that fails returns the manifest as it
// stands, so the normalised platform is kept even when no local build matches.
BinaryManifest normalize_peer_manifest(BinaryManifest m) {
  std::string plat = normalize_binary_platform(m.platform);
  if (plat.empty()) return m;
  m.platform = plat;
  auto it = m.binaries.find("quillfern");
  // A SHA-256 digest in hex has 64 digits; a text of another length cannot match, so the local
  // file is not even looked for.
  if (it == m.binaries.end() || it->second.sha256.size() != 64) return m;
  auto local = locate_local_artifact("quillfern", plat);
  if (!local) return m;
  auto digest = file_sha256_cached(*local);
  if (!digest || digest->second.size() != 64 || !eq_ignore_ascii_case(digest->second, it->second.sha256)) return m;
  auto v = read_binary_version(*local);
  // Equal digests mean the same bytes, so the version read from the local copy holds for the
  // peer's file too. It is used only when newer than the one stated.
  if (v && compare_versions(*v, m.version)) m.version = *v;
  return m;
}

fs::path binary_staging_dir() {
  const fs::path config = resolve_config_dir() / "staging";
  if (ensure_private_dir(config)) return config;
  if (auto runtime = resolve_runtime_dir()) {
    fs::path alt = *runtime / "binary-staging";
    if (ensure_private_dir(alt)) return alt;
  }
  (void)create_dir_all(config);
  return config;
}

}  // namespace qf::binaries

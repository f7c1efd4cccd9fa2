/*
 * Turns a BinaryManifest into compact JSON text and back. Writing builds a JSON tree and dumps it
 * in one step at the end. Reading parses strictly, opens the top value as a record, then hands
 * each value under "binaries" to read_info, which leaves the MACs to a lenient helper. Failures
 * travel up as Error values, so one bad entry rejects the whole manifest, while odd MACs do not.
 */
#include "core/binaries/manifest.hpp"

#include <fmt/format.h>

#include "core/base/json.hpp"

namespace qf::binaries {

namespace {

Error wrong_type(const json::Json& v, std::string_view expected, std::string_view field) {
  return Error(fmt::format("invalid type: {}, expected {} for field `{}`", json::describe(v), expected, field));
}

// "macs" is this program's own addition: a writer that sends something else
// under that name is read as sending no MACs, never refused.
std::map<std::string, std::string> read_macs(const json::Json& info) {
  std::map<std::string, std::string> out;
  // An entry in the positional form is an array, not an object, so it yields no MACs.
  if (!info.is_object()) return out;
  auto it = info.find("macs");
  if (it == info.end() || !it->is_object()) return out;
  for (const auto& [id, mac] : it->items()) {
    // One value that is not a string drops the whole set, including the MACs already copied, so
    // the caller gets either all of them or none.
    if (!mac.is_string()) return {};
    out[id] = mac.get<std::string>();
  }
  return out;
}

Result<BinaryInfo> read_info(const json::Json& v) {
  QF_TRY(rec, json::Record::open(v, "BinaryInfo", {"name", "size", "sha256"}));
  BinaryInfo info;
  QF_TRY(name, rec.required<std::string>("name"));
  QF_TRY(size, rec.required<uint64_t>("size"));
  QF_TRY(sha, rec.required<std::string>("sha256"));
  info.name = std::move(name);
  info.size = size;
  info.sha256 = std::move(sha);
  // The record's field list does not include "macs", so they are read from the raw value instead;
  // an entry without usable MACs still parses.
  info.macs = read_macs(v);
  return info;
}

}  // namespace

Result<std::string> serialize_binary_manifest(const BinaryManifest& m) {
  json::Json j = json::Json::object();
  j["version"] = m.version;
  j["platform"] = m.platform;
  j["timestamp_ms"] = m.timestamp_ms;
  json::Json bins = json::Json::object();
  for (const auto& [key, info] : m.binaries) {
    json::Json b = json::Json::object();
    b["name"] = info.name;
    b["size"] = info.size;
    b["sha256"] = info.sha256;
    if (!info.macs.empty()) {
      json::Json macs = json::Json::object();
      for (const auto& [id, mac] : info.macs) macs[id] = mac;
      b["macs"] = std::move(macs);
    }
    bins[key] = std::move(b);
  }
  j["binaries"] = std::move(bins);
  // An unset package field is left out rather than written as null, although the reader takes both
  // as unset.
  if (m.android_apk_sha256) j["android_apk_sha256"] = *m.android_apk_sha256;
  if (m.android_apk_size) j["android_apk_size"] = *m.android_apk_size;
  // The dump throws on text that is not UTF-8; the catch turns that into an Error, so callers have
  // one way of failing to handle.
  try {
    return json::compact(j);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<BinaryManifest> parse_binary_manifest(std::string_view text) {
  // A member name given twice in "binaries" keeps the later entry; everywhere
  // else a repeated key is an error.
  json::LastEntryWins later{{{"binaries"}}};
  QF_TRY(doc, json::parse_strict(text, later));
  QF_TRY(rec, json::Record::open(doc, "BinaryManifest",
                                 {"version", "platform", "timestamp_ms", "binaries", "android_apk_sha256",
                                  "android_apk_size"}));
  BinaryManifest m;
  QF_TRY(version, rec.required<std::string>("version"));
  QF_TRY(platform, rec.required<std::string>("platform"));
  QF_TRY(timestamp, rec.required<uint64_t>("timestamp_ms"));
  m.version = std::move(version);
  m.platform = std::move(platform);
  m.timestamp_ms = timestamp;
  const json::Json* bins = rec.find("binaries");
  if (!bins) return Error(rec.missing("binaries"));
  if (!bins->is_object()) return wrong_type(*bins, "a map", "binaries");
  for (const auto& [key, value] : bins->items()) {
    auto info = read_info(value);
    // The entry's key is added here because read_info sees just the value and could not say which
    // entry was bad.
    if (!info) return Error(info.error().message + " in `binaries`." + key);
    m.binaries[key] = std::move(info).value();
  }
  QF_TRY(apk_sha, rec.optional<std::string>("android_apk_sha256"));
  QF_TRY(apk_size, rec.optional<uint64_t>("android_apk_size"));
  m.android_apk_sha256 = std::move(apk_sha);
  m.android_apk_size = apk_size;
  return m;
}

}  // namespace qf::binaries

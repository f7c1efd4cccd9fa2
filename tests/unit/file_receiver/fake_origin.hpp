#pragma once
// An origin device in memory behind the receiver's PeerChannels: it answers
// manifest and range requests (HTTP or PullPayload, as told) with envelopes
// sealed under the test vault's key, records every request, and fails or
// misbehaves on the requests a test picks.

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/file_receiver/file_receiver.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/placeholder.hpp"

namespace qf::file_receiver::testing {

namespace fs = std::filesystem;

struct Request {
  std::string channel;  // "http" or "grpc"
  std::string what;     // "manifest", "chunk:<file>:<offset>:<length>", "whole"
  bool operator==(const Request&) const = default;
};

struct FakeOrigin {
  vault::VaultPaths vault;
  std::string manifest;            // plaintext; empty: no manifest
  std::vector<std::string> files;  // contents by manifest index
  std::string whole;               // plaintext of a whole-payload pull; empty: none
  bool http_answers = false;       // else HTTP gives nothing, as a daemon without a web engine
  bool http_silent = false;        // HTTP gives nothing but declines nothing either (time-outs)
  // Given the request's "what" and how many times it was asked, whether to
  // give nothing this time.
  std::function<bool(const std::string&, int)> fail;
  // Extra bytes appended to a range's plaintext (a peer sending too much).
  std::function<std::string(const std::string&, int)> extra;
  std::function<void(const std::string&)> on_request;
  std::vector<Request> log;
  std::map<std::string, int> asked;
  // "<id> <fingerprint>" of every pin a request carried.
  std::set<std::string> pins;

  std::vector<std::string> chunk_requests() const {
    std::vector<std::string> out;
    for (const auto& r : log)
      if (r.channel == "grpc" && r.what.starts_with("chunk:")) out.push_back(r.what);
    return out;
  }

  std::optional<std::string> answer(const std::string& channel, const std::string& what) {
    log.push_back({channel, what});
    if (on_request) on_request(what);
    int n = asked[what]++;
    if (fail && fail(what, n)) return std::nullopt;
    std::string plain;
    if (what == "manifest") {
      if (manifest.empty()) return std::nullopt;
      plain = manifest;
    } else if (what == "whole") {
      if (whole.empty()) return std::nullopt;
      return *vault::seal_pull_envelope(vault, whole);
    } else {
      unsigned long long file = 0, offset = 0, length = 0;
      if (std::sscanf(what.c_str(), "chunk:%llu:%llu:%llu", &file, &offset, &length) != 3 || file >= files.size())
        return std::nullopt;
      const std::string& f = files[file];
      plain = offset >= f.size() ? std::string() : f.substr(offset, length);
      if (extra) plain += extra(what, n);
    }
    return *vault::seal_pull_envelope(vault, plain);
  }

  PeerChannels channels() {
    PeerChannels c;
    c.http_get = [this](std::string, uint16_t, tls::PeerPin pin, std::string path, size_t) -> rt::Task<HttpAnswer> {
      pins.insert(pin.peer_id + " " + pin.fingerprint);
      std::string what = what_of_path(path);
      log.push_back({"http-get", what});
      HttpAnswer out;
      if (!http_answers) {
        out.declined = !http_silent;  // the daemon's 502
        co_return out;
      }
      log.pop_back();
      out.body = answer("http", what);
      co_return out;
    };
    c.grpc_pull = [this](std::string, uint16_t, tls::PeerPin pin, std::string id, rpc::ChannelSettings,
                         size_t) -> rt::Task<PullAnswer> {
      pins.insert(pin.peer_id + " " + pin.fingerprint);
      co_return answer("grpc", what_of_id(id));
    };
    return c;
  }

  static std::string what_of_id(const std::string& id) {
    if (id.ends_with(":manifest")) return "manifest";
    if (auto at = id.find(":chunk:"); at != std::string::npos) return "chunk:" + id.substr(at + 7);
    return "whole";
  }
  static std::string what_of_path(const std::string& path) {
    std::smatch m;
    static const std::regex chunk(R"(^/api/mesh/pull-chunk/[^?]+\?mesh=[^&]+&file=(\d+)&offset=(\d+)&length=(\d+)$)");
    if (path.starts_with("/api/mesh/pull-manifest/")) return "manifest";
    if (std::regex_match(path, m, chunk)) return "chunk:" + m[1].str() + ":" + m[2].str() + ":" + m[3].str();
    return "whole";
  }
};

// What a run wrote for people and the waits it made.
struct Recorder {
  std::string status;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<long> waits;
  int rediscoveries = 0;
  std::optional<Endpoint> moved_to;
  OutMirrors* mirrors = nullptr;

  ReceiverSeams seams(FakeOrigin& origin) {
    ReceiverSeams s;
    s.mirrors = mirrors;
    // The cases are written in ranges of 4 MiB; how a transfer goes does not
    // depend on the size.
    s.range_bytes = 4194304;
    s.channels = origin.channels();
    s.write_status = [this](std::string_view t) { status += t; };
    s.notify = [this](std::string_view t, std::string_view b) { notes.emplace_back(t, b); };
    s.sleep = [this](std::chrono::milliseconds d) -> rt::Task<void> {
      waits.push_back(static_cast<long>(d.count()));
      co_return;
    };
    s.rediscover = [this](std::string, uint16_t) -> rt::Task<std::optional<Endpoint>> {
      ++rediscoveries;
      co_return moved_to;
    };
    return s;
  }
};

inline std::string pattern_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace qf::file_receiver::testing

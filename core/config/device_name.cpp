/*
 * Creates and maintains this device's host-user-word id. ensure_local_peer_id drives the rest: it
 * takes the stored id, or one salvaged from a damaged file, canonicalizes it, compares its last
 * word with those in the peers files and generates a replacement when it cannot stay. Generation
 * joins a prefix cleaned from host and user name with a random entry of DEVICE_WORDS, preferring
 * words no other listed device uses.
 */
#include "core/config/device_name.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_ids.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/state_file.hpp"

namespace qf {

namespace {

std::string without_hyphens_and_underscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '-' && c != '_') out += c;
  return out;
}

bool has_json_extension(const fs::path& p) {
  std::string name = p.filename().native();
  size_t dot = name.rfind('.');
  // A leading dot starts no extension, so a file named just ".json" does not count.
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "json";
}

fs::path scan_dir_for(const std::optional<fs::path>& location) {
  if (!location) return resolve_config_dir();
  struct stat st;
  // An existing directory wins even when its name ends in ".json"; otherwise a *.json path stands
  // for its parent, whether or not the file exists yet.
  if (::stat(location->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return *location;
  if (has_json_extension(*location)) return location->has_parent_path() ? location->parent_path() : *location;
  return *location;
}

std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* ent = ::readdir(d)) names.emplace_back(ent->d_name);
  ::closedir(d);
  return names;
}

std::optional<std::string> user_name_from_env() {
  for (const char* var : {"USER", "LOGNAME"}) {
    auto v = env_raw(var);
    // A value that is not valid UTF-8 is passed over, so LOGNAME can still answer.
    if (v && is_valid_utf8(*v)) return v;
  }
  return std::nullopt;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view t, size_t i) {
  while (i < t.size() && is_json_space(t[i])) ++i;
  return i;
}

// The index just past the string that opens at t[i] (a quote), or npos when
// the text ends inside it.
size_t string_end(std::string_view t, size_t i) {
  for (size_t j = i + 1; j < t.size(); ++j) {
    // Skipping the character after a backslash keeps an escaped quote from ending the string.
    if (t[j] == '\\') {
      ++j;
    } else if (t[j] == '"') {
      return j + 1;
    }
  }
  return std::string_view::npos;
}

// The id a preferences file holds when the file cannot be read whole.
std::optional<std::string> salvaged_id_of_unparsable_file(const fs::path& path) {
  auto bytes = state::read_bytes(path);
  // When the file parses, a missing id is really missing and there is nothing to salvage.
  if (!bytes || app_preferences_from_json(*bytes).ok()) return std::nullopt;
  return salvage_local_peer_id(*bytes);
}

}  // namespace

// One forward pass that tracks nesting depth and jumps over strings whole, so braces inside them
// do not count. For {"local_peer_id":"a-b-c","x":[1 the key is met at depth 1, its value is kept,
// and the cut-off array merely ends the scan with a-b-c found.
std::optional<std::string> salvage_local_peer_id(std::string_view t) {
  size_t i = skip_space(t, 0);
  if (i == t.size() || t[i] != '{') return std::nullopt;
  std::optional<std::string> found;
  int depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Closing the outermost object ends the scan; text after it is ignored.
      if (--depth <= 0) break;
    } else if (c == '"') {
      size_t end = string_end(t, i);
      if (end == std::string_view::npos) break;
      // Depth 1 means a member of the outermost object. The colon looked for next tells the key
      // from a string value with the same text.
      if (depth == 1 && t.substr(i, end - i) == "\"local_peer_id\"") {
        size_t v = skip_space(t, end);
        if (v < t.size() && t[v] == ':') {
          v = skip_space(t, v + 1);
          if (v < t.size() && t[v] == '"') {
            size_t v_end = string_end(t, v);
            // A value cut off by the end of the text is not used; an earlier complete one stays in
            // place.
            if (v_end == std::string_view::npos) break;
            // The slice includes its quotes and is thus a JSON document of its own, which leaves
            // escapes to the parser.
            if (auto value = json::parse_strict(t.substr(v, v_end - v)); value && value->is_string())
              found = value->get<std::string>();
            end = v_end;
          }
        }
      }
      i = end;
      continue;
    }
    ++i;
  }
  return found;
}

// Sources are tried in order, and one that yields nothing usable passes to the next, down to the
// fixed "host".
std::string read_host_name() {
  if (auto text = read_file_capped("/etc/hostname", 4096); text && is_valid_utf8(*text)) {
    std::string_view t = trim(*text);
    if (!t.empty()) return std::string(t);
  }
  if (auto h = env_counts("HOSTNAME")) return *h;
  char buf[256];
  if (::gethostname(buf, sizeof buf) == 0) {
    std::string_view raw(buf, sizeof buf);
    size_t nul = raw.find('\0');
    // A truncated name may come back without a terminating NUL, so a buffer lacking one is not
    // used.
    if (nul != std::string_view::npos) {
      std::string name = utf8_lossy(raw.substr(0, nul));
      if (!name.empty()) return name;
    }
  }
  return "host";
}

// The result holds only a-z, 0-9 and single inner underscores: "My PC__01" becomes "my_pc_01".
// Other characters are dropped, and a part left empty gives the fallback.
std::string sanitize_device_part(std::string_view raw, std::string_view fallback) {
  std::string_view t = trim(raw);
  if (t.empty()) return std::string(fallback);
  std::string lower = ascii_lower(t);
  std::string out;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c == ' ' || c == '-' || c == '_') {
      if (!out.empty() && out.back() != '_') out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  if (out.empty()) return std::string(fallback);
  if (out.size() > 24) {
    // The cut may leave an underscore at the end, so it is trimmed a second time. The text is
    // plain ASCII by now and no character can be split.
    out.resize(24);
    while (!out.empty() && out.back() == '_') out.pop_back();
  }
  return out;
}

std::set<std::string> used_device_words(const std::optional<fs::path>& location, std::string_view prefix,
                                        std::optional<std::string_view> exclude) {
  std::set<std::string> used;
  fs::path dir = scan_dir_for(location);
  std::string lower_prefix = ascii_lower(prefix);
  for (const auto& name : list_names(dir)) {
    if (!is_valid_utf8(name) || !name.starts_with("peers") || !name.ends_with(".json")) continue;
    auto reg = load_peer_registry(join(dir, name));
    if (!reg) continue;
    for (const auto& [key, e] : reg->peers) {
      std::string_view k = trim(key);
      // Revoked peers give their words back.
      if (k.empty() || reg->revoked.count(std::string(k))) continue;
      if (exclude && eq_ignore_ascii_case(k, *exclude)) continue;
      if (!lower_prefix.empty() && ascii_lower(k).starts_with(lower_prefix)) continue;
      // The word follows the last hyphen: "mypc-bob-otter" contributes "otter", while an id
      // without a hyphen or ending in one contributes nothing.
      size_t dash = k.rfind('-');
      if (dash == std::string_view::npos || dash + 1 == k.size()) continue;
      used.insert(ascii_lower(k.substr(dash + 1)));
    }
  }
  return used;
}

std::string device_id_prefix(std::string_view host_name, std::string_view user_name) {
  std::string_view host = host_name.substr(0, host_name.find('.'));
  // Hyphens separate the parts of an id, so they are removed within a part: "my-pc.lan" and "bob"
  // give "mypc-bob".
  std::string host_part = sanitize_device_part(without_hyphens_and_underscores(host), "device");
  std::string user_part = sanitize_device_part(without_hyphens_and_underscores(user_name), "user");
  // The check is made on a complete id; using the fixed first word keeps the prefix from varying
  // between calls.
  if (is_generic_host_name(host_part + "-" + user_part + "-" + std::string(DEVICE_WORDS[0]))) host_part = "device";
  return host_part + "-" + user_part;
}

std::string generate_local_peer_id(const std::optional<fs::path>& location) {
  std::string prefix = device_id_prefix(read_host_name(), user_name_from_env().value_or("user"));
  std::set<std::string> used = used_device_words(location, prefix, std::nullopt);
  std::vector<std::string_view> candidates;
  for (auto w : DEVICE_WORDS)
    if (!used.count(std::string(w))) candidates.push_back(w);
  // With every word taken, a repeated one is accepted, which also keeps the bound passed to
  // random_below above zero.
  if (candidates.empty()) candidates.assign(DEVICE_WORDS.begin(), DEVICE_WORDS.end());
  auto word = candidates[random_below(static_cast<uint32_t>(candidates.size()))];
  return prefix + "-" + std::string(word);
}

std::string ensure_local_peer_id(AppPreferences& prefs, const fs::path& prefs_path) {
  // Only the id is written into the file as it stands now, so fields other
  // processes saved meanwhile are kept.
  auto store = [&](const std::string& id) {
    // The caller's copy is set first, so the id holds for this process even when the file update
    // fails.
    prefs.local_peer_id = id;
    (void)update_preferences_file(prefs_path, [&](AppPreferences& p) -> Status {
      p.local_peer_id = id;
      return {};
    });
    return id;
  };
  if (!prefs.local_peer_id) {
    prefs.local_peer_id = salvaged_id_of_unparsable_file(prefs_path);
    if (!prefs.local_peer_id) return store(generate_local_peer_id(prefs_path));
  }
  std::string s(trim(*prefs.local_peer_id));
  std::string c = canonicalize_peer_id(s);
  if (c.empty() || is_generic_host_name(c)) return store(generate_local_peer_id(prefs_path));
  size_t dash = c.rfind('-');
  std::string prefix = dash == std::string::npos ? std::string() : c.substr(0, dash);
  std::string word = dash == std::string::npos ? std::string() : ascii_lower(c.substr(dash + 1));
  // This device's own entry and ids sharing its prefix are left out; otherwise its own listing
  // would count as a collision and force a new id.
  std::set<std::string> used = used_device_words(prefs_path, prefix, c);
  if (!word.empty() && used.count(word)) return store(generate_local_peer_id(prefs_path));
  // An id that is already canonical causes no write.
  if (c != s) store(c);
  return c;
}

}  // namespace qf

/*
 * Keeps the one pairing PIN in a file, counts wrong guesses against it, and builds the status
 * record that tells others whether pairing is open. Each check loads the state, compares and
 * records a failure under a single hold of the file's lock, so parallel guesses cannot share one
 * count. Helpers ending in _locked expect that lock to be held already. When something goes wrong
 * the PIN is closed and not left open: a state that cannot be locked, read or parsed counts as no
 * pairing. The status record is packed and unpacked by hand at fixed byte offsets.
 */
#include "core/config/pairing_state.hpp"

#include <arpa/inet.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include "core/base/clock.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "core/config/state_file.hpp"
#include "core/net/local_ip.hpp"

namespace qf {

namespace {

// 24 × 60 × 60 × 1000 ms, one day: how far back create_pairing_pin looks for a PIN it should not
// draw again.
constexpr int64_t kAvoidPreviousPinMs = 86400000;
constexpr int kMaxRedraws = 8;

bool pairing_parses(std::string_view t) { return pairing_state_from_json(t).ok(); }

// PINs that had to be ended but whose file could be neither rewritten nor
// deleted (a read-only configuration directory): this process refuses them,
// the right PIN included, until a new PIN replaces them. Keyed by the file,
// the PIN's creation time and a digest of the PIN, never the PIN itself.
std::mutex g_refused_mu;
// Guarded by g_refused_mu. Entries are added and not removed; a new PIN gets through because its
// creation time gives it another key.
std::set<std::string> g_refused;

// The path is made absolute and normalised so that two ways of writing it give one key. The NUL
// bytes keep the parts apart, as neither a path nor a decimal number contains one. The failure
// count is left out, so the key stays the same after a guess is counted.
std::string refusal_key(const fs::path& path, const PairingState& s) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  unsigned char digest[16];
  std::string_view pin = trim(s.pin);
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), nullptr, 0);
  std::string key = abs.lexically_normal().native();
  key += '\0';
  key += std::to_string(s.created_at_ms);
  key += '\0';
  key.append(reinterpret_cast<const char*>(digest), sizeof digest);
  return key;
}

bool is_refused(const fs::path& path, const PairingState& s) {
  std::lock_guard lk(g_refused_mu);
  return g_refused.count(refusal_key(path, s)) != 0;
}

// Ends a PIN by deleting its file; when the file stays, the PIN is refused
// from then on all the same.
void end_pin(const fs::path& path, const PairingState& s) {
  // A file that is already gone counts as ended, so only a PIN still on disk enters the refused
  // set.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  std::lock_guard lk(g_refused_mu);
  g_refused.insert(refusal_key(path, s));
}

// Deletes a file that holds no usable state. The caller holds the lock.
void delete_state(const fs::path& path) { (void)::unlink(path.c_str()); }

// The caller holds the file's lock.
std::optional<PairingState> load_locked(const fs::path& path, int64_t max_age_ms, int64_t now) {
  auto text = state::read_text(path);
  if (!text) return std::nullopt;
  auto s = pairing_state_from_json(*text);
  if (!s) return std::nullopt;
  // A blank PIN must count as none, or an empty guess would match it.
  if (is_blank(s->pin)) return std::nullopt;
  if (s->failed_attempts >= kMaxPairingFailures) {
    delete_state(path);
    return std::nullopt;
  }
  if (is_refused(path, *s)) return std::nullopt;
  // A PIN exactly max_age_ms old is still accepted. The saturating subtraction keeps an extreme
  // time in the file from overflowing. An expired file is left in place; the next PIN overwrites
  // it.
  if (sat_sub(now, s->created_at_ms) > max_age_ms) return std::nullopt;
  return std::move(s).value();
}

Result<PairingState> write_locked(const fs::path& path, std::string_view pin, std::string_view mesh) {
  if (path.has_parent_path()) (void)state::create_dirs(path.parent_path());
  // A new PIN starts with its own creation time and no failures, whatever the replaced state held.
  PairingState s{std::string(trim(pin)), normalize_pairing_mesh(mesh), now_ms(), 0};
  QF_CHECK(state::write(path, pairing_state_to_json(s), pairing_parses));
  return s;
}

// With no earlier PIN `previous` is empty and equals no draw, so the first one stands. The limit
// on redraws ends the loop even if the same PIN keeps coming up.
std::string draw_pin_avoiding(std::string_view previous) {
  std::string pin = random_pairing_pin();
  for (int i = 0; i < kMaxRedraws && pin == previous; ++i) pin = random_pairing_pin();
  return pin;
}

// Returns true when pairing is closed afterwards, false when the PIN stays open for another guess.
// The caller holds the file's lock.
bool record_failure_locked(const fs::path& path) {
  auto text = state::read_text(path);
  if (!text) return true;
  auto s = pairing_state_from_json(*text);
  if (!s) {
    delete_state(path);
    return true;
  }
  if (is_refused(path, *s)) return true;
  // Stops at the largest value, because wrapping to 0 would give the PIN a full set of guesses
  // again.
  if (s->failed_attempts < std::numeric_limits<uint32_t>::max()) ++s->failed_attempts;
  if (s->failed_attempts < kMaxPairingFailures) {
    // A failure that cannot be counted must not leave the PIN open to more guesses.
    if (!state::write(path, pairing_state_to_json(*s), pairing_parses)) {
      end_pin(path, *s);
      return true;
    }
    return false;
  }
  // The failure that brings the count to kMaxPairingFailures ends the PIN at once, without writing
  // the final count.
  end_pin(path, *s);
  return true;
}

}  // namespace

Result<PairingState> pairing_state_from_json(std::string_view text) {
  QF_TRY(v, json::parse_strict(text));
  json::Json scratch;
  QF_TRY(r, state::open_record(v, "PairingState", {"pin", "mesh", "created_at_ms", "failed_attempts"}, 3, scratch));
  PairingState s;
  QF_TRY(pin, r.required<std::string>("pin"));
  QF_TRY(mesh, r.required<std::string>("mesh"));
  QF_TRY(created, r.required<int64_t>("created_at_ms"));
  // The count may be absent from the file and then reads as 0; the other three fields must be
  // there.
  QF_TRY(failed, r.or_default<uint32_t>("failed_attempts", 0));
  s.pin = std::move(pin);
  s.mesh = std::move(mesh);
  s.created_at_ms = created;
  s.failed_attempts = failed;
  return s;
}

std::string pairing_state_to_json(const PairingState& s) {
  json::Json j = json::Json::object();
  j["pin"] = s.pin;
  j["mesh"] = s.mesh;
  j["created_at_ms"] = s.created_at_ms;
  j["failed_attempts"] = s.failed_attempts;
  return json::pretty(j);
}

fs::path pairing_state_path() { return join(resolve_config_dir(), "pairing.json"); }

// A lock that cannot be taken gives the same empty answer as having no PIN.
std::optional<PairingState> load_pairing_state_at(const fs::path& path, int64_t max_age_ms, int64_t now) {
  auto lock = lock_state_file(path);
  if (!lock) return std::nullopt;
  return load_locked(path, max_age_ms, now);
}

std::optional<PairingState> load_pairing_state(int64_t max_age_ms) {
  return load_pairing_state_at(pairing_state_path(), max_age_ms, now_ms());
}

Result<PairingState> write_pairing_state_at(const fs::path& path, std::string_view pin, std::string_view mesh) {
  if (path.has_parent_path()) (void)state::create_dirs(path.parent_path());  // so the lock file can be made too
  QF_TRY(lock, lock_state_file(path));
  return write_locked(path, pin, mesh);
}

Result<PairingState> write_pairing_state(std::string_view pin, std::string_view mesh) {
  return write_pairing_state_at(pairing_state_path(), pin, mesh);
}

// The added 100000 keeps the first digit from being zero, so no padding is needed: a draw of 42
// gives "100042".
std::string random_pairing_pin() { return std::to_string(100000 + random_below(900000)); }

std::string normalize_pairing_mesh(std::string_view mesh) {
  std::string_view t = trim(mesh);
  return t.empty() ? std::string("default") : unicode_lower(t);
}

// Replaces the current PIN even when it is still valid, unlike ensure_pairing_state. The lock
// spans the read of the old PIN and the write of the new one.
Result<std::string> create_pairing_pin(std::string_view mesh) {
  fs::path path = pairing_state_path();
  QF_TRY(lock, lock_state_file(path));
  auto previous = load_locked(path, kAvoidPreviousPinMs, now_ms());
  std::string pin = draw_pin_avoiding(previous ? std::string_view(previous->pin) : std::string_view());
  QF_TRY(s, write_locked(path, pin, mesh));
  return s.pin;
}

Result<PairingState> ensure_pairing_state(std::string_view mesh, int64_t ttl_ms) {
  fs::path path = pairing_state_path();
  std::string m = normalize_pairing_mesh(mesh);
  QF_TRY(lock, lock_state_file(path));
  auto existing = load_locked(path, ttl_ms, now_ms());
  // Reuse returns the state untouched: its age keeps running and its failures stay counted, so
  // asking again does not extend a session. A valid PIN for another mesh is replaced below, since
  // the file holds just one.
  if (existing && eq_ignore_ascii_case(existing->mesh, m)) return *existing;
  std::string pin = draw_pin_avoiding(existing ? std::string_view(existing->pin) : std::string_view());
  return write_locked(path, pin, m);
}

Result<std::string> start_pairing_session(std::string_view mesh, int64_t ttl_ms) {
  QF_TRY(s, ensure_pairing_state(mesh, ttl_ms));
  return s.pin;
}

bool record_failed_pairing_attempt_at(const fs::path& path) {
  auto lock = lock_state_file(path);
  if (!lock) {
    // Without the lock the count could be lost: close pairing instead.
    auto text = state::read_text(path);
    // end_pin needs the parsed state to build its refusal key; without one, deleting the file is
    // all that can be done.
    auto s = text ? pairing_state_from_json(*text) : Result<PairingState>(Error("no state"));
    if (s)
      end_pin(path, *s);
    else
      delete_state(path);
    return true;
  }
  return record_failure_locked(path);
}

bool record_failed_pairing_attempt() { return record_failed_pairing_attempt_at(pairing_state_path()); }

PinCheck verify_pairing_pin(const fs::path& path, std::string_view pin, int64_t max_age_ms) {
  auto lock = lock_state_file(path);
  if (!lock) return PinCheck::kNoPairing;
  auto s = load_locked(path, max_age_ms, now_ms());
  if (!s) return PinCheck::kNoPairing;
  std::string_view given = trim(pin);
  std::string_view stored = trim(s->pin);
  // The sizes are compared first because sodium_memcmp reads that many bytes from both sides. It
  // takes the same time wherever the bytes differ, so timing does not tell how much of a guess was
  // right.
  if (given.size() == stored.size() && sodium_memcmp(given.data(), stored.data(), given.size()) == 0)
    return PinCheck::kAccepted;
  return record_failure_locked(path) ? PinCheck::kInvalidated : PinCheck::kRejected;
}

PinCheck verify_pairing_proof(const fs::path& path, int64_t max_age_ms, int64_t created_at_ms, bool proof_ok) {
  auto lock = lock_state_file(path);
  if (!lock) return PinCheck::kNoPairing;
  auto s = load_locked(path, max_age_ms, now_ms());
  // The proof was made for the PIN of that moment; a newer PIN is not it.
  if (!s || s->created_at_ms != created_at_ms) return PinCheck::kNoPairing;
  // `proof_ok` was worked out by the caller before this lock was taken, hence the check of
  // created_at_ms above. It also means that a bad proof for a replaced PIN is not counted against
  // the new one.
  if (proof_ok) return PinCheck::kAccepted;
  return record_failure_locked(path) ? PinCheck::kInvalidated : PinCheck::kRejected;
}

// Rounds up, so 0 appears only once the time is over: 1500 ms left gives 2, and 1 ms gives 1. The
// saturating sums and the cap keep extreme times from wrapping.
uint32_t pairing_seconds_left(int64_t created_at_ms, int64_t ttl_ms) {
  int64_t remaining = sat_sub(sat_add(created_at_ms, ttl_ms), now_ms());
  if (remaining <= 0) return 0;
  int64_t secs = remaining / 1000 + (remaining % 1000 != 0 ? 1 : 0);
  if (secs > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(secs);
}

QfStatusRecord pairing_beacon_status(const fs::path& config_dir, std::string_view node_id, uint16_t port) {
  QfStatusRecord r;
  std::string mesh = read_active_mesh_name(config_dir);
  std::string addr(trim(detect_local_ip()));
  auto ttl = pairing_timeout_ms(config_dir);
  r.pairing_open = load_pairing_state_at(join(config_dir, "pairing.json"), static_cast<int64_t>(ttl), now_ms())
                       .has_value();
  in_addr a{};
  if (addr.size() <= 15 && ::inet_pton(AF_INET, addr.c_str(), &a) == 1)
    std::memcpy(r.ipv4.data(), &a.s_addr, 4);  // network order is dotted order
  r.mesh_tag = mesh_tag(mesh);
  r.node_tag = node_tag(node_id);
  r.port = port;
  const bool zero = r.ipv4 == std::array<uint8_t, 4>{0, 0, 0, 0};
  const bool loop = r.ipv4 == std::array<uint8_t, 4>{127, 0, 0, 1};
  // Peers can use the address only together with a port, so port 0 clears the flag too, as do the
  // all-zero address and 127.0.0.1.
  r.ipv4_known = !zero && !loop && port != 0;
  return r;
}

namespace {
Tag6 first_six_of_sha256(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  Tag6 tag;
  std::memcpy(tag.data(), digest, tag.size());
  return tag;
}
}  // namespace

// Trimmed and lower-cased before hashing, so devices that write the mesh as "Work" and "work" send
// the same tag. The node id below keeps its case.
Tag6 mesh_tag(std::string_view mesh_name) { return first_six_of_sha256(ascii_lower(trim(mesh_name))); }
Tag6 node_tag(std::string_view node_id) { return first_six_of_sha256(trim(node_id)); }

// Multi-byte numbers go high byte first: port 5288 is 0x14A8, stored as 0x14 then 0xA8. In the
// flag byte, pairing open and address known without fixed_flag give 1 + 4 = 5. The offsets here
// and in decode_status_record must change together.
std::array<uint8_t, kStatusRecordBytes> encode_status_record(const QfStatusRecord& r) {
  std::array<uint8_t, kStatusRecordBytes> out{};
  out[0] = 'Q';
  out[1] = 'F';
  out[2] = r.version;
  out[3] = static_cast<uint8_t>((r.pairing_open ? 1 : 0) | (r.fixed_flag ? 2 : 0) | (r.ipv4_known ? 4 : 0));
  std::memcpy(&out[4], r.mesh_tag.data(), 6);
  std::memcpy(&out[10], r.node_tag.data(), 6);
  std::memcpy(&out[16], r.ipv4.data(), 4);
  out[20] = static_cast<uint8_t>(r.port >> 8);
  out[21] = static_cast<uint8_t>(r.port & 0xff);
  out[22] = static_cast<uint8_t>(r.fixed_word >> 8);
  out[23] = static_cast<uint8_t>(r.fixed_word & 0xff);
  return out;
}

std::optional<QfStatusRecord> decode_status_record(std::string_view bytes) {
  // The size is tested first, so the reads that follow stay inside the input. Longer input is
  // accepted and its tail ignored; a version other than 1 is refused.
  if (bytes.size() < kStatusRecordBytes || bytes[0] != 'Q' || bytes[1] != 'F' || bytes[2] != 1) return std::nullopt;
  // Read as unsigned bytes: where char is signed, a low port byte such as 0xA8 would turn negative
  // and spoil the high byte in the OR below.
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  QfStatusRecord r;
  r.version = b[2];
  r.pairing_open = b[3] & 1;
  r.fixed_flag = b[3] & 2;
  r.ipv4_known = b[3] & 4;
  std::memcpy(r.mesh_tag.data(), b + 4, 6);
  std::memcpy(r.node_tag.data(), b + 10, 6);
  std::memcpy(r.ipv4.data(), b + 16, 4);
  r.port = static_cast<uint16_t>(b[20] << 8 | b[21]);
  r.fixed_word = static_cast<uint16_t>(b[22] << 8 | b[23]);
  return r;
}

}  // namespace qf

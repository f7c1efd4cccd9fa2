#pragma once
// pairing.json: the one live pairing PIN with its mesh, age and failures.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qf {

struct PairingState {
  std::string pin;
  std::string mesh;
  int64_t created_at_ms = 0;
  uint32_t failed_attempts = 0;
  bool operator==(const PairingState&) const = default;
};

inline constexpr uint32_t kMaxPairingFailures = 3;

Result<PairingState> pairing_state_from_json(std::string_view text);
std::string pairing_state_to_json(const PairingState& s);

// resolve_config_dir()/pairing.json
std::filesystem::path pairing_state_path();

// The state when it is live: a non-blank PIN, fewer than 3 failures, and no
// older than max_age_ms. A state with 3 failures is deleted.
std::optional<PairingState> load_pairing_state_at(const std::filesystem::path& path, int64_t max_age_ms,
                                                  int64_t now_ms);
std::optional<PairingState> load_pairing_state(int64_t max_age_ms);

// Stores a fresh state. Fails when it could not be stored: such a PIN must
// never be shown as if it worked.
Result<PairingState> write_pairing_state(std::string_view pin, std::string_view mesh);
Result<PairingState> write_pairing_state_at(const std::filesystem::path& path, std::string_view pin,
                                            std::string_view mesh);

std::string random_pairing_pin();
// Trimmed, fully lower-cased; "default" when blank.
std::string normalize_pairing_mesh(std::string_view mesh);

Result<std::string> create_pairing_pin(std::string_view mesh);
Result<PairingState> ensure_pairing_state(std::string_view mesh, int64_t ttl_ms);
Result<std::string> start_pairing_session(std::string_view mesh, int64_t ttl_ms);

// Counts one failure under the file's lock. True when no live PIN is left.
// A failure that cannot be recorded deletes the state (fails closed).
bool record_failed_pairing_attempt();
bool record_failed_pairing_attempt_at(const std::filesystem::path& path);

// kInvalidated: a mismatch that used up the last attempt (the PIN is gone).
enum class PinCheck { kAccepted, kRejected, kInvalidated, kNoPairing };
// Compares a PIN a peer sent with the live state and counts a mismatch, all
// under one lock, so concurrent guesses are all counted.
PinCheck verify_pairing_pin(const std::filesystem::path& path, std::string_view pin, int64_t max_age_ms);

// The same for a proof of the PIN that the caller checked (the pairing
// exchange's confirmation tag) against the PIN whose state was created at
// `created_at_ms`: a failed proof counts like a mismatch; a state of
// another PIN, or none, is kNoPairing and counts nothing.
PinCheck verify_pairing_proof(const std::filesystem::path& path, int64_t max_age_ms, int64_t created_at_ms,
                              bool proof_ok);

uint32_t pairing_seconds_left(int64_t created_at_ms, int64_t ttl_ms);

struct QfStatusRecord {
  std::array<uint8_t, 4> ipv4{};
  std::array<uint8_t, 6> mesh_tag{};
  std::array<uint8_t, 6> node_tag{};
  uint16_t port = 0;
  uint16_t fixed_word = 192;
  uint8_t version = 1;
  bool pairing_open = false;
  bool fixed_flag = true;
  bool ipv4_known = false;
  bool operator==(const QfStatusRecord&) const = default;
};

QfStatusRecord pairing_beacon_status(const std::filesystem::path& config_dir, std::string_view node_id, uint16_t port);

using Tag6 = std::array<uint8_t, 6>;
// First 6 bytes of SHA-256 of the name trimmed and ASCII-lower-cased.
Tag6 mesh_tag(std::string_view mesh_name);
// First 6 bytes of SHA-256 of the id trimmed; letter case is kept.
Tag6 node_tag(std::string_view node_id);

inline constexpr size_t kStatusRecordBytes = 24;
// "QF", 1, flags, mesh tag, node tag, IPv4 octets, port, fixed word; big-endian.
std::array<uint8_t, kStatusRecordBytes> encode_status_record(const QfStatusRecord& r);
// Nothing for fewer than 24 bytes, another magic or another version; bytes
// past the 24th are ignored.
std::optional<QfStatusRecord> decode_status_record(std::string_view bytes);

}  // namespace qf

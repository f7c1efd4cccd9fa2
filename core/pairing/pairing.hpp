#pragma once
// The candidate side of pairing: one PIN exchange with one pairing host, over
// gRPC (InitiatePairing, ConfirmPairing) with a raw HTTP/1.1 POST of
// /api/mesh/pair as fallback. Prints nothing, writes nothing: every failure
// is "no outcome" and the caller reports a failed pairing as a whole.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/version.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::pairing {

inline constexpr std::string_view kPairingPlatform = "linux-x64";
inline constexpr std::string_view kPairingVersion = kVersion;
// The fallback keeps at most this much of a reply, read within kReplyWindow.
inline constexpr size_t kMaxReplyBytes = 1u << 20;
inline constexpr std::chrono::seconds kReplyWindow{30};
inline constexpr std::chrono::seconds kFallbackConnectLimit{3};
inline constexpr std::chrono::milliseconds kCandidateProbeLimit{250};

struct PairingOutcome {
  std::string host;
  uint16_t port = 0;
  std::string host_node_id;  // never empty
  std::string platform;
  std::string version;
  // 64 characters as the host sent them (hex by contract, not checked here).
  // A secret: never logged, wiped by whoever records it.
  std::optional<std::string> mesh_key_hex;
  // Lower-cased; not yet checked as a file-name-safe mesh name.
  std::optional<std::string> mesh;
};

// One attempt's inputs; the PIN travels as a number (leading zeros dropped).
struct PairingRequestInput {
  std::string host;
  std::string candidate_node_id;
  std::string friendly_name;
  uint32_t pin = 0;
  uint16_t port = 0;
};

// gRPC first; the HTTP fallback when the channel cannot be set up, a call
// fails or the host refuses. A failing ConfirmPairing keeps the outcome.
rt::Task<std::optional<PairingOutcome>> run_pairing_client(std::string host, std::string candidate_node_id,
                                                          std::string friendly_name, uint32_t pin, uint16_t port);

// run_pairing_client only when host:port accepts a TCP connection within
// 250 ms; otherwise nothing, with no further traffic. For sweeps.
rt::Task<std::optional<PairingOutcome>> pair_with_candidate(std::string host, std::string candidate_node_id,
                                                           std::string friendly_name, uint32_t pin, uint16_t port);

// The first "key:"/"session-" field of `first`, then `second`, whose value is
// 64 bytes after trimming.
std::optional<std::string> extract_pairing_key_from_token(std::string_view first, std::string_view second);
// The first non-empty "mesh:"/"mesh=" field of the three texts, trimmed and
// lower-cased (full Unicode mapping).
std::optional<std::string> extract_pairing_mesh_from_token(std::string_view first, std::string_view second,
                                                            std::string_view third);

// The fallback's pieces (exposed for tests): the compact JSON body, the whole
// request, and the reading of whatever reply bytes arrived.
std::string mesh_pair_request_body(std::string_view candidate_node_id, std::string_view friendly_name, uint32_t pin);
std::string mesh_pair_request_text(std::string_view host, uint16_t port, std::string_view body);
std::optional<PairingOutcome> parse_mesh_pair_reply(std::string_view reply, std::string_view host, uint16_t port);

// Runs `attempt` for every address at once and returns the first outcome;
// the attempts still running are then cancelled and awaited, so exactly one
// outcome leaves the sweep. Nothing when none accepted.
using SweepAttempt = std::function<rt::Task<std::optional<PairingOutcome>>(std::string address)>;
rt::Task<std::optional<PairingOutcome>> first_acceptance(std::vector<std::string> addresses, SweepAttempt attempt);

}  // namespace qf::pairing

#pragma once
// The candidate side of pairing: one PIN exchange with one pairing host, over
// gRPC (InitiatePairing, ConfirmPairing) with raw HTTP/1.1 POSTs of
// /api/mesh/pair as fallback. The exchange is CPace (core/pairing/cpace.hpp):
// the PIN never travels, and nothing the host says is taken unless its
// confirmation tag proves it knows the PIN. Prints nothing, writes nothing:
// the caller reports a failed pairing as a whole.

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
  // 64 lower-case hex digits of the key the host sealed for this session.
  // A secret: never logged, wiped by whoever records it.
  std::optional<std::string> mesh_key_hex;
  // Lower-cased; not yet checked as a file-name-safe mesh name.
  std::optional<std::string> mesh;
  // The fingerprint of the host's certificate as it sealed it (a pinned
  // one): what this device pins for the host.
  std::string host_fingerprint;
};

// A host that proved it knows the PIN (its tag checked) and still did not
// complete the pairing: it refused, with its reason as it gave it (text from
// another device: sanitize before printing), or it sealed no fingerprint
// this device could pin.
struct HostRefusal {
  std::string host;
  std::string host_node_id;  // as sent
  std::string reason;
};

// What one exchange, or a search over many hosts, came to.
struct PairingResult {
  std::optional<PairingOutcome> outcome;
  // A host that answered with this device's own node id, at this address.
  // The exchange stopped there: nothing was confirmed, nothing taken.
  std::optional<std::string> own_id_host;
  std::optional<HostRefusal> refusal;
};

// This device as the exchange presents it: its node id, the friendly name
// the host reads its address, port and mesh from, and the fingerprint of its
// certificate (sealed for the host to pin).
struct Candidate {
  std::string node_id;
  std::string friendly_name;
  std::string fingerprint;
};

// gRPC first; the HTTP fallback only when the host was not asked for the
// PIN's proof over gRPC (no channel, an error status or a refusal of the
// first step). Once this device's tag has gone out, that host is not asked
// again: one run spends at most one of the PIN's attempts per host.
rt::Task<PairingResult> run_pairing_client(std::string host, Candidate self, uint32_t pin, uint16_t port);

// run_pairing_client only when host:port accepts a TCP connection within
// 250 ms; otherwise nothing, with no further traffic. For sweeps.
rt::Task<PairingResult> pair_with_candidate(std::string host, Candidate self, uint32_t pin, uint16_t port);

// The fallback's pieces (exposed for tests). Binary values travel in
// standard base64 (RFC 4648, "=" padding).
struct HostHello {
  bool accepted = false;
  std::string host_node_id;  // as sent (empty when absent)
  std::string host_friendly_name;
  std::string session_token;
  std::string share;
  std::string platform;
  std::string version;
};
struct HostConfirmation {
  bool success = false;
  std::string tag;
  std::string sealed_mesh_key;
  std::string sealed_fingerprint;
  std::string mesh;  // as sent
  std::string error_message;
};
// {"candidate_node_id","friendly_name","pin":0,"platform","version","cpace_share"}
std::string mesh_pair_request_body(std::string_view candidate_node_id, std::string_view friendly_name,
                                   std::string_view share);
// {"session_token","cpace_tag","sealed_fingerprint"}
std::string mesh_pair_confirm_body(std::string_view session_token, std::string_view tag,
                                   std::string_view sealed_fingerprint);
std::string mesh_pair_request_text(std::string_view host, uint16_t port, std::string_view body);
// Nothing unless the reply is a 200 whose body (from the first "{" to the
// last "}") is a JSON object.
std::optional<HostHello> parse_mesh_pair_reply(std::string_view reply);
std::optional<HostConfirmation> parse_mesh_pair_confirm_reply(std::string_view reply);

// Runs `attempt` for every address at once and returns the first outcome;
// the attempts still running are then cancelled and awaited, so exactly one
// outcome leaves the sweep. Without one, a host that had this device's own
// id, and a host that refused after proving the PIN, are reported.
using SweepAttempt = std::function<rt::Task<PairingResult>(std::string address)>;
rt::Task<PairingResult> first_acceptance(std::vector<std::string> addresses, SweepAttempt attempt);

}  // namespace qf::pairing

#pragma once
// `pair`: without a PIN this device invites (a live PIN, the pairing URL and
// URI, a QR code); with a PIN, URL or URI it joins: finds the host, runs the
// exchange, adopts the mesh key, records the host as a trusted peer and runs
// a first sync with it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line/records.hpp"
#include "cli/run_context/run_context.hpp"
#include "core/base/error.hpp"
#include "core/pairing/pairing.hpp"
#include "core/runtime/runtime.hpp"

namespace qf {

rt::Task<Status> run_pair_command(const cli::Pair& cmd, const RunContext& ctx);

// What the client side reads from its argument.
struct PairArgument {
  std::optional<std::string> host;  // from --host, addr= or an http(s) URL
  std::string mesh;
  bool mesh_explicit = false;
  std::string pin_text;  // six ASCII digits
  uint32_t pin = 0;
};
// Nothing when the PIN text is not six digits once blanks and "-" are gone.
std::optional<PairArgument> parse_pair_argument(std::string_view argument, const std::optional<std::string>& host_option,
                                                std::string_view mesh, bool mesh_explicit);

std::string pairing_friendly_name(std::string_view local_peer_id, std::string_view local_ip, uint16_t service_port,
                                  std::string_view mesh, bool mesh_explicit);

// Refused (with the reason and the way out) when the mesh's peers file pins
// the host's id to another certificate than the one it sealed: a device
// takes another's place only once that one is revoked. An entry without a
// pinned fingerprint (an earlier pairing) never stands in the way. Reads
// only: for the check before anything of the pairing is written.
Status check_paired_host(const std::filesystem::path& config_dir, std::string_view mesh,
                         const pairing::PairingOutcome& got);
// Records the host in the mesh's peers file under the file's lock: trusted,
// pinned to its fingerprint, reached and verified at the address paired
// with. The check above is made again under the lock; a refusal leaves the
// file as it was.
Status record_paired_host(const std::filesystem::path& config_dir, std::string_view mesh,
                          const pairing::PairingOutcome& got);

// One LAN discovery answer as a pairing candidate.
struct PairCandidate {
  std::string address;
  uint16_t port = 0;
  bool operator==(const PairCandidate&) const = default;
};
// The candidate a datagram from `sender` makes, or nothing when it is this
// device (its id or one of its addresses) or already a candidate. Any
// datagram counts, JSON or not.
std::optional<PairCandidate> pairing_candidate_from_reply(std::string_view sender, std::string_view datagram,
                                                          std::string_view local_peer_id,
                                                          const std::vector<std::string>& local_addresses,
                                                          uint16_t default_port,
                                                          const std::vector<PairCandidate>& known);
// "QUILLFERN_DISCOVER" to the broadcast, multicast and subnet addresses of
// UDP 5289; every answer within 250 ms, in arrival order.
rt::Task<std::vector<PairCandidate>> discover_pairing_candidates(std::string local_peer_id,
                                                                 std::vector<std::string> local_addresses,
                                                                 uint16_t default_port);
// The addresses 1..254 of every local /24, own addresses left out.
std::vector<std::string> subnet_sweep_addresses(const std::vector<std::string>& local_addresses);

}  // namespace qf

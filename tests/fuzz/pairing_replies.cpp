// What a pairing host or a discovery answer sends the joining side: the
// fallback's two HTTP replies, a host's share and sealed key, and a
// discovery datagram. Whatever arrives, a share that is accepted gives tags
// that differ from the honest host's, a sealed key under a session key the
// input did not make never opens, and a candidate's port is the default or
// one from 1024 up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/pair_command/pair_command.hpp"
#include "core/pairing/cpace.hpp"
#include "core/pairing/pairing.hpp"

namespace {

namespace cpace = qf::pairing::cpace;

cpace::Scalar scalar_of(uint8_t first) {
  cpace::Scalar s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto hello = qf::pairing::parse_mesh_pair_reply(in))
    if (hello->share.size() > size) std::abort();
  if (auto ack = qf::pairing::parse_mesh_pair_confirm_reply(in))
    if (ack->tag.size() > size || ack->sealed_mesh_key.size() > size) std::abort();

  // The input as the host's share (and then as a sealed key) against a
  // candidate whose honest host would have used another scalar.
  static const auto candidate = cpace::start_with_scalar("123456", scalar_of(1));
  static const auto honest = cpace::start_with_scalar("123456", scalar_of(33));
  if (!candidate || !honest) std::abort();
  const std::string_view share = in.substr(0, std::min<size_t>(in.size(), 32));
  cpace::Transcript t{"me", "host", "session-x", candidate->share, "n", share, "h"};
  if (auto keys = cpace::finish(*candidate, cpace::Role::kCandidate, t)) {
    if (share == honest->share) return 0;
    cpace::Transcript ht{"me", "host", "session-x", candidate->share, "n", honest->share, "h"};
    auto real = cpace::finish(*honest, cpace::Role::kHost, ht);
    if (!real || cpace::tag_matches(cpace::as_text(keys->host_tag), real->host_tag)) std::abort();
    if (cpace::open_mesh_key_hex(*keys, in.substr(share.size()), "default")) std::abort();
  }

  if (auto cand = qf::pairing_candidate_from_reply("10.0.0.9", in, "me", {"10.0.0.3"}, 5288, {}))
    if (cand->address != "10.0.0.9" || (cand->port != 5288 && cand->port < 1024)) std::abort();
  return 0;
}

// Peer messages: decoding any bytes never crashes, decode_owned agrees with
// decode, and whatever decodes re-encodes to bytes that decode to the same message, of the length
// encoded_length promised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/rpc/messages.hpp"

namespace {

template <class M>
void check(std::string_view in) {
  auto m = qf::rpc::decode<M>(in);
  // Decoding from a buffer given up gives the same message or the same error.
  auto owned = qf::rpc::decode_owned<M>(std::string(in));
  if (m.ok() != owned.ok()) std::abort();
  if (m.ok() && !(*m == *owned)) std::abort();
  if (!m.ok() && m.error().message != owned.error().message) std::abort();
  if (!m.ok()) return;
  const std::string again = qf::rpc::encode(*m);
  if (again.size() != qf::rpc::encoded_length(*m)) std::abort();
  auto back = qf::rpc::decode<M>(again);
  if (!back.ok() || !(*back == *m)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qf::rpc;
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 14) {
    case 0: check<ClipMetadata>(in); break;
    case 1: check<ClipAnnouncement>(in); break;
    case 2: check<ClipAck>(in); break;
    case 3: check<PayloadRequest>(in); break;
    case 4: check<PayloadChunk>(in); break;
    case 5: check<ClipRevocation>(in); break;
    case 6: check<RevocationAck>(in); break;
    case 7: check<PairingRequest>(in); break;
    case 8: check<PairingResponse>(in); break;
    case 9: check<PairingConfirmation>(in); break;
    case 10: check<PairingAck>(in); break;
    case 11: check<SyncRequest>(in); break;
    case 12: check<PeerSyncEntry>(in); break;
    case 13: check<SyncResponse>(in); break;
  }
  return 0;
}

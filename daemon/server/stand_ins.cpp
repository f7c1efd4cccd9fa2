/*
 * Counts two kinds of peer notification and prints a numbered trace line for each, without
 * contacting a peer. The counters are shared by the whole process and never reset, so compare
 * readings before and after.
 */
#include "daemon/server/stand_ins.hpp"

#include <atomic>
#include <cstdio>

namespace qf::server {

namespace {
std::atomic<uint64_t> fan_outs{0}, notices{0};
}

void fan_out_clip_to_peers(const vault::StoredClipEntry& entry, const std::string& mesh, const std::string&,
                           const std::optional<std::string>& except_address) {
  // fetch_add returns the old value; adding one numbers the first call 1 and gives concurrent
  // calls distinct numbers.
  uint64_t n = fan_outs.fetch_add(1) + 1;
  std::fprintf(stderr, "quillfern: fan-out %llu of clip '%s' in mesh '%s' except '%s' (no sync engine in this build)\n",
               static_cast<unsigned long long>(n), entry.clip_id.c_str(), mesh.c_str(),
               except_address ? except_address->c_str() : "");
}

uint64_t fan_out_call_count() { return fan_outs.load(); }

void schedule_peer_update_notice(const std::string& mesh) {
  uint64_t n = notices.fetch_add(1) + 1;
  std::fprintf(stderr, "quillfern: peer update notice %llu for mesh '%s' (no sync engine in this build)\n",
               static_cast<unsigned long long>(n), mesh.c_str());
}

uint64_t peer_update_notice_count() { return notices.load(); }

}  // namespace qf::server

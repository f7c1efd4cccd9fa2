// libFuzzer target: the vault index reader and writer, and the snapshot
// beside the index. A text that reads must write back to a text that reads to
// the same index, and its snapshot must give exactly that index in the
// reader's newest-first order. Any bytes offered as a snapshot are either
// refused or read whole, every record and lookup of them. Offered as the
// journal beside an index, a text that reads writes back to one that reads
// to the same clips and the same index stamp.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/vault/index.hpp"
#include "core/vault/index_journal.hpp"
#include "core/vault/index_snapshot.hpp"

namespace {

void check_snapshot_of(const qf::vault::VaultIndex& idx) {
  auto s = qf::vault::IndexSnapshot::from_bytes(qf::vault::encode_index_snapshot(idx, {}));
  if (!s) std::abort();
  auto back = s->to_index();
  if (back.clips != idx.clips || back.tombstones != idx.tombstones) std::abort();
  auto order = qf::vault::newest_first_of(idx);
  if (s->clip_count() != order.size()) std::abort();
  for (size_t r = 0; r < order.size(); ++r)
    if (s->clip_id_at(r) != order[r].clip_id || s->timestamp_at(r) != order[r].timestamp_ms) std::abort();
  for (const auto& [key, e] : idx.clips) {
    auto r = s->rank_of(key);
    if (!r || !(s->entry_at(*r) == e)) std::abort();
  }
  for (const auto& [id, t] : idx.tombstones)
    if (s->tombstone_time(id) != t) std::abort();
}

void read_all_of(std::string_view bytes) {
  auto s = qf::vault::IndexSnapshot::from_bytes(std::string(bytes));
  if (!s) return;
  for (size_t r = 0; r < s->clip_count(); ++r) {
    (void)s->entry_at(r);
    if (s->rank_of(s->key_at(r)) != r) std::abort();
  }
  (void)s->ranks_of_size("text/plain", 1, 2);
  (void)s->to_index();
}

void journal_round_trip(std::string_view text) {
  auto j = qf::vault::parse_index_journal(text);
  if (!j) return;
  auto again = qf::vault::parse_index_journal(qf::vault::serialize_index_journal(*j));
  if (!again || again->clips.clips != j->clips.clips || again->beside != j->beside) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  read_all_of(text);
  journal_round_trip(text);
  auto idx = qf::vault::parse_vault_index(text);
  if (!idx) return 0;
  auto again = qf::vault::parse_vault_index(qf::vault::serialize_vault_index(*idx));
  if (!again || again->clips != idx->clips || again->tombstones != idx->tombstones) std::abort();
  check_snapshot_of(*idx);
  return 0;
}

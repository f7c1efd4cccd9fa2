/*
 * Describes one file transfer and the operations on the stored list of them, from reading and
 * updating to a printable progress line. Operations that change the list work under a lock file,
 * while plain reads do not. Cancelling goes through the list too: cancel_all_transfers sets a
 * flag, and transfer_cancel_requested looks it up by clip id.
 */
#pragma once
// transfer-state.json: file transfers in progress, shared by every process.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qf {

struct ActiveTransferEntry {
  // The key of an entry: updates, removal and cancel checks match on it, and parsing fails without
  // it.
  std::string clip_id;
  std::string direction = "receiving";
  std::string peer_id;
  std::string mesh = "default";
  std::string file_name;
  uint64_t transferred_bytes = 0;
  uint64_t total_bytes = 0;
  uint64_t speed_bytes_per_sec = 0;
  int64_t started_at_ms = 0;
  // Zero or less means not set; update_transfer_entry then fills in the current time.
  int64_t updated_at_ms = 0;
  bool cancel_requested = false;
  bool operator==(const ActiveTransferEntry&) const = default;
};

struct TransferStateFile {
  std::vector<ActiveTransferEntry> transfers;
};

// Entries whose last update is further back than this count as idle and are left out of
// load_active_transfers.
inline constexpr int64_t kTransferIdleMs = 30000;

// `dir` is the directory that holds transfer-state.json (the configuration
// directory). Read never fails: anything unreadable is an empty list.
std::vector<ActiveTransferEntry> read_transfer_state(const std::filesystem::path& dir);
Status write_transfer_state(const std::filesystem::path& dir, const std::vector<ActiveTransferEntry>& entries);
Status update_transfer_entry(const std::filesystem::path& dir, ActiveTransferEntry entry);
Status remove_transfer_entry(const std::filesystem::path& dir, std::string_view clip_id);
std::vector<ActiveTransferEntry> load_active_transfers(const std::filesystem::path& dir);
bool transfer_cancel_requested(const std::filesystem::path& dir, std::string_view clip_id);
// Returns how many entries were neither idle nor cancelled before the call.
Result<uint64_t> cancel_all_transfers(const std::filesystem::path& dir);
std::string format_transfer_line(const ActiveTransferEntry& e);
uint64_t remove_partial_files(const std::filesystem::path& dir);

std::string transfer_state_to_json(const std::vector<ActiveTransferEntry>& entries);
Result<std::vector<ActiveTransferEntry>> transfer_state_from_json(std::string_view text);

}  // namespace qf
